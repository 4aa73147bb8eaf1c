#include "desktop_agent/resources/resource_wiring.h"

#include "desktop_agent/runtime/store_status.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/snapshot/ipc_snapshot_store.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"

namespace zorvan::desktop::agent_detail {

std::optional<QJsonObject> stored_agent_snapshot(const AgentIpcSnapshotStore& store) {
    const std::shared_ptr<const AgentIpcSnapshotCache> cache = store.load();
    if (!cache) {
        return std::nullopt;
    }
    return cache->snapshot;
}

AgentTransferResourceWiring::AgentTransferResourceWiring(Inputs in) {
    observer_ = std::make_unique<AgentTransferResourceSnapshotObserver>(
        in.resources.get(), [store = in.snapshot_store] { return stored_agent_snapshot(*store); },
        [publisher = in.publisher] { publisher->request_publish(); }, in.context);

    AgentTransferResourceService::Dependencies deps;
    deps.resources = std::move(in.resources);
    deps.state_database_path = in.status->path;
    deps.state_store_available = in.status->open;
    deps.context = in.context;
    deps.workers = [workers = in.workers](std::function<void()> job) { return workers->submit(std::move(job)); };
    deps.publish_snapshot = [publisher = in.publisher] { return publisher->publish_now(); };
    service_ = std::make_unique<AgentTransferResourceService>(std::move(deps));
}

AgentTransferResourceWiring::~AgentTransferResourceWiring() = default;

void AgentTransferResourceWiring::add_routes(AgentIpcFeatureRouter& router) {
    router.add_routes(AgentTransferResourceService::ipc_methods(),
                      [service = service_.get()](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
                          service->handle(request, std::move(respond));
                      });
}

} // namespace zorvan::desktop::agent_detail
