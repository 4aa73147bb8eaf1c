#pragma once

// How the composition connects the sign-in service: the endpoint resolver over the agent's state
// database, the shared desktop session client, the service with its timers, its routes, and the
// start-up session restore run by the lifecycle after ready. Built on the main thread; the
// service and the session client work on the runtime thread once the lifecycle moved them.

#include "desktop_agent/auth/auth_service.h"
#include "desktop_agent/auth/session_restore.h"
#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/runtime/lifecycle.h"
#include "desktop_client/routing/desktop_endpoint_resolver.h"

#include <QJsonObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace zorvan::desktop {
class SecureStore;
class SqliteDesktopStateStore;
}

namespace zorvan::desktop::agent_detail {

struct AgentStateStoreStatus;
class AgentIpcBlockingWorkers;

// Timings of the service; the running agent keeps the defaults.
struct AgentAuthTimings {
    int poll_interval_ms = 1000;
    int keepalive_interval_ms = 1800000;
    int keepalive_busy_retry_ms = 25;
    int keepalive_in_flight_retry_ms = 60000;
    int fallback_threshold = 4;
    int poll_attempt_limit = 310;
};

class AgentAuthWiring {
public:
    struct Inputs {
        const DesktopEndpointConfig* config = nullptr;
        const AgentStateStoreStatus* status = nullptr;
        // Null when the state database did not open.
        SqliteDesktopStateStore* state_store = nullptr;
        SecureStore* secure_store = nullptr;
        QObject* context = nullptr;
        AgentIpcBlockingWorkers* workers = nullptr;
        std::function<void(const QStringList&, const QString&)> secure_removals;
        std::function<QJsonObject()> publish_snapshot;
        std::function<void()> request_publish;
        std::function<bool()> runtime_idle;
        // Runs when a session ends: the runtime's reset of the session-bound Vault state.
        std::function<void()> runtime_session_ended;
        AgentAuthTimings timings;
    };

    explicit AgentAuthWiring(Inputs inputs);
    ~AgentAuthWiring();
    AgentAuthWiring(const AgentAuthWiring&) = delete;
    AgentAuthWiring& operator=(const AgentAuthWiring&) = delete;

    AgentAuthRuntimeService& service() { return service_; }
    void add_routes(AgentIpcFeatureRouter& router);
    // The session client, the timers, their stop and the restore after ready.
    void attach(AgentRuntimeLifecycle::Dependencies& lifecycle);
    // What runs once a session restored at start is active (runtime thread).
    void set_session_bootstrap(std::function<void(const QString&)> bootstrap) { restore_.bootstrap = std::move(bootstrap); }
    // What auth.cancel runs before it answers.
    std::function<void()> cancel_sign_in();
    // For services that follow the active session's endpoints and cookie (runtime thread).
    const DesktopEndpointResolver* routing() const { return routing_ ? &*routing_ : nullptr; }
    const DesktopSessionClient* session_client() const { return client_.get(); }

private:
    std::optional<DesktopEndpointResolver> routing_;
    std::unique_ptr<DesktopSessionClient> client_;
    AgentAuthRuntimeService service_;
    AgentSessionRestoreService restore_;
};

} // namespace zorvan::desktop::agent_detail
