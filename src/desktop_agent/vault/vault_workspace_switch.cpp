#include "desktop_agent/vault/vault_workspace_switch.h"

#include "desktop_client/vault/vault_crypto_bytes.h"

#include <optional>

namespace zorvan::desktop::agent_detail {

void reset_workspace_scope(AgentVaultRuntimeState& runtime) {
    AgentVaultState& state = runtime.vault;
    ++runtime.key_generation;
    runtime.unlock_material_generation->fetch_add(1);
    state.action_busy = false;
    ++runtime.activity_generation;
    ++runtime.settings_generation;
    ++runtime.vault_intakes_generation;
    runtime.pending_admin_requests.clear();
    state.admin_loading = false;
    ++runtime.browse_generation;
    // Overwritten before they are dropped, so no copy of a key stays behind in freed memory.
    if (state.active_root_dir_key) vault::wipe(*state.active_root_dir_key);
    state.active_root_dir_key.reset();
    vault::wipe(state.active_vault_intake_keys.private_key);
    state.active_vault_intake_keys = AgentVaultIntakeKeys{};
    state.unlocked = false;
    state.browser_loaded = false;
    state.search_active = false;
    state.search_query.clear();
    state.search_previous_object_id.clear();
    state.current_object_id.clear();
    state.scope_object_id.clear();
    state.browser = vault::VaultBrowserListing{};
    state.intake_sender_note_object_id.clear();
    state.intake_sender_note.clear();
    state.share_links.clear();
}

void switch_active_workspace(AgentVaultRuntimeState& runtime, const vault::VaultWorkspace* workspace) {
    // The pointer usually points into the list this function leaves alone, but copy it anyway.
    const std::optional<vault::VaultWorkspace> next =
        workspace != nullptr ? std::optional<vault::VaultWorkspace>(*workspace) : std::nullopt;
    AgentVaultState& state = runtime.vault;
    ++runtime.activation_generation;
    reset_workspace_scope(runtime);
    state.overview.reset();
    state.share_links.clear();
    state.activity.clear();
    state.activity_page = 0;
    state.activity_has_previous_page = false;
    state.activity_has_next_page = false;
    state.activity_cursors.clear();
    state.activity_cursor.clear();
    state.settings.reset();
    state.delete_action_requires_mfa = false;
    state.vault_intakes.clear();
    if (!next) {
        state.selected_workspace_id.clear();
        return;
    }
    state.selected_workspace_id = next->workspace_id;
    state.current_object_id = vault::effective_root_object_id(*next);
    state.scope_object_id = next->is_shared_scope ? state.current_object_id : QString();
    state.browser.vault_id = next->vault_id;
    state.browser.current_object_id = state.current_object_id;
    state.browser.scope_object_id = state.scope_object_id;
    state.browser.is_shared_scope = next->is_shared_scope;
}

} // namespace zorvan::desktop::agent_detail
