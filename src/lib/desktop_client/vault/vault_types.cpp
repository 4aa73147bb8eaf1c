#include "desktop_client/vault/vault_types.h"

#include <array>

namespace zorvan::desktop::vault {

QString vault_transfer_direction_name(VaultTransferDirection direction) {
    return direction == VaultTransferDirection::download ? QStringLiteral("download") : QStringLiteral("upload");
}

QString vault_transfer_failure_reason_name(VaultTransferFailureReason reason) {
    switch (reason) {
    case VaultTransferFailureReason::none: return QStringLiteral("none");
    case VaultTransferFailureReason::upload_source_in_use: return QStringLiteral("upload_source_in_use");
    case VaultTransferFailureReason::upload_source_changed: return QStringLiteral("upload_source_changed");
    case VaultTransferFailureReason::download_output_changed: return QStringLiteral("download_output_changed");
    }
    return QStringLiteral("none");
}

namespace {

constexpr std::array<const char*, 11> kTransferStateNames = {
    "queued",      "paused",     "preparing",  "encrypting", "uploading", "downloading",
    "decrypting",  "finalizing", "completed",  "failed",     "cancelled",
};

} // namespace

QString vault_transfer_state_name(VaultTransferState state) {
    const auto value = static_cast<std::int32_t>(state);
    if (value < 0 || value >= static_cast<std::int32_t>(kTransferStateNames.size())) return QStringLiteral("unknown");
    return QString::fromLatin1(kTransferStateNames[static_cast<std::size_t>(value)]);
}

bool is_terminal_vault_transfer_state(VaultTransferState state) {
    return state == VaultTransferState::completed || state == VaultTransferState::failed ||
           state == VaultTransferState::cancelled;
}

bool is_active_vault_transfer_state(VaultTransferState state) {
    return static_cast<std::int32_t>(state) >= static_cast<std::int32_t>(VaultTransferState::preparing) &&
           static_cast<std::int32_t>(state) <= static_cast<std::int32_t>(VaultTransferState::finalizing);
}

QJsonObject vault_transfer_snapshot_to_json(const VaultTransferSnapshot& s) {
    return QJsonObject{
        {"transfer_id", s.transfer_id},
        {"direction", vault_transfer_direction_name(s.direction)},
        {"state", vault_transfer_state_name(s.state)},
        {"waiting_for_transfer_memory", s.waiting_for_transfer_memory},
        {"file_name", s.file_name},
        {"local_path", s.local_path},
        {"vault_id", s.vault_id},
        {"object_id", s.object_id},
        {"workspace_id", s.workspace_id},
        {"parent_object_id", s.parent_object_id},
        {"search_scope_object_id", s.search_scope_object_id},
        {"scope_object_id", s.scope_object_id},
        {"batch_id", s.batch_id},
        {"relative_path", s.relative_path},
        {"bytes_done", QString::number(s.bytes_done)},
        {"bytes_total", QString::number(s.bytes_total)},
        {"file_last_modified_ms", QString::number(s.file_last_modified_ms)},
        {"chunk_size", QString::number(s.chunk_size)},
        {"chunks_done", s.chunks_done},
        {"chunks_total", s.chunks_total},
        {"current_block_index", s.current_block_index},
        {"retry_count", s.retry_count},
        {"resume_eligible", s.resume_eligible},
        {"can_resume", s.can_resume},
        {"auto_resume", s.auto_resume},
        {"restored", s.restored},
        {"failure_reason", vault_transfer_failure_reason_name(s.failure_reason)},
        {"source_identity_json", s.source_identity_json},
        {"safe_error_message", s.safe_error_message},
        {"http_status", s.http_status},
        {"error_code", s.error_code},
        {"error_category", s.error_category},
        {"authorization_generation", s.authorization_generation},
    };
}

QJsonArray vault_transfer_snapshots_to_json(const QList<VaultTransferSnapshot>& snapshots) {
    QJsonArray array;
    for (const VaultTransferSnapshot& snapshot : snapshots) array.append(vault_transfer_snapshot_to_json(snapshot));
    return array;
}

} // namespace zorvan::desktop::vault
