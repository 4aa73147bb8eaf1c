#pragma once

// The update service's side of the agent's IPC front: the update gates over the update state and the
// four updates.* methods. The core IPC service applies the gates before routing, and after running a
// method publishes a snapshot and answers with the updates snapshot reply whose `ok` is the outcome.

#include "desktop_agent/ipc/core_ipc_service.h"
#include "desktop_agent/updates/update_service.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace zorvan::desktop::agent_detail {

// What the core IPC service's update gates read of the update service's state.
AgentUpdateGateState update_gate_state(const AgentUpdateState& state);

// updates.check, updates.download, updates.install, updates.dismiss.
const QStringList& update_ipc_methods();

// Runs an updates.* request on the service; none for any other method.
std::optional<bool> run_update_ipc_method(AgentUpdateService& service, const QJsonObject& request);

} // namespace zorvan::desktop::agent_detail
