#include "desktop_agent/runtime/lifecycle.h"

#include "core/logging.h"
#include "desktop_agent/runtime/join.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_client/state/desktop_state_store.h"
#include "native_client/transfer_resources.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kLiveOwnerProbeMs = 250;
constexpr int kPreciseTimerLimitMs = 2000;

template <typename... Args>
void call_if_set(const std::function<void(Args...)>& hook, Args... args) {
    if (hook) {
        hook(args...);
    }
}

} // namespace

std::int64_t main_loop_lag_ms(std::int64_t now_ms, std::int64_t last_tick_ms, int interval_ms) {
    return std::max<std::int64_t>(0, now_ms - interval_ms - last_tick_ms);
}

void attach_vault_runtime_state(AgentRuntimeLifecycle::Dependencies& dependencies, AgentVaultRuntimeState& state) {
    const AgentVaultRuntimeLifecycleView view = state.lifecycle_view();
    dependencies.transfer_lanes = view.transfer_lanes;
    dependencies.refresh_thread = view.refresh_thread;
    dependencies.refresh_worker = view.refresh_context;
    dependencies.cancel_runtime_jobs = [&state] {
        cancel_runtime_jobs(state);
        raise_runtime_stop_flag(state.vault);
    };
    dependencies.move_runtime_timers_to_thread = [&state](QThread* thread) {
        move_runtime_timers_to_thread(state, thread);
    };
    dependencies.stop_runtime_timers = [&state] { stop_runtime_timers(state); };
}

struct AgentRuntimeLifecycle::Impl {
    explicit Impl(Dependencies deps) : d(std::move(deps)) {
        if (!d.update_stop_hook || !d.runtime_reset_hook) {
            throw std::logic_error("The runtime lifecycle needs its update stop and runtime reset hooks.");
        }
    }
    ~Impl() { QObject::disconnect(stop_connection); }

    Dependencies d;
    QObject quit_context;
    QTimer lag_timer;
    QMetaObject::Connection stop_connection;
    std::int64_t last_tick_ms = 0;
    bool services_stopped = false;
    bool stop_in_progress = false;
    bool runtime_started = false;
    // The governor slot that the joins read anew on every pass.
    native::TransferResources* governor_slot = nullptr;

    int run();
    bool call_runtime(std::function<void()> call);
    void stop_routine();
    void stop_refresh_thread();
    // In the order in which they go to the runtime thread and come back.
    void move_runtime_objects(QThread* target);
    bool return_runtime_to_main();
    void lag_tick();
};

bool AgentRuntimeLifecycle::Impl::call_runtime(std::function<void()> call) {
    if (!call) {
        return false;
    }
    return call_on_runtime_thread(d.runtime_thread->command_service, std::move(call), governor_slot);
}

void AgentRuntimeLifecycle::Impl::lag_tick() {
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    const std::int64_t lag = main_loop_lag_ms(now, last_tick_ms, d.lag_interval_ms);
    d.lag->last_ms.store(lag);
    d.lag->max_ms.store(std::max(d.lag->max_ms.load(), lag));
    if (lag >= d.lag_threshold_ms) {
        ZV_LOG_WARNING("desktop_agent main_loop_lag elapsed_ms={} threshold_ms={}", lag, d.lag_threshold_ms);
    }
    last_tick_ms = now;
}

void AgentRuntimeLifecycle::Impl::stop_routine() {
    if (services_stopped || stop_in_progress) {
        return;
    }
    stop_in_progress = true;
    try {
        call_if_set(d.cancel_runtime_jobs);
        call_if_set(d.clear_activation_observers);
        call_if_set(d.stop_presentation_refresh);
        d.transfer_lanes->cancel_all();
        if (d.refresh_thread != nullptr) {
            d.refresh_thread->requestInterruption();
        }
        d.update_stop_hook();
        d.blocking_workers->stop(d.stop_limit_ms);
        call_if_set(d.stop_auth_timers);
        d.runtime_reset_hook();
        call_if_set(d.stop_vault_sync);
        call_if_set(d.stop_maintenance_queue, d.stop_limit_ms);
        stop_refresh_thread();
        d.transfer_lanes->stop(d.stop_limit_ms);
    } catch (...) {
        stop_in_progress = false;
        throw;
    }
    stop_in_progress = false;
    services_stopped = true;
}

void AgentRuntimeLifecycle::Impl::stop_refresh_thread() {
    if (d.refresh_thread == nullptr) {
        return;
    }
    d.refresh_thread->quit();
    if (!d.refresh_thread->wait(d.stop_limit_ms)) {
        ZV_LOG_WARNING("desktop_agent vault_transfer_refresh_stop_timeout");
        d.refresh_thread->wait();
    }
}

void AgentRuntimeLifecycle::Impl::move_runtime_objects(QThread* target) {
    if (d.network_access_manager != nullptr) {
        d.network_access_manager->moveToThread(target);
    }
    if (d.session_client != nullptr) {
        d.session_client->moveToThread(target);
    }
    call_if_set(d.move_auth_timers_to_thread, target);
    call_if_set(d.move_relay_to_thread, target);
    call_if_set(d.move_runtime_timers_to_thread, target);
    call_if_set(d.move_vault_sync_to_thread, target);
    d.runtime_thread->command_service.moveToThread(target);
}

bool AgentRuntimeLifecycle::Impl::return_runtime_to_main() {
    AgentRuntimeThread& runtime = *d.runtime_thread;
    runtime.stopping->store(true);
    QThread* const main_thread = d.application->thread();
    if (!runtime.thread.isRunning()) {
        runtime.exit_watcher.wait_for_exit(governor_slot);
        if (runtime_started && runtime.command_service.thread() == &runtime.thread) {
            ZV_LOG_ERROR("desktop_agent runtime_stopped_before_cleanup");
            return false;
        }
        return true;
    }
    const bool returned = call_runtime([&] {
        stop_routine();
        call_if_set(d.stop_relay_runtime_work);
        call_if_set(d.stop_runtime_timers);
        call_if_set(d.prepare_vault_sync_hand_back);
        if (*d.state_store_open) {
            QString error;
            if (!d.state_store->move_to_thread(main_thread, &error)) {
                ZV_LOG_ERROR("desktop_agent state_store_main_move_failed error={}", error);
            }
        }
        move_runtime_objects(main_thread);
    });
    runtime.thread.quit();
    runtime.exit_watcher.wait_for_exit(governor_slot);
    if (returned && services_stopped && runtime.command_service.thread() == main_thread) {
        return true;
    }
    ZV_LOG_ERROR("desktop_agent runtime_cleanup_incomplete");
    return false;
}

int AgentRuntimeLifecycle::Impl::run() {
    AgentRuntimeThread& runtime = *d.runtime_thread;
    governor_slot = d.governor.get();
    const std::shared_ptr<std::atomic<bool>> stopping = runtime.stopping;
    runtime.server.set_runtime_dispatcher(
        [service = &runtime.command_service](const QJsonObject& request,
                                             ipc::LocalRpcServer::RuntimeCompletion respond) {
            service->dispatch(request, std::move(respond));
        },
        &runtime.command_service);

    lag_timer.setInterval(d.lag_interval_ms);
    last_tick_ms = QDateTime::currentMSecsSinceEpoch();
    QObject::connect(&lag_timer, &QTimer::timeout, &lag_timer, [this] { lag_tick(); });

    // The control plane answers snapshot requests from the first moment the server listens.
    d.snapshot_publisher->build_and_cache(d.snapshot_publisher->next_sequence());

    if (*d.state_store_open) {
        QString error;
        if (!d.state_store->move_to_thread(&runtime.thread, &error)) {
            ZV_LOG_ERROR("desktop_agent state_store_runtime_move_failed error={}", error);
            return 2;
        }
    }
    move_runtime_objects(&runtime.thread);
    runtime.thread.start(QThread::HighPriority);
    runtime_started = true;

    if (!call_runtime([this] { call_if_set(d.initialize_vault_sync_watcher); })) {
        return_runtime_to_main();
        return 2;
    }

    QString listen_error;
    if (!runtime.server.listen(d.endpoint, &listen_error)) {
        if (ipc::LocalRpcServer::endpoint_has_live_server(d.endpoint, kLiveOwnerProbeMs)) {
            ZV_LOG_INFO("desktop_agent endpoint already owned endpoint={}", d.endpoint);
            return return_runtime_to_main() ? 0 : 2;
        }
        ZV_LOG_ERROR("desktop_agent listen_failed endpoint={} error={}", d.endpoint, listen_error);
        return_runtime_to_main();
        return 2;
    }
    if (d.sampler_start_hook && !d.sampler_start_hook()) {
        ZV_LOG_ERROR("desktop_agent transfer_memory_sampler_initialization_failed");
        return_runtime_to_main();
        runtime.server.close();
        return 2;
    }
    if (!call_runtime([this] { call_if_set(d.process_relay_queue); })) {
        call_if_set(d.sampler_stop_hook);
        return_runtime_to_main();
        runtime.server.close();
        return 2;
    }

    call_if_set(d.start_maintenance_queue);
    if (d.refresh_thread != nullptr && d.refresh_worker != nullptr) {
        QObject* const worker = d.refresh_worker;
        QThread* const main_thread = d.application->thread();
        // Runs on the refresh thread as it ends, the only thread that may move the worker back.
        QObject::connect(
            d.refresh_thread, &QThread::finished, worker, [worker, main_thread] { worker->moveToThread(main_thread); },
            Qt::DirectConnection);
        worker->moveToThread(d.refresh_thread);
        d.refresh_thread->start(QThread::LowPriority);
    }

    QObject::connect(d.application, &QCoreApplication::aboutToQuit, &quit_context, [this] { lag_timer.stop(); });
    QObject::connect(
        d.application, &QCoreApplication::aboutToQuit, &quit_context, [stopping] { stopping->store(true); },
        Qt::DirectConnection);
    stop_connection = QObject::connect(
        d.application, &QCoreApplication::aboutToQuit, &quit_context,
        [this] {
            call_if_set(d.sampler_stop_hook);
            call_runtime([this] { stop_routine(); });
        },
        Qt::DirectConnection);

    lag_timer.start();
    ZV_LOG_INFO("desktop_agent ready profile_id={} endpoint={}", d.profile_id, d.endpoint);
    QTimer::singleShot(d.post_ready_delay_ms,
                       d.post_ready_delay_ms < kPreciseTimerLimitMs ? Qt::PreciseTimer : Qt::CoarseTimer,
                       &runtime.command_service, [hook = d.post_ready_hook, publisher = d.snapshot_publisher] {
                           if (hook) {
                               hook();
                           }
                           publisher->publish_now();
                       });

    const int loop_result = QCoreApplication::exec();

    QObject::disconnect(stop_connection);
    stopping->store(true);
    call_if_set(d.sampler_stop_hook);
    if (runtime.thread.isRunning()) {
        call_runtime([this] { stop_routine(); });
    }
    d.blocking_workers->stop(d.stop_limit_ms);
    runtime.server.close();
    return return_runtime_to_main() ? loop_result : 2;
}

AgentRuntimeLifecycle::AgentRuntimeLifecycle(Dependencies dependencies)
    : impl_(std::make_unique<Impl>(std::move(dependencies))) {}

AgentRuntimeLifecycle::~AgentRuntimeLifecycle() = default;

int AgentRuntimeLifecycle::run() {
    return impl_->run();
}

} // namespace zorvan::desktop::agent_detail
