#include "desktop_client/vault/vault_types.h"

#include "desktop_client/json_writing.h"
#include "desktop_client/vault/vault_file_format.h"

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
    return records_to_json(snapshots, vault_transfer_snapshot_to_json);
}

namespace {

// Appends the envelope under `key` only when the record says it holds one.
void insert_envelope(QJsonObject& object, const char* key, bool present, const VaultEncryptedMetadata& metadata) {
    if (present) {
        object.insert(QLatin1String(key), vault_encrypted_metadata_to_json(metadata));
    }
}

QString decimal(std::int64_t value) {
    return QString::number(value);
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
    insert_envelope(object, "encrypted_metadata", workspace.has_encrypted_metadata, workspace.encrypted_metadata);
    return object;
}

QJsonArray vault_workspaces_to_json(const QList<VaultWorkspace>& workspaces) {
    return records_to_json(workspaces, vault_workspace_to_json);
}

QJsonObject vault_file_format_expectation_to_json(const VaultFileFormatExpectation& expectation) {
    return QJsonObject{{"format_id", expectation.format_id},
                       {"format_version", expectation.format_version},
                       {"chunk_nonce_scheme", expectation.chunk_nonce_scheme},
                       {"manifest_auth_algorithm", expectation.manifest_auth_algorithm},
                       {"manifest_auth_tag_b64", expectation.manifest_auth_tag_b64}};
}

QJsonObject vault_entry_to_json(const VaultEntry& entry) {
    QJsonObject object{
        {"object_id", entry.object_id},
        {"name", entry.name},
        {"type", entry.type},
        {"type_label", entry.type_label},
        {"size_label", entry.size_label},
        {"version", entry.version},
        {"version_label", entry.version_label},
        {"updated_at_epoch", decimal(entry.updated_at_epoch)},
        {"updated_label", entry.updated_label},
        {"note", entry.note},
        {"mime_hint", entry.mime_hint},
        {"mime_type", entry.mime_type},
        {"path", entry.path},
        {"plaintext_sha256_hex", entry.plaintext_sha256_hex},
        {"parent_object_id", entry.parent_object_id},
        {"delete_status", entry.delete_status},
        {"deleting_at", entry.deleting_at},
        {"fully_deleted_at", entry.fully_deleted_at},
        {"deleting_at_epoch", decimal(entry.deleting_at_epoch)},
        {"fully_deleted_at_epoch", decimal(entry.fully_deleted_at_epoch)},
        {"is_current_version", entry.is_current_version},
        {"is_pending_delete", entry.is_pending_delete},
        {"is_vault_intake_upload", entry.is_vault_intake_upload},
        {"metadata_decrypted", entry.metadata_decrypted},
        {"metadata_available", entry.metadata_available},
        {"has_encrypted_metadata", entry.has_encrypted_metadata},
        // Never claims an authenticated expectation in a format other than the supported one.
        {"has_authenticated_format_expectation",
         entry.has_authenticated_format_expectation &&
             is_supported_v1_file_format(entry.expected_encrypted_file_format)},
    };
    insert_envelope(object, "encrypted_metadata", entry.has_encrypted_metadata, entry.encrypted_metadata);
    if (entry.has_authenticated_format_expectation) {
        object.insert("expected_encrypted_file_format",
                      vault_file_format_expectation_to_json(entry.expected_encrypted_file_format));
    }
    return object;
}

QJsonArray vault_entries_to_json(const QList<VaultEntry>& entries) {
    return records_to_json(entries, vault_entry_to_json);
}

QJsonObject vault_folder_tree_node_to_json(const VaultFolderTreeNode& node) {
    QJsonObject object{
        {"object_id", node.object_id},
        {"parent_object_id", node.parent_object_id},
        {"label", node.label},
        {"path", node.path},
        {"active", node.active},
        {"metadata_decrypted", node.metadata_decrypted},
        {"metadata_available", node.metadata_available},
        {"has_encrypted_metadata", node.has_encrypted_metadata},
    };
    insert_envelope(object, "encrypted_metadata", node.has_encrypted_metadata, node.encrypted_metadata);
    return object;
}

QJsonArray vault_folder_tree_to_json(const QList<VaultFolderTreeNode>& nodes) {
    return records_to_json(nodes, vault_folder_tree_node_to_json);
}

QJsonObject vault_browser_listing_to_json(const VaultBrowserListing& listing) {
    return QJsonObject{{"vault_id", listing.vault_id},
                       {"path", listing.path},
                       {"current_object_id", listing.current_object_id},
                       {"scope_object_id", listing.scope_object_id},
                       {"is_shared_scope", listing.is_shared_scope},
                       {"folder_tree", vault_folder_tree_to_json(listing.folder_tree)},
                       {"entries", vault_entries_to_json(listing.entries)}};
}

QJsonArray vault_share_link_parents_to_json(const QList<VaultShareLinkParent>& parents) {
    return records_to_json(parents, [](const VaultShareLinkParent& parent) {
        QJsonObject object{{"object_id", parent.object_id},
                           {"parent_object_id", parent.parent_object_id},
                           {"has_encrypted_metadata", parent.has_encrypted_metadata}};
        insert_envelope(object, "encrypted_metadata", parent.has_encrypted_metadata, parent.encrypted_metadata);
        return object;
    });
}

QJsonObject vault_share_link_to_json(const VaultShareLink& link) {
    QJsonObject object{
        {"id", link.id},
        {"target_object_id", link.target_object_id},
        {"target_name", link.target_name},
        {"target_type", link.target_type},
        {"target_path", link.target_path},
        {"status", link.status},
        {"created_at", link.created_at},
        {"expires_at", link.expires_at},
        {"created_at_epoch", decimal(link.created_at_epoch)},
        {"expires_at_epoch", decimal(link.expires_at_epoch)},
        {"revoked_at_epoch", decimal(link.revoked_at_epoch)},
        {"object_count", link.object_count},
        {"download_count", link.download_count},
        {"max_downloads", link.max_downloads},
        {"is_active", link.is_active},
        {"is_revoked", link.is_revoked},
        {"is_expired", link.is_expired},
        {"can_revoke", link.can_revoke},
        {"share_protocol_version", link.share_protocol_version},
        {"public_locator_hash_b64", link.public_locator_hash_b64},
        {"management_locator_wrapped_b64", link.management_locator_wrapped_b64},
        {"management_secret_wrapped_b64", link.management_secret_wrapped_b64},
        {"public_base_url", link.public_base_url},
        {"public_metadata_wrapped_b64", link.public_metadata_wrapped_b64},
        {"target_parent_object_id", link.target_parent_object_id},
        {"has_target_encrypted_metadata", link.has_target_encrypted_metadata},
        {"target_parent_chain", vault_share_link_parents_to_json(link.target_parent_chain)},
    };
    insert_envelope(object, "target_encrypted_metadata", link.has_target_encrypted_metadata,
                    link.target_encrypted_metadata);
    return object;
}

QJsonArray vault_share_links_to_json(const QList<VaultShareLink>& links) {
    return records_to_json(links, vault_share_link_to_json);
}

QJsonObject vault_activity_event_to_json(const VaultActivityEvent& event) {
    QJsonObject object{
        {"id", event.id},
        {"event_type", event.event_type},
        {"title", event.title},
        {"body", event.body},
        {"when", event.when},
        {"user_email", event.user_email},
        {"target_object_id", event.target_object_id},
        {"target_parent_object_id", event.target_parent_object_id},
        {"target_kind", event.target_kind},
        {"object_kind", event.object_kind},
        {"transfer_kind", event.transfer_kind},
        {"event_at_epoch", decimal(event.event_at_epoch)},
        {"bytes_delta", decimal(event.bytes_delta)},
        {"bytes_before", decimal(event.bytes_before)},
        {"bytes_after", decimal(event.bytes_after)},
        {"is_transfer_activity", event.is_transfer_activity},
        {"display_target_name", event.display_target_name},
        {"has_encrypted_metadata", event.has_encrypted_metadata},
        {"metadata_decrypted", event.metadata_decrypted},
    };
    insert_envelope(object, "encrypted_metadata", event.has_encrypted_metadata, event.encrypted_metadata);
    return object;
}

QJsonArray vault_activity_events_to_json(const QList<VaultActivityEvent>& events) {
    return records_to_json(events, vault_activity_event_to_json);
}

QJsonObject vault_overview_to_json(const VaultOverview& overview) {
    return QJsonObject{
        {"vault_id", overview.vault_id},
        {"display_name", overview.display_name},
        {"summary_cards", vault_summary_cards_to_json(overview.summary_cards)},
        {"folder_count", overview.folder_count},
        {"file_count", overview.file_count},
        {"object_count", overview.object_count},
        {"is_vault_intake", overview.is_vault_intake},
        {"is_pending_delete", overview.is_pending_delete},
        {"storage_billing_details_visible", overview.storage_billing_details_visible},
        {"deleting_at", overview.deleting_at},
        {"storage_current_size_label", overview.storage_current_size_label},
        {"storage_workspace_current_size_label", overview.storage_workspace_current_size_label},
        {"storage_included_size_label", overview.storage_included_size_label},
        {"storage_overage_size_label", overview.storage_overage_size_label},
        {"storage_offering_label", overview.storage_offering_label},
    };
}

QJsonArray vault_summary_cards_to_json(const QList<VaultSummaryCard>& cards) {
    return records_to_json(cards, [](const VaultSummaryCard& card) {
        return QJsonObject{{"label", card.label}, {"value", card.value}, {"description", card.description}};
    });
}

QJsonObject vault_intake_settings_to_json(const VaultIntakeSettings& settings) {
    return QJsonObject{
        {"instructions", settings.instructions},
        {"require_sender_note", settings.require_sender_note},
        {"require_access_code", settings.require_access_code},
        {"require_human_verification", settings.require_human_verification},
        {"access_code_configured", settings.access_code_configured},
        {"auto_expire", settings.auto_expire},
        {"expire_after_days", settings.expire_after_days},
        {"notify_on_upload", settings.notify_on_upload},
        {"notify_targets", string_list_to_json(settings.notify_targets)},
        {"allow_directory_uploads", settings.allow_directory_uploads},
        {"max_upload_size_bytes", settings.max_upload_size_bytes
                                      ? QJsonValue(QString::number(*settings.max_upload_size_bytes))
                                      : QJsonValue()},
    };
}

QJsonObject vault_branding_to_json(const VaultBranding& branding) {
    return QJsonObject{
        {"vault_id", branding.vault_id},
        {"branding_enabled", branding.branding_enabled},
        {"branding_display_name", branding.branding_display_name},
        {"has_logo", branding.has_logo},
        {"logo_url", branding.logo_url},
        {"logo_content_type", branding.logo_content_type},
        {"logo_size_label", branding.logo_size_label},
        {"logo_size_bytes", QString::number(branding.logo_size_bytes)},
        {"logo_updated_at", branding.logo_updated_at},
        {"logo_updated_at_epoch", QString::number(branding.logo_updated_at_epoch)},
    };
}

QJsonObject vault_settings_to_json(const VaultSettings& settings) {
    return QJsonObject{
        {"vault_id", settings.vault_id},
        {"display_name", settings.display_name},
        {"is_vault_intake", settings.is_vault_intake},
        {"is_team_vault", settings.is_team_vault},
        {"updated_at", settings.updated_at},
        {"keep_revision_count", settings.keep_revision_count},
        {"versioning_enabled", settings.versioning_enabled},
        {"soft_delete_grace_days", settings.soft_delete_grace_days},
        {"recovery_material_required", settings.recovery_material_required},
        {"is_pending_delete", settings.is_pending_delete},
        {"storage_billing_details_visible", settings.storage_billing_details_visible},
        {"deleting_at", settings.deleting_at},
        {"fully_deleted_at", settings.fully_deleted_at},
        {"vault_intake_settings", vault_intake_settings_to_json(settings.vault_intake_settings)},
        {"branding", vault_branding_to_json(settings.branding)},
        {"storage_current_size_label", settings.storage_current_size_label},
        {"storage_workspace_current_size_label", settings.storage_workspace_current_size_label},
        {"storage_included_size_label", settings.storage_included_size_label},
        {"storage_offering_label", settings.storage_offering_label},
    };
}

QJsonObject vault_intake_to_json(const VaultIntake& intake) {
    return QJsonObject{
        {"id", intake.id},
        {"name", intake.name},
        {"status", intake.status},
        {"route_label", intake.route_label},
        {"meta_label", intake.meta_label},
        {"public_url", intake.public_url},
        {"deleting_at", intake.deleting_at},
        {"settings", vault_intake_settings_to_json(intake.settings)},
    };
}

QJsonArray vault_intakes_to_json(const QList<VaultIntake>& intakes) {
    return records_to_json(intakes, vault_intake_to_json);
}

QJsonObject vault_intake_manifest_to_json(const VaultIntakeManifest& manifest) {
    return QJsonObject{
        {"vault_id", manifest.vault_id},
        {"name", manifest.name},
        {"status", manifest.status},
        {"vault_intake_public_key_b64", manifest.vault_intake_public_key_b64},
        {"vault_intake_key_algorithm", manifest.vault_intake_key_algorithm},
        {"settings", vault_intake_settings_to_json(manifest.settings)},
    };
}

QJsonArray string_list_to_json(const QList<QString>& strings) {
    return QJsonArray::fromStringList(strings);
}

} // namespace zorvan::desktop::vault
