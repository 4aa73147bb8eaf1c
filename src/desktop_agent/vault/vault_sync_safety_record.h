#pragma once

// The stored form of a pending Vault Sync safety review: its settings key per sync root and the
// reading of the stored compact JSON. Writing is `vault_sync_safety_pending_to_json`. Any thread.

#include "desktop_client/state/vault_sync_worker.h"

#include <QString>

#include <optional>

namespace zorvan::desktop::agent_detail {

// "vault_sync.safety.pending.<id>.v1"; empty for an empty sync root id.
QString vault_sync_safety_pending_key(const QString& sync_root_id);

// The record when the text holds a pending one with its sync root id and fingerprint, else
// nothing; never fails otherwise.
std::optional<VaultSyncSafetyPending> parse_vault_sync_safety_pending(const QString& stored);

} // namespace zorvan::desktop::agent_detail
