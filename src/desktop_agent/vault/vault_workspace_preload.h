#pragma once

// What the background opening of the active workspace reads on a worker thread: the Vault Sync
// part from the state database and, when the account's keys are held, the Vault's keys from the
// service. Only copies go in and a value comes out; the runtime state is not touched.

#include "desktop_client/state/desktop_state_vault_records.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/vault_sync_worker.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_key_material.h"
#include "desktop_client/vault/vault_types.h"

#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace zorvan::desktop::agent_detail {

struct WorkspacePreloadRequest {
    vault::VaultWorkspace workspace;
    vault::VaultClientConfig config;
    QString state_database_path;
    bool state_database_open = false;
    bool reopen = false;
    std::array<std::uint8_t, 32> vault_key{};
    QString unlock_wrap_type;
};

struct WorkspacePreloadResult {
    bool settings_ok = true;
    QString settings_error;
    std::optional<DesktopVaultSyncRoot> sync_root;
    QString conditions_error;
    QList<DesktopVaultSyncCondition> conditions;
    QString settings_read_error;
    bool pause_on_empty_scan = true;
    bool restore_local_deletes = false;
    bool trash_auto_prune = true;
    std::int32_t trash_retention_days = 14;
    QString safety_error;
    std::optional<VaultSyncSafetyPending> safety_pending;
    bool reopen_attempted = false;
    std::int32_t reopen_status = 0;
    QString reopen_error;
    vault::VaultUnlockedKeys reopen_keys;
};

// Worker thread; never throws.
WorkspacePreloadResult preload_workspace(const WorkspacePreloadRequest& request);

} // namespace zorvan::desktop::agent_detail
