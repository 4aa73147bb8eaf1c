#include "desktop_agent/vault/vault_workspace_wiring.h"

#include "desktop_agent/ipc/snapshot_responses.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"

namespace zorvan::desktop::agent_detail {

AgentVaultWorkspaceService::Dependencies AgentVaultWorkspaceWiring::dependencies(
    const Inputs& inputs, AgentVaultWorkspaceActivationService* activation) {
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
    deps.switch_active_workspace = [activation](const vault::VaultWorkspace* workspace) {
        activation->switch_active_workspace(workspace);
    };
    deps.open_active_workspace = [activation] { activation->schedule_active_workspace_open({}); };
    deps.preload_active_workspace = [activation](std::function<void(bool)> done) {
        activation->schedule_active_workspace_open(std::move(done));
    };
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
      activation_(AgentVaultWorkspaceActivationService::Dependencies{
          .runtime = inputs_.runtime,
          .state_store_status = inputs_.status,
          .command_service = inputs_.context,
          .ipc_workers =
              [workers = inputs_.workers](std::function<void()> job) {
                  return workers != nullptr && workers->submit(std::move(job));
              },
          .report_status = inputs_.report_http_status,
          .request_snapshot_publication =
              [publisher = inputs_.publisher] {
                  if (AgentSnapshotPublisher* target = publisher ? publisher() : nullptr) target->request_publish();
              },
          .vault_client_config_for =
              [configs = inputs_.configs](const vault::VaultWorkspace& workspace) {
                  return configs.vault_client_config_for(workspace);
              },
          .can_refresh = inputs_.can_refresh,
          .apply_active_session = inputs_.apply_active_session,
          .signed_in = inputs_.signed_in,
          .global_account_guid = inputs_.global_account_guid,
          .default_vault_client_config = [configs = inputs_.configs] { return configs.vault_client_config(); },
          .secure_store_timeout_ms = inputs_.secure_store_timeout_ms,
          .now_seconds = {},
          .after_key_request = {},
      }),
      service_(dependencies(inputs_, &activation_)) {}

void AgentVaultWorkspaceWiring::attach_activation_observers() { activation_.set_workspace_observer(&service_); }

void AgentVaultWorkspaceWiring::detach_activation_observers() {
    activation_.set_sync_observer(nullptr);
    activation_.set_workspace_observer(nullptr);
    activation_.set_presentation_observer(nullptr);
}

void AgentVaultWorkspaceWiring::add_routes(AgentIpcFeatureRouter& router) {
    router.add_routes(AgentVaultWorkspaceService::routed_ipc_methods(),
                      [this](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
                          service_.handle_ipc(request, std::move(respond));
                      });
}

} // namespace zorvan::desktop::agent_detail
