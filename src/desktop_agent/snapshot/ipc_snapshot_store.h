#pragma once

// The IPC snapshot store: the latest built agent snapshot with its sequence, written by the snapshot
// publisher and read from any thread without waiting.

#include <QJsonObject>

#include <cstdint>
#include <memory>

namespace zorvan::desktop::agent_detail {

struct AgentIpcSnapshotCache {
    std::int64_t sequence = 0;
    QJsonObject snapshot;
};

class AgentIpcSnapshotStore {
public:
    // Replaces the whole record; readers holding the previous one keep it.
    void store(std::int64_t sequence, const QJsonObject& snapshot);
    // Empty until the first store.
    std::shared_ptr<const AgentIpcSnapshotCache> load() const;

private:
    std::shared_ptr<const AgentIpcSnapshotCache> current_;
};

} // namespace zorvan::desktop::agent_detail
