#include "desktop_client/vault/vault_reply_readers.h"

#include "desktop_client/teams/teams_types.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonArray>
#include <QJsonValue>

#include <limits>

namespace zorvan::desktop::vault {

namespace {

constexpr int kSenderNoteNonceBytes = 12;
constexpr int kSenderNoteMinCiphertextBytes = 16;
constexpr int kSenderNoteMaxCiphertextBytes = 8192;
constexpr int kSenderNoteWrappedKeyBytes = 1160;
constexpr int kSenderNoteWrapAlgorithm = 3;
constexpr qsizetype kSenderNoteKeyCount = 8;

QJsonObject object_at(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toObject();
}

QJsonArray array_at(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toArray();
}

QString text(const QJsonObject& object, const char* key) {
    return json_text(object, QLatin1String(key));
}

} // namespace

VaultEncryptedMetadata vault_encrypted_metadata_from_api_json(const QJsonObject& object) {
    VaultEncryptedMetadata m;
    m.ciphertext_b64 = text(object, "ciphertext_b64");
    m.nonce_b64 = text(object, "nonce_b64");
    m.metadata_wrapped_key_b64 = text(object, "metadata_wrapped_key_b64");
    m.metadata_key_version = json_int_or(object, "metadata_key_version", 1);
    m.metadata_generation = json_int_or(object, "metadata_generation", 1);
    m.metadata_schema_version = json_int_or(object, "metadata_schema_version", 1);
    m.metadata_aead_alg = json_int_or(object, "metadata_aead_alg", 1);
    m.metadata_key_source = json_int_or(object, "metadata_key_source", 1);
    m.metadata_wrap_algorithm = json_int_or(object, "metadata_wrap_algorithm", 0);
    m.metadata_recipient_key_version = json_int_or(object, "metadata_recipient_key_version", 0);
    return m;
}

VaultEntry vault_entry_from_api_json(const QJsonObject& object) {
    VaultEntry e;
    e.object_id = text(object, "id");
    e.name = text(object, "name");
    e.type = text(object, "type");
    e.type_label = text(object, "type_label").trimmed();
    if (e.type_label.isEmpty()) {
        e.type_label = e.type == QLatin1String("folder") ? QStringLiteral("Folder") : QStringLiteral("File");
    }
    e.size_label = text(object, "size_label");
    e.plain_byte_size = json_int64_or(object, "plain_byte_size", 0);
    e.version = json_int_or(object, "version", 0);
    e.version_label = text(object, "version_label");
    e.updated_at_epoch = json_int64_or(object, "updated_at", 0);
    e.updated_label = text(object, "updated_label");
    e.note = text(object, "note");
    e.mime_hint = text(object, "mime_hint");
    e.mime_type = text(object, "mime_type");
    e.path = text(object, "path");
    e.parent_object_id = text(object, "parent_object_id");
    e.is_current_version = json_bool_or(object, "is_current_version", true);
    e.delete_status = text(object, "delete_status");
    e.deleting_at = text(object, "deleting_at");
    e.deleting_at_epoch = json_number64(object.value("deleting_at_epoch"));
    e.fully_deleted_at = text(object, "fully_deleted_at");
    e.fully_deleted_at_epoch = json_int64_or(object, "fully_deleted_at_epoch", 0);
    e.is_pending_delete = json_bool_or(object, "is_pending_delete", false) || !e.deleting_at.trimmed().isEmpty() ||
                          e.deleting_at_epoch > 0;
    e.is_vault_intake_upload = json_bool_or(object, "is_vault_intake_upload", false);
    const QJsonObject envelope = object_at(object, "encrypted_metadata");
    e.has_encrypted_metadata = !envelope.isEmpty();
    if (e.has_encrypted_metadata) {
        e.encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope);
        // Intake uploads are encrypted to the Intake key.
        e.is_vault_intake_upload = e.is_vault_intake_upload || e.encrypted_metadata.metadata_key_source == 2;
    }
    return e;
}

VaultFolderTreeNode vault_folder_tree_node_from_api_json(const QJsonObject& object) {
    VaultFolderTreeNode n;
    n.object_id = text(object, "object_id");
    n.parent_object_id = text(object, "parent_object_id");
    n.label = text(object, "label");
    n.path = text(object, "path");
    n.active = json_bool_or(object, "active", false);
    const QJsonObject envelope = object_at(object, "encrypted_metadata");
    n.has_encrypted_metadata = !envelope.isEmpty();
    if (n.has_encrypted_metadata) n.encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope);
    return n;
}

void vault_browser_listing_from_api_json(const QJsonObject& object, VaultBrowserListing& listing) {
    listing.vault_id = text(object, "vault_id");
    listing.path = text(object, "path");
    listing.current_object_id = text(object, "current_object_id");
    listing.scope_object_id = text(object, "scope_object_id");
    listing.is_shared_scope = json_bool_or(object, "is_shared_scope", false);
    for (const QJsonValue& node : array_at(object, "folder_tree")) {
        if (node.isObject()) listing.folder_tree.append(vault_folder_tree_node_from_api_json(node.toObject()));
    }
    for (const QJsonValue& entry : array_at(object, "entries")) {
        if (entry.isObject()) listing.entries.append(vault_entry_from_api_json(entry.toObject()));
    }
}

VaultActivityEvent vault_activity_event_from_api_json(const QJsonObject& item) {
    VaultActivityEvent e;
    e.id = text(item, "id");
    e.event_type = text(item, "event_type");
    e.title = text(item, "title").trimmed();
    if (e.title.isEmpty()) e.title = text(item, "event_label");
    e.body = text(item, "body");
    e.when = text(item, "when");
    e.user_email = text(item, "user_email");
    e.target_object_id = text(item, "target_object_id");
    e.target_parent_object_id = text(item, "target_parent_object_id");
    e.target_kind = text(item, "target_kind");
    e.object_kind = text(item, "object_kind");
    e.transfer_kind = text(item, "transfer_kind");
    e.event_at_epoch = json_int64_or(item, "event_at_epoch", 0);
    e.bytes_delta = json_int64_or(item, "bytes_delta", 0);
    e.bytes_before = json_int64_or(item, "bytes_before", 0);
    e.bytes_after = json_int64_or(item, "bytes_after", 0);
    e.is_transfer_activity = json_bool_or(item, "is_transfer_activity", false);
    const QJsonObject envelope = object_at(item, "encrypted_metadata");
    e.has_encrypted_metadata = !envelope.isEmpty();
    if (e.has_encrypted_metadata) e.encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope);
    return e;
}

VaultBranding vault_branding_from_api_json(const QJsonObject& object) {
    VaultBranding b;
    b.vault_id = text(object, "vault_id");
    b.branding_enabled = json_bool_or(object, "branding_enabled", false);
    b.branding_display_name = text(object, "branding_display_name");
    b.has_logo = json_bool_or(object, "has_logo", false);
    b.logo_url = text(object, "logo_url");
    b.logo_content_type = text(object, "logo_content_type");
    b.logo_size_label = text(object, "logo_size_label");
    b.logo_size_bytes = json_int64_or(object, "logo_size_bytes", 0);
    b.logo_updated_at = text(object, "logo_updated_at");
    b.logo_updated_at_epoch = json_int64_or(object, "logo_updated_at_epoch", 0);
    return b;
}

namespace {

template <typename Record>
void read_common_storage(const QJsonObject& storage, Record& record) {
    record.storage_current_size_label = text(storage, "current_size_label");
    record.storage_workspace_current_size_label = text(storage, "workspace_current_size_label");
    record.storage_billing_details_visible = json_bool_or(
        storage, "billing_details_visible", json_bool_or(storage, "can_view_billing_details", false));
    record.storage_included_size_label = text(storage, "included_size_label");
    record.storage_offering_label = text(storage, "offering_label");
}

} // namespace

void read_vault_overview_storage(const QJsonObject& storage, VaultOverview& overview) {
    read_common_storage(storage, overview);
    overview.storage_overage_size_label = text(storage, "overage_size_label");
}

void read_vault_settings_storage(const QJsonObject& storage, VaultSettings& settings) {
    read_common_storage(storage, settings);
}

void read_vault_workspace_storage(const QJsonObject& storage, VaultWorkspace& workspace) {
    read_common_storage(storage, workspace);
    if (workspace.storage_workspace_current_size_label.isEmpty()) {
        workspace.storage_workspace_current_size_label = workspace.storage_current_size_label;
    }
}

void read_vault_delete_status(const QJsonObject& reply, VaultMutationResult& result) {
    result.is_pending_delete = json_bool_or(reply, "is_pending_delete", false);
    result.deleting_at = text(reply, "deleting_at");
    result.deleting_at_epoch = json_number64(reply.value("deleting_at_epoch"));
    result.fully_deleted_at = text(reply, "fully_deleted_at");
    result.fully_deleted_at_epoch = json_int64_or(reply, "fully_deleted_at_epoch", 0);
    if (!result.is_pending_delete) {
        result.is_pending_delete = !result.deleting_at.trimmed().isEmpty() || result.deleting_at_epoch > 0;
    }
}

int block_index_from_part_name(const QString& name) {
    const QString trimmed = name.trimmed();
    if (!trimmed.startsWith(QLatin1String("part-"))) return -1;
    bool ok = false;
    const int index = trimmed.mid(5).toInt(&ok, 10);
    return ok ? index : -1;
}

VaultUnlockMaterial parse_vault_unlock_material(const QJsonObject& object) {
    VaultUnlockMaterial m;
    m.vault_id = text(object, "vault_id");
    m.scope = json_string_or(object, "scope", QStringLiteral("private"));
    m.wrap_type = json_string_or(object, "wrap_type", QStringLiteral("passphrase"));
    m.key_version = json_int_or(object, "key_version", 1);
    m.wrap_version = json_int_or(object, "wrap_version", 1);
    m.umk_wrap_algorithm = json_int_or(object, "umk_wrap_algorithm", 1);
    m.access_key_algorithm = json_int_or(object, "access_key_algorithm", 0);
    m.umk_salt_b64 = text(object, "umk_salt_b64");
    m.wrapped_umk_b64 = text(object, "wrapped_umk_b64");
    m.wrapped_access_private_key_b64 = text(object, "wrapped_access_private_key_b64");
    m.access_public_key_b64 = text(object, "access_public_key_b64");
    m.root_dir_key_wrap_version = json_int_or(object, "root_dir_key_wrap_version", 1);
    m.wrapped_root_dir_key_b64 = text(object, "wrapped_root_dir_key_b64");
    m.tmk_version = json_int_or(object, "tmk_version", 0);
    m.tmk_wrap_algorithm = json_int_or(object, "tmk_wrap_algorithm", 0);
    m.sealed_tmk_b64 = text(object, "sealed_tmk_b64");
    m.has_vault_context = json_bool_or(object, "has_vault_context", !m.wrapped_root_dir_key_b64.isEmpty());
    m.is_vault_intake = json_bool_or(object, "is_vault_intake", false);
    m.vault_intake_public_key_b64 = text(object, "vault_intake_public_key_b64");
    m.wrapped_vault_intake_private_key_b64 = text(object, "wrapped_vault_intake_private_key_b64");
    m.vault_intake_key_algorithm = json_int_or(object, "vault_intake_key_algorithm", 0);
    return m;
}

VaultScopeKeyMaterial parse_vault_scope_key_material(const QJsonObject& object) {
    VaultScopeKeyMaterial m;
    m.vault_id = text(object, "vault_id");
    m.scope_object_id = text(object, "scope_object_id");
    m.scope_key_wrap_mode = text(object, "scope_key_wrap_mode");
    m.scope_key_version = json_int_or(object, "scope_key_version", 1);
    m.wrap_algorithm = json_int_or(object, "wrap_algorithm", 0);
    m.wrapped_scope_key_b64 = text(object, "wrapped_scope_key_b64");
    return m;
}

VaultShareLinkParent vault_share_link_parent_from_api_json(const QJsonObject& object) {
    VaultShareLinkParent p;
    p.object_id = json_string_or(object, "object_id", text(object, "id"));
    p.parent_object_id = text(object, "parent_object_id");
    const QJsonObject envelope = object_at(object, "encrypted_metadata");
    p.has_encrypted_metadata = !envelope.isEmpty();
    if (p.has_encrypted_metadata) p.encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope);
    return p;
}

VaultShareLink vault_share_link_from_api_json(const QJsonObject& object) {
    VaultShareLink l;
    l.id = json_string_or(object, "id", text(object, "share_link_id"));
    l.target_object_id = text(object, "target_object_id");
    l.target_name = text(object, "target_name");
    l.target_type = text(object, "target_type");
    l.target_path = text(object, "target_path");
    l.status = text(object, "status");
    l.created_at = text(object, "created_at");
    l.expires_at = text(object, "expires_at");
    l.created_at_epoch = json_number64(object.value("created_at_epoch"));
    l.expires_at_epoch = json_number64(object.value("expires_at_epoch"));
    l.revoked_at_epoch = json_number64(object.value("revoked_at_epoch"));
    l.object_count = json_int_or(object, "object_count", 0);
    l.download_count = json_int_or(object, "download_count", 0);
    l.max_downloads = json_int_or(object, "max_downloads", 0);
    l.is_active = json_bool_or(object, "is_active", false);
    l.is_revoked = json_bool_or(object, "is_revoked", false);
    l.is_expired = json_bool_or(object, "is_expired", false);
    l.can_revoke = json_bool_or(object, "can_revoke", !l.is_revoked);
    l.share_protocol_version = json_int_or(object, "share_protocol_version", 0);
    l.public_locator_hash_b64 = text(object, "public_locator_hash_b64");
    l.management_locator_wrapped_b64 = text(object, "management_locator_wrapped_b64");
    l.management_secret_wrapped_b64 = text(object, "management_secret_wrapped_b64");
    l.public_base_url = text(object, "public_base_url");
    l.public_metadata_wrapped_b64 = text(object, "public_metadata_wrapped_b64");
    l.target_parent_object_id = text(object, "target_parent_object_id");
    const QJsonObject envelope = object_at(object, "target_encrypted_metadata");
    l.has_target_encrypted_metadata = !envelope.isEmpty();
    if (l.has_target_encrypted_metadata) l.target_encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope);
    const QJsonArray chain = array_at(object, "target_parent_chain");
    l.target_parent_chain.reserve(chain.size());
    for (const QJsonValue& parent : chain) {
        if (parent.isObject()) l.target_parent_chain.append(vault_share_link_parent_from_api_json(parent.toObject()));
    }
    return l;
}

QJsonObject share_link_item_to_json(const VaultShareLinkItem& item) {
    return QJsonObject{{"object_id", item.object_id},
                       {"fek_wrapped_for_share_b64", item.fek_wrapped_for_share_b64},
                       {"public_metadata_wrapped_b64", item.public_metadata_wrapped_b64}};
}

VaultWorkspace vault_workspace_from_list_json(const QJsonObject& object) {
    VaultWorkspace w;
    const QJsonObject export_offer = object_at(object, "verification_export");
    std::int32_t version = 0;
    w.verification_export.version = json_int_at_least(export_offer.value("version"),
                                                      std::numeric_limits<std::int32_t>::min(), &version)
                                        ? version
                                        : 0;
    w.verification_export.available =
        w.verification_export.version == 1 && export_offer.value("available") == QJsonValue(true);
    w.vault_id = text(object, "id").trimmed();
    w.workspace_id = json_string_or(object, "workspace_id", w.vault_id);
    w.name = json_string_or(object, "display_name", text(object, "name"));
    w.label = text(object, "label");
    w.kind_label = json_string_or(object, "kind_label", QStringLiteral("Vault"));
    w.scope_label = text(object, "scope_label");
    w.secondary = text(object, "secondary");
    w.team_id = text(object, "team_id");
    w.workspace_type = text(object, "workspace_type");
    w.metadata_privacy_mode = text(object, "metadata_privacy_mode");
    w.root_object_id = text(object, "root_object_id");
    w.scope_object_id = text(object, "scope_object_id");
    const QString generation = text(object, "authorization_generation");
    w.authorization_generation = teams::is_valid_authorization_generation(generation) ? generation : QString();
    w.search_scope_object_id = text(object, "search_scope_object_id");
    w.encrypted_names_enabled = json_bool_or(object, "encrypted_names_enabled", true);
    w.is_vault_intake = json_bool_or(object, "is_vault_intake", false);
    w.is_shared_scope = json_bool_or(object, "is_shared_scope", false) ||
                        w.workspace_type == QLatin1String("shared_folder");
    w.can_write = object.contains(QLatin1String("can_write")) ? json_bool_or(object, "can_write", true)
                                                               : !w.is_shared_scope;
    w.is_pending_delete = json_bool_or(object, "is_pending_delete", false);
    w.deleting_at = text(object, "deleting_at");
    const QJsonObject envelope = object_at(object, "encrypted_metadata");
    w.has_encrypted_metadata = !envelope.isEmpty();
    if (w.has_encrypted_metadata) w.encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope);
    read_vault_workspace_storage(object_at(object, "storage"), w);
    if (w.name.isEmpty()) {
        w.name = w.is_shared_scope ? QStringLiteral("Shared folder") : QStringLiteral("Vault");
    }
    return w;
}

VaultIntakeSettings parse_vault_intake_settings(const QJsonObject& object) {
    VaultIntakeSettings s;
    s.instructions = text(object, "instructions");
    s.require_sender_note = json_bool_or(object, "require_sender_note", false);
    s.require_access_code = json_bool_or(object, "require_access_code", false);
    s.require_human_verification = json_bool_or(object, "require_human_verification", true);
    s.access_code_configured = json_bool_or(object, "access_code_configured", false);
    s.auto_expire = json_bool_or(object, "auto_expire", false);
    s.expire_after_days = json_int_or(object, "expire_after_days", 30);
    s.notify_on_upload = json_bool_or(object, "notify_on_upload", false);
    s.notify_targets = json_string_list(array_at(object, "notify_targets"));
    s.allow_directory_uploads = json_bool_or(object, "allow_directory_uploads", false);
    const QJsonValue max_size = object.value("max_upload_size_bytes");
    if (!max_size.isUndefined() && !max_size.isNull()) {
        s.max_upload_size_bytes = json_int64_or(object, "max_upload_size_bytes", 0);
    }
    return s;
}

VaultIntake parse_vault_intake(const QJsonObject& object) {
    VaultIntake i;
    i.id = text(object, "id");
    i.name = text(object, "name");
    i.status = text(object, "status");
    i.route_label = text(object, "route_label");
    i.meta_label = text(object, "meta_label");
    i.public_url = text(object, "public_url");
    i.deleting_at = text(object, "deleting_at");
    i.settings = parse_vault_intake_settings(object_at(object, "vault_intake_settings"));
    return i;
}

QJsonObject vault_intake_settings_body(const VaultIntakeSettings& settings, const QString& access_code) {
    QJsonObject body{
        {"instructions", settings.instructions.trimmed()},
        {"require_sender_note", settings.require_sender_note},
        {"require_access_code", settings.require_access_code},
        {"require_human_verification", settings.require_human_verification},
        {"auto_expire", settings.auto_expire},
        {"expire_after_days", settings.auto_expire ? settings.expire_after_days : 0},
        {"notify_on_upload", settings.notify_on_upload},
        {"notify_targets", json_array_of_trimmed_strings(settings.notify_targets)},
        {"allow_directory_uploads", settings.allow_directory_uploads},
        {"max_upload_size_bytes", settings.max_upload_size_bytes && *settings.max_upload_size_bytes > 0
                                      ? QJsonValue(static_cast<qint64>(*settings.max_upload_size_bytes))
                                      : QJsonValue(QJsonValue::Null)},
    };
    const QString code = access_code.trimmed();
    if (settings.require_access_code && !code.isEmpty()) body.insert("access_code", code);
    return body;
}

QJsonObject vault_settings_change_body(const VaultSettingsChange& change) {
    QJsonObject body{{"display_name", change.display_name.trimmed()},
                     {"keep_revision_count", change.keep_revision_count < 1 ? 0 : change.keep_revision_count},
                     {"versioning_enabled", change.versioning_enabled}};
    if (change.include_vault_intake_settings) {
        body.insert("vault_intake_settings", vault_intake_settings_body(change.vault_intake_settings, change.access_code));
    }
    return body;
}

QJsonObject vault_branding_change_body(const VaultBrandingChange& change) {
    return QJsonObject{{"branding_enabled", change.branding_enabled},
                       {"branding_display_name", change.branding_display_name.trimmed()}};
}

VaultSettings parse_vault_settings(const QJsonObject& object) {
    VaultSettings s;
    s.vault_id = text(object, "vault_id");
    s.display_name = text(object, "display_name");
    s.is_vault_intake = json_bool_or(object, "is_vault_intake", false);
    s.is_team_vault = json_bool_or(object, "is_team_vault", false);
    s.updated_at = text(object, "updated_at");
    s.keep_revision_count = json_int_or(object, "keep_revision_count", 1);
    s.versioning_enabled = json_bool_or(object, "versioning_enabled", s.keep_revision_count > 0);
    s.soft_delete_grace_days = json_int_or(object, "soft_delete_grace_days", 30);
    s.recovery_material_required = json_bool_or(object, "recovery_material_required", true);
    s.is_pending_delete = json_bool_or(object, "is_pending_delete", false);
    s.deleting_at = text(object, "deleting_at");
    s.fully_deleted_at = text(object, "fully_deleted_at");
    s.vault_intake_settings = parse_vault_intake_settings(object_at(object, "vault_intake_settings"));
    s.branding = vault_branding_from_api_json(object_at(object, "branding"));
    read_vault_settings_storage(object_at(object, "storage"), s);
    return s;
}

VaultOverview parse_vault_overview(const QJsonObject& object) {
    VaultOverview o;
    o.vault_id = text(object, "vault_id");
    o.display_name = text(object, "display_name");
    o.folder_count = json_int_or(object, "total_folder_count", json_int_or(object, "folder_count", 0));
    o.file_count = json_int_or(object, "total_file_count", json_int_or(object, "file_count", 0));
    o.object_count = json_int_or(object, "total_item_count",
                                 json_int_or(object, "object_count", o.folder_count + o.file_count));
    o.is_vault_intake = json_bool_or(object, "is_vault_intake", false);
    o.is_pending_delete = json_bool_or(object, "is_pending_delete", false);
    o.deleting_at = text(object, "deleting_at");
    read_vault_overview_storage(object_at(object, "storage"), o);
    for (const QJsonValue& card : array_at(object, "summary_cards")) {
        if (!card.isObject()) continue;
        const QJsonObject fields = card.toObject();
        o.summary_cards.append(VaultSummaryCard{text(fields, "label"), text(fields, "value"), text(fields, "description")});
    }
    return o;
}

QJsonObject vault_search_request_json(const VaultSearchQuery& query) {
    const QString operator_text = query.operator_name.trimmed();
    QJsonObject body{
        {"scope_object_ids", json_array_of_trimmed_strings(query.scope_object_ids)},
        {"index_version", std::max(query.index_version, 1)},
        {"normalization_version", std::max(query.normalization_version, 1)},
        {"operator", operator_text.isEmpty() ? QStringLiteral("and") : operator_text},
        {"tokens_b64", json_array_of_trimmed_strings(query.tokens_b64)},
        {"page_size", std::max(query.page_size, 1)},
    };
    const QString cursor = query.cursor.trimmed();
    if (!cursor.isEmpty()) body.insert("cursor", cursor);
    return body;
}

QJsonObject sender_note_envelope_json(const VaultIntakeSenderNoteEnvelope& envelope) {
    return QJsonObject{{"ciphertext_b64", envelope.ciphertext_b64},
                       {"nonce_b64", envelope.nonce_b64},
                       {"key_version", envelope.key_version},
                       {"schema_version", envelope.schema_version},
                       {"aead_algorithm", envelope.aead_algorithm},
                       {"wrapped_key_b64", envelope.wrapped_key_b64},
                       {"wrap_algorithm", envelope.wrap_algorithm},
                       {"recipient_key_version", envelope.recipient_key_version}};
}

std::optional<VaultIntakeSenderNoteEnvelope> sender_note_envelope_from_json(const QJsonObject& object) {
    static const QStringList keys = {"ciphertext_b64", "nonce_b64",      "key_version",    "schema_version",
                                     "aead_algorithm", "wrapped_key_b64", "wrap_algorithm", "recipient_key_version"};
    if (object.size() != kSenderNoteKeyCount) return std::nullopt;
    for (const QString& key : keys) {
        if (!object.contains(key)) return std::nullopt;
    }
    if (!is_canonical_base64(object.value("nonce_b64"), kSenderNoteNonceBytes, kSenderNoteNonceBytes) ||
        !is_canonical_base64(object.value("ciphertext_b64"), kSenderNoteMinCiphertextBytes,
                             kSenderNoteMaxCiphertextBytes) ||
        !is_canonical_base64(object.value("wrapped_key_b64"), kSenderNoteWrappedKeyBytes, kSenderNoteWrappedKeyBytes)) {
        return std::nullopt;
    }
    if (!json_number_equals(object, "key_version", 1) || !json_number_equals(object, "schema_version", 1) ||
        !json_number_equals(object, "aead_algorithm", 1) ||
        !json_number_equals(object, "wrap_algorithm", kSenderNoteWrapAlgorithm)) {
        return std::nullopt;
    }
    if (!json_int_at_least(object.value("recipient_key_version"), 1, nullptr)) return std::nullopt;
    VaultIntakeSenderNoteEnvelope envelope;
    envelope.ciphertext_b64 = text(object, "ciphertext_b64").trimmed();
    envelope.nonce_b64 = text(object, "nonce_b64").trimmed();
    envelope.key_version = json_int_or(object, "key_version", 0);
    envelope.schema_version = json_int_or(object, "schema_version", 0);
    envelope.aead_algorithm = json_int_or(object, "aead_algorithm", 0);
    envelope.wrapped_key_b64 = text(object, "wrapped_key_b64").trimmed();
    envelope.wrap_algorithm = json_int_or(object, "wrap_algorithm", 0);
    envelope.recipient_key_version = json_int_or(object, "recipient_key_version", 0);
    return envelope;
}

} // namespace zorvan::desktop::vault
