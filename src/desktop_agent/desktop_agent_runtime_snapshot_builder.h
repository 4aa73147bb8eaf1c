#pragma once

// Builds the agent snapshot document from the runtime's state records.

#include "desktop_agent/desktop_agent_power_service.h"
#include "desktop_client/desktop_transfer_queue_record.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

namespace zorvan::desktop::ipc {
class LocalRpcServer;
}

namespace zorvan::desktop::agent_detail {

struct AgentStateStoreStatus;
struct AgentMainLoopLag;
struct AgentUpdateState;
class AgentVaultTransferLanes;

QJsonObject transfer_queue_snapshot_json(const QList<DesktopTransferQueueRecord>& relay_records,
                                         const QList<DesktopTransferQueueRecord>& vault_records);

class AgentRuntimeSnapshotBuilder {
public:
    struct Inputs {
        QString version;
        QString profile_id;
        QString endpoint;
        const QElapsedTimer* uptime = nullptr;
        const ipc::LocalRpcServer* server = nullptr;
        const AgentStateStoreStatus* status = nullptr;
        const AgentPowerState* power = nullptr;
        // The relay service's and the Vault state's queue rows.
        std::function<QList<DesktopTransferQueueRecord>()> relay_queue_records;
        std::function<QList<DesktopTransferQueueRecord>()> vault_queue_records;
        const AgentMainLoopLag* lag = nullptr;
        // The secure-store maintenance queue's counters.
        std::function<QJsonObject()> maintenance_snapshot;
        const AgentVaultTransferLanes* transfer_lanes = nullptr;
        const AgentUpdateState* updates = nullptr;
    };

    explicit AgentRuntimeSnapshotBuilder(Inputs inputs);

    QJsonObject build(std::int64_t sequence) const;

private:
    Inputs inputs_;
};

} // namespace zorvan::desktop::agent_detail
