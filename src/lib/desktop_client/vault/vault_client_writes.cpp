// The Vault client's changing operations: folders, objects, the Vault itself, its branding logo,
// Vault creation and share links. All go through the write path (`VaultClient::execute`).

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_replies.h"
#include "desktop_client/vault/vault_json_readers.h"
#include "desktop_client/vault/vault_reply_readers.h"
#include "desktop_client/vault/vault_write_bodies.h"

namespace zorvan::desktop::vault {

namespace {

const QString kPost = QStringLiteral("POST");
const QString kDelete = QStringLiteral("DELETE");

QString vault_path(const char* pattern, const QString& vault_id) {
    return QString::fromLatin1(pattern).arg(vault_path_segment(vault_id));
}

QString object_path(const char* pattern, const QString& vault_id, const QString& object_id) {
    // One pass, so an escaped identifier is never substituted into again.
    return QString::fromLatin1(pattern).arg(vault_path_segment(vault_id), vault_path_segment(object_id));
}

// The trimmed "object_id", else the untrimmed "id".
QString object_id_or_id(const QJsonObject& object) {
    const QString object_id = json_text(object, "object_id").trimmed();
    return object_id.isEmpty() ? json_text(object, "id") : object_id;
}

void read_deletion(const QJsonObject& object, bool requested_delete_now, VaultMutationResult& result) {
    result.deleted = json_bool_or(object, "deleted", true);
    result.delete_now = json_bool_or(object, "delete_now", requested_delete_now);
    read_vault_delete_status(object, result);
}

} // namespace

VaultMutationResult VaultClient::create_folder(const QString& vault_id, const VaultCreateFolderRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("create_folder"), kPost,
                                           vault_path("/api/v1/vaults/%1/folders", vault_id),
                                           create_folder_body(request), request.authorization_generation);
    VaultMutationResult result;
    QJsonObject object;
    if (!reply.succeeded(result, QStringLiteral("Could not create folder."), false, &object)) return result;
    result.vault_id = vault_id;
    result.object_id = object_id_or_id(object);
    result.created = json_bool_or(object, "created", reply.status == 201);
    // A created folder must carry the id the caller chose; anything else would orphan its keys.
    if (result.created && result.object_id.trimmed() != request.client_object_id.trimmed()) {
        result.ok = false;
        result.error_message = QStringLiteral("Vault folder creation returned an unexpected object ID.");
    }
    return result;
}

VaultMutationResult VaultClient::delete_object(const QString& vault_id, const VaultDeleteObjectRequest& request) {
    QJsonObject body = vault_delete_object_request_to_json(request);
    body.remove("authorization_generation"); // travels as the header only
    const ExecuteReply reply =
        run_execute(QStringLiteral("delete_object"), kDelete, vault_path("/api/v1/vaults/%1/objects", vault_id), body,
                    request.authorization_generation);
    VaultMutationResult result;
    QJsonObject object;
    if (!reply.succeeded(result, QStringLiteral("Could not delete Vault object."), false, &object)) return result;
    result.vault_id = vault_id;
    const QString object_id = json_text(object, "object_id").trimmed();
    result.object_id = object_id.isEmpty() ? request.object_id : object_id;
    read_deletion(object, request.delete_now, result);
    return result;
}

VaultMutationResult VaultClient::delete_vault(const QString& vault_id, const VaultDeleteVaultRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("delete_vault"), kDelete,
                                           vault_path("/api/v1/vaults/%1", vault_id), delete_vault_body(request));
    VaultMutationResult result;
    QJsonObject object;
    if (!reply.succeeded(result, QStringLiteral("Could not delete Vault."), false, &object)) return result;
    const QString reply_vault_id = json_text(object, "vault_id").trimmed();
    result.vault_id = reply_vault_id.isEmpty() ? vault_id : reply_vault_id;
    result.object_id = object_id_or_id(object);
    read_deletion(object, request.delete_now, result);
    return result;
}

VaultBrandingResult VaultClient::delete_branding_logo(const QString& vault_id) {
    const ExecuteReply reply = run_execute(QStringLiteral("delete_branding_logo"), kDelete,
                                           vault_path("/api/v1/vaults/%1/branding/logo", vault_id), QJsonObject{});
    VaultBrandingResult result;
    QJsonObject object;
    if (reply.succeeded(result, QStringLiteral("Could not remove Vault branding logo."), true, &object)) {
        result.branding = vault_branding_from_api_json(object);
    }
    return result;
}

VaultMutationResult VaultClient::object_move_or_rename(const char* op, const QString& vault_id, QJsonObject body,
                                                       const QString& generation, const QString& request_object_id,
                                                       const QString& fallback, bool is_move) {
    body.remove("authorization_generation"); // kept in the persisted form, sent as the header
    const ExecuteReply reply = run_execute(QString::fromLatin1(op), kPost,
                                           vault_path("/api/v1/vaults/%1/folders", vault_id), body, generation);
    VaultMutationResult result;
    QJsonObject object;
    if (!reply.succeeded(result, fallback, false, &object)) return result;
    result.vault_id = vault_id;
    result.object_id = json_string_or(object, "object_id", request_object_id);
    if (is_move) {
        result.destination_path = json_text(object, "destination_path");
        result.moved = true;
    } else {
        result.name_changed = true;
    }
    return result;
}

VaultMutationResult VaultClient::move_object(const QString& vault_id, const VaultMoveObjectRequest& request) {
    return object_move_or_rename("move_object", vault_id, vault_move_object_request_to_json(request),
                                 request.authorization_generation, request.object_id,
                                 QStringLiteral("Could not move Vault object."), true);
}

VaultMutationResult VaultClient::rename_object(const QString& vault_id, const VaultRenameObjectRequest& request) {
    return object_move_or_rename("rename_object", vault_id, vault_rename_object_request_to_json(request),
                                 request.authorization_generation, request.object_id,
                                 QStringLiteral("Could not rename Vault object."), false);
}

VaultMutationResult VaultClient::restore_object(const QString& vault_id, const VaultRestoreObjectRequest& request) {
    const QJsonObject body{{"object_id", request.object_id}, {"object_ids", json_array_of_strings(request.object_ids)}};
    const ExecuteReply reply = run_execute(QStringLiteral("restore_object"), kPost,
                                           vault_path("/api/v1/vaults/%1/objects/restore", vault_id), body);
    VaultMutationResult result;
    QJsonObject object;
    if (!reply.succeeded(result, QStringLiteral("Could not restore Vault object."), false, &object)) return result;
    result.vault_id = vault_id;
    result.object_id = json_string_or(object, "object_id", request.object_id);
    result.restored = json_bool_or(object, "restored", true);
    return result;
}

VaultMutationResult VaultClient::update_object_metadata(const QString& vault_id, const QString& object_id,
                                                        const VaultObjectMetadataChange& change) {
    const ExecuteReply reply =
        run_execute(QStringLiteral("update_object_metadata"), kPost,
                    object_path("/api/v1/vaults/%1/objects/%2/metadata", vault_id, object_id),
                    update_object_metadata_body(change));
    VaultMutationResult result;
    QJsonObject object;
    if (!reply.succeeded(result, QStringLiteral("Could not update Vault object metadata."), true, &object)) {
        return result;
    }
    result.vault_id = json_text(object, "vault_id");
    result.object_id = json_text(object, "object_id");
    const QJsonObject envelope = object.value("encrypted_metadata").toObject();
    result.has_encrypted_metadata = !envelope.isEmpty();
    if (result.has_encrypted_metadata) result.encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope);
    return result;
}

VaultSearchIndexReplaceResult VaultClient::replace_object_search_index(const QString& vault_id,
                                                                       const QString& object_id,
                                                                       const QJsonObject& search_index) {
    const ExecuteReply reply =
        run_execute(QStringLiteral("replace_object_search_index"), kPost,
                    object_path("/api/v1/vaults/%1/objects/%2/search-index:replace", vault_id, object_id),
                    QJsonObject{{"search_index", search_index}});
    VaultSearchIndexReplaceResult result;
    QJsonObject object;
    if (reply.succeeded(result, QStringLiteral("Could not replace Vault search index."), true, &object)) {
        result.vault_id = json_text(object, "vault_id");
        result.object_id = json_text(object, "object_id");
        result.indexed = json_bool_or(object, "indexed", true);
        result.token_count = json_int_or(object, "token_count", 0);
    }
    return result;
}

VaultCreateVaultResult VaultClient::create_vault(const VaultCreateVaultRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("create_vault"), kPost, QStringLiteral("/api/v1/vaults"),
                                           vault_create_vault_request_to_json(request));
    VaultCreateVaultResult result;
    QJsonObject object;
    if (!reply.succeeded(result, QStringLiteral("Could not create Vault."), true, &object)) return result;
    const QString id = json_text(object, "id").trimmed();
    result.vault_id = id.isEmpty() ? json_text(object, "vault_id") : id;
    result.display_name = json_text(object, "display_name");
    result.root_object_id = json_text(object, "root_object_id");
    result.team_id = json_text(object, "team_id");
    result.is_vault_intake = json_bool_or(object, "is_vault_intake", false);
    result.encrypted_names_enabled = json_bool_or(object, "encrypted_names_enabled", true);
    return result;
}

VaultCreateShareLinkResult VaultClient::create_share_link(const QString& vault_id,
                                                          const VaultCreateShareLinkRequest& request) {
    const ExecuteReply reply = run_execute(QStringLiteral("create_share_link"), kPost,
                                           vault_path("/api/v1/vaults/%1/share-links", vault_id),
                                           vault_create_share_link_request_to_json(request));
    VaultCreateShareLinkResult result;
    QJsonObject object;
    if (!reply.succeeded(result, QStringLiteral("Could not create Vault share link."), true, &object)) return result;
    const QString reply_vault_id = json_text(object, "vault_id").trimmed();
    result.vault_id = reply_vault_id.isEmpty() ? vault_id : reply_vault_id;
    result.share_link = vault_share_link_from_api_json(object);
    return result;
}

} // namespace zorvan::desktop::vault
