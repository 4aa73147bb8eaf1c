#pragma once

// Checks and callbacks the composition root hands to services.

#include <atomic>
#include <functional>
#include <memory>

namespace zorvan::native {
class TransferResources;
}

namespace zorvan::desktop::agent_detail {

// Background maintenance may run only while no request is being dispatched, the system is not
// suspending and no update installs. Any thread.
bool runtime_idle(const std::atomic<int>& dispatch_counter, const std::atomic<bool>& dispatch_flag,
                  const std::atomic<bool>& suspend_flag, const std::atomic<bool>& update_install_flag);

struct AgentRelayState;
struct AgentVaultState;
struct AgentVaultSessionMarker;

// The update service's transfer-idleness test over the agent's live records. The sync busy slot
// is read at each call (it is filled after the update service is wired); while it is empty the
// answer is false. Runtime thread.
std::function<bool()> make_transfers_idle_for_update(std::function<const AgentRelayState&()> relay_state,
                                                     const AgentVaultState& vault,
                                                     const AgentVaultSessionMarker& session_marker,
                                                     const std::function<bool()>& sync_busy_slot,
                                                     std::shared_ptr<native::TransferResources> resources);

} // namespace zorvan::desktop::agent_detail
