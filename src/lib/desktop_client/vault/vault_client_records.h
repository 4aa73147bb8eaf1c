#pragma once

// Requests and results of the Vault REST client. Every result opens with the outcome head;
// on a failure the operation's own fields keep their defaults. Plain values.

#include "desktop_client/vault/vault_types.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvan::desktop::vault {

struct VaultRequestOutcome {
    bool ok = false;
    std::int32_t http_status = 0; // 0: no status came back
    QString error_code;           // the body's "error", else its "code"
    QString error_category;
    QString error_message;        // the sentence shown to the user
};

// Result of the object and Vault mutations; `status` is filled by the share-link revocation.
struct VaultMutationResult : VaultRequestOutcome {
    QString vault_id;
    QString object_id;
    QString destination_path;
    bool created = false;
    bool name_changed = false;
    bool moved = false;
    bool deleted = false;
    bool restored = false;
    bool delete_now = false;
    bool is_pending_delete = false;
    QString deleting_at;
    std::int64_t deleting_at_epoch = 0;
    QString fully_deleted_at;
    std::int64_t fully_deleted_at_epoch = 0;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    QString status;
};

// Wrapped key material of one Vault, copied unchecked; unwrapping decides what is usable.
struct VaultUnlockMaterial {
    QString vault_id;
    QString scope;
    QString wrap_type;
    std::int32_t key_version = 1;
    std::int32_t wrap_version = 1;
    std::int32_t umk_wrap_algorithm = 1;
    std::int32_t access_key_algorithm = 0;
    QString umk_salt_b64;
    QString wrapped_umk_b64;
    QString wrapped_access_private_key_b64;
    QString access_public_key_b64;
    std::int32_t root_dir_key_wrap_version = 1;
    QString wrapped_root_dir_key_b64;
    std::int32_t tmk_version = 0;
    std::int32_t tmk_wrap_algorithm = 0;
    QString sealed_tmk_b64;
    bool has_vault_context = false;
    bool is_vault_intake = false;
    QString vault_intake_public_key_b64;
    QString wrapped_vault_intake_private_key_b64;
    std::int32_t vault_intake_key_algorithm = 0;
};

struct VaultScopeKeyMaterial {
    QString vault_id;
    QString scope_object_id;
    QString scope_key_wrap_mode;
    std::int32_t scope_key_version = 1;
    std::int32_t wrap_algorithm = 0;
    QString wrapped_scope_key_b64;
};

struct VaultUnlockResult : VaultRequestOutcome {
    VaultUnlockMaterial material;
};

struct VaultScopeUnlockResult : VaultRequestOutcome {
    QString vault_id;
    QString scope_object_id;
    QString scope_key_wrap_mode;
    std::int32_t scope_key_version = 1;
    std::int32_t wrap_algorithm = 0;
    QString wrapped_scope_key_b64;
};

// One element of a share-link creation request.
struct VaultShareLinkItem {
    QString object_id;
    QString fek_wrapped_for_share_b64;
    QString public_metadata_wrapped_b64;
};

struct VaultShareLinksResult : VaultRequestOutcome {
    QString vault_id;
    QList<VaultShareLink> items;
};

struct VaultWorkspaceListResult : VaultRequestOutcome {
    QList<VaultWorkspace> workspaces;
};

struct VaultActivityPageRequest {
    int limit = 25;
    std::int64_t before_event_at = 0;
    QString before_guid;
};

struct VaultActivityResult : VaultRequestOutcome {
    QString vault_id;
    int page_size = 25;
    bool has_more = false;
    std::int64_t next_before_event_at = 0;
    QString next_before_guid;
    std::vector<VaultActivityEvent> items;
};

struct VaultBrowseResult : VaultRequestOutcome {
    VaultBrowserListing listing;
};

struct VaultSearchQuery {
    std::int32_t index_version = 1;
    std::int32_t normalization_version = 1;
    QString operator_name; // "operator" is a C++ keyword
    QList<QString> scope_object_ids;
    QList<QString> tokens_b64;
    std::int32_t page_size = 25;
    QString cursor;
};

struct VaultPrivateSearchResult : VaultRequestOutcome {
    VaultBrowserListing listing;
    bool private_search = true;
    QString cursor;
    std::int32_t result_count = 0;
};

struct VaultSettingsChange {
    QString display_name;
    int keep_revision_count = 1;
    bool versioning_enabled = true;
    bool include_vault_intake_settings = false;
    VaultIntakeSettings vault_intake_settings;
    QString access_code;
};

struct VaultBrandingChange {
    bool branding_enabled = false;
    QString branding_display_name;
};

struct VaultSettingsResult : VaultRequestOutcome {
    VaultSettings settings;
};

struct VaultBrandingResult : VaultRequestOutcome {
    VaultBranding branding;
};

struct VaultOverviewResult : VaultRequestOutcome {
    VaultOverview overview;
};

struct VaultIntakeListResult : VaultRequestOutcome {
    QString vault_id;
    VaultIntakeSettings vault_intake_settings;
    QList<VaultIntake> items;
};

// The encrypted sender note of a Vault Intake upload.
struct VaultIntakeSenderNoteEnvelope {
    QString ciphertext_b64;
    QString nonce_b64;
    std::int32_t key_version = 0;
    std::int32_t schema_version = 0;
    std::int32_t aead_algorithm = 0;
    QString wrapped_key_b64;
    std::int32_t wrap_algorithm = 0;
    std::int32_t recipient_key_version = 0;
};

struct VaultIntakeSenderNoteResult : VaultRequestOutcome {
    QString vault_id;
    QString object_id;
    std::optional<VaultIntakeSenderNoteEnvelope> encrypted_sender_note;
};

struct VaultSyncSnapshotObject {
    QString object_id;
    QString parent_object_id;
    QString object_kind;
    std::int64_t plain_byte_size = 0;
    std::int32_t object_version = 1;
    std::int32_t metadata_generation = 1;
    std::int32_t metadata_schema_version = 1;
    bool is_current_version = true;
    bool is_pending_delete = false;
    std::int64_t deleting_at_epoch = 0;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    VaultFileFormatExpectation expected_encrypted_file_format;
    bool has_authenticated_format_expectation = false;
};

struct VaultSyncSnapshotTombstone {
    QString object_id;
    QString parent_object_id;
    QString object_kind;
    std::int64_t deleted_at_epoch = 0;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
};

struct VaultSyncSnapshotResult : VaultRequestOutcome {
    QString vault_id;
    QString root_object_id;
    QString scope_object_id;
    bool read_only = false;
    std::int64_t snapshot_at = 0;
    std::int32_t snapshot_protocol_version = 0;
    bool snapshot_complete = false;
    QString snapshot_id;
    std::int32_t tombstone_protocol_version = 0;
    std::int32_t sync_mutation_protocol_version = 0;
    QString authorization_generation;
    VaultSyncSnapshotObject root;
    QList<VaultSyncSnapshotObject> items;
    QList<VaultSyncSnapshotTombstone> tombstones;
};

} // namespace zorvan::desktop::vault
