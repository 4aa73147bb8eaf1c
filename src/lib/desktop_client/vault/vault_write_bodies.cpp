#include "desktop_client/vault/vault_write_bodies.h"

#include "desktop_client/teams/teams_types.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_json_readers.h"
#include "desktop_client/vault/vault_reply_readers.h"

#include <QJsonDocument>

#include <limits>

namespace zorvan::desktop::vault {

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// An exact 32-bit JSON number, else the fallback.
std::int32_t exact_int32_or(const QJsonValue& value, std::int32_t fallback) {
    std::int64_t out = 0;
    return json_integral_in_range(value, kInt32Min, kInt32Max, &out) ? static_cast<std::int32_t>(out) : fallback;
}

void insert_trimmed_when_set(QJsonObject& object, const QString& key, const QString& value) {
    const QString trimmed = value.trimmed();
    if (!trimmed.isEmpty()) object.insert(key, trimmed);
}

// The envelope of a reply key when it is a non-empty object.
bool read_envelope(const QJsonObject& object, const QString& key, VaultEncryptedMetadata& out) {
    const QJsonObject envelope = object.value(key).toObject();
    if (envelope.isEmpty()) return false;
    out = vault_encrypted_metadata_from_api_json(envelope);
    return true;
}

void insert_expectations(QJsonObject& body, std::int32_t version, const QString& expected_parent,
                         std::int32_t expected_version, std::int32_t expected_generation,
                         const QString& generation) {
    if (version <= 0) return;
    body.insert("sync_mutation_protocol_version", version);
    body.insert("expected_parent_object_id", expected_parent);
    body.insert("expected_object_version", expected_version);
    body.insert("expected_metadata_generation", expected_generation);
    body.insert("authorization_generation", generation);
}

QJsonObject metadata_update_json(const VaultObjectMetadataUpdate& update) {
    return QJsonObject{{"object_id", update.object_id},
                       {"expected_metadata_generation", update.expected_metadata_generation},
                       {"encrypted_metadata", vault_encrypted_metadata_to_json(update.encrypted_metadata)},
                       {"name_lookup_token_b64", update.name_lookup_token_b64},
                       {"name_lookup_token_version", update.name_lookup_token_version},
                       {"search_index", update.search_index}};
}

// The generation of a persisted request: kept as stored, accepted only as canonical text.
QString stored_generation(const QJsonObject& object) {
    return json_text(object, "authorization_generation");
}

} // namespace

// ---- Upload session ----

QJsonObject upload_block_json(const VaultUploadBlockDescriptor& block) {
    QJsonObject object{{"block_index", block.block_index},
                       {"plain_byte_size", static_cast<qint64>(block.plain_byte_size)},
                       {"cipher_byte_size", static_cast<qint64>(block.cipher_byte_size)},
                       {"content_type", block.content_type}};
    if (!block.blob_guid.isEmpty()) object.insert("blob_guid", block.blob_guid);
    return object;
}

QJsonArray upload_blocks_json(const QList<VaultUploadBlockDescriptor>& blocks) {
    QJsonArray array;
    for (const VaultUploadBlockDescriptor& block : blocks) array.append(upload_block_json(block));
    return array;
}

void add_parent_reference(QJsonObject& row, const QString& parent_object_id,
                          const QString& parent_client_directory_id) {
    const QString object_id = parent_object_id.trimmed();
    const QString directory_id = parent_client_directory_id.trimmed();
    if (!object_id.isEmpty()) {
        row.insert("parent_object_id", object_id);
    } else if (!directory_id.isEmpty()) {
        row.insert("parent_client_directory_id", directory_id);
    }
}

QJsonObject upload_directory_json(const VaultUploadDirectoryRequest& directory) {
    QJsonObject row{{"client_directory_id", directory.client_directory_id.trimmed()},
                    {"client_object_id", directory.client_object_id.trimmed()},
                    {"encrypted_metadata", vault_encrypted_metadata_to_json(directory.encrypted_metadata)},
                    {"name_lookup_token_b64", directory.name_lookup_token_b64},
                    {"name_lookup_token_version", directory.name_lookup_token_version},
                    {"search_index", directory.search_index}};
    add_parent_reference(row, directory.parent_object_id, directory.parent_client_directory_id);
    return row;
}

QJsonObject upload_file_json(const VaultUploadFileRequest& file) {
    QJsonObject row{{"encrypted_metadata", vault_encrypted_metadata_to_json(file.encrypted_metadata)},
                    {"name_lookup_token_b64", file.name_lookup_token_b64},
                    {"name_lookup_token_version", file.name_lookup_token_version},
                    {"search_index", file.search_index},
                    {"plain_byte_size", static_cast<qint64>(file.plain_byte_size)},
                    {"block_size_bytes", static_cast<qint64>(file.block_size_bytes)},
                    {"block_count", file.block_count},
                    {"wrapped_file_key_b64", file.wrapped_file_key_b64},
                    {"key_wrap_version", file.key_wrap_version},
                    {"blocks", upload_blocks_json(file.blocks)}};
    add_parent_reference(row, file.parent_object_id, file.parent_client_directory_id);
    return row;
}

QJsonObject prepare_upload_body(const VaultPrepareUploadRequest& request) {
    QJsonObject body;
    if (!request.directories.isEmpty()) {
        QJsonArray rows;
        for (const auto& directory : request.directories) rows.append(upload_directory_json(directory));
        body.insert("directories", rows);
    }
    if (!request.files.isEmpty()) {
        QJsonArray rows;
        for (const auto& file : request.files) rows.append(upload_file_json(file));
        body.insert("files", rows);
    }
    if (!request.upload_prepare_token.isEmpty()) body.insert("upload_prepare_token", request.upload_prepare_token);
    return body;
}

QJsonObject refresh_upload_body(const VaultUploadSessionRequest& request) {
    QJsonObject body{{"object_id", request.object_id}, {"blocks", upload_blocks_json(request.blocks)}};
    if (!request.upload_prepare_token.isEmpty()) body.insert("upload_prepare_token", request.upload_prepare_token);
    return body;
}

QJsonObject complete_upload_body(const VaultUploadSessionRequest& request) {
    return refresh_upload_body(request);
}

QJsonObject finalize_upload_body(const VaultFinalizeUploadRequest& request) {
    QJsonObject body{{"object_id", request.object_id},
                     {"expected_metadata_generation", request.expected_metadata_generation},
                     {"encrypted_metadata", vault_encrypted_metadata_to_json(request.encrypted_metadata)},
                     {"encrypted_file_format", vault_file_format_expectation_to_json(request.encrypted_file_format)}};
    if (!request.upload_prepare_token.isEmpty()) body.insert("upload_prepare_token", request.upload_prepare_token);
    return body;
}

VaultPreparedDirectory prepared_directory_from_json(const QJsonObject& object) {
    VaultPreparedDirectory directory;
    directory.client_directory_id = json_text(object, "client_directory_id");
    directory.object_id = json_text(object, "object_id");
    directory.parent_object_id = json_text(object, "parent_object_id");
    directory.created = json_bool_or(object, "created", false);
    directory.has_encrypted_metadata = read_envelope(object, "encrypted_metadata", directory.encrypted_metadata);
    return directory;
}

VaultPreparedUpload prepared_upload_from_json(const QJsonObject& object) {
    VaultPreparedUpload upload;
    upload.object_id = json_text(object, "object_id");
    upload.plain_byte_size = json_number64(object.value("plain_byte_size"));
    upload.block_size_bytes = json_number64(object.value("block_size_bytes"));
    upload.block_count = exact_int32_or(object.value("block_count"), 0);
    upload.has_encrypted_metadata = read_envelope(object, "encrypted_metadata", upload.encrypted_metadata);
    upload.uploads = upload_targets_from_json(object.value("uploads").toArray());
    return upload;
}

QList<VaultUploadTarget> upload_targets_from_json(const QJsonArray& array) {
    QList<VaultUploadTarget> targets;
    targets.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (element.isObject()) targets.append(upload_target_from_json(element.toObject()));
    }
    return targets;
}

VaultUploadTarget upload_target_from_json(const QJsonObject& object) {
    VaultUploadTarget target;
    target.blob_guid = json_text(object, "blob_guid");
    target.block_index = exact_int32_or(object.value("block_index"), block_index_from_part_name(target.blob_guid));
    target.url = QUrl(json_text(object, "url"), QUrl::TolerantMode);
    target.method = json_string_or(object, "method", QStringLiteral("PUT"));
    target.expires_in_seconds = json_number64(object.value("expires_in_seconds"));
    target.required_headers = header_pairs_from_json(object.value("required_headers").toObject());
    return target;
}

QList<QPair<QString, QString>> header_pairs_from_json(const QJsonObject& object) {
    QList<QPair<QString, QString>> pairs;
    pairs.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        pairs.append({it.key(), it.value().isString() ? it.value().toString() : QString()});
    }
    return pairs;
}

QList<std::int32_t> int_list_from_json(const QJsonArray& array) {
    QList<std::int32_t> values;
    values.reserve(array.size());
    for (const QJsonValue& element : array) values.append(exact_int32_or(element, 0));
    return values;
}

// ---- Download preparation ----

QJsonObject build_prepare_download_body(const VaultDownloadPrepareRequest& request) {
    QJsonObject body{{"object_id", request.object_id},
                     {"start_block_index", request.start_block_index >= 1 ? request.start_block_index : 0},
                     {"max_blocks", request.max_blocks >= 2 ? request.max_blocks : 1}};
    insert_trimmed_when_set(body, "scope_object_id", request.scope_object_id);
    if (request.expected_encrypted_file_format) {
        body.insert("expected_encrypted_file_format",
                    vault_file_format_expectation_to_json(*request.expected_encrypted_file_format));
    }
    if (request.expected_object_version) body.insert("expected_object_version", *request.expected_object_version);
    return body;
}

VaultDownloadBlock vault_download_block_from_json(const QJsonObject& object) {
    VaultDownloadBlock block;
    block.block_index = exact_int32_or(object.value("block_index"), 0);
    block.blob_guid = json_text(object, "blob_guid");
    block.url = QUrl(json_text(object, "url"), QUrl::TolerantMode);
    block.method = json_string_or(object, "method", QStringLiteral("GET"));
    block.plain_byte_size = json_number64(object.value("plain_byte_size"));
    block.cipher_byte_size = json_number64(object.value("cipher_byte_size"));
    block.expires_in_seconds = json_number64(object.value("expires_in_seconds"));
    return block;
}

void parse_download_preparation(VaultDownloadPreparation& result, const QByteArray& body, std::int32_t http_status,
                                std::int32_t network_error, const QString& message) {
    static_cast<VaultRequestOutcome&>(result) = VaultRequestOutcome{};
    result.http_status = http_status;
    if (network_error != 0 && http_status == 0) {
        result.error_message = message;
        return;
    }
    const QJsonObject object = json_object_from_reply(body);
    if (http_status < 200 || http_status > 299 || object.isEmpty()) {
        fill_vault_failure_from_status(result, http_status, body, message,
                                            QStringLiteral("Could not prepare Vault download."));
        return;
    }
    std::int32_t object_version = 0;
    if (!json_int_at_least(object.value("object_version"), 1, &object_version)) {
        result.error_message = QStringLiteral("Vault download response has an invalid object version.");
        return;
    }
    result.ok = true;
    result.vault_id = json_text(object, "vault_id");
    result.object_id = json_text(object, "object_id");
    result.parent_object_id = json_text(object, "parent_object_id");
    result.object_kind = json_text(object, "object_kind");
    result.name = json_text(object, "name");
    result.mime_type = json_text(object, "mime_type");
    result.plain_byte_size = json_number64(object.value("plain_byte_size"));
    result.block_size_bytes = json_number64(object.value("block_size_bytes"));
    result.block_count = exact_int32_or(object.value("block_count"), 0);
    result.start_block_index = json_int_or(object, "start_block_index", 0);
    const QJsonArray blocks = object.value("blocks").toArray();
    for (const QJsonValue& element : blocks) {
        if (element.isObject()) result.blocks.append(vault_download_block_from_json(element.toObject()));
    }
    result.next_block_index = json_int_or(object, "next_block_index",
                                          result.start_block_index + static_cast<std::int32_t>(result.blocks.size()));
    const QJsonValue more = object.value("has_more_blocks");
    result.has_more_blocks = more.isBool() ? more.toBool() : result.next_block_index < result.block_count;
    result.wrapped_file_key_b64 = json_text(object, "wrapped_file_key_b64");
    result.key_wrap_version = exact_int32_or(object.value("key_wrap_version"), 1);
    result.file_key_wrap_mode = json_text(object, "file_key_wrap_mode");
    result.vault_intake_key_algorithm = json_int_or(object, "vault_intake_key_algorithm", 0);
    result.has_encrypted_metadata = read_envelope(object, "encrypted_metadata", result.encrypted_metadata);
    result.has_encrypted_file_format = object.contains("encrypted_file_format");
    result.encrypted_file_format_is_object = object.value("encrypted_file_format").isObject();
    if (result.encrypted_file_format_is_object) {
        result.encrypted_file_format =
            vault_file_format_expectation_from_json(object.value("encrypted_file_format").toObject());
    }
    result.object_version = object_version;
}

QJsonObject verification_export_body(const VaultVerificationExportRequest& request, bool validate) {
    QJsonObject body{{"object_id", request.object_id},
                     {"expected_object_version", request.expected_object_version},
                     {"expected_parent_object_id", request.expected_parent_object_id},
                     {"expected_metadata_generation", request.expected_metadata_generation}};
    if (!request.scope_object_id.isEmpty()) body.insert("scope_object_id", request.scope_object_id);
    if (!request.capture_identity.isEmpty()) body.insert("capture_identity", request.capture_identity);
    if (!validate) {
        body.insert("start_block_index", request.start_block_index);
        body.insert("max_blocks", request.max_blocks);
    }
    return body;
}

// ---- Public Vault Intake ----

QJsonObject intake_directory_json(const VaultIntakeUploadDirectoryRequest& directory) {
    QJsonObject row{{"client_directory_id", directory.client_directory_id.trimmed()},
                    {"client_object_id", directory.client_object_id.trimmed()},
                    {"encrypted_metadata", vault_encrypted_metadata_to_json(directory.encrypted_metadata)},
                    {"name_lookup_token_b64", directory.name_lookup_token_b64},
                    {"name_lookup_token_version", directory.name_lookup_token_version}};
    insert_trimmed_when_set(row, "parent_client_directory_id", directory.parent_client_directory_id);
    insert_trimmed_when_set(row, "parent_object_id", directory.parent_object_id);
    return row;
}

QJsonObject intake_file_json(const VaultIntakeUploadFileRequest& file) {
    QJsonObject row{{"encrypted_metadata", vault_encrypted_metadata_to_json(file.encrypted_metadata)},
                    {"name_lookup_token_b64", file.name_lookup_token_b64},
                    {"name_lookup_token_version", file.name_lookup_token_version},
                    {"plain_byte_size", static_cast<qint64>(file.plain_byte_size)},
                    {"block_size_bytes", static_cast<qint64>(file.block_size_bytes)},
                    {"block_count", file.block_count},
                    {"sealed_file_key_b64", file.sealed_file_key_b64},
                    {"key_wrap_version", file.key_wrap_version},
                    {"blocks", upload_blocks_json(file.blocks)}};
    insert_trimmed_when_set(row, "parent_object_id", file.parent_object_id);
    insert_trimmed_when_set(row, "parent_client_directory_id", file.parent_client_directory_id);
    return row;
}

QJsonObject intake_prepare_upload_body(const VaultIntakePrepareUploadRequest& request) {
    QJsonObject body;
    if (!request.directories.isEmpty()) {
        QJsonArray rows;
        for (const auto& directory : request.directories) rows.append(intake_directory_json(directory));
        body.insert("directories", rows);
    }
    if (!request.files.isEmpty()) {
        QJsonArray rows;
        for (const auto& file : request.files) rows.append(intake_file_json(file));
        body.insert("files", rows);
    }
    insert_trimmed_when_set(body, "sender_note", request.sender_note);
    insert_trimmed_when_set(body, "access_code", request.access_code);
    if (!request.upload_prepare_token.isEmpty()) {
        body.insert("upload_prepare_token", request.upload_prepare_token);
    } else {
        insert_trimmed_when_set(body, "cf-turnstile-response", request.turnstile_response);
    }
    return body;
}

QJsonObject intake_session_body(const VaultIntakeUploadSessionRequest& request) {
    QJsonObject body{{"object_id", request.object_id}, {"blocks", upload_blocks_json(request.blocks)}};
    insert_trimmed_when_set(body, "sender_note", request.sender_note);
    insert_trimmed_when_set(body, "access_code", request.access_code);
    if (!request.upload_prepare_token.isEmpty()) body.insert("upload_prepare_token", request.upload_prepare_token);
    return body;
}

QJsonObject intake_finalize_body(const VaultFinalizeUploadRequest& request) {
    QJsonObject body = finalize_upload_body(request);
    insert_trimmed_when_set(body, "sender_note", request.sender_note);
    insert_trimmed_when_set(body, "access_code", request.access_code);
    if (!request.intake_upload_prepare_token.isEmpty()) {
        body.insert("upload_prepare_token", request.intake_upload_prepare_token);
    }
    if (request.encrypted_sender_note) {
        body.insert("encrypted_sender_note", sender_note_envelope_json(*request.encrypted_sender_note));
    }
    return body;
}

// ---- Mutations ----

QJsonObject create_folder_body(const VaultCreateFolderRequest& request) {
    return QJsonObject{{"parent_object_id", request.parent_object_id},
                       {"client_object_id", request.client_object_id.trimmed()},
                       {"encrypted_metadata", vault_encrypted_metadata_to_json(request.encrypted_metadata)},
                       {"name_lookup_token_b64", request.name_lookup_token_b64},
                       {"name_lookup_token_version", request.name_lookup_token_version},
                       {"search_index", request.search_index}};
}

QJsonObject delete_vault_body(const VaultDeleteVaultRequest& request) {
    QJsonObject body{{"delete_now", request.delete_now}};
    insert_trimmed_when_set(body, "code", request.code);
    insert_trimmed_when_set(body, "recovery_code", request.recovery_code);
    return body;
}

QJsonObject vault_create_vault_request_to_json(const VaultCreateVaultRequest& request) {
    const QString name = request.name.trimmed();
    const QString display_name = request.display_name.trimmed();
    const QString mode = request.metadata_privacy_mode.trimmed();
    QJsonObject body{{"name", name},
                     {"display_name", display_name.isEmpty() ? name : display_name},
                     {"is_vault_intake", request.is_vault_intake},
                     {"metadata_privacy_mode", mode.isEmpty() ? QStringLiteral("encrypted_names_v1") : mode},
                     {"encrypted_names_enabled", request.encrypted_names_enabled},
                     {"encrypted_metadata", vault_encrypted_metadata_to_json(request.encrypted_metadata)},
                     {"name_lookup_token_b64", request.name_lookup_token_b64.trimmed()},
                     {"root_dir_key_wrap_version", request.root_dir_key_wrap_version},
                     {"wrapped_root_dir_key_b64", request.wrapped_root_dir_key_b64.trimmed()}};
    const QString unlock_strings[] = {request.wrapped_umk_b64, request.wrapped_recovery_umk_b64, request.umk_salt_b64,
                                      request.wrapped_access_private_key_b64, request.access_public_key_b64};
    bool any_unlock = false;
    for (const QString& value : unlock_strings) any_unlock = any_unlock || !value.trimmed().isEmpty();
    if (any_unlock) {
        body.insert("umk_wrap_algorithm", request.umk_wrap_algorithm);
        body.insert("umk_salt_b64", request.umk_salt_b64.trimmed());
        body.insert("wrapped_umk_b64", request.wrapped_umk_b64.trimmed());
        body.insert("wrapped_recovery_umk_b64", request.wrapped_recovery_umk_b64.trimmed());
        body.insert("wrapped_access_private_key_b64", request.wrapped_access_private_key_b64.trimmed());
        body.insert("access_public_key_b64", request.access_public_key_b64.trimmed());
        body.insert("access_key_algorithm", request.access_key_algorithm);
    }
    const QString team_id = request.team_id.trimmed();
    if (!team_id.isEmpty()) {
        body.insert("team_id", team_id);
        body.insert("sealed_tmk_b64", request.sealed_tmk_b64.trimmed());
        body.insert("tmk_version", request.tmk_version);
        body.insert("tmk_wrap_algorithm", request.tmk_wrap_algorithm);
        insert_trimmed_when_set(body, "owner_sealed_tmk_b64", request.owner_sealed_tmk_b64);
    }
    if (request.is_vault_intake) {
        body.insert("vault_intake_public_key_b64", request.vault_intake_public_key_b64.trimmed());
        body.insert("wrapped_vault_intake_private_key_b64", request.wrapped_vault_intake_private_key_b64.trimmed());
        body.insert("vault_intake_key_algorithm", request.vault_intake_key_algorithm);
        if (request.has_vault_intake_settings) {
            body.insert("vault_intake_settings",
                        vault_intake_settings_body(request.vault_intake_settings, request.vault_intake_access_code));
        }
    }
    return body;
}

QJsonObject vault_create_share_link_request_to_json(const VaultCreateShareLinkRequest& request) {
    QJsonArray items;
    for (const VaultShareLinkItem& item : request.items) items.append(share_link_item_to_json(item));
    return QJsonObject{{"target_object_id", request.target_object_id},
                       {"share_protocol_version", request.share_protocol_version},
                       {"public_locator_b64", request.public_locator_b64},
                       {"management_locator_wrapped_b64", request.management_locator_wrapped_b64},
                       {"management_secret_wrapped_b64", request.management_secret_wrapped_b64},
                       {"guest_key_wrapped_b64", request.guest_key_wrapped_b64},
                       {"public_metadata_wrapped_b64", request.public_metadata_wrapped_b64},
                       {"expires_in_days", request.expires_in_days > 0 ? request.expires_in_days : 0},
                       {"max_downloads", request.max_downloads > 0 ? request.max_downloads : 0},
                       {"items", items}};
}

QJsonObject update_object_metadata_body(const VaultObjectMetadataChange& change) {
    QJsonObject body{{"encrypted_metadata", vault_encrypted_metadata_to_json(change.encrypted_metadata)}};
    if (change.expected_metadata_generation > 0) {
        body.insert("expected_metadata_generation", change.expected_metadata_generation);
    }
    return body;
}

QJsonArray json_array_of_strings(const QList<QString>& strings) {
    QJsonArray array;
    for (const QString& value : strings) array.append(value);
    return array;
}

QJsonObject vault_move_object_request_to_json(const VaultMoveObjectRequest& request) {
    QJsonArray updates;
    for (const VaultObjectMetadataUpdate& update : request.metadata_updates) updates.append(metadata_update_json(update));
    QJsonObject body{{"object_id", request.object_id},
                     {"object_ids", json_array_of_strings(request.object_ids)},
                     {"parent_object_id", request.parent_object_id},
                     {"metadata_updates", updates}};
    insert_expectations(body, request.sync_mutation_protocol_version, request.expected_parent_object_id,
                        request.expected_object_version, request.expected_metadata_generation,
                        request.authorization_generation);
    return body;
}

QJsonObject vault_rename_object_request_to_json(const VaultRenameObjectRequest& request) {
    QJsonObject body{{"object_id", request.object_id},
                     {"encrypted_metadata", vault_encrypted_metadata_to_json(request.encrypted_metadata)},
                     {"name_lookup_token_b64", request.name_lookup_token_b64},
                     {"name_lookup_token_version", request.name_lookup_token_version},
                     {"search_index", request.search_index}};
    insert_expectations(body, request.sync_mutation_protocol_version, request.expected_parent_object_id,
                        request.expected_object_version, request.expected_metadata_generation,
                        request.authorization_generation);
    if (request.sync_mutation_protocol_version > 0) {
        body.insert("allow_unchanged_name_lookup_token", request.allow_unchanged_name_lookup_token);
    }
    return body;
}

QJsonObject vault_delete_object_request_to_json(const VaultDeleteObjectRequest& request) {
    QJsonObject body{{"object_id", request.object_id},
                     {"object_ids", json_array_of_strings(request.object_ids)},
                     {"delete_now", request.delete_now}};
    insert_expectations(body, request.sync_mutation_protocol_version, request.expected_parent_object_id,
                        request.expected_object_version, request.expected_metadata_generation,
                        request.authorization_generation);
    if (request.sync_mutation_protocol_version > 0 && !request.expected_subtree.isEmpty()) {
        QJsonArray subtree;
        for (const VaultExpectedSubtreeEntry& entry : request.expected_subtree) {
            subtree.append(QJsonObject{{"object_id", entry.object_id},
                                       {"expected_parent_object_id", entry.expected_parent_object_id},
                                       {"expected_object_version", entry.expected_object_version},
                                       {"expected_metadata_generation", entry.expected_metadata_generation},
                                       {"expected_pending_delete", entry.expected_pending_delete}});
        }
        body.insert("expected_subtree", subtree);
    }
    return body;
}

std::optional<VaultMoveObjectRequest> vault_move_object_request_from_json(const QJsonObject& object) {
    VaultMoveObjectRequest request;
    request.object_id = json_text(object, "object_id").trimmed();
    request.parent_object_id = json_text(object, "parent_object_id").trimmed();
    request.expected_parent_object_id = json_text(object, "expected_parent_object_id").trimmed();
    request.object_ids = json_string_list(object.value("object_ids").toArray());
    request.authorization_generation = stored_generation(object);
    request.sync_mutation_protocol_version = json_int_or(object, "sync_mutation_protocol_version", 0);
    request.expected_object_version = json_int_or(object, "expected_object_version", 0);
    request.expected_metadata_generation = json_int_or(object, "expected_metadata_generation", 0);
    for (const QJsonValue& element : object.value("metadata_updates").toArray()) {
        const QJsonObject item = element.toObject();
        VaultObjectMetadataUpdate update;
        update.object_id = json_text(item, "object_id").trimmed();
        update.expected_metadata_generation = json_int_or(item, "expected_metadata_generation", 0);
        update.encrypted_metadata = vault_encrypted_metadata_from_api_json(item.value("encrypted_metadata").toObject());
        update.name_lookup_token_b64 = json_text(item, "name_lookup_token_b64").trimmed();
        update.name_lookup_token_version = json_int_or(item, "name_lookup_token_version", 1);
        update.search_index = item.value("search_index").toObject();
        if (update.object_id.isEmpty() || update.expected_metadata_generation < 1 ||
            update.name_lookup_token_b64.isEmpty()) {
            return std::nullopt;
        }
        request.metadata_updates.append(update);
    }
    if (request.object_id.isEmpty() || request.parent_object_id.isEmpty() ||
        request.expected_parent_object_id.isEmpty() || request.object_ids.isEmpty() ||
        request.metadata_updates.isEmpty() || request.sync_mutation_protocol_version != 2 ||
        !teams::is_valid_authorization_generation(request.authorization_generation) ||
        request.expected_object_version < 1 || request.expected_metadata_generation < 1) {
        return std::nullopt;
    }
    return request;
}

std::optional<VaultRenameObjectRequest> vault_rename_object_request_from_json(const QJsonObject& object) {
    VaultRenameObjectRequest request;
    request.object_id = json_text(object, "object_id").trimmed();
    request.expected_parent_object_id = json_text(object, "expected_parent_object_id").trimmed();
    request.encrypted_metadata = vault_encrypted_metadata_from_api_json(object.value("encrypted_metadata").toObject());
    request.name_lookup_token_b64 = json_text(object, "name_lookup_token_b64").trimmed();
    request.name_lookup_token_version = json_int_or(object, "name_lookup_token_version", 1);
    request.search_index = object.value("search_index").toObject();
    request.sync_mutation_protocol_version = json_int_or(object, "sync_mutation_protocol_version", 0);
    request.expected_object_version = json_int_or(object, "expected_object_version", 0);
    request.expected_metadata_generation = json_int_or(object, "expected_metadata_generation", 0);
    request.allow_unchanged_name_lookup_token = json_bool_or(object, "allow_unchanged_name_lookup_token", false);
    request.authorization_generation = stored_generation(object);
    if (request.object_id.isEmpty() || request.name_lookup_token_b64.isEmpty() ||
        request.expected_parent_object_id.isEmpty() || request.sync_mutation_protocol_version != 2 ||
        !teams::is_valid_authorization_generation(request.authorization_generation) ||
        request.expected_object_version < 1 || request.expected_metadata_generation < 1) {
        return std::nullopt;
    }
    return request;
}

std::optional<VaultDeleteObjectRequest> vault_delete_object_request_from_json(const QJsonObject& object) {
    VaultDeleteObjectRequest request;
    request.object_id = json_text(object, "object_id").trimmed();
    request.object_ids = json_string_list(object.value("object_ids").toArray());
    request.delete_now = json_bool_or(object, "delete_now", false);
    request.sync_mutation_protocol_version = json_int_or(object, "sync_mutation_protocol_version", 0);
    request.expected_object_version = json_int_or(object, "expected_object_version", 0);
    request.expected_metadata_generation = json_int_or(object, "expected_metadata_generation", 0);
    request.authorization_generation = stored_generation(object);
    request.expected_parent_object_id = json_text(object, "expected_parent_object_id").trimmed();
    for (const QJsonValue& element : object.value("expected_subtree").toArray()) {
        const QJsonObject item = element.toObject();
        VaultExpectedSubtreeEntry entry;
        entry.object_id = json_text(item, "object_id").trimmed();
        entry.expected_parent_object_id = json_text(item, "expected_parent_object_id").trimmed();
        entry.expected_object_version = json_int_or(item, "expected_object_version", 0);
        entry.expected_metadata_generation = json_int_or(item, "expected_metadata_generation", 0);
        entry.expected_pending_delete = json_bool_or(item, "expected_pending_delete", false);
        if (entry.object_id.isEmpty() || entry.expected_parent_object_id.isEmpty() ||
            entry.expected_object_version < 1 || entry.expected_metadata_generation < 1) {
            return std::nullopt;
        }
        request.expected_subtree.append(entry);
    }
    if (request.object_id.isEmpty() || request.expected_parent_object_id.isEmpty() || request.object_ids.isEmpty() ||
        request.expected_subtree.isEmpty() || request.sync_mutation_protocol_version != 2 ||
        !teams::is_valid_authorization_generation(request.authorization_generation) ||
        request.expected_object_version < 1 || request.expected_metadata_generation < 1) {
        return std::nullopt;
    }
    return request;
}

} // namespace zorvan::desktop::vault
