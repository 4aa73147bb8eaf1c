#pragma once

// The agent's secure-store maintenance queue and its bindings to the runtime: a credential
// store of its own per worker, the runtime's state store, the removal gate, start and stop
// from the lifecycle, the counters for the snapshot, and the two removal callbacks the
// services are handed. Built and destroyed on the main thread.

#include "desktop_agent/runtime/lifecycle.h"
#include "desktop_client/credentials/secure_store_maintenance.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace zorvan::desktop::agent_detail {

// A list of references or paths and the reason they are retired.
using AgentRemovalCallback = std::function<void(const QStringList& items, const QString& reason)>;

class AgentMaintenanceWiring {
public:
    struct Dependencies {
        // Null when the state database did not open: then only direct removals run.
        SqliteDesktopStateStore* state_store = nullptr;
        QString secure_store_service;
        std::int32_t secure_store_timeout_ms = 0;
        // Asks for an agent snapshot publication after work was handed over.
        std::function<void()> request_publish;
    };

    explicit AgentMaintenanceWiring(Dependencies dependencies);

    // The runtime holds removals back while it is busy.
    void set_removal_gate(std::function<bool()> gate);
    void attach(AgentRuntimeLifecycle::Dependencies& lifecycle);
    QJsonObject snapshot_json() const;
    AgentRemovalCallback secure_removal_callback();
    AgentRemovalCallback file_removal_callback();

private:
    Dependencies dependencies_;
    SecureStoreMaintenanceQueue queue_;
};

} // namespace zorvan::desktop::agent_detail
