#pragma once

// Numbers, builds, caches and broadcasts the agent snapshot ("agent.snapshotChanged"), at once
// or coalesced so that coalesced publishes are spaced at least the minimum interval apart.

#include <QJsonObject>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>

class QElapsedTimer;

namespace zorvan::desktop::ipc {
class LocalRpcServer;
} // namespace zorvan::desktop::ipc

namespace zorvan::desktop::agent_detail {

class AgentIpcSnapshotStore;

inline constexpr int kSnapshotPublishMinimumIntervalMs = 1000;

class AgentSnapshotPublisher {
public:
    using Builder = std::function<QJsonObject(std::int64_t)>;

    // The context object becomes a child of `context_parent` (the runtime command service), so
    // coalesced publishes run on its thread.
    AgentSnapshotPublisher(std::atomic<std::int64_t>* sequence, ipc::LocalRpcServer* server, QObject* context_parent,
                           const QElapsedTimer* uptime, AgentIpcSnapshotStore* store, Builder builder,
                           int minimum_interval_ms);

    std::int64_t next_sequence();
    QJsonObject build_and_cache(std::int64_t sequence);
    // The snapshot it published.
    QJsonObject publish_now();
    void request_publish();

private:
    std::atomic<std::int64_t>* sequence_;
    ipc::LocalRpcServer* server_;
    QObject* context_;
    const QElapsedTimer* uptime_;
    AgentIpcSnapshotStore* store_;
    Builder builder_;
    int minimum_interval_ms_;
    std::int64_t last_publish_ms_;
    bool scheduled_ = false;
};

} // namespace zorvan::desktop::agent_detail
