#pragma once

// Vault records shared by the agent, the desktop application and the state store. Plain values;
// safe on any thread. Only the members that their current users need are declared here.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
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
    QString file_name;
    QString local_path;
    QString vault_id;
    QString object_id;
    QString workspace_id;
    QString parent_object_id;
    QString search_scope_object_id;
    QString scope_object_id;
    QString batch_id;
    QString relative_path;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    std::int64_t file_last_modified_ms = 0;
    std::int64_t chunk_size = 0;
    std::int32_t chunks_done = 0;
    std::int32_t chunks_total = 0;
    std::int32_t current_block_index = -1;
    std::int32_t retry_count = 0;
    bool resume_eligible = false;
    bool can_resume = false;
    bool auto_resume = false;
    bool restored = false;
    bool waiting_for_transfer_memory = false;
    VaultTransferFailureReason failure_reason = VaultTransferFailureReason::none;
    QString source_identity_json;
    QString finalize_upload_request_json; // kept for upload checkpoints; never in the JSON form
    QString safe_error_message;
    std::int32_t http_status = 0;
    QString error_code;
    QString error_category;
    QString authorization_generation;
};

// "unknown" for a number outside the enumeration.
QString vault_transfer_state_name(VaultTransferState state);
// Preparing to finalizing.
bool is_active_vault_transfer_state(VaultTransferState state);
// Completed, failed, cancelled.
bool is_terminal_vault_transfer_state(VaultTransferState state);

// All 33 keys, always; the four 64-bit counts as decimal text.
QJsonObject vault_transfer_snapshot_to_json(const VaultTransferSnapshot& snapshot);
QJsonArray vault_transfer_snapshots_to_json(const QList<VaultTransferSnapshot>& snapshots);

// The records below are held by the agent's Vault state and reported in its snapshot. Only their
// leading members are declared so far; the Vault REST client fills in the rest.

// The encrypted-metadata envelope of one Vault object.
struct VaultEncryptedMetadata {
    QString ciphertext_b64;
    QString nonce_b64;
    QString metadata_wrapped_key_b64;
    std::int32_t metadata_key_version = 1;
    std::int32_t metadata_generation = 1;
    std::int32_t metadata_schema_version = 1;
    std::int32_t metadata_aead_alg = 1;
    std::int32_t metadata_key_source = 1;
    std::int32_t metadata_wrap_algorithm = 0;
    std::int32_t metadata_recipient_key_version = 0;
};

// All ten keys, the integers as numbers.
QJsonObject vault_encrypted_metadata_to_json(const VaultEncryptedMetadata& metadata);

// Whether the service offers the verification export for a workspace; only version 1 is understood.
struct VaultVerificationExportAvailability {
    std::int32_t version = 0;
    bool available = false;
};

struct VaultWorkspace {
    VaultVerificationExportAvailability verification_export;
    QString vault_id;
    QString workspace_id;
    QString name;
    QString label;
    QString kind_label;
    QString scope_label;
    QString secondary;
    QString team_id;
    QString workspace_type;
    QString metadata_privacy_mode;
    QString root_object_id;
    QString scope_object_id;
    QString search_scope_object_id;
    bool encrypted_names_enabled = true;
    bool is_vault_intake = false;
    bool is_shared_scope = false;
    bool can_write = true;
    bool is_pending_delete = false;
    bool storage_billing_details_visible = false;
    QString deleting_at;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    QString storage_current_size_label;
    QString storage_workspace_current_size_label;
    QString storage_included_size_label;
    QString storage_offering_label;
    QString authorization_generation;
};

struct VaultOverview {
    QString vault_id;
    QString display_name;
};

struct VaultEntry {
    QString object_id;
    QString name;
    QString type;
};

struct VaultBrowserListing {
    QString vault_id;
    QString path;
    QString current_object_id;
    QString scope_object_id;
    bool is_shared_scope = false;
    QList<VaultEntry> entries;
};

struct VaultShareLink {
    QString id;
    QString target_object_id;
    QString target_name;
};

struct VaultActivityEvent {
    QString id;
    QString event_type;
    QString title;
};

struct VaultSettings {
    QString vault_id;
    QString display_name;
};

struct VaultIntake {
    QString id;
    QString name;
    QString status;
};

struct VaultIntakeManifest {
    QString vault_id;
    QString name;
    QString status;
};

// Every key always, `encrypted_metadata` only with `has_encrypted_metadata`.
QJsonObject vault_workspace_to_json(const VaultWorkspace& workspace);
QJsonArray vault_workspaces_to_json(const QList<VaultWorkspace>& workspaces);

// The JSON forms of the records below write the members the records hold so far.
QJsonObject vault_overview_to_json(const VaultOverview& overview);
QJsonObject vault_browser_listing_to_json(const VaultBrowserListing& listing);
QJsonArray vault_share_links_to_json(const QList<VaultShareLink>& links);
QJsonArray vault_activity_to_json(const QList<VaultActivityEvent>& events);
QJsonObject vault_settings_to_json(const VaultSettings& settings);
QJsonArray vault_intakes_to_json(const QList<VaultIntake>& intakes);
QJsonObject vault_intake_manifest_to_json(const VaultIntakeManifest& manifest);

} // namespace zorvan::desktop::vault
