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

namespace {

template <typename Record, typename Writer>
QJsonArray records_to_json(const QList<Record>& records, Writer writer) {
    QJsonArray array;
    for (const Record& record : records) {
        array.append(writer(record));
    }
    return array;
}

QJsonObject vault_entry_to_json(const VaultEntry& entry) {
    return QJsonObject{{"object_id", entry.object_id}, {"name", entry.name}, {"type", entry.type}};
}

QJsonObject vault_share_link_to_json(const VaultShareLink& link) {
    return QJsonObject{{"target_object_id", link.target_object_id}, {"target_name", link.target_name}};
}

QJsonObject vault_activity_event_to_json(const VaultActivityEvent& event) {
    return QJsonObject{{"event_type", event.event_type}, {"title", event.title}};
}

QJsonObject vault_intake_to_json(const VaultIntake& intake) {
    return QJsonObject{{"name", intake.name}, {"status", intake.status}};
}

} // namespace

QJsonObject vault_encrypted_metadata_to_json(const VaultEncryptedMetadata& metadata) {
    return QJsonObject{
        {"ciphertext_b64", metadata.ciphertext_b64},
        {"nonce_b64", metadata.nonce_b64},
        {"metadata_wrapped_key_b64", metadata.metadata_wrapped_key_b64},
        {"metadata_key_version", metadata.metadata_key_version},
        {"metadata_generation", metadata.metadata_generation},
        {"metadata_schema_version", metadata.metadata_schema_version},
        {"metadata_aead_alg", metadata.metadata_aead_alg},
        {"metadata_key_source", metadata.metadata_key_source},
        {"metadata_wrap_algorithm", metadata.metadata_wrap_algorithm},
        {"metadata_recipient_key_version", metadata.metadata_recipient_key_version},
    };
}

QJsonObject vault_workspace_to_json(const VaultWorkspace& workspace) {
    const VaultVerificationExportAvailability& export_offer = workspace.verification_export;
    QJsonObject object{
        // Only version 1 is understood, so any other version is never offered as available.
        {"verification_export", QJsonObject{{"version", export_offer.version},
                                            {"available", export_offer.available && export_offer.version == 1}}},
        {"vault_id", workspace.vault_id},
        {"workspace_id", workspace.workspace_id},
        {"name", workspace.name},
        {"label", workspace.label},
        {"kind_label", workspace.kind_label},
        {"scope_label", workspace.scope_label},
        {"secondary", workspace.secondary},
        {"team_id", workspace.team_id},
        {"workspace_type", workspace.workspace_type},
        {"metadata_privacy_mode", workspace.metadata_privacy_mode},
        {"root_object_id", workspace.root_object_id},
        {"scope_object_id", workspace.scope_object_id},
        {"search_scope_object_id", workspace.search_scope_object_id},
        {"encrypted_names_enabled", workspace.encrypted_names_enabled},
        {"is_vault_intake", workspace.is_vault_intake},
        {"is_shared_scope", workspace.is_shared_scope},
        {"can_write", workspace.can_write},
        {"is_pending_delete", workspace.is_pending_delete},
        {"storage_billing_details_visible", workspace.storage_billing_details_visible},
        {"deleting_at", workspace.deleting_at},
        {"has_encrypted_metadata", workspace.has_encrypted_metadata},
        {"storage_current_size_label", workspace.storage_current_size_label},
        {"storage_workspace_current_size_label", workspace.storage_workspace_current_size_label},
        {"storage_included_size_label", workspace.storage_included_size_label},
        {"storage_offering_label", workspace.storage_offering_label},
        {"authorization_generation", workspace.authorization_generation},
    };
    if (workspace.has_encrypted_metadata) {
        object.insert("encrypted_metadata", vault_encrypted_metadata_to_json(workspace.encrypted_metadata));
    }
    return object;
}

QJsonArray vault_workspaces_to_json(const QList<VaultWorkspace>& workspaces) {
    return records_to_json(workspaces, vault_workspace_to_json);
}

QJsonObject vault_overview_to_json(const VaultOverview& overview) {
    return QJsonObject{{"vault_id", overview.vault_id}, {"display_name", overview.display_name}};
}

QJsonObject vault_browser_listing_to_json(const VaultBrowserListing& listing) {
    return QJsonObject{{"vault_id", listing.vault_id},
                       {"path", listing.path},
                       {"current_object_id", listing.current_object_id},
                       {"scope_object_id", listing.scope_object_id},
                       {"is_shared_scope", listing.is_shared_scope},
                       {"entries", records_to_json(listing.entries, vault_entry_to_json)}};
}

QJsonArray vault_share_links_to_json(const QList<VaultShareLink>& links) {
    return records_to_json(links, vault_share_link_to_json);
}

QJsonArray vault_activity_to_json(const QList<VaultActivityEvent>& events) {
    return records_to_json(events, vault_activity_event_to_json);
}

QJsonObject vault_settings_to_json(const VaultSettings& settings) {
    return QJsonObject{{"vault_id", settings.vault_id}, {"display_name", settings.display_name}};
}

QJsonArray vault_intakes_to_json(const QList<VaultIntake>& intakes) {
    return records_to_json(intakes, vault_intake_to_json);
}

QJsonObject vault_intake_manifest_to_json(const VaultIntakeManifest& manifest) {
    return QJsonObject{{"vault_id", manifest.vault_id}, {"name", manifest.name}, {"status", manifest.status}};
}

} // namespace zorvan::desktop::vault
