#include "desktop_agent/teams/teams_wiring.h"

#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_client/routing/desktop_endpoint_resolver.h"

namespace zorvan::desktop::agent_detail {

namespace {

constexpr char kRotationLabel[] = "teams";

} // namespace

AgentTeamsWiring::AgentTeamsWiring(Inputs inputs) : inputs_(std::move(inputs)) {
    AgentTeamsRuntimeService::Dependencies deps;
    const AgentSessionState* session = inputs_.session;
    deps.session_state = [session]() -> const AgentSessionState& { return *session; };
    deps.session_cookie = inputs_.session_cookie;
    deps.request_context = inputs_.context;
    deps.submit = [workers = inputs_.workers](std::function<void()> job) {
        return workers != nullptr && workers->submit(std::move(job));
    };
    deps.handle_request = [context = inputs_.context](const QJsonObject& request,
                                                      AgentTeamsRuntimeService::Reply reply) {
        context->dispatch(request, std::move(reply));
    };
    deps.teams_client_config = [this] { return account_config(); };
    deps.teams_client_config_for = [this](const teams::TeamWorkspace& workspace) { return workspace_config(workspace); };
    deps.report_http_status = inputs_.report_http_status;
    deps.publish_snapshot = [publisher = inputs_.publisher] {
        AgentSnapshotPublisher* target = publisher ? publisher() : nullptr;
        return target != nullptr ? target->publish_now() : QJsonObject();
    };
    deps.schedule_snapshot = [publisher = inputs_.publisher] {
        if (AgentSnapshotPublisher* target = publisher ? publisher() : nullptr) target->request_publish();
    };
    service_.configure(std::move(deps));
}

teams::TeamsClientConfig AgentTeamsWiring::account_config() const {
    teams::TeamsClientConfig config;
    config.timeout_ms = inputs_.timeout_ms;
    config.session_cookie = inputs_.session_cookie ? inputs_.session_cookie() : QString();
    if (inputs_.session != nullptr && inputs_.session->active_session) {
        const DesktopActiveSessionRecord& record = *inputs_.session->active_session;
        config.base_url = record.api_base_url;
        // The handler takes the account GUID: a rotation for another account is not adopted.
        if (inputs_.make_rotation_handler) {
            config.session_cookie_rotation_handler =
                inputs_.make_rotation_handler(QString::fromLatin1(kRotationLabel), record.global_account_guid);
        }
    }
    return config;
}

teams::TeamsClientConfig AgentTeamsWiring::workspace_config(const teams::TeamWorkspace& workspace) const {
    teams::TeamsClientConfig config = account_config();
    if (inputs_.session == nullptr || !inputs_.session->active_session) return config;
    const QString guid = inputs_.session->active_session->global_account_guid.trimmed();
    if (guid.isEmpty()) return config;
    // The resolver reads only the configured regions and the workspace's home host here: it has
    // no store, so it touches no database connection of another thread.
    const DesktopEndpointResolver resolver(inputs_.endpoint_config, nullptr);
    config.base_url =
        resolver.endpoints_for_workspace(teams::make_workspace_persist_record(guid, workspace)).api_base_url;
    return config;
}

void AgentTeamsWiring::add_routes(AgentIpcFeatureRouter& router) {
    router.add_routes(AgentTeamsRuntimeService::ipc_methods(),
                      [this](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
                          service_.handle_ipc(request, std::move(respond));
                      });
}

} // namespace zorvan::desktop::agent_detail
