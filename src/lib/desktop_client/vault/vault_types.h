#pragma once

// Vault records shared by the agent, the desktop application and the state store, with the JSON
// form in which the agent hands them to the application. Plain values and pure functions; safe
// on any thread. In that form 64-bit integers are written as decimal strings and read from a
// string or a number; a record without its required identifier decodes to nothing; list
// decoders skip elements that are not objects.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <cstdint>
#include <optional>

namespace zorvan::desktop::vault {

enum class VaultAuthorizationFailureKind : std::int32_t { none = 0, revoked = 1, generation_stale = 2 };

// Which authorization failure a failed request met; a non-empty category hides the error code.
VaultAuthorizationFailureKind vault_authorization_failure_kind(std::int32_t status, const QString& error_code,
                                                               const QString& error_category,
                                                               bool authorization_generation_stale);
// The request carried a generation and the service called it stale.
bool is_vault_authorization_generation_stale(const QString& authorization_generation, const QString& error_code);

// A decimal string, or a number truncated toward zero; anything else gives the fallback.
std::int64_t json_int64_or(const QJsonValue& value, std::int64_t fallback);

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
// Trimmed, compared without case; anything unknown gives upload, queued and none.
VaultTransferDirection vault_transfer_direction_from_name(const QString& name);
VaultTransferFailureReason vault_transfer_failure_reason_from_name(const QString& name);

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

    bool authorization_generation_is_stale() const;
};

// "unknown" for a number outside the enumeration.
QString vault_transfer_state_name(VaultTransferState state);
VaultTransferState vault_transfer_state_from_name(const QString& name);
// Preparing to finalizing.
bool is_active_vault_transfer_state(VaultTransferState state);
// Completed, failed, cancelled.
bool is_terminal_vault_transfer_state(VaultTransferState state);

// All 33 keys, always; the four 64-bit counts as decimal text.
QJsonObject vault_transfer_snapshot_to_json(const VaultTransferSnapshot& snapshot);
QJsonArray vault_transfer_snapshots_to_json(const QList<VaultTransferSnapshot>& snapshots);
std::optional<VaultTransferSnapshot> vault_transfer_snapshot_from_json(const QJsonObject& object);
QList<VaultTransferSnapshot> vault_transfer_snapshots_from_json(const QJsonArray& array);

// Registers the record for queued signals under its full name; idempotent.
void register_vault_transfer_snapshot_meta_type();

// The records below are held by the agent's Vault state and reported in its snapshot in the JSON
// form written here; the Vault REST client reads the service's own form with readers of its own.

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
// No envelope when the ciphertext or the nonce is blank; the texts are kept untrimmed.
std::optional<VaultEncryptedMetadata> vault_encrypted_metadata_from_json(const QJsonObject& object);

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

    // Same workspace, Vault, kind and scopes; names and labels do not count.
    bool same_scope_as(const VaultWorkspace& other) const;
};

// The shared folder of a shared scope when it has one, else the Vault's root; trimmed.
QString effective_root_object_id(const VaultWorkspace& workspace);

// One card of the overview page.
struct VaultSummaryCard {
    QString label;
    QString value;
    QString description;
};

struct VaultOverview {
    QString vault_id;
    QString display_name;
    QList<VaultSummaryCard> summary_cards;
    std::int32_t folder_count = 0;
    std::int32_t file_count = 0;
    std::int32_t object_count = 0;
    bool is_vault_intake = false;
    bool is_pending_delete = false;
    bool storage_billing_details_visible = false;
    QString deleting_at;
    QString storage_current_size_label;
    QString storage_workspace_current_size_label;
    QString storage_included_size_label;
    QString storage_overage_size_label;
    QString storage_offering_label;
};

// One object (file or folder) of a folder listing or of a search result.
struct VaultEntry {
    QString object_id;
    QString name;
    QString type;
    QString type_label;
    QString size_label;
    std::int64_t plain_byte_size = 0; // from the service's reply; not in the JSON form
    std::int32_t version = 0;
    QString version_label;
    std::int64_t updated_at_epoch = 0;
    QString updated_label;
    QString note;
    QString mime_hint;
    QString mime_type;
    QString path;
    QString plaintext_sha256_hex;
    QString parent_object_id;
    QString delete_status;
    QString deleting_at;
    QString fully_deleted_at;
    std::int64_t deleting_at_epoch = 0;
    std::int64_t fully_deleted_at_epoch = 0;
    bool is_current_version = true;
    bool is_pending_delete = false;
    bool is_vault_intake_upload = false;
    bool metadata_decrypted = false;
    bool metadata_available = false;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    VaultFileFormatExpectation expected_encrypted_file_format;
    bool has_authenticated_format_expectation = false;
};

// One folder of the tree that accompanies a listing.
struct VaultFolderTreeNode {
    QString object_id;
    QString parent_object_id;
    QString label;
    QString path;
    bool active = false;
    bool metadata_decrypted = false;
    bool metadata_available = false;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
};

struct VaultBrowserListing {
    QString vault_id;
    QString path;
    QString current_object_id;
    QString scope_object_id;
    bool is_shared_scope = false;
    QList<VaultFolderTreeNode> folder_tree;
    QList<VaultEntry> entries;
};

// One folder above a share link's target.
struct VaultShareLinkParent {
    QString object_id;
    QString parent_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
};

struct VaultShareLink {
    QString id;
    QString target_object_id;
    QString target_name;
    QString target_type;
    QString target_path;
    QString status;
    QString created_at;
    QString expires_at;
    std::int64_t created_at_epoch = 0;
    std::int64_t expires_at_epoch = 0;
    std::int64_t revoked_at_epoch = 0;
    std::int32_t object_count = 0;
    std::int32_t download_count = 0;
    std::int32_t max_downloads = 0;
    bool is_active = false;
    bool is_revoked = false;
    bool is_expired = false;
    bool can_revoke = false;
    std::int32_t share_protocol_version = 0;
    QString public_locator_hash_b64;
    QString management_locator_wrapped_b64;
    QString management_secret_wrapped_b64;
    QString public_base_url;
    QString public_metadata_wrapped_b64;
    QString target_parent_object_id;
    VaultEncryptedMetadata target_encrypted_metadata;
    bool has_target_encrypted_metadata = false;
    QList<VaultShareLinkParent> target_parent_chain;
};

struct VaultActivityEvent {
    QString id;
    QString event_type;
    QString title;
    QString body;
    QString when;
    QString user_email;
    QString target_object_id;
    QString target_parent_object_id;
    QString target_kind;
    QString object_kind;
    QString transfer_kind;
    std::int64_t event_at_epoch = 0;
    std::int64_t bytes_delta = 0;
    std::int64_t bytes_before = 0;
    std::int64_t bytes_after = 0;
    bool is_transfer_activity = false;
    QString display_target_name;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    bool metadata_decrypted = false;
};

// The rules of one Vault Intake. The access code itself is never part of the record.
struct VaultIntakeSettings {
    QString instructions;
    bool require_sender_note = false;
    bool require_access_code = false;
    bool require_human_verification = true;
    bool access_code_configured = false;
    bool auto_expire = false;
    std::int32_t expire_after_days = 30;
    bool notify_on_upload = false;
    QList<QString> notify_targets;
    bool allow_directory_uploads = false;
    std::optional<std::int64_t> max_upload_size_bytes; // absent: no limit
};

struct VaultBranding {
    QString vault_id;
    bool branding_enabled = false;
    QString branding_display_name;
    bool has_logo = false;
    QString logo_url;
    QString logo_content_type;
    QString logo_size_label;
    std::int64_t logo_size_bytes = 0;
    QString logo_updated_at;
    std::int64_t logo_updated_at_epoch = 0;
};

struct VaultSettings {
    QString vault_id;
    QString display_name;
    bool is_vault_intake = false;
    bool is_team_vault = false;
    QString updated_at;
    std::int32_t keep_revision_count = 1;
    bool versioning_enabled = true;
    std::int32_t soft_delete_grace_days = 30;
    bool recovery_material_required = true;
    bool is_pending_delete = false;
    bool storage_billing_details_visible = false;
    QString deleting_at;
    QString fully_deleted_at;
    VaultIntakeSettings vault_intake_settings;
    VaultBranding branding;
    QString storage_current_size_label;
    QString storage_workspace_current_size_label;
    QString storage_included_size_label;
    QString storage_offering_label;
};

struct VaultIntake {
    QString id;
    QString name;
    QString status;
    QString route_label;
    QString meta_label;
    QString public_url;
    QString deleting_at;
    VaultIntakeSettings settings;
};

// What a sender's client needs to upload into a public Vault Intake.
struct VaultIntakeManifest {
    QString vault_id;
    QString name;
    QString status;
    QString vault_intake_public_key_b64;
    std::int32_t vault_intake_key_algorithm = 0;
    VaultIntakeSettings settings;
};

// Every key always, `encrypted_metadata` only with `has_encrypted_metadata`.
QJsonObject vault_workspace_to_json(const VaultWorkspace& workspace);
QJsonArray vault_workspaces_to_json(const QList<VaultWorkspace>& workspaces);
std::optional<VaultWorkspace> vault_workspace_from_json(const QJsonObject& object);
QList<VaultWorkspace> vault_workspaces_from_json(const QJsonArray& array);

// The five format keys; neither flag is written.
QJsonObject vault_file_format_expectation_to_json(const VaultFileFormatExpectation& expectation);
// Describes what was received; the version is valid only as a whole 32-bit JSON number.
VaultFileFormatExpectation vault_file_format_expectation_from_json(const QJsonObject& object);

// Sets the entry's expectation from decrypted metadata when it names the one supported format;
// otherwise leaves the entry with no expectation and returns false.
bool apply_authenticated_file_format(VaultEntry* entry, const QJsonObject& metadata);

std::optional<VaultEntry> vault_entry_from_json(const QJsonObject& object);
QList<VaultEntry> vault_entries_from_json(const QJsonArray& array);
std::optional<VaultFolderTreeNode> vault_folder_tree_node_from_json(const QJsonObject& object);
QList<VaultFolderTreeNode> vault_folder_tree_from_json(const QJsonArray& array);
std::optional<VaultBrowserListing> vault_browser_listing_from_json(const QJsonObject& object);
std::optional<VaultActivityEvent> vault_activity_event_from_json(const QJsonObject& object);
QList<VaultActivityEvent> vault_activity_events_from_json(const QJsonArray& array);
std::optional<VaultOverview> vault_overview_from_json(const QJsonObject& object);
QList<VaultSummaryCard> vault_summary_cards_from_json(const QJsonArray& array);
std::optional<VaultSettings> vault_settings_from_json(const QJsonObject& object);
std::optional<VaultShareLink> vault_share_link_from_json(const QJsonObject& object);
QList<VaultShareLink> vault_share_links_from_json(const QJsonArray& array);
QList<VaultShareLinkParent> vault_share_link_parents_from_json(const QJsonArray& array);
VaultIntakeSettings vault_intake_settings_from_json(const QJsonObject& object);
std::optional<VaultIntakeManifest> vault_intake_manifest_from_json(const QJsonObject& object);
std::optional<VaultIntake> vault_intake_from_json(const QJsonObject& object);
QList<VaultIntake> vault_intakes_from_json(const QJsonArray& array);
VaultBranding vault_branding_from_json(const QJsonObject& object);
// Every element's text; a non-string element becomes an empty string.
QList<QString> string_list_from_json(const QJsonArray& array);

// Every key always, 64-bit values as decimal strings; an envelope only when its presence flag is
// set, an entry's format expectation only when it was accepted from authenticated metadata.
QJsonObject vault_entry_to_json(const VaultEntry& entry);
QJsonArray vault_entries_to_json(const QList<VaultEntry>& entries);
QJsonObject vault_folder_tree_node_to_json(const VaultFolderTreeNode& node);
QJsonArray vault_folder_tree_to_json(const QList<VaultFolderTreeNode>& nodes);
QJsonObject vault_browser_listing_to_json(const VaultBrowserListing& listing);
QJsonArray vault_share_link_parents_to_json(const QList<VaultShareLinkParent>& parents);
QJsonObject vault_share_link_to_json(const VaultShareLink& link);
QJsonArray vault_share_links_to_json(const QList<VaultShareLink>& links);
QJsonObject vault_activity_event_to_json(const VaultActivityEvent& event);
QJsonArray vault_activity_events_to_json(const QList<VaultActivityEvent>& events);
QJsonObject vault_overview_to_json(const VaultOverview& overview);
QJsonArray vault_summary_cards_to_json(const QList<VaultSummaryCard>& cards);
// `max_upload_size_bytes` as a decimal string, null without a limit.
QJsonObject vault_intake_settings_to_json(const VaultIntakeSettings& settings);
// `logo_size_bytes` and `logo_updated_at_epoch` as decimal strings.
QJsonObject vault_branding_to_json(const VaultBranding& branding);
QJsonObject vault_settings_to_json(const VaultSettings& settings);
QJsonObject vault_intake_to_json(const VaultIntake& intake);
QJsonArray vault_intakes_to_json(const QList<VaultIntake>& intakes);
QJsonObject vault_intake_manifest_to_json(const VaultIntakeManifest& manifest);
QJsonArray string_list_to_json(const QList<QString>& strings);

} // namespace zorvan::desktop::vault

Q_DECLARE_METATYPE(zorvan::desktop::vault::VaultTransferSnapshot)
