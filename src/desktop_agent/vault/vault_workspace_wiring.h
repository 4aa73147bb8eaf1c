#pragma once

// How the composition connects the Vault workspace services: the Vault configurations of the
// signed-in session (a team workspace's calls go to its team's home endpoint), the shared view of
// the Vault state, and the workspace service with its jobs on the blocking worker pool, its
// follow-up requests through the agent's request handler and its answers through the snapshot
// publisher. Built on the main thread; used afterwards on the runtime thread (that of `context`).

#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/vault/vault_client_configs.h"
#include "desktop_agent/vault/vault_workspace_activation_service.h"
#include "desktop_agent/vault/vault_workspace_context_service.h"
#include "desktop_agent/vault/vault_workspace_service.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace zorvan::desktop::agent_detail {

class AgentIpcBlockingWorkers;
class AgentIpcRuntimeCommandService;
class AgentSnapshotPublisher;
struct AgentStateStoreStatus;

class AgentVaultWorkspaceWiring {
public:
    struct Inputs {
        AgentVaultRuntimeState* runtime = nullptr;
        const AgentStateStoreStatus* status = nullptr;
        // From the sign-in service: the current cookie, the account GUID, and the observer of
        // failed calls' HTTP statuses.
        std::function<QString()> session_cookie;
        std::function<QString()> global_account_guid;
        std::function<void(int)> report_http_status;
        AgentVaultClientConfigs configs;
        AgentIpcRuntimeCommandService* context = nullptr;
        AgentIpcBlockingWorkers* workers = nullptr;
        // Read when a request is answered; created after this wiring.
        std::function<AgentSnapshotPublisher*()> publisher;
        // For the background bootstrap: the background-work gate, the sign-in service's refresh of
        // the active session and whether a user is signed in, and the secure store's time-out.
        std::function<bool()> can_refresh;
        std::function<void()> apply_active_session;
        std::function<bool()> signed_in;
        std::int32_t secure_store_timeout_ms = 3500;
    };

    explicit AgentVaultWorkspaceWiring(Inputs inputs);

    void add_routes(AgentIpcFeatureRouter& router);
    AgentVaultWorkspaceService& service() { return service_; }
    AgentVaultWorkspaceActivationService& activation() { return activation_; }
    // Attaches the workspace service to the activation; the lifecycle detaches every observer
    // before the services stop.
    void attach_activation_observers();
    void detach_activation_observers();
    AgentVaultWorkspaceContextService& context_service() { return context_service_; }
    const AgentVaultClientConfigs& configs() const { return inputs_.configs; }

private:
    static AgentVaultWorkspaceService::Dependencies dependencies(const Inputs& inputs,
                                                                AgentVaultWorkspaceActivationService* activation);

    Inputs inputs_;
    AgentVaultWorkspaceContextService context_service_;
    AgentVaultWorkspaceActivationService activation_;
    AgentVaultWorkspaceService service_;
};

} // namespace zorvan::desktop::agent_detail
