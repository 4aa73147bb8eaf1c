#pragma once

// Whether the agent has transfer work in flight, asked by the update service before it starts an
// update installation (it waits while the answer is false). Runtime thread: it reads the services'
// plain state.

#include <cstdint>
#include <functional>

namespace zorvan::native {
struct TransferResourceSnapshot;
}

namespace zorvan::desktop::agent_detail {

struct AgentRelayState;
struct AgentVaultState;

// Set while the transfer-queue service has handed one of its operations to a worker; the counter
// tells a late failure of that hand-off from a newer one.
struct AgentVaultSessionMarker {
    std::uint64_t counter = 0;
    bool busy = false;
};

// `sync_is_control_busy` empty counts as busy.
bool transfers_idle_for_update(const AgentRelayState& relay, const AgentVaultState& vault,
                               const AgentVaultSessionMarker& session_marker,
                               const std::function<bool()>& sync_is_control_busy,
                               const native::TransferResourceSnapshot& resources);

} // namespace zorvan::desktop::agent_detail
