#include "desktop_client/vault/vault_types.h"

#include "desktop_client/json_writing.h"
#include "desktop_client/teams/teams_types.h"
#include "desktop_client/vault/vault_file_format.h"

#include <QMetaType>

#include <array>
#include <cmath>
#include <limits>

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

// ---- Decoders and the rules around them ----

namespace zorvan::desktop::vault {

namespace {

using teams::is_valid_authorization_generation;

constexpr char kGenerationStaleCode[] = "vault_authorization_generation_stale";

QString text_of(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

QString trimmed_of(const QJsonObject& object, const char* key) {
    return text_of(object, key).trimmed();
}

bool flag_of(const QJsonObject& object, const char* key, bool fallback) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// A whole JSON number within the signed 32-bit range.
std::optional<std::int32_t> whole_int32(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

std::int32_t int_of(const QJsonObject& object, const char* key, std::int32_t fallback) {
    return whole_int32(object.value(QLatin1String(key))).value_or(fallback);
}

std::int64_t int64_of(const QJsonObject& object, const char* key) {
    return json_int64_or(object.value(QLatin1String(key)), 0);
}

QJsonObject object_of(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toObject();
}

QJsonArray array_of(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toArray();
}

// Stores a decodable envelope and sets the presence flag; otherwise the flag keeps what was read.
void read_envelope(const QJsonObject& object, const char* key, VaultEncryptedMetadata& envelope, bool& present) {
    if (std::optional<VaultEncryptedMetadata> decoded = vault_encrypted_metadata_from_json(object_of(object, key))) {
        envelope = *decoded;
        present = true;
    }
}

QString generation_of(const QJsonObject& object) {
    const QJsonValue value = object.value(QLatin1String("authorization_generation"));
    return value.isString() && is_valid_authorization_generation(value.toString()) ? value.toString() : QString();
}

template <typename Record, typename Decoder>
QList<Record> decode_list(const QJsonArray& array, Decoder decoder) {
    QList<Record> records;
    records.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isObject()) continue;
        if (std::optional<Record> record = decoder(element.toObject())) {
            records.append(std::move(*record));
        }
    }
    return records;
}

} // namespace

VaultAuthorizationFailureKind vault_authorization_failure_kind(std::int32_t status, const QString& error_code,
                                                               const QString& error_category,
                                                               bool authorization_generation_stale) {
    const QString category = error_category.trimmed();
    if (!category.isEmpty()) {
        if (status == 403 && category == QLatin1String("authentication_failed")) {
            return VaultAuthorizationFailureKind::revoked;
        }
        if (status == 409 && authorization_generation_stale && category == QLatin1String("resume_state_invalid")) {
            return VaultAuthorizationFailureKind::generation_stale;
        }
        return VaultAuthorizationFailureKind::none;
    }
    const QString code = error_code.trimmed();
    if (status == 403 && code == QLatin1String("vault_authorization_revoked")) {
        return VaultAuthorizationFailureKind::revoked;
    }
    if (status == 409 && code == QLatin1String(kGenerationStaleCode)) {
        return VaultAuthorizationFailureKind::generation_stale;
    }
    return VaultAuthorizationFailureKind::none;
}

bool is_vault_authorization_generation_stale(const QString& authorization_generation, const QString& error_code) {
    return !authorization_generation.trimmed().isEmpty() && error_code.trimmed() == QLatin1String(kGenerationStaleCode);
}

std::int64_t json_int64_or(const QJsonValue& value, std::int64_t fallback) {
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? static_cast<std::int64_t>(parsed) : fallback;
    }
    if (value.isDouble()) {
        const double number = std::trunc(value.toDouble());
        if (!std::isfinite(number)) return fallback;
        // Values beyond the 64-bit range saturate rather than overflow.
        if (number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(number);
    }
    return fallback;
}

VaultTransferDirection vault_transfer_direction_from_name(const QString& name) {
    return name.trimmed().compare(QLatin1String("download"), Qt::CaseInsensitive) == 0
               ? VaultTransferDirection::download
               : VaultTransferDirection::upload;
}

VaultTransferFailureReason vault_transfer_failure_reason_from_name(const QString& name) {
    const QString trimmed = name.trimmed();
    for (const auto reason : {VaultTransferFailureReason::upload_source_in_use,
                              VaultTransferFailureReason::upload_source_changed,
                              VaultTransferFailureReason::download_output_changed}) {
        if (trimmed.compare(vault_transfer_failure_reason_name(reason), Qt::CaseInsensitive) == 0) return reason;
    }
    return VaultTransferFailureReason::none;
}

VaultTransferState vault_transfer_state_from_name(const QString& name) {
    const QString trimmed = name.trimmed();
    for (std::size_t index = 1; index < kTransferStateNames.size(); ++index) {
        if (trimmed.compare(QLatin1String(kTransferStateNames[index]), Qt::CaseInsensitive) == 0) {
            return static_cast<VaultTransferState>(index);
        }
    }
    return VaultTransferState::queued;
}

bool VaultTransferSnapshot::authorization_generation_is_stale() const {
    return is_vault_authorization_generation_stale(authorization_generation, error_code);
}

std::optional<VaultTransferSnapshot> vault_transfer_snapshot_from_json(const QJsonObject& object) {
    VaultTransferSnapshot s;
    s.transfer_id = trimmed_of(object, "transfer_id");
    if (s.transfer_id.isEmpty()) return std::nullopt;
    s.direction = vault_transfer_direction_from_name(text_of(object, "direction"));
    s.state = vault_transfer_state_from_name(text_of(object, "state"));
    s.waiting_for_transfer_memory = flag_of(object, "waiting_for_transfer_memory", false);
    s.file_name = text_of(object, "file_name");
    s.local_path = text_of(object, "local_path");
    s.vault_id = trimmed_of(object, "vault_id");
    s.object_id = trimmed_of(object, "object_id");
    s.workspace_id = trimmed_of(object, "workspace_id");
    s.parent_object_id = trimmed_of(object, "parent_object_id");
    s.search_scope_object_id = trimmed_of(object, "search_scope_object_id");
    s.scope_object_id = trimmed_of(object, "scope_object_id");
    s.batch_id = text_of(object, "batch_id");
    s.relative_path = text_of(object, "relative_path");
    s.bytes_done = int64_of(object, "bytes_done");
    s.bytes_total = int64_of(object, "bytes_total");
    s.file_last_modified_ms = int64_of(object, "file_last_modified_ms");
    s.chunk_size = int64_of(object, "chunk_size");
    s.chunks_done = int_of(object, "chunks_done", 0);
    s.chunks_total = int_of(object, "chunks_total", 0);
    s.current_block_index = int_of(object, "current_block_index", -1);
    s.retry_count = int_of(object, "retry_count", 0);
    s.resume_eligible = flag_of(object, "resume_eligible", false);
    s.can_resume = flag_of(object, "can_resume", false);
    s.auto_resume = flag_of(object, "auto_resume", false);
    s.restored = flag_of(object, "restored", false);
    s.failure_reason = vault_transfer_failure_reason_from_name(text_of(object, "failure_reason"));
    s.source_identity_json = text_of(object, "source_identity_json");
    s.safe_error_message = text_of(object, "safe_error_message");
    s.http_status = int_of(object, "http_status", 0);
    s.error_code = trimmed_of(object, "error_code");
    s.error_category = trimmed_of(object, "error_category");
    s.authorization_generation = generation_of(object);
    return s;
}

QList<VaultTransferSnapshot> vault_transfer_snapshots_from_json(const QJsonArray& array) {
    return decode_list<VaultTransferSnapshot>(array, vault_transfer_snapshot_from_json);
}

void register_vault_transfer_snapshot_meta_type() {
    qRegisterMetaType<VaultTransferSnapshot>("zorvan::desktop::vault::VaultTransferSnapshot");
}

std::optional<VaultEncryptedMetadata> vault_encrypted_metadata_from_json(const QJsonObject& object) {
    VaultEncryptedMetadata m;
    m.ciphertext_b64 = text_of(object, "ciphertext_b64");
    m.nonce_b64 = text_of(object, "nonce_b64");
    m.metadata_wrapped_key_b64 = text_of(object, "metadata_wrapped_key_b64");
    m.metadata_key_version = int_of(object, "metadata_key_version", 1);
    m.metadata_generation = int_of(object, "metadata_generation", 1);
    m.metadata_schema_version = int_of(object, "metadata_schema_version", 1);
    m.metadata_aead_alg = int_of(object, "metadata_aead_alg", 1);
    m.metadata_key_source = int_of(object, "metadata_key_source", 1);
    m.metadata_wrap_algorithm = int_of(object, "metadata_wrap_algorithm", 0);
    m.metadata_recipient_key_version = int_of(object, "metadata_recipient_key_version", 0);
    if (m.ciphertext_b64.trimmed().isEmpty() || m.nonce_b64.trimmed().isEmpty()) return std::nullopt;
    return m;
}

VaultFileFormatExpectation vault_file_format_expectation_from_json(const QJsonObject& object) {
    VaultFileFormatExpectation e;
    e.format_id = text_of(object, "format_id");
    e.chunk_nonce_scheme = text_of(object, "chunk_nonce_scheme");
    e.manifest_auth_algorithm = text_of(object, "manifest_auth_algorithm");
    e.manifest_auth_tag_b64 = text_of(object, "manifest_auth_tag_b64");
    const std::optional<std::int32_t> version = whole_int32(object.value(QLatin1String("format_version")));
    e.format_version = version.value_or(0);
    e.format_version_valid = version.has_value();
    e.has_legacy_file_base_nonce = object.contains(QLatin1String("legacy_file_base_nonce_b64"));
    return e;
}

VaultBranding vault_branding_from_json(const QJsonObject& object) {
    VaultBranding b;
    b.vault_id = trimmed_of(object, "vault_id");
    b.branding_enabled = flag_of(object, "branding_enabled", false);
    b.branding_display_name = text_of(object, "branding_display_name");
    b.has_logo = flag_of(object, "has_logo", false);
    b.logo_url = text_of(object, "logo_url");
    b.logo_content_type = text_of(object, "logo_content_type");
    b.logo_size_label = text_of(object, "logo_size_label");
    b.logo_size_bytes = int64_of(object, "logo_size_bytes");
    b.logo_updated_at = text_of(object, "logo_updated_at");
    b.logo_updated_at_epoch = int64_of(object, "logo_updated_at_epoch");
    return b;
}

bool apply_authenticated_file_format(VaultEntry* entry, const QJsonObject& metadata) {
    if (entry == nullptr) return false;
    entry->has_authenticated_format_expectation = false;
    entry->expected_encrypted_file_format = VaultFileFormatExpectation{};
    const QString format_id = trimmed_of(metadata, "format_id");
    const QString scheme = trimmed_of(metadata, "chunk_nonce_scheme");
    const QString algorithm = trimmed_of(metadata, "manifest_auth_algorithm");
    const QString tag = trimmed_of(metadata, "manifest_auth_tag_b64");
    const QJsonValue version = metadata.value(QLatin1String("format_version"));
    const bool accepted = format_id == QLatin1String(kVaultFormatId) && version.isDouble() &&
                          version.toDouble() == kVaultFormatVersion &&
                          scheme == QLatin1String(kVaultChunkNonceScheme) &&
                          algorithm == QLatin1String(kVaultManifestAuthAlgorithm) && !tag.isEmpty() &&
                          !metadata.contains(QLatin1String("legacy_file_base_nonce_b64"));
    if (!accepted) return false;
    VaultFileFormatExpectation& e = entry->expected_encrypted_file_format;
    e.format_id = format_id;
    e.format_version = kVaultFormatVersion;
    e.chunk_nonce_scheme = scheme;
    e.manifest_auth_algorithm = algorithm;
    e.manifest_auth_tag_b64 = tag;
    entry->has_authenticated_format_expectation = true;
    return true;
}

std::optional<VaultEntry> vault_entry_from_json(const QJsonObject& object) {
    VaultEntry e;
    e.object_id = trimmed_of(object, "object_id");
    if (e.object_id.isEmpty()) return std::nullopt;
    e.name = text_of(object, "name");
    e.type = text_of(object, "type");
    e.type_label = text_of(object, "type_label");
    e.size_label = text_of(object, "size_label");
    e.version = int_of(object, "version", 0);
    e.version_label = text_of(object, "version_label");
    e.updated_at_epoch = int64_of(object, "updated_at_epoch");
    e.updated_label = text_of(object, "updated_label");
    e.note = text_of(object, "note");
    e.mime_hint = text_of(object, "mime_hint");
    e.mime_type = text_of(object, "mime_type");
    e.path = text_of(object, "path");
    e.plaintext_sha256_hex = text_of(object, "plaintext_sha256_hex");
    e.parent_object_id = trimmed_of(object, "parent_object_id");
    e.delete_status = text_of(object, "delete_status");
    e.deleting_at = text_of(object, "deleting_at");
    e.fully_deleted_at = text_of(object, "fully_deleted_at");
    e.deleting_at_epoch = int64_of(object, "deleting_at_epoch");
    e.fully_deleted_at_epoch = int64_of(object, "fully_deleted_at_epoch");
    e.is_current_version = flag_of(object, "is_current_version", true);
    e.is_pending_delete = flag_of(object, "is_pending_delete", false);
    e.is_vault_intake_upload = flag_of(object, "is_vault_intake_upload", false);
    e.metadata_decrypted = flag_of(object, "metadata_decrypted", false);
    e.metadata_available = flag_of(object, "metadata_available", false);
    e.has_encrypted_metadata = flag_of(object, "has_encrypted_metadata", false);
    if (flag_of(object, "has_authenticated_format_expectation", false)) {
        e.expected_encrypted_file_format =
            vault_file_format_expectation_from_json(object_of(object, "expected_encrypted_file_format"));
        e.has_authenticated_format_expectation = is_supported_v1_file_format(e.expected_encrypted_file_format);
    }
    read_envelope(object, "encrypted_metadata", e.encrypted_metadata, e.has_encrypted_metadata);
    return e;
}

QList<VaultEntry> vault_entries_from_json(const QJsonArray& array) {
    return decode_list<VaultEntry>(array, vault_entry_from_json);
}

std::optional<VaultFolderTreeNode> vault_folder_tree_node_from_json(const QJsonObject& object) {
    VaultFolderTreeNode n;
    n.object_id = trimmed_of(object, "object_id");
    if (n.object_id.isEmpty()) return std::nullopt;
    n.parent_object_id = trimmed_of(object, "parent_object_id");
    n.label = text_of(object, "label");
    n.path = text_of(object, "path");
    n.active = flag_of(object, "active", false);
    n.metadata_decrypted = flag_of(object, "metadata_decrypted", false);
    n.metadata_available = flag_of(object, "metadata_available", false);
    n.has_encrypted_metadata = flag_of(object, "has_encrypted_metadata", false);
    read_envelope(object, "encrypted_metadata", n.encrypted_metadata, n.has_encrypted_metadata);
    return n;
}

QList<VaultFolderTreeNode> vault_folder_tree_from_json(const QJsonArray& array) {
    return decode_list<VaultFolderTreeNode>(array, vault_folder_tree_node_from_json);
}

std::optional<VaultBrowserListing> vault_browser_listing_from_json(const QJsonObject& object) {
    VaultBrowserListing l;
    l.vault_id = trimmed_of(object, "vault_id");
    if (l.vault_id.isEmpty()) return std::nullopt;
    l.path = text_of(object, "path");
    l.current_object_id = trimmed_of(object, "current_object_id");
    l.scope_object_id = trimmed_of(object, "scope_object_id");
    l.is_shared_scope = flag_of(object, "is_shared_scope", false);
    l.folder_tree = vault_folder_tree_from_json(array_of(object, "folder_tree"));
    l.entries = vault_entries_from_json(array_of(object, "entries"));
    return l;
}

std::optional<VaultActivityEvent> vault_activity_event_from_json(const QJsonObject& object) {
    VaultActivityEvent e;
    e.id = trimmed_of(object, "id");
    if (e.id.isEmpty()) return std::nullopt;
    e.event_type = text_of(object, "event_type");
    e.title = text_of(object, "title");
    e.body = text_of(object, "body");
    e.when = text_of(object, "when");
    e.user_email = text_of(object, "user_email");
    e.target_object_id = trimmed_of(object, "target_object_id");
    e.target_parent_object_id = trimmed_of(object, "target_parent_object_id");
    e.target_kind = text_of(object, "target_kind");
    e.object_kind = text_of(object, "object_kind");
    e.transfer_kind = text_of(object, "transfer_kind");
    e.event_at_epoch = int64_of(object, "event_at_epoch");
    e.bytes_delta = int64_of(object, "bytes_delta");
    e.bytes_before = int64_of(object, "bytes_before");
    e.bytes_after = int64_of(object, "bytes_after");
    e.is_transfer_activity = flag_of(object, "is_transfer_activity", false);
    e.display_target_name = text_of(object, "display_target_name");
    e.has_encrypted_metadata = flag_of(object, "has_encrypted_metadata", false);
    e.metadata_decrypted = flag_of(object, "metadata_decrypted", false);
    read_envelope(object, "encrypted_metadata", e.encrypted_metadata, e.has_encrypted_metadata);
    return e;
}

QList<VaultActivityEvent> vault_activity_events_from_json(const QJsonArray& array) {
    return decode_list<VaultActivityEvent>(array, vault_activity_event_from_json);
}

QList<QString> string_list_from_json(const QJsonArray& array) {
    QList<QString> strings;
    strings.reserve(array.size());
    for (const QJsonValue& element : array) {
        strings.append(element.isString() ? element.toString() : QString());
    }
    return strings;
}

VaultIntakeSettings vault_intake_settings_from_json(const QJsonObject& object) {
    VaultIntakeSettings s;
    s.instructions = text_of(object, "instructions");
    s.require_sender_note = flag_of(object, "require_sender_note", false);
    s.require_access_code = flag_of(object, "require_access_code", false);
    s.require_human_verification = flag_of(object, "require_human_verification", true);
    s.access_code_configured = flag_of(object, "access_code_configured", false);
    s.auto_expire = flag_of(object, "auto_expire", false);
    s.expire_after_days = int_of(object, "expire_after_days", 30);
    s.notify_on_upload = flag_of(object, "notify_on_upload", false);
    s.notify_targets = string_list_from_json(array_of(object, "notify_targets"));
    s.allow_directory_uploads = flag_of(object, "allow_directory_uploads", false);
    const QJsonValue max_size = object.value(QLatin1String("max_upload_size_bytes"));
    if (!max_size.isUndefined() && !max_size.isNull()) {
        s.max_upload_size_bytes = json_int64_or(max_size, 0);
    }
    return s;
}

std::optional<VaultIntakeManifest> vault_intake_manifest_from_json(const QJsonObject& object) {
    VaultIntakeManifest m;
    m.vault_id = trimmed_of(object, "vault_id");
    if (m.vault_id.isEmpty()) return std::nullopt;
    m.name = text_of(object, "name");
    m.status = text_of(object, "status");
    m.vault_intake_public_key_b64 = trimmed_of(object, "vault_intake_public_key_b64");
    m.vault_intake_key_algorithm = int_of(object, "vault_intake_key_algorithm", 0);
    m.settings = vault_intake_settings_from_json(object_of(object, "settings"));
    return m;
}

std::optional<VaultIntake> vault_intake_from_json(const QJsonObject& object) {
    VaultIntake i;
    i.id = trimmed_of(object, "id");
    if (i.id.isEmpty()) return std::nullopt;
    i.name = text_of(object, "name");
    i.status = text_of(object, "status");
    i.route_label = text_of(object, "route_label");
    i.meta_label = text_of(object, "meta_label");
    i.public_url = text_of(object, "public_url");
    i.deleting_at = text_of(object, "deleting_at");
    i.settings = vault_intake_settings_from_json(object_of(object, "settings"));
    return i;
}

QList<VaultIntake> vault_intakes_from_json(const QJsonArray& array) {
    return decode_list<VaultIntake>(array, vault_intake_from_json);
}

QString effective_root_object_id(const VaultWorkspace& workspace) {
    const QString scope = workspace.scope_object_id.trimmed();
    if (workspace.is_shared_scope && !scope.isEmpty()) return scope;
    return workspace.root_object_id.trimmed();
}

bool VaultWorkspace::same_scope_as(const VaultWorkspace& other) const {
    return workspace_id.trimmed() == other.workspace_id.trimmed() && vault_id.trimmed() == other.vault_id.trimmed() &&
           is_shared_scope == other.is_shared_scope &&
           effective_root_object_id(*this) == effective_root_object_id(other) &&
           scope_object_id.trimmed() == other.scope_object_id.trimmed() &&
           search_scope_object_id.trimmed() == other.search_scope_object_id.trimmed();
}

std::optional<VaultWorkspace> vault_workspace_from_json(const QJsonObject& object) {
    VaultWorkspace w;
    const QJsonObject export_offer = object_of(object, "verification_export");
    w.verification_export.version = int_of(export_offer, "version", 0);
    w.verification_export.available =
        w.verification_export.version == 1 && flag_of(export_offer, "available", false);
    w.vault_id = trimmed_of(object, "vault_id");
    const QJsonValue workspace_id = object.value(QLatin1String("workspace_id"));
    w.workspace_id = (workspace_id.isString() ? workspace_id.toString() : text_of(object, "id")).trimmed();
    if (w.workspace_id.isEmpty()) w.workspace_id = w.vault_id;
    if (w.vault_id.isEmpty()) w.vault_id = w.workspace_id;
    if (w.workspace_id.isEmpty()) return std::nullopt;
    w.name = text_of(object, "name");
    w.label = text_of(object, "label");
    w.kind_label = text_of(object, "kind_label");
    w.scope_label = text_of(object, "scope_label");
    w.secondary = text_of(object, "secondary");
    w.team_id = trimmed_of(object, "team_id");
    w.workspace_type = text_of(object, "workspace_type");
    w.metadata_privacy_mode = text_of(object, "metadata_privacy_mode");
    w.root_object_id = trimmed_of(object, "root_object_id");
    w.scope_object_id = trimmed_of(object, "scope_object_id");
    w.search_scope_object_id = trimmed_of(object, "search_scope_object_id");
    w.encrypted_names_enabled = flag_of(object, "encrypted_names_enabled", true);
    w.is_vault_intake = flag_of(object, "is_vault_intake", false);
    w.is_shared_scope = flag_of(object, "is_shared_scope", false);
    w.can_write = flag_of(object, "can_write", true);
    w.is_pending_delete = flag_of(object, "is_pending_delete", false);
    w.storage_billing_details_visible = flag_of(object, "storage_billing_details_visible", false);
    w.deleting_at = text_of(object, "deleting_at");
    w.has_encrypted_metadata = flag_of(object, "has_encrypted_metadata", false);
    w.storage_current_size_label = text_of(object, "storage_current_size_label");
    w.storage_workspace_current_size_label = text_of(object, "storage_workspace_current_size_label");
    w.storage_included_size_label = text_of(object, "storage_included_size_label");
    w.storage_offering_label = text_of(object, "storage_offering_label");
    read_envelope(object, "encrypted_metadata", w.encrypted_metadata, w.has_encrypted_metadata);
    w.authorization_generation = generation_of(object);
    return w;
}

QList<VaultWorkspace> vault_workspaces_from_json(const QJsonArray& array) {
    return decode_list<VaultWorkspace>(array, vault_workspace_from_json);
}

QList<VaultSummaryCard> vault_summary_cards_from_json(const QJsonArray& array) {
    return decode_list<VaultSummaryCard>(array, [](const QJsonObject& object) {
        return std::optional<VaultSummaryCard>(
            VaultSummaryCard{text_of(object, "label"), text_of(object, "value"), text_of(object, "description")});
    });
}

std::optional<VaultOverview> vault_overview_from_json(const QJsonObject& object) {
    VaultOverview o;
    o.vault_id = trimmed_of(object, "vault_id");
    if (o.vault_id.isEmpty()) return std::nullopt;
    o.display_name = text_of(object, "display_name");
    o.summary_cards = vault_summary_cards_from_json(array_of(object, "summary_cards"));
    o.folder_count = int_of(object, "folder_count", 0);
    o.file_count = int_of(object, "file_count", 0);
    o.object_count = int_of(object, "object_count", 0);
    o.is_vault_intake = flag_of(object, "is_vault_intake", false);
    o.is_pending_delete = flag_of(object, "is_pending_delete", false);
    o.storage_billing_details_visible = flag_of(object, "storage_billing_details_visible", false);
    o.deleting_at = text_of(object, "deleting_at");
    o.storage_current_size_label = text_of(object, "storage_current_size_label");
    o.storage_workspace_current_size_label = text_of(object, "storage_workspace_current_size_label");
    o.storage_included_size_label = text_of(object, "storage_included_size_label");
    o.storage_overage_size_label = text_of(object, "storage_overage_size_label");
    o.storage_offering_label = text_of(object, "storage_offering_label");
    return o;
}

std::optional<VaultSettings> vault_settings_from_json(const QJsonObject& object) {
    VaultSettings s;
    s.vault_id = trimmed_of(object, "vault_id");
    if (s.vault_id.isEmpty()) return std::nullopt;
    s.display_name = text_of(object, "display_name");
    s.is_vault_intake = flag_of(object, "is_vault_intake", false);
    s.is_team_vault = flag_of(object, "is_team_vault", false);
    s.updated_at = text_of(object, "updated_at");
    s.keep_revision_count = int_of(object, "keep_revision_count", 1);
    s.versioning_enabled = flag_of(object, "versioning_enabled", true);
    s.soft_delete_grace_days = int_of(object, "soft_delete_grace_days", 30);
    s.recovery_material_required = flag_of(object, "recovery_material_required", true);
    s.is_pending_delete = flag_of(object, "is_pending_delete", false);
    s.storage_billing_details_visible = flag_of(object, "storage_billing_details_visible", false);
    s.deleting_at = text_of(object, "deleting_at");
    s.fully_deleted_at = text_of(object, "fully_deleted_at");
    s.vault_intake_settings = vault_intake_settings_from_json(object_of(object, "vault_intake_settings"));
    s.branding = vault_branding_from_json(object_of(object, "branding"));
    s.storage_current_size_label = text_of(object, "storage_current_size_label");
    s.storage_workspace_current_size_label = text_of(object, "storage_workspace_current_size_label");
    s.storage_included_size_label = text_of(object, "storage_included_size_label");
    s.storage_offering_label = text_of(object, "storage_offering_label");
    return s;
}

QList<VaultShareLinkParent> vault_share_link_parents_from_json(const QJsonArray& array) {
    return decode_list<VaultShareLinkParent>(array, [](const QJsonObject& object) {
        VaultShareLinkParent p;
        p.object_id = trimmed_of(object, "object_id");
        if (p.object_id.isEmpty()) return std::optional<VaultShareLinkParent>();
        p.parent_object_id = trimmed_of(object, "parent_object_id");
        p.has_encrypted_metadata = flag_of(object, "has_encrypted_metadata", false);
        read_envelope(object, "encrypted_metadata", p.encrypted_metadata, p.has_encrypted_metadata);
        return std::optional<VaultShareLinkParent>(std::move(p));
    });
}

std::optional<VaultShareLink> vault_share_link_from_json(const QJsonObject& object) {
    VaultShareLink l;
    l.id = trimmed_of(object, "id");
    if (l.id.isEmpty()) return std::nullopt;
    l.target_object_id = trimmed_of(object, "target_object_id");
    l.target_name = text_of(object, "target_name");
    l.target_type = text_of(object, "target_type");
    l.target_path = text_of(object, "target_path");
    l.status = text_of(object, "status");
    l.created_at = text_of(object, "created_at");
    l.expires_at = text_of(object, "expires_at");
    l.created_at_epoch = int64_of(object, "created_at_epoch");
    l.expires_at_epoch = int64_of(object, "expires_at_epoch");
    l.revoked_at_epoch = int64_of(object, "revoked_at_epoch");
    l.object_count = int_of(object, "object_count", 0);
    l.download_count = int_of(object, "download_count", 0);
    l.max_downloads = int_of(object, "max_downloads", 0);
    l.is_active = flag_of(object, "is_active", false);
    l.is_revoked = flag_of(object, "is_revoked", false);
    l.is_expired = flag_of(object, "is_expired", false);
    l.can_revoke = flag_of(object, "can_revoke", false);
    l.share_protocol_version = int_of(object, "share_protocol_version", 0);
    l.public_locator_hash_b64 = text_of(object, "public_locator_hash_b64");
    l.management_locator_wrapped_b64 = text_of(object, "management_locator_wrapped_b64");
    l.management_secret_wrapped_b64 = text_of(object, "management_secret_wrapped_b64");
    l.public_base_url = text_of(object, "public_base_url");
    l.public_metadata_wrapped_b64 = text_of(object, "public_metadata_wrapped_b64");
    l.target_parent_object_id = trimmed_of(object, "target_parent_object_id");
    l.has_target_encrypted_metadata = flag_of(object, "has_target_encrypted_metadata", false);
    read_envelope(object, "target_encrypted_metadata", l.target_encrypted_metadata, l.has_target_encrypted_metadata);
    l.target_parent_chain = vault_share_link_parents_from_json(array_of(object, "target_parent_chain"));
    return l;
}

QList<VaultShareLink> vault_share_links_from_json(const QJsonArray& array) {
    return decode_list<VaultShareLink>(array, vault_share_link_from_json);
}

} // namespace zorvan::desktop::vault
