#pragma once

// Whether the agent has transfer work in flight, asked by the update service before it starts an
// update installation (it waits while the answer is false). Runtime thread: it reads the services'
// plain state.

#include "desktop_agent/vault/vault_session_marker.h"

#include <functional>

namespace zorvan::native {
struct TransferResourceSnapshot;
} // namespace zorvan::native

namespace zorvan::desktop::agent_detail {

struct AgentRelayState;
struct AgentVaultState;

// `sync_is_control_busy` empty counts as busy.
bool transfers_idle_for_update(const AgentRelayState& relay, const AgentVaultState& vault,
                               const AgentVaultSessionMarker& session_marker,
                               const std::function<bool()>& sync_is_control_busy,
                               const native::TransferResourceSnapshot& resources);

} // namespace zorvan::desktop::agent_detail
