#pragma once

// Readers of the Vault service's own reply form and writers of its request bodies. The service's
// keys differ from the records' JSON form (entries carry "id", settings of an Intake sit under
// "vault_intake_settings", storage labels in a nested "storage" object), so these are separate
// from the record codecs. Lenient: a missing or mistyped key takes its default; pure functions.

#include "desktop_client/vault/vault_client_records.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace zorvan::desktop::vault {

// Always an envelope, integers also from decimal strings; callers decide presence.
VaultEncryptedMetadata vault_encrypted_metadata_from_api_json(const QJsonObject& object);
VaultEntry vault_entry_from_api_json(const QJsonObject& object);
VaultFolderTreeNode vault_folder_tree_node_from_api_json(const QJsonObject& object);
// Appends nodes and entries to what the listing holds.
void vault_browser_listing_from_api_json(const QJsonObject& object, VaultBrowserListing& listing);
VaultActivityEvent vault_activity_event_from_api_json(const QJsonObject& item);
VaultBranding vault_branding_from_api_json(const QJsonObject& object);

// Storage labels from a reply's "storage" object.
void read_vault_overview_storage(const QJsonObject& storage, VaultOverview& overview);
void read_vault_settings_storage(const QJsonObject& storage, VaultSettings& settings);
void read_vault_workspace_storage(const QJsonObject& storage, VaultWorkspace& workspace);
// The five pending-delete fields; a deletion time alone also means pending.
void read_vault_delete_status(const QJsonObject& reply, VaultMutationResult& result);
// The index after "part-", or -1.
int block_index_from_part_name(const QString& name);

VaultUnlockMaterial parse_vault_unlock_material(const QJsonObject& object);
VaultScopeKeyMaterial parse_vault_scope_key_material(const QJsonObject& object);

VaultShareLink vault_share_link_from_api_json(const QJsonObject& object);
VaultShareLinkParent vault_share_link_parent_from_api_json(const QJsonObject& object);
QJsonObject share_link_item_to_json(const VaultShareLinkItem& item);

// One element of the workspace list; callers drop it without identity or canonical generation.
VaultWorkspace vault_workspace_from_list_json(const QJsonObject& object);

VaultSettings parse_vault_settings(const QJsonObject& object);
VaultOverview parse_vault_overview(const QJsonObject& object);
VaultIntakeSettings parse_vault_intake_settings(const QJsonObject& object);
VaultIntake parse_vault_intake(const QJsonObject& object);
// The settings the owner sends; the access code only when one is required and given.
QJsonObject vault_intake_settings_body(const VaultIntakeSettings& settings, const QString& access_code);
QJsonObject vault_settings_change_body(const VaultSettingsChange& change);
QJsonObject vault_branding_change_body(const VaultBrandingChange& change);
QJsonObject vault_search_request_json(const VaultSearchQuery& query);

QJsonObject sender_note_envelope_json(const VaultIntakeSenderNoteEnvelope& envelope);
// Exactly the eight keys, canonical Base64 of the right sizes and the expected versions.
std::optional<VaultIntakeSenderNoteEnvelope> sender_note_envelope_from_json(const QJsonObject& object);

} // namespace zorvan::desktop::vault
