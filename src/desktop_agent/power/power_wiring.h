#pragma once

// How the composition connects sleep prevention: the power monitor on the main thread, the power
// service on the runtime thread, and the decisions and suspend/resume reports passed between them.

#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/power/power_monitor.h"
#include "desktop_agent/power/power_service.h"

#include <QJsonObject>
#include <QMetaObject>

#include <atomic>
#include <functional>
#include <memory>

class QCoreApplication;
class QObject;

namespace zorvan::desktop::agent_detail {

struct AgentStateStoreStatus;
class AgentIpcBlockingWorkers;

using AgentSleepPrevention = std::function<void(bool prevent, std::function<void(bool held)> done)>;

// Acquires (prevent) or releases on the monitor's thread, then queues done(held) to `context`
// unless that object is gone by then. Never blocks the caller.
AgentSleepPrevention make_sleep_prevention(AgentPowerMonitor& monitor, QObject* context);

// The monitor with what lives exactly as long as it: the suspend flag and the release of the
// inhibition when the application quits. Main thread.
class AgentPowerMonitorHost {
public:
    AgentPowerMonitorHost(QCoreApplication& application, std::unique_ptr<AgentPowerBackend> backend);
    ~AgentPowerMonitorHost();
    AgentPowerMonitorHost(const AgentPowerMonitorHost&) = delete;
    AgentPowerMonitorHost& operator=(const AgentPowerMonitorHost&) = delete;

    AgentPowerMonitor& monitor() { return *monitor_; }
    // True from a suspend report until the next resume report; any thread.
    const std::shared_ptr<std::atomic<bool>>& suspend_flag() const { return suspend_flag_; }

private:
    std::shared_ptr<std::atomic<bool>> suspend_flag_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<AgentPowerMonitor> monitor_;
    QMetaObject::Connection release_at_quit_;
};

// The power service wired to the monitor: its decisions go to the monitor, the monitor's reports
// reach set_system_suspended on the runtime thread. Built on the main thread; used afterwards on
// the runtime thread (the thread of `context`).
class AgentPowerWiring {
public:
    struct Inputs {
        AgentPowerMonitorHost* host = nullptr;
        AgentPowerState* state = nullptr;
        const AgentStateStoreStatus* status = nullptr;
        QObject* context = nullptr;
        AgentIpcBlockingWorkers* workers = nullptr;
        // The runtime's relay and Vault state, read at each reconcile; the Vault state may be absent.
        std::function<const AgentRelayState&()> relay_state;
        AgentVaultState* vault_state = nullptr;
        // Restarts transfer work after a resume; may be empty.
        std::function<void()> resume_work;
        std::function<QJsonObject()> publish_snapshot;
    };

    explicit AgentPowerWiring(Inputs inputs);
    // Detaches the reports and releases the inhibition before the service goes.
    ~AgentPowerWiring();
    AgentPowerWiring(const AgentPowerWiring&) = delete;
    AgentPowerWiring& operator=(const AgentPowerWiring&) = delete;

    void add_routes(AgentIpcFeatureRouter& router);
    // Runtime thread: after each transfer change that may start or end sleep prevention.
    void reconcile();

private:
    AgentPowerMonitorHost* host_;
    // Shared so that queued reports hold it weakly and find it gone after tear-down.
    std::shared_ptr<AgentPowerService> service_;
};

} // namespace zorvan::desktop::agent_detail
