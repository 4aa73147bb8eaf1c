#pragma once

// Builds the agent snapshot document from the runtime's state records. A pure projection: building
// reads the records and a few services on the runtime thread and changes nothing.

#include "desktop_agent/auth/auth_state.h"
#include "desktop_agent/power/power_service.h"
#include "desktop_agent/relay/relay_state.h"
#include "desktop_agent/runtime/agent_identity.h"
#include "desktop_agent/teams/teams_state.h"
#include "desktop_agent/updates/update_service.h"
#include "desktop_agent/vault/vault_runtime_state.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace zorvan::desktop::ipc {
class LocalRpcServer;
} // namespace zorvan::desktop::ipc

namespace zorvan::desktop::agent_detail {

struct AgentMainLoopLag;
class AgentVaultTransferLanes;

// Section writers, one state record each.
QJsonObject state_store_snapshot_json(const AgentSessionState& state);
QJsonObject secure_store_snapshot_json(const AgentSessionState& state);
QJsonObject session_snapshot_json(const AgentSessionState& state);
QJsonObject auth_snapshot_json(const AgentAuthState& state);
QJsonObject power_snapshot_json(const AgentPowerState& state);
QJsonObject teams_snapshot_json(const AgentTeamsState& state);
QJsonObject updates_snapshot_json(const AgentUpdateState& state);
QJsonObject relay_snapshot_json(const AgentRelayState& state);
QJsonObject vault_snapshot_json(const AgentVaultState& state);
// The `sync` object inside `vault`: the Vault Sync state of the selected workspace.
QJsonObject vault_sync_snapshot_json(const AgentVaultState& state);
QJsonObject transfer_queue_snapshot_json(const AgentRelayState& relay, const AgentVaultState& vault);
// The lag counters and the maintenance queue's own counter object; the lanes are added by build().
QJsonObject agent_diagnostics_json(std::int64_t main_loop_lag_ms, std::int64_t max_main_loop_lag_ms,
                                   const QJsonObject& maintenance);

class AgentRuntimeSnapshotBuilder {
public:
    // The identity by value, the rest non-owning references; every one outlives the builder.
    // Runtime thread only.
    struct Inputs : AgentIdentity {
        const QElapsedTimer* uptime = nullptr;
        const ipc::LocalRpcServer* server = nullptr;
        const AgentSessionState* session = nullptr;
        const AgentAuthState* auth = nullptr;
        const AgentPowerState* power = nullptr;
        const AgentTeamsState* teams = nullptr;
        const AgentUpdateState* updates = nullptr;
        // Required: the relay service's current state.
        std::function<const AgentRelayState&()> relay_state;
        const AgentVaultState* vault = nullptr;
        const AgentMainLoopLag* lag = nullptr;
        // The secure-store maintenance queue's counters, copied under its lock.
        std::function<QJsonObject()> maintenance_snapshot;
        const AgentVaultTransferLanes* transfer_lanes = nullptr;
        // Optional: without it the snapshot has no `transfer_resources`.
        std::function<QJsonObject()> transfer_resources;
    };

    explicit AgentRuntimeSnapshotBuilder(Inputs inputs);

    // The whole document with `sequence` written as given.
    QJsonObject build(std::int64_t sequence) const;

private:
    Inputs inputs_;
};

// The top level without `agent_diagnostics` and `transfer_resources`.
QJsonObject agent_snapshot_json(const AgentRuntimeSnapshotBuilder::Inputs& inputs, const AgentRelayState& relay,
                                std::int64_t sequence);

} // namespace zorvan::desktop::agent_detail
