#pragma once

// Requests and results of the Vault client's changing operations: object and Vault mutations,
// Vault and share-link creation, the upload session, download preparation and the public
// Vault Intake. Encrypted payloads are opaque texts here; the crypto layer makes and reads them.

#include "desktop_client/vault/vault_client_records.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::vault {

struct VaultUploadBlockDescriptor {
    std::int32_t block_index = 0;
    QString blob_guid; // may be empty
    std::int64_t plain_byte_size = 0;
    std::int64_t cipher_byte_size = 0;
    QString content_type;
};

// Where and how one block's ciphertext is uploaded; every header pair must be sent.
struct VaultUploadTarget {
    std::int32_t block_index = 0;
    QString blob_guid;
    QUrl url;
    QString method = QStringLiteral("PUT");
    std::int64_t expires_in_seconds = 0;
    QList<QPair<QString, QString>> required_headers;
};

struct VaultUploadDirectoryRequest {
    QString client_directory_id;
    QString client_object_id;
    QString parent_client_directory_id;
    QString parent_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    std::int32_t name_lookup_token_version = 1;
    QJsonObject search_index;
};

struct VaultUploadFileRequest {
    QString parent_object_id;
    QString parent_client_directory_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    std::int32_t name_lookup_token_version = 1;
    QJsonObject search_index;
    std::int64_t plain_byte_size = 0;
    std::int64_t block_size_bytes = 0;
    std::int32_t block_count = 0;
    QString wrapped_file_key_b64;
    std::int32_t key_wrap_version = 1;
    QList<VaultUploadBlockDescriptor> blocks;
};

struct VaultPrepareUploadRequest {
    QString upload_prepare_token;
    QString authorization_generation;
    QList<VaultUploadDirectoryRequest> directories;
    QList<VaultUploadFileRequest> files;
};

struct VaultPreparedDirectory {
    QString client_directory_id;
    QString object_id;
    QString parent_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    bool created = false;
};

struct VaultPreparedUpload {
    QString object_id;
    std::int64_t plain_byte_size = 0;
    std::int64_t block_size_bytes = 0;
    std::int32_t block_count = 0;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    QList<VaultUploadTarget> uploads;
};

struct VaultPrepareUploadResult : VaultRequestOutcome {
    QString vault_id;
    QString upload_prepare_token;
    QList<VaultPreparedDirectory> directories;
    QList<VaultPreparedUpload> files;
};

// Argument of refresh_upload and complete_upload.
struct VaultUploadSessionRequest {
    QString object_id;
    QString upload_prepare_token;
    QString authorization_generation;
    QList<VaultUploadBlockDescriptor> blocks;
};

struct VaultRefreshUploadResult : VaultRequestOutcome {
    QString vault_id;
    QString object_id;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    QList<VaultUploadTarget> uploads;
    QList<std::int32_t> remaining_block_indexes;
    QList<std::int32_t> skipped_completed_block_indexes;
};

struct VaultCompleteUploadResult : VaultRequestOutcome {
    QString vault_id;
    QString object_id;
    bool ready_for_download = false;
    QList<std::int32_t> remaining_block_indexes;
};

struct VaultFinalizeUploadRequest {
    QString object_id;
    QString upload_prepare_token;
    QString authorization_generation;
    std::int32_t expected_metadata_generation = 0;
    VaultEncryptedMetadata encrypted_metadata;
    VaultFileFormatExpectation encrypted_file_format;
    // Read only by the Vault Intake finalize.
    QString sender_note;
    QString access_code;
    QString intake_upload_prepare_token;
    std::optional<VaultIntakeSenderNoteEnvelope> encrypted_sender_note;
};

struct VaultFinalizeUploadResult : VaultRequestOutcome {
    QString vault_id;
    QString object_id;
    bool ready_for_download = false;
    bool idempotent = false;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    VaultFileFormatExpectation encrypted_file_format;
};

struct VaultCreateFolderRequest {
    QString parent_object_id;
    QString client_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    std::int32_t name_lookup_token_version = 1;
    QJsonObject search_index;
    QString authorization_generation; // header only
};

struct VaultExpectedSubtreeEntry {
    QString object_id;
    QString expected_parent_object_id;
    std::int32_t expected_object_version = 0;
    std::int32_t expected_metadata_generation = 0;
    bool expected_pending_delete = false;
};

struct VaultDeleteObjectRequest {
    QString object_id;
    QList<QString> object_ids;
    bool delete_now = false;
    std::int32_t sync_mutation_protocol_version = 0; // 0 or less: no expectations sent
    QString expected_parent_object_id;
    std::int32_t expected_object_version = 0;
    std::int32_t expected_metadata_generation = 0;
    QList<VaultExpectedSubtreeEntry> expected_subtree;
    QString authorization_generation;
};

struct VaultDeleteVaultRequest {
    bool delete_now = false;
    QString code;
    QString recovery_code;
};

struct VaultObjectMetadataUpdate {
    QString object_id;
    std::int32_t expected_metadata_generation = 0;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    std::int32_t name_lookup_token_version = 1;
    QJsonObject search_index;
};

struct VaultMoveObjectRequest {
    QString object_id;
    QString parent_object_id;
    QList<QString> object_ids;
    QList<VaultObjectMetadataUpdate> metadata_updates;
    std::int32_t sync_mutation_protocol_version = 0;
    QString expected_parent_object_id;
    std::int32_t expected_object_version = 0;
    std::int32_t expected_metadata_generation = 0;
    QString authorization_generation;
};

struct VaultRenameObjectRequest {
    QString object_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    std::int32_t name_lookup_token_version = 1;
    QJsonObject search_index;
    std::int32_t sync_mutation_protocol_version = 0;
    QString expected_parent_object_id;
    std::int32_t expected_object_version = 0;
    std::int32_t expected_metadata_generation = 0;
    bool allow_unchanged_name_lookup_token = false;
    QString authorization_generation;
};

struct VaultRestoreObjectRequest {
    QString object_id;
    QList<QString> object_ids;
};

struct VaultObjectMetadataChange {
    std::int32_t expected_metadata_generation = 0; // 0 or less: no expectation
    VaultEncryptedMetadata encrypted_metadata;
};

struct VaultSearchIndexReplaceResult : VaultRequestOutcome {
    QString vault_id;
    QString object_id;
    bool indexed = false;
    std::int32_t token_count = 0;
};

struct VaultCreateVaultRequest {
    QString name;
    QString display_name;
    QString team_id;
    bool is_vault_intake = false;
    QString metadata_privacy_mode;
    bool encrypted_names_enabled = true;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    std::int32_t umk_wrap_algorithm = 0;
    QString umk_salt_b64;
    QString wrapped_umk_b64;
    QString wrapped_recovery_umk_b64;
    QString wrapped_access_private_key_b64;
    QString access_public_key_b64;
    std::int32_t access_key_algorithm = 0;
    std::int32_t root_dir_key_wrap_version = 0;
    QString wrapped_root_dir_key_b64;
    QString sealed_tmk_b64;
    QString owner_sealed_tmk_b64;
    std::int32_t tmk_version = 0;
    std::int32_t tmk_wrap_algorithm = 0;
    QString vault_intake_public_key_b64;
    QString wrapped_vault_intake_private_key_b64;
    std::int32_t vault_intake_key_algorithm = 0;
    bool has_vault_intake_settings = false;
    VaultIntakeSettings vault_intake_settings;
    QString vault_intake_access_code;
};

struct VaultCreateVaultResult : VaultRequestOutcome {
    QString vault_id;
    QString display_name;
    QString root_object_id;
    QString team_id;
    bool is_vault_intake = false;
    bool encrypted_names_enabled = true;
};

struct VaultCreateShareLinkRequest {
    QString target_object_id;
    std::int32_t share_protocol_version = 0;
    QString public_locator_b64;
    QString management_locator_wrapped_b64;
    QString management_secret_wrapped_b64;
    QString guest_key_wrapped_b64;
    QString public_metadata_wrapped_b64;
    std::int32_t expires_in_days = 0;
    std::int32_t max_downloads = 0;
    QList<VaultShareLinkItem> items;
};

struct VaultCreateShareLinkResult : VaultRequestOutcome {
    QString vault_id;
    VaultShareLink share_link;
};

// ---- Download preparation ----

struct VaultDownloadBlock {
    std::int32_t block_index = 0;
    QString blob_guid;
    QUrl url;
    QString method = QStringLiteral("GET");
    std::int64_t plain_byte_size = 0;
    std::int64_t cipher_byte_size = 0;
    std::int64_t expires_in_seconds = 0;
};

struct VaultDownloadPrepareRequest {
    QString object_id;
    QString scope_object_id;
    std::int32_t start_block_index = 0;
    std::int32_t max_blocks = 1;
    std::optional<VaultFileFormatExpectation> expected_encrypted_file_format;
    std::optional<std::int32_t> expected_object_version;
};

struct VaultDownloadPreparation : VaultRequestOutcome {
    QString vault_id;
    QString object_id;
    QString parent_object_id;
    QString object_kind;
    QString name;
    QString mime_type;
    std::int64_t plain_byte_size = 0;
    std::int64_t block_size_bytes = 0;
    std::int32_t block_count = 0;
    std::int32_t start_block_index = 0;
    std::int32_t next_block_index = 0;
    bool has_more_blocks = false;
    QString wrapped_file_key_b64;
    std::int32_t key_wrap_version = 1;
    QString file_key_wrap_mode;
    std::int32_t vault_intake_key_algorithm = 0;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    VaultFileFormatExpectation encrypted_file_format;
    bool has_encrypted_file_format = false;
    bool encrypted_file_format_is_object = false;
    std::int32_t object_version = 0;
    QList<VaultDownloadBlock> blocks;
};

struct VaultVerificationExportRequest {
    QString object_id;
    QString scope_object_id;
    QString expected_parent_object_id;
    std::int32_t expected_object_version = 0;
    std::int32_t expected_metadata_generation = 0;
    QString capture_identity; // 64 lower-case hex digits once authorized
    std::int32_t start_block_index = 0;
    std::int32_t max_blocks = 0;
};

struct VaultVerificationExportAuthorization : VaultDownloadPreparation {
    std::int32_t metadata_generation = 0;
};

// ---- Public Vault Intake ----

struct VaultIntakeUploadDirectoryRequest {
    QString client_directory_id;
    QString client_object_id;
    QString parent_client_directory_id;
    QString parent_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    std::int32_t name_lookup_token_version = 1;
};

struct VaultIntakeUploadFileRequest {
    QString parent_object_id;
    QString parent_client_directory_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    std::int32_t name_lookup_token_version = 1;
    std::int64_t plain_byte_size = 0;
    std::int64_t block_size_bytes = 0;
    std::int32_t block_count = 0;
    QString sealed_file_key_b64;
    std::int32_t key_wrap_version = 1;
    QList<VaultUploadBlockDescriptor> blocks;
};

struct VaultIntakePrepareUploadRequest {
    QString sender_note;
    QString access_code;
    QString turnstile_response;
    QString upload_prepare_token;
    QList<VaultIntakeUploadDirectoryRequest> directories;
    QList<VaultIntakeUploadFileRequest> files;
};

struct VaultIntakeUploadSessionRequest {
    QString sender_note;
    QString access_code;
    QString upload_prepare_token;
    QString object_id;
    QList<VaultUploadBlockDescriptor> blocks;
};

struct VaultIntakeManifestResult : VaultRequestOutcome {
    QString vault_id;
    QString name;
    QString status;
    QString vault_intake_public_key_b64;
    std::int32_t vault_intake_key_algorithm = 0;
    VaultIntakeSettings settings;
};

struct VaultIntakeVerificationChallenge : VaultRequestOutcome {
    QString challenge_id;
    QUrl challenge_url;
    QString upload_prepare_token;
    QString status;
    bool verified = false;
    std::int64_t expires_at = 0;
};

struct VaultIntakeVerificationStatus : VaultRequestOutcome {
    QString status;
    bool verified = false;
    std::int64_t expires_at = 0;
};

} // namespace zorvan::desktop::vault
