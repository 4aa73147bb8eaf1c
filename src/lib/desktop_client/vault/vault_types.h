#pragma once

// Vault records shared by the agent, the desktop application and the state store. Plain values;
// safe on any thread. Only the members that their current users need are declared here.

#include <QString>
#include <cstdint>

namespace zorvan::desktop::vault {

enum class VaultTransferDirection : std::int32_t { upload = 0, download = 1 };

enum class VaultTransferState : std::int32_t {
    queued = 0,
    paused = 1,
    preparing = 2,
    encrypting = 3,
    uploading = 4,
    downloading = 5,
    decrypting = 6,
    finalizing = 7,
    completed = 8,
    failed = 9,
    cancelled = 10,
};

enum class VaultTransferFailureReason : std::int32_t {
    none = 0,
    upload_source_in_use = 1,
    upload_source_changed = 2,
    download_output_changed = 3,
};

// "download" for download, "upload" for any other value.
QString vault_transfer_direction_name(VaultTransferDirection direction);
QString vault_transfer_failure_reason_name(VaultTransferFailureReason reason);

// The expected encrypted-file format of a Vault object.
struct VaultFileFormatExpectation {
    QString format_id;
    std::int32_t format_version = 0;
    QString chunk_nonce_scheme;
    QString manifest_auth_algorithm;
    QString manifest_auth_tag_b64;
    bool format_version_valid = true;
    bool has_legacy_file_base_nonce = false;
};

// The state of one Vault transfer, as the block transfer engine reports it.
struct VaultTransferSnapshot {
    QString transfer_id;
    VaultTransferDirection direction = VaultTransferDirection::upload;
    VaultTransferState state = VaultTransferState::queued;
    QString local_path;
    QString vault_id;
    QString object_id;
    QString workspace_id;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    std::int64_t file_last_modified_ms = 0;
    std::int64_t chunk_size = 0;
    std::int32_t chunks_done = 0;
    std::int32_t chunks_total = 0;
    VaultTransferFailureReason failure_reason = VaultTransferFailureReason::none;
    QString source_identity_json;
    QString safe_error_message;
    QString authorization_generation;
};

} // namespace zorvan::desktop::vault
