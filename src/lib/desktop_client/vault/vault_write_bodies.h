#pragma once

// Request bodies of the Vault client's changing operations, the readers of their replies, and
// the persisted form of the move, rename and delete requests that Vault Sync replays after a
// restart. Pure functions; safe on any thread.

#include "desktop_client/vault/vault_write_records.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::vault {

// ---- Upload session ----
QJsonObject upload_block_json(const VaultUploadBlockDescriptor& block);
QJsonArray upload_blocks_json(const QList<VaultUploadBlockDescriptor>& blocks);
// At most one parent key: the object id when set, else the client directory id.
void add_parent_reference(QJsonObject& row, const QString& parent_object_id, const QString& parent_client_directory_id);
QJsonObject upload_directory_json(const VaultUploadDirectoryRequest& directory);
QJsonObject upload_file_json(const VaultUploadFileRequest& file);
QJsonObject prepare_upload_body(const VaultPrepareUploadRequest& request);
QJsonObject refresh_upload_body(const VaultUploadSessionRequest& request);
QJsonObject complete_upload_body(const VaultUploadSessionRequest& request);
QJsonObject finalize_upload_body(const VaultFinalizeUploadRequest& request);

VaultPreparedDirectory prepared_directory_from_json(const QJsonObject& object);
VaultPreparedUpload prepared_upload_from_json(const QJsonObject& object);
QList<VaultUploadTarget> upload_targets_from_json(const QJsonArray& array);
VaultUploadTarget upload_target_from_json(const QJsonObject& object);
// In the object's (ascending) key order; non-string values give empty texts.
QList<QPair<QString, QString>> header_pairs_from_json(const QJsonObject& object);
// Exact 32-bit JSON numbers; anything else gives 0.
QList<std::int32_t> int_list_from_json(const QJsonArray& array);

// ---- Download preparation ----
QJsonObject build_prepare_download_body(const VaultDownloadPrepareRequest& request);
VaultDownloadBlock vault_download_block_from_json(const QJsonObject& object);
// Fills the preparation from a finished call; `object_version` is required.
void parse_download_preparation(VaultDownloadPreparation& result, const QByteArray& body, std::int32_t http_status,
                                std::int32_t network_error, const QString& message);
QJsonObject verification_export_body(const VaultVerificationExportRequest& request, bool validate);

// ---- Public Vault Intake ----
QJsonObject intake_directory_json(const VaultIntakeUploadDirectoryRequest& directory);
QJsonObject intake_file_json(const VaultIntakeUploadFileRequest& file);
// Never both the session token and the human-verification response.
QJsonObject intake_prepare_upload_body(const VaultIntakePrepareUploadRequest& request);
QJsonObject intake_session_body(const VaultIntakeUploadSessionRequest& request);
QJsonObject intake_finalize_body(const VaultFinalizeUploadRequest& request);

// ---- Mutations ----
QJsonObject create_folder_body(const VaultCreateFolderRequest& request);
QJsonObject delete_vault_body(const VaultDeleteVaultRequest& request);
QJsonObject vault_create_vault_request_to_json(const VaultCreateVaultRequest& request);
QJsonObject vault_create_share_link_request_to_json(const VaultCreateShareLinkRequest& request);
QJsonObject update_object_metadata_body(const VaultObjectMetadataChange& change);
QJsonArray json_array_of_strings(const QList<QString>& strings);

// Persisted forms: the body including "authorization_generation" when the version is positive;
// the sender removes it and sends the generation as the header instead.
QJsonObject vault_move_object_request_to_json(const VaultMoveObjectRequest& request);
QJsonObject vault_rename_object_request_to_json(const VaultRenameObjectRequest& request);
QJsonObject vault_delete_object_request_to_json(const VaultDeleteObjectRequest& request);
// Strict: only a complete version-2 request with its expectations comes back.
std::optional<VaultMoveObjectRequest> vault_move_object_request_from_json(const QJsonObject& object);
std::optional<VaultRenameObjectRequest> vault_rename_object_request_from_json(const QJsonObject& object);
std::optional<VaultDeleteObjectRequest> vault_delete_object_request_from_json(const QJsonObject& object);

} // namespace zorvan::desktop::vault
