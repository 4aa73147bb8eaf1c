#pragma once

// Runs the agent between the end of composition and process exit: moves the runtime onto its
// thread, listens on the endpoint, runs the main event loop and, at quit, stops the services on
// the runtime thread and hands everything back to the main thread. Built and run on the main
// thread.

#include "desktop_agent/runtime/agent_identity.h"
#include "desktop_agent/runtime/main_loop_lag.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QCoreApplication;
class QNetworkAccessManager;
class QObject;
class QThread;

namespace zorvan::native {
class TransferResources;
} // namespace zorvan::native

namespace zorvan::desktop {
class SqliteDesktopStateStore;
} // namespace zorvan::desktop

namespace zorvan::desktop::agent_detail {

struct AgentRuntimeThread;
class AgentIpcBlockingWorkers;
class AgentVaultTransferLanes;
class AgentSnapshotPublisher;
class AgentVaultRuntimeState;

class AgentRuntimeLifecycle {
public:
    // The identity gives the endpoint to listen on and the ready log line.
    struct Dependencies : AgentIdentity {
        QCoreApplication* application = nullptr;
        AgentRuntimeThread* runtime_thread = nullptr;
        AgentMainLoopLag* lag = nullptr;
        AgentSnapshotPublisher* snapshot_publisher = nullptr;
        const bool* state_store_open = nullptr;
        SqliteDesktopStateStore* state_store = nullptr;
        QNetworkAccessManager* network_access_manager = nullptr;
        // The session client; null while the agent has none.
        QObject* session_client = nullptr;
        // Sign-in service.
        std::function<void(QThread*)> move_auth_timers_to_thread;
        std::function<void()> stop_auth_timers;
        // Relay service.
        std::function<void(QThread*)> move_relay_to_thread;
        std::function<void()> process_relay_queue;
        std::function<void()> stop_relay_runtime_work;
        // Runtime state: cancels the running Vault transfer workers and raises the current Vault
        // state's cancel flag; moves and stops its three timers.
        std::function<void()> cancel_runtime_jobs;
        std::function<void(QThread*)> move_runtime_timers_to_thread;
        std::function<void()> stop_runtime_timers;
        AgentIpcBlockingWorkers* blocking_workers = nullptr;
        // Maintenance queue: started on the main thread, stopped with a time limit in ms.
        std::function<void()> start_maintenance_queue;
        std::function<void(int)> stop_maintenance_queue;
        AgentVaultTransferLanes* transfer_lanes = nullptr;
        QThread* refresh_thread = nullptr;
        QObject* refresh_worker = nullptr;
        // Vault Sync engine.
        std::function<void(QThread*)> move_vault_sync_to_thread;
        std::function<void()> initialize_vault_sync_watcher;
        std::function<void()> stop_vault_sync;
        std::function<void()> prepare_vault_sync_hand_back;
        // Workspace activation (its three observer links) and presentation refresh services.
        std::function<void()> clear_activation_observers;
        std::function<void()> stop_presentation_refresh;
        std::function<void()> post_ready_hook;
        std::function<void()> update_stop_hook;   // required
        std::function<void()> runtime_reset_hook; // required
        int lag_interval_ms = 250;
        int lag_threshold_ms = 500;
        int post_ready_delay_ms = 1000;
        std::shared_ptr<native::TransferResources> governor;
        std::function<bool()> sampler_start_hook;
        std::function<void()> sampler_stop_hook;
        // Limit of each pool and thread stop before the one warning and the wait without limit.
        int stop_limit_ms = 1500;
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

// Hands the lifecycle the Vault runtime state's lanes, refresh thread and worker, and its hooks:
// the cancel of running jobs (with the current Vault state's cancel flag) and its three timers.
void attach_vault_runtime_state(AgentRuntimeLifecycle::Dependencies& dependencies, AgentVaultRuntimeState& state);

// One tick of the main-loop watchdog: the lag since the previous tick, never negative.
std::int64_t main_loop_lag_ms(std::int64_t now_ms, std::int64_t last_tick_ms, int interval_ms);

} // namespace zorvan::desktop::agent_detail
