#include "desktop_client/relay/relay_transfer_snapshot.h"

#include "desktop_client/json_writing.h"

#include <array>

namespace zorvan::desktop::relay {

namespace {

constexpr std::array<const char*, 10> kStateNames = {
    "queued",       "preparing", "waiting_for_receiver", "connecting", "transferring",
    "paused",       "reconnecting", "completed",         "failed",     "cancelled",
};

} // namespace

QString relay_transfer_state_name(RelayTransferState state) {
    const int value = static_cast<int>(state);
    if (value < 0 || value >= static_cast<int>(kStateNames.size())) return QStringLiteral("unknown");
    return QString::fromLatin1(kStateNames[static_cast<std::size_t>(value)]);
}

std::optional<RelayTransferState> relay_transfer_state_from_name(const QString& name) {
    const QString wanted = name.trimmed();
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (wanted.compare(QLatin1String(kStateNames[i]), Qt::CaseInsensitive) == 0) {
            return static_cast<RelayTransferState>(i);
        }
    }
    return std::nullopt;
}

bool is_terminal_relay_state(RelayTransferState state) {
    return state == RelayTransferState::completed || state == RelayTransferState::failed ||
           state == RelayTransferState::cancelled;
}

QJsonObject relay_transfer_snapshot_to_json(const RelayTransferSnapshot& s) {
    return QJsonObject{
        {"queue_id", s.queue_id},
        {"transport_mode", s.transport_mode},
        {"workspace_id", s.workspace_id},
        {"finalizing", s.finalizing},
        {"background_upload", s.background_upload},
        {"cloud_safe_to_close", s.cloud_safe_to_close},
        {"cloud_accounting_pending", s.cloud_accounting_pending},
        {"cloud_upload_needs_attention", s.cloud_upload_needs_attention},
        {"resume_eligible", s.resume_eligible},
        {"client_encrypted", s.client_encrypted},
        {"cloud_job_can_cancel", s.cloud_job_can_cancel},
        {"uploaded_bytes", QString::number(s.uploaded_bytes)},
        {"bytes_sent", QString::number(s.bytes_sent)},
        {"bytes_total", QString::number(s.bytes_total)},
        {"share_expires_at", QString::number(s.share_expires_at)},
        {"speed_bytes_per_second", s.speed_bytes_per_second},
        {"eta_seconds", s.eta_seconds},
        {"retry_count", s.retry_count},
        {"direction", relay_direction_name(s.direction)},
        {"state", relay_transfer_state_name(s.state)},
        {"last_error_category", relay_error_category_name(s.last_error_category)},
        {"transfer_id", s.transfer_id},
        {"safe_error_message", s.safe_error_message},
        {"relay_vertical", s.relay_vertical},
        {"local_path", s.local_path},
        {"server_transfer_id", s.server_transfer_id},
        {"share_url", url_json_text(s.share_url)},
        {"transfer_url", url_json_text(s.transfer_url)},
        {"bundle_child_details", s.bundle_child_details},
        {"activity", QJsonObject()},
    };
}

QJsonArray relay_transfer_snapshots_to_json(const std::vector<RelayTransferSnapshot>& snapshots) {
    return records_to_json(snapshots, relay_transfer_snapshot_to_json);
}

bool is_retryable_error_category(RelayErrorCategory category) {
    switch (static_cast<int>(category)) {
    case 7:
    case 8:
    case 9:
    case 16:
    case 17:
    case 18: return true;
    default: return false;
    }
}

QString relay_error_message(RelayErrorCategory category) {
    switch (static_cast<int>(category)) {
    case 0: return {};
    case 1: return QStringLiteral("This Relay operation is not supported by this app version.");
    case 2: return QStringLiteral("Sign in again to continue this transfer.");
    case 3: return QStringLiteral("This file is larger than the current Relay limit.");
    case 4: return QStringLiteral("Relay quota has been exceeded.");
    case 7: return QStringLiteral("Relay service returned an error.");
    case 8: return QStringLiteral("The network connection was interrupted.");
    case 9: return QStringLiteral("Waiting for the other side to reconnect.");
    case 10: return QStringLiteral("The selected local file is in use or being modified.");
    case 11: return QStringLiteral("The selected local file is no longer available.");
    case 12: return QStringLiteral("The selected local file changed and cannot be resumed safely.");
    case 14: return QStringLiteral("Automated retry attempts were exhausted.");
    case 15: return QStringLiteral("The transfer entered an invalid state.");
    case 17:
        return QStringLiteral("Cloudflare blocked the app request before Zorvanta could process it. Try again. If this "
                              "continues, contact Zorvanta Support.");
    case 18: return QStringLiteral("Request was rate limited. Wait a moment and try again.");
    default: return QStringLiteral("Relay transfer failed.");
    }
}

} // namespace zorvan::desktop::relay
