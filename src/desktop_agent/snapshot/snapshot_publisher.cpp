#include "desktop_agent/snapshot/snapshot_publisher.h"

#include "desktop_agent/snapshot/ipc_snapshot_store.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <QElapsedTimer>
#include <QTimer>

#include <stdexcept>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kPreciseTimerLimitMs = 2000;

} // namespace

AgentSnapshotPublisher::AgentSnapshotPublisher(std::atomic<std::int64_t>* sequence, ipc::LocalRpcServer* server,
                                               QObject* context_parent, const QElapsedTimer* uptime,
                                               AgentIpcSnapshotStore* store, Builder builder, int minimum_interval_ms)
    : sequence_(sequence),
      server_(server),
      context_(new QObject(context_parent)),
      uptime_(uptime),
      store_(store),
      builder_(std::move(builder)),
      minimum_interval_ms_(minimum_interval_ms),
      last_publish_ms_(-static_cast<std::int64_t>(minimum_interval_ms)) {}

std::int64_t AgentSnapshotPublisher::next_sequence() {
    return sequence_->fetch_add(1) + 1;
}

QJsonObject AgentSnapshotPublisher::build_and_cache(std::int64_t sequence) {
    if (!builder_) {
        throw std::logic_error("The snapshot publisher needs a builder.");
    }
    QJsonObject snapshot = builder_(sequence);
    store_->store(sequence, snapshot);
    return snapshot;
}

QJsonObject AgentSnapshotPublisher::publish_now() {
    const std::int64_t sequence = next_sequence();
    QJsonObject snapshot = build_and_cache(sequence);
    last_publish_ms_ = uptime_->elapsed();
    server_->publish_event("agent.snapshotChanged", sequence, snapshot);
    return snapshot;
}

void AgentSnapshotPublisher::request_publish() {
    if (scheduled_) {
        return;
    }
    scheduled_ = true;
    const std::int64_t elapsed = uptime_->elapsed() - last_publish_ms_;
    const int delay = elapsed < minimum_interval_ms_ ? static_cast<int>(minimum_interval_ms_ - elapsed) : 0;
    QTimer::singleShot(delay, delay < kPreciseTimerLimitMs ? Qt::PreciseTimer : Qt::CoarseTimer, context_, [this] {
        scheduled_ = false;
        publish_now();
    });
}

} // namespace zorvan::desktop::agent_detail
