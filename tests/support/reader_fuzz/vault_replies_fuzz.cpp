// The Vault service's replies: the reply-form readers, the snapshot-form record codecs (which also read
// the agent's stored and published JSON) and the sync snapshot reader.

#include "reader_fuzz.h"

#include "desktop_client/vault/vault_reply_readers.h"
#include "desktop_client/vault/vault_sync_snapshot.h"
#include "desktop_client/vault/vault_types.h"
#include "desktop_client/vault/vault_write_bodies.h"

#include <QJsonArray>

using namespace zorvan::desktop::vault;

namespace {

// What a codec reads back from its own writing must write the same again.
template <typename Read, typename Write> void check_round_trip(const QJsonArray& array, Read read, Write write)
{
    const QJsonArray once = write(read(array));
    ZV_FUZZ_CHECK(write(read(once)) == once);
}

} // namespace

ZV_FUZZ_TARGET(vault_replies)
{
    const QByteArray input = zorvan::fuzz::bytes_of(data, size);
    const QJsonDocument document = QJsonDocument::fromJson(input);
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    const QJsonArray array = document.isArray() ? document.array() : object.value(QStringLiteral("items")).toArray();

    vault_encrypted_metadata_from_api_json(object);
    vault_entry_from_api_json(object);
    vault_folder_tree_node_from_api_json(object);
    VaultBrowserListing listing;
    vault_browser_listing_from_api_json(object, listing);
    vault_activity_event_from_api_json(object);
    vault_branding_from_api_json(object);
    VaultMutationResult mutation;
    read_vault_delete_status(object, mutation);
    block_index_from_part_name(QString::fromUtf8(input));
    parse_vault_unlock_material(object);
    parse_vault_scope_key_material(object);
    vault_share_link_from_api_json(object);
    vault_share_link_parent_from_api_json(object);
    vault_workspace_from_list_json(object);
    parse_vault_settings(object);
    parse_vault_overview(object);
    parse_vault_intake_settings(object);
    parse_vault_intake(object);
    if (const auto envelope = sender_note_envelope_from_json(object)) {
        ZV_FUZZ_CHECK(sender_note_envelope_from_json(sender_note_envelope_json(*envelope)).has_value());
    }
    prepared_directory_from_json(object);
    prepared_upload_from_json(object);
    upload_targets_from_json(array);
    vault_download_block_from_json(object);
    VaultSyncSnapshotResult snapshot;
    read_vault_sync_snapshot(object, QStringLiteral("vault-1"), QString(), snapshot);

    check_round_trip(array, vault_entries_from_json, vault_entries_to_json);
    check_round_trip(array, vault_workspaces_from_json, vault_workspaces_to_json);
    check_round_trip(array, vault_folder_tree_from_json, vault_folder_tree_to_json);
    check_round_trip(array, vault_transfer_snapshots_from_json, vault_transfer_snapshots_to_json);
    vault_activity_events_from_json(array);
    vault_summary_cards_from_json(array);
    vault_share_links_from_json(array);
    vault_share_link_parents_from_json(array);
    vault_intakes_from_json(array);
    vault_intake_settings_from_json(object);
    vault_branding_from_json(object);
    vault_file_format_expectation_from_json(object);
    return 0;
}
