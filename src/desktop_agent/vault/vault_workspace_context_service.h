#pragma once

// The agent's shared view of the Vault state: which workspace is active, a workspace or a browsed
// entry by id, the folder a request on a workspace is scoped to, and the checks before an action
// that writes into the active workspace. Keeps no state of its own; copies share one Impl. Runtime
// thread only (it reads and writes `AgentVaultState` in place); never blocks, never publishes.

#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_client/vault/vault_types.h"

#include <QString>

#include <functional>
#include <memory>

namespace zorvan::desktop::agent_detail {

// The first workspace, in list order, whose id equals the trimmed selected id; null when none.
vault::VaultWorkspace* active_vault_workspace(AgentVaultState& state);
// The first workspace whose id equals the trimmed `workspace_id`; null when none.
vault::VaultWorkspace* find_vault_workspace(AgentVaultState& state, const QString& workspace_id);

class AgentVaultWorkspaceContextService {
public:
    // `ensure_session_cookie`: true when a session cookie is available (it may restore a persisted
    // session on the way).
    AgentVaultWorkspaceContextService(AgentVaultState& state, std::function<bool()> ensure_session_cookie);

    // The pointers point into the state and stay valid until it next changes.
    vault::VaultWorkspace* active_workspace() const;
    vault::VaultWorkspace* find_workspace(const QString& workspace_id) const;
    QString effective_scope_object_id(const vault::VaultWorkspace& workspace) const;
    QString effective_root_object_id(const vault::VaultWorkspace& workspace) const;
    vault::VaultEntry* find_browser_entry(const QString& object_id) const;
    // The active workspace when the user may write into it now; else null, with the reason in the
    // state's `error`. `locked_text` is shown for a locked Vault ("Unlock key material first." when
    // it is blank).
    vault::VaultWorkspace* require_writable_workspace(const QString& locked_text) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
