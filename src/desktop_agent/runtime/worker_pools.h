#pragma once

// The pools that take blocking work off the runtime thread: the IPC blocking workers and the
// Vault transfer lanes.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QThreadPool>

#include <atomic>
#include <functional>

class QObject;
class QThread;

namespace zorvan::desktop::agent_detail {

inline constexpr int kWorkerPoolStopTimeoutMs = 1500;

class AgentIpcBlockingWorkers {
public:
    AgentIpcBlockingWorkers();
    ~AgentIpcBlockingWorkers();
    AgentIpcBlockingWorkers(const AgentIpcBlockingWorkers&) = delete;
    AgentIpcBlockingWorkers& operator=(const AgentIpcBlockingWorkers&) = delete;

    // False, with the job discarded unrun, when it is empty or the pool is stopping.
    bool submit(std::function<void()> job);
    // Refuses new jobs and waits for the running and queued ones; a second call returns at once.
    void stop(int timeout_ms);

private:
    QThreadPool pool_;
    std::atomic<bool> stopping_{false};
};

// One or two long-lived low-priority threads, each running one Vault transfer worker at a time.
// Runtime thread only. A worker is a QObject with a queued `start` slot and a thread-safe
// `cancel` operation.
class AgentVaultTransferLanes {
public:
    explicit AgentVaultTransferLanes(int configured_limit);
    ~AgentVaultTransferLanes();
    AgentVaultTransferLanes(const AgentVaultTransferLanes&) = delete;
    AgentVaultTransferLanes& operator=(const AgentVaultTransferLanes&) = delete;

    int capacity() const;
    int busy_count() const;
    bool has_free_lane() const;
    // {capacity, busy, available}.
    QJsonObject snapshot() const;

    bool start(QObject* worker);
    void release(QObject* worker);
    void cancel_all();
    // -1 waits without limit.
    void stop(int timeout_ms);

private:
    QList<QThread*> lanes_;
    QSet<QThread*> busy_;
    QHash<QObject*, QThread*> assignments_;
    bool stopping_ = false;
};

} // namespace zorvan::desktop::agent_detail
