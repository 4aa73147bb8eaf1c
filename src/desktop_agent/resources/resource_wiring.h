#pragma once

// How the composition connects the transfer governor's IPC side: the resource service with its
// routes, and the observer that republishes the snapshot when the governor's capacity changes.

#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/resources/resource_service.h"

#include <QJsonObject>

#include <functional>
#include <memory>

class QObject;

namespace zorvan::desktop::agent_detail {

struct AgentStateStoreStatus;
class AgentIpcBlockingWorkers;
class AgentIpcSnapshotStore;
class AgentSnapshotPublisher;

// Built on the main thread; its service and observer work on the thread of `context` (the
// runtime command service, which also parents the observer).
class AgentTransferResourceWiring {
public:
    struct Inputs {
        std::shared_ptr<native::TransferResources> resources;
        const AgentStateStoreStatus* status = nullptr;
        QObject* context = nullptr;
        AgentIpcBlockingWorkers* workers = nullptr;
        AgentSnapshotPublisher* publisher = nullptr;
        const AgentIpcSnapshotStore* snapshot_store = nullptr;
    };

    explicit AgentTransferResourceWiring(Inputs inputs);
    ~AgentTransferResourceWiring();
    AgentTransferResourceWiring(const AgentTransferResourceWiring&) = delete;
    AgentTransferResourceWiring& operator=(const AgentTransferResourceWiring&) = delete;

    void add_routes(AgentIpcFeatureRouter& router);

private:
    std::unique_ptr<AgentTransferResourceSnapshotObserver> observer_;
    std::unique_ptr<AgentTransferResourceService> service_;
};

// The stored snapshot's document, none before the first build.
std::optional<QJsonObject> stored_agent_snapshot(const AgentIpcSnapshotStore& store);

} // namespace zorvan::desktop::agent_detail
