#pragma once

// The slots of the services the agent does not have yet, in one list: each holds that service's
// record at start or a callback that does nothing. A service that arrives replaces its entries
// here, and the composition root hands the real one over instead. Built on the main thread by the
// composition root; the records are read on the runtime thread afterwards.

#include "desktop_agent/relay/relay_state.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace zorvan::desktop::agent_detail {

// The lifecycle's hooks of the services below (the relay service, the Vault Sync engine and the
// presentation refresh service) are left empty: there is nothing to
// move, start or stop.
struct AgentStandIns {
    AgentStandIns() = default;
    AgentStandIns(const AgentStandIns&) = delete;
    AgentStandIns& operator=(const AgentStandIns&) = delete;

    // Relay service: its state at start, no transfers and no rows, and the reader handed to the
    // services that look at it.
    const AgentRelayState relay;
    const std::function<const AgentRelayState&()> relay_state = [this]() -> const AgentRelayState& { return relay; };

    // Vault Sync engine: its control work is never busy, and there is no runtime binding to release.
    std::function<bool()> sync_is_control_busy = [] { return false; };
    std::function<void()> release_sync_binding;

    // Relay service and Vault scheduler: nothing held back to kick when the mandatory-update gate
    // changes, to restart after a system resume or after the last priority request.
    std::function<void(bool)> mandatory_gate_changed = [](bool) {};
    std::function<void()> resume_work;
    std::function<void()> resume_vault_queue;
    std::function<void()> resume_relay_queue;
};

} // namespace zorvan::desktop::agent_detail
