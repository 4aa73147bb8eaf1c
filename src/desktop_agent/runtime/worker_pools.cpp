#include "desktop_agent/runtime/worker_pools.h"

#include "core/logging.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kIpcBlockingWorkerCount = 4;
constexpr int kMinVaultTransferLaneCount = 1;
constexpr int kMaxVaultTransferLaneCount = 2;

QDeadlineTimer deadline_for(int timeout_ms) {
    return timeout_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeout_ms);
}

} // namespace

AgentIpcBlockingWorkers::AgentIpcBlockingWorkers() {
    pool_.setMaxThreadCount(kIpcBlockingWorkerCount);
    pool_.setExpiryTimeout(-1);
}

AgentIpcBlockingWorkers::~AgentIpcBlockingWorkers() {
    stop(kWorkerPoolStopTimeoutMs);
}

bool AgentIpcBlockingWorkers::submit(std::function<void()> job) {
    if (!job || stopping_.load()) {
        return false;
    }
    pool_.start(std::move(job), 0);
    return true;
}

void AgentIpcBlockingWorkers::stop(int timeout_ms) {
    if (stopping_.exchange(true)) {
        return;
    }
    if (pool_.waitForDone(timeout_ms < 0 ? -1 : timeout_ms)) {
        return;
    }
    ZV_LOG_WARNING("desktop_agent ipc_blocking_workers_stop_timeout");
    pool_.waitForDone(-1);
}

AgentVaultTransferLanes::AgentVaultTransferLanes(int configured_limit) {
    const int count = std::clamp(configured_limit, kMinVaultTransferLaneCount, kMaxVaultTransferLaneCount);
    for (int i = 0; i < count; ++i) {
        auto* lane = new QThread;
        lane->setObjectName(QStringLiteral("VaultTransferLane-%1").arg(i + 1));
        lane->start(QThread::LowPriority);
        lanes_.append(lane);
    }
}

AgentVaultTransferLanes::~AgentVaultTransferLanes() {
    stop(kWorkerPoolStopTimeoutMs);
}

int AgentVaultTransferLanes::capacity() const {
    return static_cast<int>(lanes_.size());
}

int AgentVaultTransferLanes::busy_count() const {
    return static_cast<int>(busy_.size());
}

bool AgentVaultTransferLanes::has_free_lane() const {
    return busy_count() < capacity();
}

QJsonObject AgentVaultTransferLanes::snapshot() const {
    return QJsonObject{
        {"capacity", capacity()}, {"busy", busy_count()}, {"available", std::max(0, capacity() - busy_count())}};
}

bool AgentVaultTransferLanes::start(QObject* worker) {
    if (worker == nullptr || stopping_) {
        return false;
    }
    QThread* lane = nullptr;
    for (QThread* candidate : lanes_) {
        if (candidate != nullptr && !busy_.contains(candidate)) {
            lane = candidate;
            break;
        }
    }
    if (lane == nullptr) {
        return false;
    }
    busy_.insert(lane);
    assignments_.insert(worker, lane);
    worker->moveToThread(lane);
    QObject::connect(lane, &QThread::finished, worker, &QObject::deleteLater);
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    return true;
}

void AgentVaultTransferLanes::release(QObject* worker) {
    const auto found = assignments_.find(worker);
    if (found == assignments_.end()) {
        return;
    }
    QThread* lane = found.value();
    assignments_.erase(found);
    if (lane != nullptr) {
        busy_.remove(lane);
    }
}

void AgentVaultTransferLanes::cancel_all() {
    for (auto it = assignments_.cbegin(); it != assignments_.cend(); ++it) {
        // The worker's cancel only raises atomic flags, so it may be called from here.
        QMetaObject::invokeMethod(it.key(), "cancel", Qt::DirectConnection);
    }
    for (QThread* lane : lanes_) {
        if (lane != nullptr) {
            lane->requestInterruption();
        }
    }
}

void AgentVaultTransferLanes::stop(int timeout_ms) {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    cancel_all();
    for (QThread* lane : lanes_) {
        if (lane != nullptr) {
            lane->quit();
        }
    }
    for (QThread* lane : lanes_) {
        if (lane == nullptr) {
            continue;
        }
        if (!lane->wait(deadline_for(timeout_ms))) {
            ZV_LOG_WARNING("desktop_agent vault_transfer_lane_stop_timeout lane={}", lane->objectName());
            lane->wait(QDeadlineTimer(QDeadlineTimer::Forever));
        }
        delete lane;
    }
    lanes_.clear();
    busy_.clear();
    assignments_.clear();
}

} // namespace zorvan::desktop::agent_detail
