#include "desktop_agent/vault/vault_workspace_wiring.h"

#include "desktop_agent/ipc/snapshot_responses.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_agent/vault/vault_workspace_switch.h"

namespace zorvan::desktop::agent_detail {

AgentVaultWorkspaceService::Dependencies AgentVaultWorkspaceWiring::dependencies(const Inputs& inputs) {
    AgentVaultWorkspaceService::Dependencies deps;
    deps.fields = workspace_service_fields(*inputs.runtime);
    deps.state_store_status = inputs.status;
    deps.session_cookie = inputs.session_cookie;
    deps.global_account_guid = inputs.global_account_guid;
    deps.vault_client_config_for = [configs = inputs.configs](const vault::VaultWorkspace& workspace) {
        return configs.vault_client_config_for(workspace);
    };
    deps.default_vault_client_config = [configs = inputs.configs] { return configs.vault_client_config(); };
    deps.command_service = inputs.context;
    deps.ipc_workers = [workers = inputs.workers](std::function<void()> job) {
        return workers != nullptr && workers->submit(std::move(job));
    };
    deps.switch_active_workspace = [runtime = inputs.runtime](const vault::VaultWorkspace* workspace) {
        switch_active_workspace(*runtime, workspace);
    };
    deps.open_active_workspace = inputs.open_active_workspace;
    deps.preload_active_workspace = inputs.preload_active_workspace;
    deps.report_status = inputs.report_http_status;
    deps.choose_message = [](const QString& detail, const QString& fallback) {
        const QString trimmed = detail.trimmed();
        return trimmed.isEmpty() ? fallback : trimmed;
    };
    deps.publish_snapshot = [publisher = inputs.publisher] {
        AgentSnapshotPublisher* target = publisher ? publisher() : nullptr;
        return target != nullptr ? target->publish_now() : QJsonObject();
    };
    deps.make_vault_response = [](const QString& id, bool ok, const QJsonObject& snapshot) {
        return snapshot_response_vault(id, ok, snapshot);
    };
    return deps;
}

AgentVaultWorkspaceWiring::AgentVaultWorkspaceWiring(Inputs inputs)
    : inputs_(std::move(inputs)),
      context_service_(inputs_.runtime->vault,
                       [cookie = inputs_.session_cookie] { return cookie && !cookie().trimmed().isEmpty(); }),
      service_(dependencies(inputs_)) {}

void AgentVaultWorkspaceWiring::add_routes(AgentIpcFeatureRouter& router) {
    router.add_routes(AgentVaultWorkspaceService::routed_ipc_methods(),
                      [this](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
                          service_.handle_ipc(request, std::move(respond));
                      });
}

} // namespace zorvan::desktop::agent_detail
