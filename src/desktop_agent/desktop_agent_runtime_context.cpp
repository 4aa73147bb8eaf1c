#include "desktop_agent/desktop_agent_runtime_context.h"

#include "desktop_agent/desktop_agent_transfer_idle.h"
#include "native_client/transfer_resources.h"

namespace zorvan::desktop::agent_detail {

bool runtime_idle(const std::atomic<int>& dispatch_counter, const std::atomic<bool>& dispatch_flag,
                  const std::atomic<bool>& suspend_flag, const std::atomic<bool>& update_install_flag) {
    return dispatch_counter.load() == 0 && !dispatch_flag.load() && !suspend_flag.load() &&
           !update_install_flag.load();
}

std::function<bool()> make_transfers_idle_for_update(std::function<const AgentRelayState&()> relay_state,
                                                     const AgentVaultState& vault,
                                                     const AgentVaultSessionMarker& session_marker,
                                                     const std::function<bool()>& sync_busy_slot,
                                                     std::shared_ptr<native::TransferResources> resources) {
    return [relay_state = std::move(relay_state), &vault, &session_marker, &sync_busy_slot,
            resources = std::move(resources)] {
        return transfers_idle_for_update(relay_state(), vault, session_marker, sync_busy_slot, resources->snapshot());
    };
}

} // namespace zorvan::desktop::agent_detail
