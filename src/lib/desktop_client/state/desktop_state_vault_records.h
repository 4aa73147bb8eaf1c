#pragma once

// Vault resume, checkpoint and Vault Sync rows of the state database. Plain values; the state store
// reads and writes them, the agent's Vault transfer and Vault Sync services carry them.

#include "desktop_client/vault/vault_types.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <vector>

namespace zorvan::desktop {

// One row of vault_resume_transfers: what a Vault transfer needs to restart.
struct DesktopVaultResumeRecord {
    QString transfer_id;
    vault::VaultTransferDirection direction = vault::VaultTransferDirection::upload;
    QString workspace_id;
    QString vault_id;
    QString parent_object_id;
    QString search_scope_object_id;
    QString scope_object_id;
    QString object_id;
    std::int32_t object_version = 1;
    std::int32_t metadata_generation = 1;
    QString local_path;
    QString destination_root;
    // 0 replaces what is at the output path, 1 is the no-replace move bound to the destination folder.
    std::int32_t output_commit_policy = 0;
    QString display_name;
    QString batch_id;
    QString relative_path;
    QString local_relative_path;
    std::int64_t file_size = 0;
    std::int64_t file_last_modified_ms = 0;
    QString source_identity_json;
    vault::VaultFileFormatExpectation expected_file_format;
    bool has_authenticated_format_expectation = false;
    bool require_output_path_absent = false;
    std::int64_t chunk_size = 0;
    std::int32_t chunk_count = 0;
    std::int32_t chunks_done = 0;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    bool prepared = false;
    bool resume_eligible = true;
    bool auto_resume = false;
    QString upload_file_key_ref;
    bool public_vault_intake_upload = false;
    QUrl public_vault_intake_url;
    QUrl public_vault_intake_api_base_url;
    QString vault_intake_public_key_b64;
    QString upload_prepare_token_ref;
    QString sender_note_ref;
    QString access_code_ref;
    bool require_human_verification = false;
    std::int32_t upload_format_version = 1;
    QString finalize_upload_request_json;
    QString authorization_generation;
    QString last_error;
    std::int64_t updated_at = 0;
};

struct DesktopVaultUploadKeyBundleEntry {
    QString bundle_id;
    QString transfer_id;
    QString secret_ref; // the bundle's key reference; filled on read, ignored on save
    QString wrapped_file_key_b64;
    std::int64_t updated_at = 0;
};

enum class DesktopVaultUploadCheckpointField : std::int32_t {
    finalize_upload_request = 0,
    upload_prepare_token = 1,
};

// The checkpoint columns of a resume row as they stand after a checkpoint operation.
struct DesktopVaultUploadCheckpointReceipt {
    QString source_identity_json;
    QString object_id;
    QString upload_prepare_token_ref;
    QString finalize_upload_request_json;
    std::int64_t file_size = 0;
    std::int64_t file_last_modified_ms = 0;
    std::int64_t bytes_total = 0;
    std::int64_t chunk_size = 0;
    std::int32_t chunk_count = 0;
    bool prepared = false;
    std::int64_t bytes_done = 0;
    std::int32_t chunks_done = 0;
    bool resume_eligible = false;
    bool auto_resume = false;
    QString last_error;
};

// Called once, before a checkpoint or progress save commits, with the function that commits it.
// The save succeeds only when this returns true and the commit succeeded.
using DesktopVaultCheckpointAuthorizer = std::function<bool(const std::function<bool()>&)>;

struct DesktopVaultDownloadResumeSegment {
    std::int32_t segment_index = 0;
    QByteArray completed_bits;      // 512 bytes, one bit per block of the segment
    QByteArray authentication_tags; // empty or 65,536 bytes, 16 per block
};

struct DesktopVaultDownloadResumeCheckpoint {
    QString transfer_id;
    QString descriptor_json;
    QString vault_id;
    QString object_id;
    std::int32_t object_version = 1;
    std::int64_t plain_byte_size = 0;
    std::int64_t block_size_bytes = 0;
    std::int32_t block_count = 0;
    QString layout_digest_b64;
    QString destination_root;
    QString output_path;
    QString partial_path;
    bool output_commit_policy = false;
    QString partial_identity_json;
    std::int64_t partial_size = 0;
    std::int32_t completed_block_count = 0;
    bool commit_phase = false; // false: writing; true: ready to commit
    std::int64_t updated_at = 0;
    std::vector<DesktopVaultDownloadResumeSegment> segments;
};

struct DesktopVaultSyncRoot {
    QString sync_root_id;
    QString workspace_id;
    QString vault_id;
    QString scope_object_id;
    QString local_path;
    bool enabled = true;
    bool paused = false;
    bool read_only = false;
    std::int64_t last_scan_at = 0;
    QString last_error;
    std::int64_t updated_at = 0;
};

struct DesktopVaultSyncItem {
    QString sync_root_id;
    QString relative_path;
    QString local_relative_path;
    QString object_id;
    QString parent_object_id;
    QString object_kind;
    QString local_fingerprint;
    QString local_native_identity;
    std::int64_t local_size = 0;
    std::int64_t local_last_modified_ms = 0;
    std::int64_t local_missing_since_ms = 0;
    std::int32_t object_version = 1;
    std::int32_t metadata_generation = 1;
    bool deleted = false;
    bool conflict = false;
    std::int64_t updated_at = 0;
};

struct DesktopVaultSyncMutationIntent {
    QString intent_id;
    QString sync_root_id;
    QString mutation_kind;
    QString mutation_state;
    QString object_id;
    QString source_relative_path;
    QString source_local_relative_path;
    QString destination_relative_path;
    QString destination_local_relative_path;
    QString destination_native_identity;
    QString source_replacement_native_identity;
    std::int32_t request_payload_version = 0;
    QString request_payload_json;
    QString expected_parent_object_id;
    std::int32_t expected_object_version = 1;
    std::int32_t expected_metadata_generation = 1;
    QString authorization_generation;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// One thing a caller means to act on in a root's tracking state.
struct DesktopVaultSyncTrackingTarget {
    QString object_id;
    QString relative_path;
    QString local_relative_path;
    bool is_folder = false;
};

} // namespace zorvan::desktop
