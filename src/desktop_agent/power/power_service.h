#pragma once

#include "desktop_agent/ipc/blocking_submit.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace zorvan::desktop::agent_detail {

struct AgentRelayState;
struct AgentVaultState;

// The power part of the runtime state; the service is its only writer after start-up.
struct AgentPowerState {
    bool prevent_sleep_enabled = true;
    bool inhibited = false;
    bool system_suspended = false;
};

// The snapshot's `power` section.
QJsonObject agent_power_state_to_json(const AgentPowerState& state);

// The state database as the runtime opened it at start-up.
struct AgentPowerStoreStatus {
    bool open = false;
    QString path;
};

// Decides when the agent keeps the system awake and serves power.setPreventSleep.
// Every call happens on the runtime thread, the thread of `context`.
class AgentPowerService {
public:
    struct Dependencies {
        AgentPowerState* state = nullptr;
        // Its transfers are read; its Vault Sync copy of the suspended flag is written.
        AgentVaultState* vault_state = nullptr;
        std::function<AgentPowerStoreStatus()> state_store;
        QObject* context = nullptr;
        AgentBlockingSubmit workers;
        // The runtime's relay state, whose transfers are read; required.
        std::function<const AgentRelayState&()> relay_state;
        // Runs acquire (true) or release (false) on the monitor's thread, then queues done(held)
        // back to `context` at most once.
        std::function<void(bool inhibit, std::function<void(bool held)> done)> apply_inhibition;
        std::function<void()> on_resumed;
        // Publishes a new agent snapshot at once and returns it.
        std::function<QJsonObject()> publish_snapshot;
    };

    explicit AgentPowerService(Dependencies dependencies);
    ~AgentPowerService();
    AgentPowerService(const AgentPowerService&) = delete;
    AgentPowerService& operator=(const AgentPowerService&) = delete;

    static const QStringList& ipc_methods();
    void handle_ipc(const QJsonObject& request, std::function<void(QJsonObject)> reply);
    void reconcile();
    void set_system_suspended(bool suspended);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

QString prevent_sleep_setting_key();
bool parse_prevent_sleep_setting(const std::optional<QString>& value);

struct AgentPowerSettingSave {
    bool ok = false;
    QString error;
};
// Writes the choice through a connection of the calling thread's own.
AgentPowerSettingSave save_prevent_sleep_setting(bool open, const QString& path, bool enabled);

} // namespace zorvan::desktop::agent_detail
