#include "desktop_agent/power/power_wiring.h"

#include "desktop_agent/runtime/store_status.h"
#include "desktop_agent/runtime/worker_pools.h"

#include <QCoreApplication>
#include <QPointer>

namespace zorvan::desktop::agent_detail {

AgentSleepPrevention make_sleep_prevention(AgentPowerMonitor& monitor, QObject* context) {
    return [monitor = QPointer<AgentPowerMonitor>(&monitor), context = QPointer<QObject>(context)](
               bool prevent, std::function<void(bool)> done) {
        if (monitor.isNull()) {
            return;
        }
        QMetaObject::invokeMethod(
            monitor.data(),
            [monitor, context, prevent, done = std::move(done)] {
                bool held = false;
                if (prevent) {
                    held = monitor->acquire_inhibition();
                } else {
                    monitor->release_inhibition();
                }
                if (done && !context.isNull()) {
                    QMetaObject::invokeMethod(
                        context.data(), [done, held] { done(held); }, Qt::QueuedConnection);
                }
            },
            Qt::QueuedConnection);
    };
}

AgentPowerMonitorHost::AgentPowerMonitorHost(QCoreApplication& application, std::unique_ptr<AgentPowerBackend> backend)
    : monitor_(std::make_unique<AgentPowerMonitor>(std::move(backend))) {
    release_at_quit_ = QObject::connect(
        &application, &QCoreApplication::aboutToQuit, monitor_.get(),
        [monitor = monitor_.get()] { monitor->release_inhibition(); }, Qt::DirectConnection);
}

AgentPowerMonitorHost::~AgentPowerMonitorHost() {
    QObject::disconnect(release_at_quit_);
}

AgentPowerWiring::AgentPowerWiring(Inputs in) : host_(in.host) {
    AgentPowerService::Dependencies deps;
    deps.state = in.state;
    deps.vault_state = in.vault_state;
    deps.state_store = [status = in.status] {
        return status == nullptr ? AgentPowerStoreStatus{} : AgentPowerStoreStatus{status->open, status->path};
    };
    deps.context = in.context;
    deps.workers = [workers = in.workers](std::function<void()> job) { return workers->submit(std::move(job)); };
    deps.relay_state = std::move(in.relay_state);
    deps.apply_inhibition = make_sleep_prevention(host_->monitor(), in.context);
    deps.on_resumed = std::move(in.resume_work);
    deps.publish_snapshot = std::move(in.publish_snapshot);
    service_ = std::make_shared<AgentPowerService>(std::move(deps));

    // Reports arrive on the main thread; the service takes them on the runtime thread.
    host_->monitor().set_suspend_handler([flag = host_->suspend_flag(), context = QPointer<QObject>(in.context),
                                          service = std::weak_ptr<AgentPowerService>(service_)](bool suspending) {
        flag->store(suspending);
        if (context.isNull()) {
            return;
        }
        QMetaObject::invokeMethod(
            context.data(),
            [service, suspending] {
                if (const auto target = service.lock()) {
                    target->set_system_suspended(suspending);
                }
            },
            Qt::QueuedConnection);
    });
}

AgentPowerWiring::~AgentPowerWiring() {
    host_->monitor().set_suspend_handler({});
    host_->monitor().release_inhibition();
}

void AgentPowerWiring::add_routes(AgentIpcFeatureRouter& router) {
    router.add_routes(AgentPowerService::ipc_methods(),
                      [service = service_.get()](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
                          service->handle_ipc(request, std::move(respond));
                      });
}

void AgentPowerWiring::reconcile() {
    service_->reconcile();
}

} // namespace zorvan::desktop::agent_detail
