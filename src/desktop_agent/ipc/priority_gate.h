#pragma once

// Counts the IPC requests in flight so that background work can hold back while the desktop
// application waits for answers, restarts the Vault and relay queues once the last request is
// released, and writes the IPC timing log lines. It never delays or rejects a request itself.

#include <QList>
#include <QMetaObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace zorvan::desktop::ipc {
class LocalRpcServer;
} // namespace zorvan::desktop::ipc

namespace zorvan::desktop::agent_detail {

inline constexpr std::int64_t kIpcControlQueueSlowUs = 50000;
inline constexpr std::int64_t kIpcAcceptSlowUs = 250000;

struct AgentIpcPriorityGate {
    ipc::LocalRpcServer* server = nullptr;
    // The runtime command service object; lives on the runtime thread.
    QObject* context = nullptr;
    std::shared_ptr<std::atomic<int>> priority_depth;
    std::shared_ptr<std::atomic<bool>> stopping;
    std::function<void()> on_client_count_changed;
    std::function<void()> resume_vault_queue;
    std::function<void()> resume_relay_queue;
    std::int64_t control_queue_slow_us = kIpcControlQueueSlowUs;
    std::int64_t accept_slow_us = kIpcAcceptSlowUs;
    QList<QMetaObject::Connection> connections;
    bool installed = false;

    // Connects to the server once; the slots own copies of everything they use.
    void install();
};

} // namespace zorvan::desktop::agent_detail
