// Swapping and reading the latest snapshot record atomically, so readers never wait for the publisher.
#include "desktop_agent/snapshot/ipc_snapshot_store.h"

#include <atomic>

namespace zorvan::desktop::agent_detail {

void AgentIpcSnapshotStore::store(std::int64_t sequence, const QJsonObject& snapshot) {
    auto record = std::make_shared<const AgentIpcSnapshotCache>(AgentIpcSnapshotCache{sequence, snapshot});
    std::atomic_store_explicit(&current_, std::move(record), std::memory_order_release);
}

std::shared_ptr<const AgentIpcSnapshotCache> AgentIpcSnapshotStore::load() const {
    return std::atomic_load_explicit(&current_, std::memory_order_acquire);
}

} // namespace zorvan::desktop::agent_detail
