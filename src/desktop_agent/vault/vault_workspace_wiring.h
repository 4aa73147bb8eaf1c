#pragma once

// How the composition connects the Vault workspace services: the Vault configurations of the
// signed-in session (a team workspace's calls go to its team's home endpoint), the shared view of
// the Vault state, and the workspace service with its jobs on the blocking worker pool, its
// follow-up requests through the agent's request handler and its answers through the snapshot
// publisher. Built on the main thread; used afterwards on the runtime thread (that of `context`).

#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/vault/vault_client_configs.h"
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
        // The workspace activation's opening of the active workspace, with and without completion.
        std::function<void(std::function<void(bool)>)> preload_active_workspace;
        std::function<void()> open_active_workspace;
    };

    explicit AgentVaultWorkspaceWiring(Inputs inputs);

    void add_routes(AgentIpcFeatureRouter& router);
    AgentVaultWorkspaceService& service() { return service_; }
    AgentVaultWorkspaceContextService& context_service() { return context_service_; }
    const AgentVaultClientConfigs& configs() const { return inputs_.configs; }

private:
    static AgentVaultWorkspaceService::Dependencies dependencies(const Inputs& inputs);

    Inputs inputs_;
    AgentVaultWorkspaceContextService context_service_;
    AgentVaultWorkspaceService service_;
};

} // namespace zorvan::desktop::agent_detail
