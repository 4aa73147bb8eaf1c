#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace zorvan::desktop::agent_detail {

// The system side of sleep prevention and suspend/resume reports.
class AgentPowerBackend {
public:
    virtual ~AgentPowerBackend() = default;
    // True when the system is kept awake afterwards.
    virtual bool acquire_inhibition() = 0;
    virtual void release_inhibition() = 0;
    // Called with true for each suspend and false for each resume; an empty function detaches.
    virtual void set_suspend_handler(std::function<void(bool)> handler) = 0;
};

// systemd-logind when it is reachable on the system bus, else the unavailable backend.
std::unique_ptr<AgentPowerBackend> make_native_power_backend();
// Never keeps the system awake and never reports.
std::unique_ptr<AgentPowerBackend> make_unavailable_power_backend();

// Lives on the agent's main thread; every call and the destructor happen there.
class AgentPowerMonitor : public QObject {
    Q_OBJECT

public:
    explicit AgentPowerMonitor(std::unique_ptr<AgentPowerBackend> backend = make_native_power_backend(),
                               QObject* parent = nullptr);
    ~AgentPowerMonitor() override;

    bool acquire_inhibition();
    void release_inhibition();
    // Reports reach the handler on this thread, in the order the system sent them.
    void set_suspend_handler(std::function<void(bool)> handler);

private:
    std::unique_ptr<AgentPowerBackend> backend_;
    std::function<void(bool)> suspend_handler_;
    bool inhibition_held_ = false;
};

} // namespace zorvan::desktop::agent_detail
