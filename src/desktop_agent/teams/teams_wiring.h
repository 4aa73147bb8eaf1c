#pragma once

// How the composition connects the teams service: its REST configurations from the active
// session, its jobs on the blocking worker pool, its follow-up requests through the agent's
// request handler and its answers through the snapshot publisher. Built on the main thread; the
// service is used afterwards on the runtime thread (the thread of `context`).

#include "desktop_agent/auth/auth_state.h"
#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/teams/teams_service.h"
#include "desktop_client/config/desktop_config.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace zorvan::desktop::agent_detail {

class AgentIpcBlockingWorkers;
class AgentIpcRuntimeCommandService;
class AgentSnapshotPublisher;

class AgentTeamsWiring {
public:
    struct Inputs {
        const AgentSessionState* session = nullptr;
        // From the sign-in service: the current session cookie, a rotation handler for a label
        // and an account GUID, and the observer of failed calls' HTTP statuses.
        std::function<QString()> session_cookie;
        std::function<std::function<void(const QString&)>(const QString& label, const QString& account)>
            make_rotation_handler;
        std::function<void(int)> report_http_status;
        AgentIpcRuntimeCommandService* context = nullptr;
        AgentIpcBlockingWorkers* workers = nullptr;
        // Read when a request is answered; created after this wiring.
        std::function<AgentSnapshotPublisher*()> publisher;
        std::int32_t timeout_ms = 15000;
        // The configured regions: a team workspace's calls go to the API of its home region.
        DesktopEndpointConfig endpoint_config;
    };

    explicit AgentTeamsWiring(Inputs inputs);

    void add_routes(AgentIpcFeatureRouter& router);
    AgentTeamsRuntimeService& service() { return service_; }
    const AgentTeamsState& state() const { return service_.state(); }

    // The teams configurations of the signed-in session; the Vault configurations start from them.
    teams::TeamsClientConfig account_config() const;
    teams::TeamsClientConfig workspace_config(const teams::TeamWorkspace& workspace) const;

private:
    Inputs inputs_;
    AgentTeamsRuntimeService service_;
};

} // namespace zorvan::desktop::agent_detail
