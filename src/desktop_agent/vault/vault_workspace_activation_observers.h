#pragma once

// What the workspace activation asks of the services around it: the presentation refresh, the
// workspace service and the Vault Sync engine answer these. The composition root attaches them and
// the lifecycle detaches them before the services stop. Runtime thread.

#include "desktop_client/vault/vault_types.h"

#include <cstdint>
#include <functional>

namespace zorvan::desktop::agent_detail {

class AgentVaultWorkspaceActivationPresentationObserver {
public:
    virtual ~AgentVaultWorkspaceActivationPresentationObserver() = default;
    // The Vault was locked and the workspace state reset: drop pending and running refresh work.
    virtual void on_vault_locked() = 0;
};

class AgentVaultWorkspaceActivationWorkspaceObserver {
public:
    virtual ~AgentVaultWorkspaceActivationWorkspaceObserver() = default;
    // Refreshes the workspace list and calls `done` once with whether it succeeded.
    virtual void refresh_workspaces_for_bootstrap(std::function<void(bool)> done) = 0;
    // The active workspace was reopened in the background: reload its open folder and share links.
    virtual void refresh_active_workspace_after_activation() = 0;
};

class AgentVaultWorkspaceActivationSyncObserver {
public:
    virtual ~AgentVaultWorkspaceActivationSyncObserver() = default;
    // Abandons bootstraps begun earlier and returns the new bootstrap generation.
    virtual std::uint64_t begin_sync_bootstrap() = 0;
    virtual bool is_sync_bootstrap_current(std::uint64_t generation) = 0;
    virtual void set_workspace_context(const vault::VaultWorkspace& workspace) = 0;
    virtual void on_workspace_preloaded(const vault::VaultWorkspace& workspace, bool reopened) = 0;
    virtual void handle_vault_locked() = 0;
    virtual void schedule_sync(std::int32_t delay_ms) = 0;
    virtual std::int32_t seed_startup_roots() = 0;
    virtual bool reload_roots(bool force) = 0;
    virtual void schedule_reconcile(std::int32_t delay_ms) = 0;
};

} // namespace zorvan::desktop::agent_detail
