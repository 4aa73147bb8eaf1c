#include "desktop_agent/power/power_monitor.h"

#include "core/logging.h"

#include <QMetaObject>

namespace zorvan::desktop::agent_detail {

namespace {

class UnavailablePowerBackend final : public AgentPowerBackend {
public:
    bool acquire_inhibition() override {
        ZV_LOG_WARNING("desktop_agent power_inhibition_unavailable");
        return false;
    }
    void release_inhibition() override {}
    void set_suspend_handler(std::function<void(bool)> handler) override { handler_ = std::move(handler); }

private:
    std::function<void(bool)> handler_;
};

} // namespace

std::unique_ptr<AgentPowerBackend> make_unavailable_power_backend() {
    return std::make_unique<UnavailablePowerBackend>();
}

AgentPowerMonitor::AgentPowerMonitor(std::unique_ptr<AgentPowerBackend> backend, QObject* parent)
    : QObject(parent), backend_(backend ? std::move(backend) : make_unavailable_power_backend()) {
    // Reports may come from any thread; they reach suspend_handler_ on ours. Qt drops the
    // queued call when this monitor is gone by then.
    backend_->set_suspend_handler([this](bool suspended) {
        QMetaObject::invokeMethod(
            this,
            [this, suspended] {
                if (suspend_handler_) {
                    suspend_handler_(suspended);
                }
            },
            Qt::QueuedConnection);
    });
}

AgentPowerMonitor::~AgentPowerMonitor() {
    release_inhibition();
    backend_->set_suspend_handler({});
    suspend_handler_ = {};
    backend_.reset();
}

bool AgentPowerMonitor::acquire_inhibition() {
    if (inhibition_held_) {
        return true;
    }
    inhibition_held_ = backend_->acquire_inhibition();
    return inhibition_held_;
}

void AgentPowerMonitor::release_inhibition() {
    if (!inhibition_held_) {
        return;
    }
    backend_->release_inhibition();
    inhibition_held_ = false;
}

void AgentPowerMonitor::set_suspend_handler(std::function<void(bool)> handler) {
    suspend_handler_ = std::move(handler);
}

} // namespace zorvan::desktop::agent_detail
