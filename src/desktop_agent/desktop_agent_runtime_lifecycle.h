#pragma once

// Runs the agent between the end of composition and process exit: moves the runtime onto its
// thread, listens on the endpoint, runs the main event loop and, at quit, stops the services on
// the runtime thread and hands everything back to the main thread.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QCoreApplication;

namespace zorvan::native {
class TransferResources;
}

namespace zorvan::desktop {
class SqliteDesktopStateStore;
}

namespace zorvan::desktop::agent_detail {

struct AgentRuntimeThread;
class AgentIpcBlockingWorkers;
class AgentVaultTransferLanes;
class AgentSnapshotPublisher;

struct AgentMainLoopLag {
    std::atomic<std::int64_t> last_ms{0};
    std::atomic<std::int64_t> max_ms{0};
};

class AgentRuntimeLifecycle {
public:
    struct Dependencies {
        QCoreApplication* application = nullptr;
        AgentRuntimeThread* runtime_thread = nullptr;
        QString profile_id;
        QString endpoint;
        AgentMainLoopLag* lag = nullptr;
        AgentSnapshotPublisher* snapshot_publisher = nullptr;
        const bool* state_store_open = nullptr;
        SqliteDesktopStateStore* state_store = nullptr;
        AgentIpcBlockingWorkers* blocking_workers = nullptr;
        AgentVaultTransferLanes* transfer_lanes = nullptr;
        std::function<void()> post_ready_hook;
        std::function<void()> update_stop_hook;    // required
        std::function<void()> runtime_reset_hook;  // required
        int lag_interval_ms = 250;
        int lag_threshold_ms = 500;
        int post_ready_delay_ms = 1000;
        std::shared_ptr<native::TransferResources> governor;
        std::function<bool()> sampler_start_hook;
        std::function<void()> sampler_stop_hook;
    };

    explicit AgentRuntimeLifecycle(Dependencies dependencies);
    ~AgentRuntimeLifecycle();
    AgentRuntimeLifecycle(const AgentRuntimeLifecycle&) = delete;
    AgentRuntimeLifecycle& operator=(const AgentRuntimeLifecycle&) = delete;

    // Main thread, once; the process exit code.
    int run();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// One tick of the main-loop watchdog: the lag since the previous tick, never negative.
std::int64_t main_loop_lag_ms(std::int64_t now_ms, std::int64_t last_tick_ms, int interval_ms);

} // namespace zorvan::desktop::agent_detail
