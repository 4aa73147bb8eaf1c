#pragma once

// The strict reading of a Vault sync snapshot. Vault Sync deletes and overwrites local files from
// this tree, so a snapshot is taken whole or not at all: protocol versions, identity of the Vault
// and scope, a closed acyclic folder tree, consistent deletion state and matching counts.
// Pure functions; safe on any thread.

#include "desktop_client/vault/vault_client_records.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace zorvan::desktop::vault {

VaultSyncSnapshotObject vault_sync_snapshot_object_from_json(const QJsonObject& object);
VaultSyncSnapshotTombstone vault_sync_snapshot_tombstone_from_json(const QJsonObject& object);
bool is_valid_sync_snapshot_object_json(const QJsonObject& object, bool root_mode);
bool is_valid_sync_snapshot_envelope_json(const QJsonObject& envelope, std::int32_t metadata_generation,
                                          std::int32_t metadata_schema_version);
// Present, a string equal to itself trimmed, and non-empty unless `allow_empty`.
bool json_clean_string(const QJsonObject& object, const QString& key, bool allow_empty);
bool json_optional_clean_string(const QJsonObject& object, const QString& key);
bool is_metadata_aead_alg(const QJsonValue& value);

// Reads and checks a 2xx reply object into `result` (its outcome head untouched); false, with
// `result` left as it was, when any rule fails.
bool read_vault_sync_snapshot(const QJsonObject& reply, const QString& requested_vault_id,
                              const QString& requested_scope_object_id, VaultSyncSnapshotResult& result);

} // namespace zorvan::desktop::vault
