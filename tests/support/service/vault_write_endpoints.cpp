// The stand-in's changing Vault endpoints. Upload sessions hand out block targets on the
// stand-in's own object store, signed with an expiry; finalize turns a fully completed file into
// an object of the Vault. Payloads (envelopes, keys, block bytes) are opaque and kept as sent.

#include "service/vault_write_endpoints.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>

#include <algorithm>

namespace zorvan::test_support {

namespace {

constexpr int kDownloadPageMax = 25;
constexpr char kObjectStorePrefix[] = "/object-store/";
constexpr char kBlobGuidHeader[] = "X-Zorvanta-Blob-Guid";

CannedReply error_reply(int status, const char* code, const char* message) {
    return json_reply(status, {{"error", code}, {"message", message}});
}

QJsonObject body_of(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

QString next_id(VaultServiceState& state, const char* prefix) {
    return QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(state.next_id++);
}

QByteArray signature(const VaultServiceState& state, const QByteArray& method, const QString& store_key,
                     qint64 expires, int nonce) {
    const QByteArray message = method + '\n' + store_key.toUtf8() + '\n' + QByteArray::number(expires) + '\n' +
                               QByteArray::number(nonce);
    return QMessageAuthenticationCode::hash(message, state.object_store_secret, QCryptographicHash::Sha256).toHex();
}

// A fresh signed URL on every call (the nonce differs even within one second).
QUrl presigned_url(VaultServiceState& state, const QUrl& base_url, const QByteArray& method, const QString& store_key) {
    const qint64 expires = state.now() + state.upload_target_lifetime_seconds;
    const int nonce = state.next_id++;
    QUrl url = base_url.resolved(QUrl(object_store_path(store_key), QUrl::TolerantMode));
    QUrlQuery query;
    query.addQueryItem("method", QString::fromLatin1(method));
    query.addQueryItem("expires", QString::number(expires));
    query.addQueryItem("n", QString::number(nonce));
    query.addQueryItem("sig", QString::fromLatin1(signature(state, method, store_key, expires, nonce)));
    url.setQuery(query);
    return url;
}

QString store_key_of(const QString& object_id, const QString& blob_guid) {
    return object_id + QLatin1Char('/') + blob_guid;
}

QJsonObject upload_target_json(VaultServiceState& state, const QUrl& base_url, const VaultStandInUploadBlock& block) {
    return QJsonObject{{"blob_guid", block.blob_guid},
                       {"block_index", block.block_index},
                       {"url", presigned_url(state, base_url, "PUT", block.store_key).toString(QUrl::FullyEncoded)},
                       {"method", "PUT"},
                       {"expires_in_seconds", state.upload_target_lifetime_seconds},
                       {"required_headers", QJsonObject{{"Content-Type", "application/octet-stream"},
                                                        {kBlobGuidHeader, block.blob_guid}}}};
}

VaultStandInObject* find_object(VaultStandInVault& vault, const QString& object_id) {
    for (VaultStandInObject& object : vault.objects) {
        if (object.object_id == object_id) return &object;
    }
    return nullptr;
}

// The sync expectations of a move, rename or delete; empty when they hold (or none were sent).
std::optional<CannedReply> check_expectations(VaultStandInVault& vault, const QJsonObject& body) {
    if (body.value("sync_mutation_protocol_version").toInt() <= 0) return std::nullopt;
    const VaultStandInObject* object = find_object(vault, body.value("object_id").toString());
    if (object == nullptr) return error_reply(404, "object_not_found", "Object not found.");
    if (object->parent_object_id != body.value("expected_parent_object_id").toString() ||
        object->version != body.value("expected_object_version").toInt() ||
        object->metadata_generation != body.value("expected_metadata_generation").toInt()) {
        return error_reply(409, "sync_expectation_failed", "The object changed since it was last seen.");
    }
    for (const QJsonValue& value : body.value("expected_subtree").toArray()) {
        const QJsonObject entry = value.toObject();
        const VaultStandInObject* below = find_object(vault, entry.value("object_id").toString());
        if (below == nullptr || below->parent_object_id != entry.value("expected_parent_object_id").toString() ||
            below->version != entry.value("expected_object_version").toInt() ||
            below->metadata_generation != entry.value("expected_metadata_generation").toInt() ||
            (below->deleting_at_epoch > 0) != entry.value("expected_pending_delete").toBool()) {
            return error_reply(409, "sync_expectation_failed", "The folder changed since it was last seen.");
        }
    }
    return std::nullopt;
}

int envelope_generation(const QJsonObject& envelope) {
    return std::max(1, envelope.value("metadata_generation").toInt(1));
}

// ---- Upload sessions (shared by a Vault and a public Vault Intake) ----

VaultStandInUploadSession* session_for(VaultServiceState& state, const QString& token, const QString& vault_id,
                                       const QString& intake_id) {
    VaultStandInUploadSession* session = state.find_session(token);
    if (session == nullptr || session->vault_id != vault_id || session->intake_id != intake_id) return nullptr;
    return session;
}

VaultStandInUploadFile* file_of(VaultStandInUploadSession& session, const QString& object_id) {
    for (VaultStandInUploadFile& file : session.files) {
        if (file.object_id == object_id) return &file;
    }
    return nullptr;
}

QList<int> listed_indexes(const QJsonObject& body) {
    QList<int> indexes;
    for (const QJsonValue& block : body.value("blocks").toArray()) indexes.append(block.toObject().value("block_index").toInt());
    return indexes;
}

QJsonArray remaining_indexes(const VaultStandInUploadFile& file) {
    QJsonArray remaining;
    for (const VaultStandInUploadBlock& block : file.blocks) {
        if (!block.completed) remaining.append(block.block_index);
    }
    return remaining;
}

CannedReply prepare_session(VaultServiceState& state, VaultStandInVault& vault, const QUrl& base_url,
                            const QJsonObject& body, const QString& intake_id, const QString& key_name,
                            const QString& token_in) {
    VaultStandInUploadSession* session = token_in.isEmpty() ? nullptr : state.find_session(token_in);
    if (session != nullptr && (session->vault_id != vault.vault_id || session->intake_id != intake_id)) {
        return error_reply(403, "upload_session_invalid", "Upload session not valid here.");
    }
    if (session == nullptr) {
        VaultStandInUploadSession fresh;
        fresh.token = token_in.isEmpty() ? next_id(state, "upt") : token_in;
        fresh.vault_id = vault.vault_id;
        fresh.intake_id = intake_id;
        fresh.sender_note = body.value("sender_note").toString();
        state.upload_sessions.append(fresh);
        session = &state.upload_sessions.last();
    }
    QHash<QString, QString> created_directories; // client directory id -> object id
    auto parent_of = [&](const QJsonObject& row) {
        const QString parent = row.value("parent_object_id").toString();
        if (!parent.isEmpty()) return parent;
        const QString by_client = created_directories.value(row.value("parent_client_directory_id").toString());
        return by_client.isEmpty() ? vault.root_object_id : by_client;
    };
    QJsonArray directories;
    for (const QJsonValue& value : body.value("directories").toArray()) {
        const QJsonObject row = value.toObject();
        const QString proposed = row.value("client_object_id").toString();
        const QString object_id = proposed.isEmpty() ? next_id(state, "dir") : proposed;
        const bool created = find_object(vault, object_id) == nullptr;
        VaultStandInObject folder;
        folder.object_id = object_id;
        folder.parent_object_id = parent_of(row);
        folder.kind = QStringLiteral("folder");
        folder.encrypted_metadata = row.value("encrypted_metadata").toObject();
        folder.name_lookup_token_b64 = row.value("name_lookup_token_b64").toString();
        if (created) vault.objects.append(folder);
        created_directories.insert(row.value("client_directory_id").toString(), object_id);
        directories.append(QJsonObject{{"client_directory_id", row.value("client_directory_id").toString()},
                                       {"object_id", object_id},
                                       {"parent_object_id", folder.parent_object_id},
                                       {"created", created},
                                       {"encrypted_metadata", folder.encrypted_metadata}});
    }
    QJsonArray files;
    for (const QJsonValue& value : body.value("files").toArray()) {
        const QJsonObject row = value.toObject();
        VaultStandInUploadFile file;
        // Object ids are UUIDs, as the block cipher binds each block to the id's 16 bytes.
        file.object_id = QStringLiteral("00000000-0000-4000-8000-%1").arg(state.next_id++, 12, 10, QLatin1Char('0'));
        file.parent_object_id = parent_of(row);
        file.encrypted_metadata = row.value("encrypted_metadata").toObject();
        file.metadata_generation = envelope_generation(file.encrypted_metadata);
        file.plain_byte_size = row.value("plain_byte_size").toInteger();
        file.block_size_bytes = row.value("block_size_bytes").toInteger();
        file.block_count = row.value("block_count").toInt();
        file.wrapped_file_key_b64 = row.value(key_name).toString();
        file.key_wrap_version = row.value("key_wrap_version").toInt(1);
        file.name_lookup_token_b64 = row.value("name_lookup_token_b64").toString();
        QJsonArray uploads;
        for (const QJsonValue& block_value : row.value("blocks").toArray()) {
            const QJsonObject block_row = block_value.toObject();
            VaultStandInUploadBlock block;
            block.block_index = block_row.value("block_index").toInt();
            block.blob_guid = block_row.value("blob_guid").toString(QStringLiteral("part-%1").arg(block.block_index));
            block.cipher_byte_size = block_row.value("cipher_byte_size").toInteger();
            block.store_key = store_key_of(file.object_id, block.blob_guid);
            file.blocks.append(block);
            uploads.append(upload_target_json(state, base_url, block));
        }
        session->files.append(file);
        files.append(QJsonObject{{"object_id", file.object_id},
                                 {"plain_byte_size", file.plain_byte_size},
                                 {"block_size_bytes", file.block_size_bytes},
                                 {"block_count", file.block_count},
                                 {"encrypted_metadata", file.encrypted_metadata},
                                 {"uploads", uploads}});
    }
    return json_reply(200, {{"vault_id", vault.vault_id},
                            {"upload_prepare_token", session->token},
                            {"directories", directories},
                            {"files", files}});
}

CannedReply refresh_session(VaultServiceState& state, const VaultStandInVault& vault, const QUrl& base_url,
                            const QJsonObject& body, const QString& intake_id) {
    VaultStandInUploadSession* session =
        session_for(state, body.value("upload_prepare_token").toString(), vault.vault_id, intake_id);
    if (session == nullptr) return error_reply(403, "upload_session_invalid", "Upload session not valid here.");
    VaultStandInUploadFile* file = file_of(*session, body.value("object_id").toString());
    if (file == nullptr) return error_reply(404, "object_not_found", "Object not found.");
    QJsonArray uploads;
    QJsonArray skipped;
    for (const int index : listed_indexes(body)) {
        for (const VaultStandInUploadBlock& block : file->blocks) {
            if (block.block_index != index) continue;
            if (block.completed) {
                skipped.append(index);
            } else {
                uploads.append(upload_target_json(state, base_url, block));
            }
        }
    }
    return json_reply(200, {{"vault_id", vault.vault_id},
                            {"object_id", file->object_id},
                            {"encrypted_metadata", file->encrypted_metadata},
                            {"uploads", uploads},
                            {"remaining_block_indexes", remaining_indexes(*file)},
                            {"skipped_completed_block_indexes", skipped}});
}

CannedReply complete_session(VaultServiceState& state, const VaultStandInVault& vault, const QJsonObject& body,
                             const QString& intake_id) {
    VaultStandInUploadSession* session =
        session_for(state, body.value("upload_prepare_token").toString(), vault.vault_id, intake_id);
    if (session == nullptr) return error_reply(403, "upload_session_invalid", "Upload session not valid here.");
    VaultStandInUploadFile* file = file_of(*session, body.value("object_id").toString());
    if (file == nullptr) return error_reply(404, "object_not_found", "Object not found.");
    for (const int index : listed_indexes(body)) {
        for (VaultStandInUploadBlock& block : file->blocks) {
            if (block.block_index != index) continue;
            const auto stored = state.object_store.constFind(block.store_key);
            // A block is complete only with exactly the announced bytes in the store.
            if (stored == state.object_store.constEnd() || stored->size() != block.cipher_byte_size) {
                return error_reply(409, "block_not_uploaded", "A block has not been uploaded.");
            }
            block.completed = true;
        }
    }
    const QJsonArray remaining = remaining_indexes(*file);
    return json_reply(200, {{"vault_id", vault.vault_id},
                            {"object_id", file->object_id},
                            {"ready_for_download", remaining.isEmpty()},
                            {"remaining_block_indexes", remaining}});
}

CannedReply finalize_session(VaultServiceState& state, VaultStandInVault& vault, const QJsonObject& body,
                             const QString& intake_id) {
    VaultStandInUploadSession* session =
        session_for(state, body.value("upload_prepare_token").toString(), vault.vault_id, intake_id);
    if (session == nullptr) return error_reply(403, "upload_session_invalid", "Upload session not valid here.");
    VaultStandInUploadFile* file = file_of(*session, body.value("object_id").toString());
    if (file == nullptr) return error_reply(404, "object_not_found", "Object not found.");
    if (file->finalized) {
        return json_reply(200, {{"vault_id", vault.vault_id},
                                {"object_id", file->object_id},
                                {"ready_for_download", true},
                                {"idempotent", true},
                                {"encrypted_file_format", file->finalized_format},
                                {"encrypted_metadata", file->finalized_metadata}});
    }
    if (!remaining_indexes(*file).isEmpty()) {
        return error_reply(409, "upload_incomplete", "Not every block of the file was completed.");
    }
    if (body.value("expected_metadata_generation").toInt() != file->metadata_generation) {
        return error_reply(409, "metadata_generation_mismatch", "The file's metadata changed.");
    }
    file->finalized = true;
    file->finalized_format = body.value("encrypted_file_format").toObject();
    file->finalized_metadata = body.value("encrypted_metadata").toObject();
    VaultStandInObject object;
    object.object_id = file->object_id;
    object.parent_object_id = file->parent_object_id;
    object.kind = QStringLiteral("file");
    object.plain_byte_size = file->plain_byte_size;
    object.version = 1;
    object.metadata_generation = envelope_generation(file->finalized_metadata);
    object.updated_at = state.now();
    object.encrypted_metadata = file->finalized_metadata;
    object.wrapped_file_key_b64 = file->wrapped_file_key_b64;
    object.key_wrap_version = file->key_wrap_version;
    object.block_size_bytes = file->block_size_bytes;
    object.encrypted_file_format = file->finalized_format;
    object.name_lookup_token_b64 = file->name_lookup_token_b64;
    for (const VaultStandInUploadBlock& block : file->blocks) object.block_keys.append(block.store_key);
    vault.objects.append(object);
    vault.snapshot_at += 1;
    return json_reply(200, {{"vault_id", vault.vault_id},
                            {"object_id", file->object_id},
                            {"ready_for_download", true},
                            {"idempotent", false},
                            {"encrypted_file_format", file->finalized_format},
                            {"encrypted_metadata", file->finalized_metadata}});
}

// ---- Download preparation ----

CannedReply prepare_download(VaultServiceState& state, const VaultStandInVault& vault, const QUrl& base_url,
                             const QJsonObject& body) {
    const VaultStandInObject* object = nullptr;
    for (const VaultStandInObject& candidate : vault.objects) {
        if (candidate.object_id == body.value("object_id").toString()) object = &candidate;
    }
    if (object == nullptr || object->kind != QLatin1String("file")) {
        return error_reply(404, "object_not_found", "Object not found.");
    }
    if (body.contains("expected_object_version") && body.value("expected_object_version").toInt() != object->version) {
        return error_reply(409, "object_version_mismatch", "The file changed.");
    }
    const int count = static_cast<int>(object->block_keys.size());
    const int start = std::max(0, body.value("start_block_index").toInt());
    const int window = std::clamp(body.value("max_blocks").toInt(1), 1, kDownloadPageMax);
    const int end = std::min(count, start + window);
    QJsonArray blocks;
    for (int index = start; index < end; ++index) {
        const QString& key = object->block_keys.at(index);
        const qint64 plain = std::min(object->block_size_bytes,
                                      object->plain_byte_size - static_cast<qint64>(index) * object->block_size_bytes);
        blocks.append(QJsonObject{{"block_index", index},
                                  {"blob_guid", key.mid(key.lastIndexOf('/') + 1)},
                                  {"url", presigned_url(state, base_url, "GET", key).toString(QUrl::FullyEncoded)},
                                  {"method", "GET"},
                                  {"plain_byte_size", plain},
                                  {"cipher_byte_size", state.object_store.value(key).size()},
                                  {"expires_in_seconds", state.upload_target_lifetime_seconds}});
    }
    return json_reply(200, {{"vault_id", vault.vault_id},
                            {"object_id", object->object_id},
                            {"parent_object_id", object->parent_object_id},
                            {"object_kind", "file"},
                            {"plain_byte_size", object->plain_byte_size},
                            {"block_size_bytes", object->block_size_bytes},
                            {"block_count", count},
                            {"start_block_index", start},
                            {"next_block_index", end},
                            {"has_more_blocks", end < count},
                            {"wrapped_file_key_b64", object->wrapped_file_key_b64},
                            {"key_wrap_version", object->key_wrap_version},
                            {"encrypted_metadata", object->encrypted_metadata},
                            {"encrypted_file_format", object->encrypted_file_format},
                            {"object_version", object->version},
                            {"blocks", blocks}});
}

// ---- Folders and objects ----

CannedReply folders(VaultServiceState& state, VaultStandInVault& vault, const QJsonObject& body) {
    if (body.contains("client_object_id")) { // create
        const QString proposed = body.value("client_object_id").toString();
        const QString object_id = proposed.isEmpty() ? next_id(state, "dir") : proposed;
        if (find_object(vault, object_id) != nullptr) {
            return json_reply(200, {{"object_id", object_id}, {"created", false}});
        }
        VaultStandInObject folder;
        folder.object_id = object_id;
        folder.parent_object_id = body.value("parent_object_id").toString();
        folder.kind = QStringLiteral("folder");
        folder.encrypted_metadata = body.value("encrypted_metadata").toObject();
        folder.name_lookup_token_b64 = body.value("name_lookup_token_b64").toString();
        folder.search_index = body.value("search_index").toObject();
        vault.objects.append(folder);
        return json_reply(201, {{"object_id", object_id}, {"created", true}});
    }
    if (std::optional<CannedReply> refused = check_expectations(vault, body)) return *refused;
    if (body.contains("metadata_updates")) { // move
        const QString parent = body.value("parent_object_id").toString();
        if (find_object(vault, parent) == nullptr) return error_reply(404, "folder_not_found", "Folder not found.");
        for (const QJsonValue& id : body.value("object_ids").toArray()) {
            if (VaultStandInObject* object = find_object(vault, id.toString())) object->parent_object_id = parent;
        }
        for (const QJsonValue& value : body.value("metadata_updates").toArray()) {
            const QJsonObject update = value.toObject();
            if (VaultStandInObject* object = find_object(vault, update.value("object_id").toString())) {
                object->encrypted_metadata = update.value("encrypted_metadata").toObject();
                object->metadata_generation += 1;
            }
        }
        return json_reply(200, {{"object_id", body.value("object_id").toString()}, {"destination_path", "/"}});
    }
    VaultStandInObject* object = find_object(vault, body.value("object_id").toString()); // rename
    if (object == nullptr) return error_reply(404, "object_not_found", "Object not found.");
    object->encrypted_metadata = body.value("encrypted_metadata").toObject();
    object->name_lookup_token_b64 = body.value("name_lookup_token_b64").toString();
    object->metadata_generation += 1;
    return json_reply(200, {{"object_id", object->object_id}});
}

CannedReply delete_objects(VaultServiceState& state, VaultStandInVault& vault, const QJsonObject& body) {
    if (std::optional<CannedReply> refused = check_expectations(vault, body)) return *refused;
    QStringList ids;
    for (const QJsonValue& id : body.value("object_ids").toArray()) ids.append(id.toString());
    if (ids.isEmpty()) ids.append(body.value("object_id").toString());
    const bool now = body.value("delete_now").toBool();
    for (const QString& id : ids) {
        VaultStandInObject* object = find_object(vault, id);
        if (object == nullptr) return error_reply(404, "object_not_found", "Object not found.");
        if (!now) {
            object->deleting_at_epoch = state.now() + 30 * 86400;
            continue;
        }
        vault.tombstones.append({object->object_id, object->parent_object_id, object->kind, state.now()});
        vault.objects.removeIf([&](const VaultStandInObject& o) { return o.object_id == id; });
    }
    QJsonObject reply{{"object_id", body.value("object_id").toString()}, {"deleted", true}, {"delete_now", now}};
    if (!now) reply.insert("deleting_at_epoch", QString::number(state.now() + 30 * 86400));
    return json_reply(200, reply);
}

// ---- The public Vault Intake ----

// Access code, sender note and human verification; empty when the sender may go on.
std::optional<CannedReply> check_sender(VaultServiceState& state, VaultStandInPublicIntake& intake,
                                        const QJsonObject& body, bool verification_needed) {
    if (intake.status != QLatin1String("active")) return error_reply(410, "intake_closed", "This Vault Intake is closed.");
    const QJsonObject& settings = intake.settings;
    if (settings.value("require_access_code").toBool() && body.value("access_code").toString() != intake.access_code) {
        return error_reply(403, "access_code_invalid", "The access code is not correct.");
    }
    if (settings.value("require_sender_note").toBool() && body.value("sender_note").toString().isEmpty()) {
        return error_reply(400, "sender_note_required", "A note is required.");
    }
    if (!verification_needed || !settings.value("require_human_verification").toBool()) return std::nullopt;
    const QString token = body.value("upload_prepare_token").toString();
    if (!token.isEmpty()) {
        if (state.find_session(token) != nullptr) return std::nullopt;
        for (const VaultStandInChallenge& challenge : intake.challenges) {
            if (challenge.upload_prepare_token == token && challenge.status == QLatin1String("verified")) {
                return std::nullopt;
            }
        }
        return error_reply(403, "human_verification_required", "Browser verification is required.");
    }
    if (!intake.human_verification_value.isEmpty() &&
        body.value("cf-turnstile-response").toString() == intake.human_verification_value) {
        return std::nullopt;
    }
    return error_reply(403, "human_verification_required", "Browser verification is required.");
}

CannedReply intake_request(const RecordedRequest& request, ServiceState& service) {
    VaultServiceState& state = service.vault;
    const QStringList segments =
        request.encoded_path.mid(QStringLiteral("/api/v1/vault-intake/").size()).split('/');
    VaultStandInPublicIntake* intake = state.find_intake(QUrl::fromPercentEncoding(segments.value(0).toUtf8()));
    if (intake == nullptr) return error_reply(404, "intake_not_found", "Vault Intake not found.");
    VaultStandInVault* vault = state.find(intake->vault_id);
    if (vault == nullptr) return error_reply(404, "intake_not_found", "Vault Intake not found.");
    const QString action = segments.value(1);
    const QJsonObject body = body_of(request);
    if (request.method == "GET" && segments.size() == 1) {
        return json_reply(200, {{"vault_id", vault->vault_id},
                                {"name", intake->name},
                                {"status", intake->status},
                                {"vault_intake_public_key_b64", intake->public_key_b64},
                                {"vault_intake_key_algorithm", intake->key_algorithm},
                                {"vault_intake_settings", intake->settings}});
    }
    if (request.method == "POST" && action == "verification-challenges" && segments.size() == 2) {
        VaultStandInChallenge challenge;
        challenge.challenge_id = next_id(state, "ch");
        challenge.upload_prepare_token = next_id(state, "upt");
        challenge.expires_at = state.now() + 600;
        intake->challenges.append(challenge);
        return json_reply(201, {{"challenge_id", challenge.challenge_id},
                                {"challenge_url", QStringLiteral("/vault-intake/%1/verify/%2")
                                                      .arg(segments.value(0), challenge.challenge_id)},
                                {"upload_prepare_token", challenge.upload_prepare_token},
                                {"status", challenge.status},
                                {"verified", false},
                                {"expires_at", QString::number(challenge.expires_at)}});
    }
    if (request.method == "GET" && action == "verification-challenges" && segments.value(3) == "status") {
        const QString id = QUrl::fromPercentEncoding(segments.value(2).toUtf8());
        for (const VaultStandInChallenge& challenge : intake->challenges) {
            if (challenge.challenge_id != id) continue;
            return json_reply(200, {{"status", challenge.status},
                                    {"verified", challenge.status == QLatin1String("verified")},
                                    {"expires_at", challenge.expires_at}});
        }
        return error_reply(404, "challenge_not_found", "Verification not found.");
    }
    if (request.method != "POST" || segments.size() != 2) return error_reply(404, "not_found", "No such endpoint.");
    const bool prepare = action == QLatin1String("prepare-upload");
    if (std::optional<CannedReply> refused = check_sender(state, *intake, body, prepare)) return *refused;
    if (prepare) {
        return prepare_session(state, *vault, service.base_url, body, intake->intake_id,
                               QStringLiteral("sealed_file_key_b64"), body.value("upload_prepare_token").toString());
    }
    if (action == "refresh-upload") return refresh_session(state, *vault, service.base_url, body, intake->intake_id);
    if (action == "complete-upload") return complete_session(state, *vault, body, intake->intake_id);
    if (action == "finalize-upload") return finalize_session(state, *vault, body, intake->intake_id);
    return error_reply(404, "not_found", "No such endpoint.");
}

// ---- The object store ----

CannedReply store_error(const VaultObjectStoreFault& fault) {
    CannedReply reply;
    reply.status = fault.server_error_status;
    reply.content_type = fault.server_error_content_type.isEmpty() ? QByteArray("application/json")
                                                                    : fault.server_error_content_type;
    if (reply.content_type == "text/html") {
        reply.body = "<html><body><h1>Storage unavailable</h1></body></html>";
    } else if (reply.content_type == "application/octet-stream") {
        reply.body = QByteArray("\x00\x01\x02storage", 10);
    } else {
        reply.body = R"({"error":"storage_unavailable","message":"Storage is unavailable."})";
    }
    return reply;
}

CannedReply object_store_request(const RecordedRequest& request, ServiceState& service) {
    VaultServiceState& state = service.vault;
    const QString store_key = QUrl::fromPercentEncoding(request.encoded_path.mid(int(strlen(kObjectStorePrefix))).toUtf8());
    const QString blob_guid = store_key.mid(store_key.lastIndexOf('/') + 1);
    const qint64 expires = request.query.queryItemValue("expires").toLongLong();
    const int nonce = request.query.queryItemValue("n").toInt();
    const QByteArray sig = request.query.queryItemValue("sig").toLatin1();
    const bool signed_ok = request.query.queryItemValue("method").toLatin1() == request.method &&
                           sig == signature(state, request.method, store_key, expires, nonce);
    if (!signed_ok || expires < state.now()) {
        return CannedReply{403, "application/xml", "<Error><Code>AccessDenied</Code></Error>", {}};
    }
    const VaultObjectStoreFault fault = state.object_store_faults.value(blob_guid);
    if (fault.server_error_status >= 500) return store_error(fault);
    if (request.method == "PUT") {
        if (fault.stall) {
            CannedReply silent;
            silent.stall = true;
            return silent;
        }
        if (request.header("Content-Type") != "application/octet-stream" ||
            request.header(kBlobGuidHeader) != blob_guid.toUtf8()) {
            return CannedReply{403, "application/xml", "<Error><Code>MissingHeader</Code></Error>", {}};
        }
        state.object_store.insert(store_key, request.body);
        CannedReply stored_reply{200, {}, {}, {}};
        stored_reply.headers.append(
            {QByteArray("ETag"), '"' + QCryptographicHash::hash(request.body, QCryptographicHash::Md5).toHex() + '"'});
        return stored_reply;
    }
    const auto stored = state.object_store.constFind(store_key);
    if (stored == state.object_store.constEnd()) {
        return CannedReply{404, "application/xml", "<Error><Code>NoSuchKey</Code></Error>", {}};
    }
    QByteArray bytes = *stored;
    switch (fault.wrong_bytes) {
    case 1:
        if (!bytes.isEmpty()) bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
        break;
    case 2: bytes.chop(1); break;
    case 3: bytes.append('\x5a'); break;
    default: break;
    }
    CannedReply reply{200, "application/octet-stream", bytes, {}};
    reply.bytes_per_second = fault.bytes_per_second;
    reply.stall = fault.stall;
    if (fault.content_length != 0) {
        reply.omit_content_length = true;
        if (fault.content_length == 2) reply.headers.append({QByteArray("Content-Length"), QByteArray("12abc")});
        if (fault.content_length == 3) {
            reply.headers.append({QByteArray("Content-Length"), QByteArray::number(bytes.size())});
            reply.headers.append({QByteArray("Content-Length"), QByteArray::number(bytes.size() + 1)});
        }
    }
    return reply;
}

} // namespace

VaultStandInUploadSession* VaultServiceState::find_session(const QString& token) {
    for (VaultStandInUploadSession& session : upload_sessions) {
        if (session.token == token) return &session;
    }
    return nullptr;
}

VaultStandInPublicIntake* VaultServiceState::find_intake(const QString& intake_id) {
    for (VaultStandInPublicIntake& intake : public_intakes) {
        if (intake.intake_id == intake_id) return &intake;
    }
    return nullptr;
}

qint64 VaultServiceState::now() const {
    return now_override > 0 ? now_override : QDateTime::currentSecsSinceEpoch();
}

QString object_store_path(const QString& store_key) {
    return QString::fromLatin1(kObjectStorePrefix) + QString::fromLatin1(QUrl::toPercentEncoding(store_key));
}

std::optional<CannedReply> vault_write_request(const RecordedRequest& request, VaultServiceState& state,
                                               VaultStandInVault& vault, const QStringList& segments,
                                               const QUrl& base_url) {
    const QString action = segments.value(1);
    const QByteArray& method = request.method;
    const QJsonObject body = body_of(request);
    if (method == "DELETE" && segments.size() == 1) {
        const bool now = body.value("delete_now").toBool();
        vault.pending_delete = !now;
        vault.deleting_at_epoch = now ? 0 : state.now() + 30 * 86400;
        return json_reply(200, {{"vault_id", vault.vault_id}, {"deleted", true}, {"delete_now", now}});
    }
    if (method == "DELETE" && action == "branding" && segments.value(2) == "logo") {
        vault.logo.clear();
        vault.logo_content_type.clear();
        return json_reply(200, {{"vault_id", vault.vault_id}, {"has_logo", false}});
    }
    if (method == "DELETE" && action == "objects" && segments.size() == 2) return delete_objects(state, vault, body);
    if (method != "POST") return std::nullopt;
    if (action == "folders") return folders(state, vault, body);
    if (action == "prepare-upload") {
        return prepare_session(state, vault, base_url, body, {}, QStringLiteral("wrapped_file_key_b64"),
                               body.value("upload_prepare_token").toString());
    }
    if (action == "refresh-upload") return refresh_session(state, vault, base_url, body, {});
    if (action == "complete-upload") return complete_session(state, vault, body, {});
    if (action == "finalize-upload") return finalize_session(state, vault, body, {});
    if (action == "prepare-download") return prepare_download(state, vault, base_url, body);
    if (action == "share-links" && segments.size() == 2) {
        QJsonObject link{{"share_link_id", next_id(state, "link")},
                         {"target_object_id", body.value("target_object_id").toString()},
                         {"status", "active"},
                         {"is_active", true},
                         {"max_downloads", body.value("max_downloads").toInt()},
                         {"object_count", body.value("items").toArray().size()},
                         {"share_protocol_version", body.value("share_protocol_version").toInt()}};
        vault.share_links.append(link);
        link.insert("vault_id", vault.vault_id);
        return json_reply(201, link);
    }
    if (action == "objects" && segments.value(2) == "restore") {
        for (const QJsonValue& id : body.value("object_ids").toArray()) {
            if (VaultStandInObject* object = find_object(vault, id.toString())) object->deleting_at_epoch = 0;
        }
        return json_reply(200, {{"object_id", body.value("object_id").toString()}, {"restored", true}});
    }
    if (action == "objects" && segments.size() == 4) {
        const QString object_id = QUrl::fromPercentEncoding(segments.value(2).toUtf8());
        VaultStandInObject* object = find_object(vault, object_id);
        if (object == nullptr) return error_reply(404, "object_not_found", "Object not found.");
        if (segments.value(3) == "metadata") {
            if (body.contains("expected_metadata_generation") &&
                body.value("expected_metadata_generation").toInt() != object->metadata_generation) {
                return error_reply(409, "metadata_generation_mismatch", "The object's metadata changed.");
            }
            object->encrypted_metadata = body.value("encrypted_metadata").toObject();
            object->metadata_generation += 1;
            return json_reply(200, {{"vault_id", vault.vault_id},
                                    {"object_id", object_id},
                                    {"encrypted_metadata", object->encrypted_metadata}});
        }
        if (segments.value(3) == "search-index:replace") {
            object->search_index = body.value("search_index").toObject();
            object->tokens_b64.clear();
            for (const QJsonValue& token : object->search_index.value("tokens_b64").toArray()) {
                object->tokens_b64.append(token.toString());
            }
            return json_reply(200, {{"vault_id", vault.vault_id},
                                    {"object_id", object_id},
                                    {"indexed", true},
                                    {"token_count", object->tokens_b64.size()}});
        }
    }
    return std::nullopt;
}

void install_vault_write_endpoints(ServiceRoutes& routes,
                                   const std::function<EndpointHandler(EndpointHandler)>& with_session) {
    routes.add("POST", QStringLiteral("/api/v1/vaults"),
               with_session([](const RecordedRequest& request, ServiceState& service) {
                   VaultServiceState& state = service.vault;
                   const QJsonObject body = body_of(request);
                   VaultStandInVault vault;
                   vault.vault_id = next_id(state, "vault");
                   vault.name = body.value("display_name").toString();
                   vault.team_id = body.value("team_id").toString();
                   vault.is_vault_intake = body.value("is_vault_intake").toBool();
                   vault.root_object_id = next_id(state, "root");
                   VaultStandInObject root;
                   root.object_id = vault.root_object_id;
                   root.kind = QStringLiteral("folder");
                   root.encrypted_metadata = body.value("encrypted_metadata").toObject();
                   vault.objects.append(root);
                   vault.intake_settings = body.value("vault_intake_settings").toObject();
                   vault.intake_settings.remove("access_code");
                   state.vaults.append(vault);
                   return json_reply(201, {{"id", vault.vault_id},
                                           {"display_name", vault.name},
                                           {"root_object_id", vault.root_object_id},
                                           {"team_id", vault.team_id},
                                           {"is_vault_intake", vault.is_vault_intake},
                                           {"encrypted_names_enabled", body.value("encrypted_names_enabled").toBool()}});
               }));
    for (const char* method : {"GET", "POST"}) {
        routes.add_prefix(method, QStringLiteral("/api/v1/vault-intake/"), intake_request);
    }
    for (const char* method : {"GET", "PUT"}) {
        routes.add_prefix(method, QString::fromLatin1(kObjectStorePrefix), object_store_request);
    }
}

} // namespace zorvan::test_support
