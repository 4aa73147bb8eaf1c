#pragma once

// Making another Vault workspace (or none) the active one: everything the state held for the
// previous workspace goes, the open Vault is closed, and the new workspace's root becomes the
// folder to browse. The account's key material and the key sessions stay. Runtime thread.

#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_client/vault/vault_types.h"

namespace zorvan::desktop::agent_detail {

// Drops the open Vault's keys, listing, search and share links, ends the running Vault action and
// makes every load started for the previous scope stale.
void reset_workspace_scope(AgentVaultRuntimeState& runtime);

// `workspace` may be null (no active workspace); it is copied before anything changes.
void switch_active_workspace(AgentVaultRuntimeState& runtime, const vault::VaultWorkspace* workspace);

} // namespace zorvan::desktop::agent_detail
