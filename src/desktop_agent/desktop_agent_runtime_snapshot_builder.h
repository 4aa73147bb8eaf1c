#pragma once

// Builds the agent snapshot document from the runtime's state records.

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zorvan::desktop::ipc {
class LocalRpcServer;
}

namespace zorvan::desktop::agent_detail {

struct AgentStateStoreStatus;

class AgentRuntimeSnapshotBuilder {
public:
    struct Inputs {
        QString version;
        QString profile_id;
        QString endpoint;
        const QElapsedTimer* uptime = nullptr;
        const ipc::LocalRpcServer* server = nullptr;
        const AgentStateStoreStatus* status = nullptr;
    };

    explicit AgentRuntimeSnapshotBuilder(Inputs inputs);

    QJsonObject build(std::int64_t sequence) const;

private:
    Inputs inputs_;
};

} // namespace zorvan::desktop::agent_detail
