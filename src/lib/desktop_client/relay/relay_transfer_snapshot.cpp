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

RelayTransferState parse_relay_transfer_state(const QString& text) {
    const QString lowered = text.toLower();
    for (std::size_t i = 1; i < kStateNames.size(); ++i) {
        if (lowered == QLatin1String(kStateNames[i])) return static_cast<RelayTransferState>(i);
    }
    return RelayTransferState::queued;
}

bool relay_transition_allowed(RelayTransferDirection direction, RelayTransferState from, RelayTransferState to) {
    using S = RelayTransferState;
    if (from == to) return true;
    if (is_terminal_relay_state(from)) return false;
    if (to == S::cancelled) return true;
    switch (from) {
    case S::queued: return to == S::preparing || to == S::failed;
    case S::preparing:
        return to == S::waiting_for_receiver || to == S::connecting || to == S::reconnecting || to == S::failed ||
               (to == S::paused && direction == RelayTransferDirection::send);
    case S::waiting_for_receiver:
    case S::connecting:
        return to == S::waiting_for_receiver || to == S::connecting || to == S::transferring || to == S::paused ||
               to == S::reconnecting || to == S::failed;
    case S::transferring: return to == S::paused || to == S::reconnecting || to == S::completed || to == S::failed;
    case S::paused: return to == S::connecting || to == S::reconnecting || to == S::failed;
    case S::reconnecting:
        return to == S::connecting || to == S::transferring || to == S::paused || to == S::failed;
    default: return false;
    }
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
        {"activity", cloud_transfer_activity_to_json(s.activity)},
        {"diagnostics", relay_transfer_diagnostics_to_json(s.diagnostics)},
    };
}

QJsonObject relay_transfer_diagnostics_to_json(const RelayTransferDiagnostics& d) {
    return QJsonObject{
        {"direction", relay_direction_name(d.direction)},
        {"state", relay_transfer_state_name(d.state)},
        {"last_error_category", relay_error_category_name(d.last_error_category)},
        {"file_validation_status", relay_file_validation_status_name(d.file_validation_status)},
        {"transfer_id", d.transfer_id},
        {"safe_error_message", d.safe_error_message},
        {"relay_vertical", d.relay_vertical},
        {"server_transfer_id", d.server_transfer_id},
        {"peer_client_kind", d.peer_client_kind},
        {"bytes_sent", QString::number(d.bytes_sent)},
        {"bytes_total", QString::number(d.bytes_total)},
        {"share_expires_at", QString::number(d.share_expires_at)},
        {"retry_count", d.retry_count},
        {"resume_eligible", d.resume_eligible},
        {"client_encrypted", d.client_encrypted},
        {"peer_durable_restart_resume", d.peer_durable_restart_resume},
        {"transfer_url", url_json_text(d.transfer_url)},
        // Reduced to file names: diagnostics never carry a full local path.
        {"local_file_display_name", relay_local_file_display_name(d.local_file_display_name)},
        {"local_path", relay_local_file_display_name(d.local_path)},
    };
}

std::optional<RelayTransferSnapshot> relay_transfer_snapshot_from_json(const QJsonObject& object) {
    const auto value = [&](const char* key) { return object.value(QLatin1String(key)); };
    RelayTransferSnapshot s;
    s.queue_id = value("queue_id").toString();
    s.workspace_id = value("workspace_id").toString();
    s.transport_mode = value("transport_mode").toString(QStringLiteral("live"));
    s.finalizing = value("finalizing").toBool(false);
    s.background_upload = value("background_upload").toBool(false);
    s.cloud_safe_to_close = value("cloud_safe_to_close").toBool(false);
    s.cloud_accounting_pending = value("cloud_accounting_pending").toBool(false);
    s.cloud_upload_needs_attention = value("cloud_upload_needs_attention").toBool(false);
    {
        bool ok = false;
        const qlonglong uploaded = value("uploaded_bytes").toString().toLongLong(&ok, 10);
        s.uploaded_bytes = ok ? uploaded : 0;
    }
    s.activity = cloud_transfer_activity_from_json(value("activity").toObject());
    s.speed_bytes_per_second = value("speed_bytes_per_second").toDouble(-1);
    s.eta_seconds = value("eta_seconds").toDouble(-1);
    s.direction = parse_relay_direction(value("direction").toString());
    s.transfer_id = value("transfer_id").toString().trimmed();
    if (s.transfer_id.isEmpty()) return std::nullopt;
    s.state = parse_relay_transfer_state(value("state").toString());
    s.bytes_sent = relay_json_int64(value("bytes_sent"), 0);
    s.bytes_total = relay_json_int64(value("bytes_total"), 0);
    s.share_expires_at = relay_json_int64(value("share_expires_at"), 0);
    s.retry_count = value("retry_count").toInt(0);
    s.resume_eligible = value("resume_eligible").toBool(false);
    s.client_encrypted = value("client_encrypted").toBool(false);
    s.cloud_job_can_cancel = value("cloud_job_can_cancel").toBool(false);
    s.last_error_category = parse_relay_error_category(value("last_error_category").toString());
    s.safe_error_message = value("safe_error_message").toString();
    s.relay_vertical = value("relay_vertical").toString();
    s.local_path = value("local_path").toString();
    s.server_transfer_id = value("server_transfer_id").toString();
    s.share_url = QUrl(value("share_url").toString(), QUrl::TolerantMode);
    s.transfer_url = QUrl(value("transfer_url").toString(), QUrl::TolerantMode);
    s.bundle_child_details = value("bundle_child_details").toArray();

    // Each diagnostics member defaults to the top-level value just read.
    const QJsonObject d = value("diagnostics").toObject();
    const auto dv = [&](const char* key) { return d.value(QLatin1String(key)); };
    RelayTransferDiagnostics& diag = s.diagnostics;
    diag.direction = parse_relay_direction(dv("direction").toString(relay_direction_name(s.direction)));
    diag.transfer_id = dv("transfer_id").toString(s.transfer_id).trimmed();
    diag.state = parse_relay_transfer_state(dv("state").toString(relay_transfer_state_name(s.state)));
    diag.bytes_sent = relay_json_int64(dv("bytes_sent"), s.bytes_sent);
    diag.bytes_total = relay_json_int64(dv("bytes_total"), s.bytes_total);
    diag.retry_count = dv("retry_count").toInt(s.retry_count);
    diag.last_error_category = parse_relay_error_category(
        dv("last_error_category").toString(relay_error_category_name(s.last_error_category)));
    diag.safe_error_message = dv("safe_error_message").toString(s.safe_error_message);
    diag.local_file_display_name = dv("local_file_display_name").toString();
    diag.resume_eligible = dv("resume_eligible").toBool(s.resume_eligible);
    diag.share_expires_at = relay_json_int64(dv("share_expires_at"), s.share_expires_at);
    diag.transfer_url = QUrl(dv("transfer_url").toString(s.transfer_url.toString()), QUrl::TolerantMode);
    diag.relay_vertical = dv("relay_vertical").toString(s.relay_vertical);
    diag.local_path = dv("local_path").toString(s.local_path);
    diag.client_encrypted = dv("client_encrypted").toBool(s.client_encrypted);
    diag.server_transfer_id = dv("server_transfer_id").toString(s.server_transfer_id);
    return s;
}

std::vector<RelayTransferSnapshot> relay_transfer_snapshots_from_json(const QJsonArray& array) {
    std::vector<RelayTransferSnapshot> snapshots;
    snapshots.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue& value : array) {
        if (auto snapshot = relay_transfer_snapshot_from_json(value.toObject())) {
            snapshots.push_back(std::move(*snapshot));
        }
    }
    return snapshots;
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
