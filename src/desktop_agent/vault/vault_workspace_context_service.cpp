#include "desktop_agent/vault/vault_workspace_context_service.h"

namespace zorvan::desktop::agent_detail {

vault::VaultWorkspace* active_vault_workspace(AgentVaultState& state) {
    return find_vault_workspace(state, state.selected_workspace_id);
}

vault::VaultWorkspace* find_vault_workspace(AgentVaultState& state, const QString& workspace_id) {
    const QString wanted = workspace_id.trimmed();
    for (vault::VaultWorkspace& workspace : state.workspaces) {
        if (workspace.workspace_id == wanted) return &workspace;
    }
    return nullptr;
}

struct AgentVaultWorkspaceContextService::Impl {
    AgentVaultState& state;
    std::function<bool()> ensure_session_cookie;
};

AgentVaultWorkspaceContextService::AgentVaultWorkspaceContextService(AgentVaultState& state,
                                                                     std::function<bool()> ensure_session_cookie)
    : impl_(std::make_shared<Impl>(Impl{state, std::move(ensure_session_cookie)})) {}

vault::VaultWorkspace* AgentVaultWorkspaceContextService::active_workspace() const {
    return active_vault_workspace(impl_->state);
}

vault::VaultWorkspace* AgentVaultWorkspaceContextService::find_workspace(const QString& workspace_id) const {
    return find_vault_workspace(impl_->state, workspace_id);
}

QString AgentVaultWorkspaceContextService::effective_scope_object_id(const vault::VaultWorkspace& workspace) const {
    const AgentVaultState& state = impl_->state;
    // Compared as they stand: a selected id with stray blanks finds its workspace through the
    // lookups, but does not make the browse scope its own here.
    const bool active = workspace.workspace_id == state.selected_workspace_id;
    if (active && !state.scope_object_id.trimmed().isEmpty()) return state.scope_object_id.trimmed();
    for (const QString* candidate :
         {&workspace.scope_object_id, &workspace.search_scope_object_id, &workspace.root_object_id}) {
        if (!candidate->trimmed().isEmpty()) return candidate->trimmed();
    }
    return active ? state.current_object_id.trimmed() : QString();
}

QString AgentVaultWorkspaceContextService::effective_root_object_id(const vault::VaultWorkspace& workspace) const {
    return vault::effective_root_object_id(workspace);
}

vault::VaultEntry* AgentVaultWorkspaceContextService::find_browser_entry(const QString& object_id) const {
    const QString wanted = object_id.trimmed();
    for (vault::VaultEntry& entry : impl_->state.browser.entries) {
        if (entry.object_id == wanted) return &entry;
    }
    return nullptr;
}

vault::VaultWorkspace* AgentVaultWorkspaceContextService::require_writable_workspace(
    const QString& locked_text) const {
    AgentVaultState& state = impl_->state;
    const auto refuse = [&state](const QString& text) -> vault::VaultWorkspace* {
        state.error = text;
        return nullptr;
    };
    if (!impl_->ensure_session_cookie || !impl_->ensure_session_cookie()) {
        return refuse(QStringLiteral("Sign in to use Vault."));
    }
    vault::VaultWorkspace* workspace = active_workspace();
    if (workspace == nullptr) return refuse(QStringLiteral("Select a Vault workspace first."));
    if (!workspace->can_write) return refuse(QStringLiteral("This Vault workspace is read-only."));
    if (!state.unlocked || !state.account_master_key) {
        return refuse(locked_text.trimmed().isEmpty() ? QStringLiteral("Unlock key material first.") : locked_text);
    }
    if (workspace->vault_id.trimmed().isEmpty() || state.current_object_id.trimmed().isEmpty()) {
        return refuse(QStringLiteral("Open a Vault workspace first."));
    }
    return workspace;
}

} // namespace zorvan::desktop::agent_detail
