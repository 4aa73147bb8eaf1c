#include "desktop_agent/ipc/core_ipc_service.h"

#include "core/logging.h"
#include "desktop_agent/auth/auth_state.h"
#include "desktop_agent/ipc/control_plane.h"
#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/ipc/method_registry.h"
#include "desktop_agent/ipc/snapshot_responses.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_agent/teams/teams_state.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QCoreApplication>
#include <QTimer>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kRequestFingerprintLength = 12;

// Logs the core method's time when it ends: a warning at the threshold, else a debug line.
class IpcRequestTimingScope {
public:
    IpcRequestTimingScope(QString method, QString id, std::shared_ptr<std::atomic<int>> depth,
                          std::int32_t threshold_ms)
        : method_(std::move(method)), id_(std::move(id)), depth_(std::move(depth)), threshold_ms_(threshold_ms) {
        timer_.start();
    }
    ~IpcRequestTimingScope() {
        const qint64 elapsed = timer_.elapsed();
        if (elapsed >= threshold_ms_) {
            ZV_LOG_WARNING("desktop_agent ipc_request_slow method={} request_fp={} elapsed_ms={} priority_depth={}",
                           method_, log_fingerprint(id_, kRequestFingerprintLength), elapsed,
                           depth_ ? depth_->load() : 0);
        } else {
            ZV_LOG_DEBUG("desktop_agent ipc_request method={} request_fp={} elapsed_ms={}", method_,
                         log_fingerprint(id_, kRequestFingerprintLength), elapsed);
        }
    }

private:
    QString method_;
    QString id_;
    std::shared_ptr<std::atomic<int>> depth_;
    std::int32_t threshold_ms_;
    QElapsedTimer timer_;
};

// Held back while a team action runs; the refreshes of the teams list pass.
bool is_team_action(const QString& method) {
    static const QSet<QString> actions = {"teams.createTeam",       "teams.saveTeamSettings",  "teams.deleteTeam",
                                          "teams.leaveTeam",        "teams.inviteMember",      "teams.updateMemberRole",
                                          "teams.removeMember",     "teams.unlockVaultAccess", "teams.saveVaultAccess",
                                          "teams.removeVaultAccess"};
    return actions.contains(method);
}

} // namespace

bool is_update_gate_exempt(const QString& method) {
    static const QSet<QString> exempt = {"agent.hello",     "agent.status",           "agent.snapshot",
                                         "agent.subscribe", "updates.check",          "updates.download",
                                         "updates.install", "agent.shutdownForUpdate"};
    return exempt.contains(method);
}

std::optional<QJsonObject> update_gate_response(const AgentUpdateGateState& state, const QJsonObject& request) {
    if (is_update_gate_exempt(ipc::request_method(request))) {
        return std::nullopt;
    }
    if (state.hard_gate_active) {
        return ipc::make_error_response(ipc::request_id(request), "client_update_required",
                                        "A required Zorvanta update must be installed before continuing.", false);
    }
    if (state.installing) {
        return ipc::make_error_response(ipc::request_id(request), "update_in_progress",
                                        "Zorvanta is installing an update.", true);
    }
    return std::nullopt;
}

struct AgentRuntimeCoreIpcService::Impl {
    Dependencies d;
    bool installed = false;

    void handle_request(const QJsonObject& request, AgentIpcRuntimeCommandService::Respond respond);
    QJsonObject handle_core_method(const QJsonObject& request);
};

void AgentRuntimeCoreIpcService::Impl::handle_request(const QJsonObject& request,
                                                      AgentIpcRuntimeCommandService::Respond respond) {
    if (d.update_gate) {
        if (std::optional<QJsonObject> held = update_gate_response(d.update_gate(), request)) {
            respond(*held);
            return;
        }
    }
    if (d.teams_state != nullptr && d.teams_state->action_busy && is_team_action(ipc::request_method(request))) {
        respond(snapshot_response_teams(ipc::request_id(request), false, d.snapshot_publisher->publish_now()));
        return;
    }
    if (d.feature_router != nullptr && d.feature_router->route(request, respond)) {
        return;
    }
    respond(handle_core_method(request));
}

QJsonObject AgentRuntimeCoreIpcService::Impl::handle_core_method(const QJsonObject& request) {
    const QString method = ipc::request_method(request);
    const QString id = ipc::request_id(request);
    const IpcRequestTimingScope timing(method, id, d.priority_depth, d.slow_request_threshold_ms);

    if (method == QLatin1String("agent.hello")) {
        return ipc::make_success_response(
            id, agent_hello_result(d.profile_id, d.endpoint, d.version, d.version_code, d.executable_path,
                                   d.executable_sha256, QCoreApplication::applicationPid(),
                                   d.uptime != nullptr ? d.uptime->elapsed() : 0));
    }
    if (method == QLatin1String("agent.status")) {
        return ipc::make_success_response(id, d.snapshot_publisher->build_and_cache(d.sequence->load()));
    }
    if (method == QLatin1String("agent.snapshot")) {
        const std::int64_t sequence = d.sequence->load();
        const QJsonObject snapshot = d.snapshot_publisher->build_and_cache(sequence);
        return ipc::make_success_response(
            id, QJsonObject{{"sequence", static_cast<qint64>(sequence)}, {"snapshot", snapshot}});
    }
    if (method == QLatin1String("agent.subscribe")) {
        const std::int64_t sequence = d.snapshot_publisher->next_sequence();
        const QJsonObject snapshot = d.snapshot_publisher->build_and_cache(sequence);
        // Queued, so the event follows the reply.
        QTimer::singleShot(0, d.command_service, [server = d.server, sequence, snapshot] {
            server->publish_event("agent.snapshotChanged", sequence, snapshot);
        });
        return ipc::make_success_response(
            id, QJsonObject{{"sequence", static_cast<qint64>(sequence)}, {"snapshot", snapshot}});
    }
    if (method == QLatin1String("agent.shutdownForUpdate")) {
        // Only the control plane's written reply ends the agent; here the installer is noted.
        ZV_LOG_INFO("desktop_agent shutdown_for_update requested");
        if (d.mark_installer_started) {
            d.mark_installer_started();
        }
        return snapshot_response_updates(id, true, d.snapshot_publisher->publish_now());
    }
    if (method == QLatin1String("auth.cancel")) {
        if (d.cancel_sign_in) {
            d.cancel_sign_in();
        }
        if (d.auth_state != nullptr) {
            const bool signed_in = d.core_state != nullptr && d.core_state->signed_in;
            d.auth_state->state = signed_in ? QStringLiteral("signed_in") : QStringLiteral("signed_out");
            d.auth_state->status_text = signed_in ? QStringLiteral("Signed in") : QStringLiteral("Signed out");
            d.auth_state->error.clear();
        }
        return snapshot_response_auth(id, true, d.snapshot_publisher->publish_now());
    }
    if (agent_ipc_feature_methods().contains(method)) {
        return ipc::make_error_response(id, "async_dispatch_required",
                                        "This command must be dispatched through the asynchronous command handler.",
                                        true);
    }
    if (method == QLatin1String("teams.selectWorkspace")) {
        const QJsonValue workspace_id = ipc::request_params(request).value("workspace_id");
        const bool ok = d.select_team_workspace &&
                        d.select_team_workspace(workspace_id.isString() ? workspace_id.toString() : QString());
        return snapshot_response_teams(id, ok, d.snapshot_publisher->publish_now());
    }
    if (method == QLatin1String("teams.clearVaultAccessUnlock")) {
        if (d.clear_vault_access_unlock) {
            d.clear_vault_access_unlock();
        }
        return snapshot_response_teams(id, true, d.snapshot_publisher->publish_now());
    }
    return ipc::make_error_response(id, "method_not_found", "Unknown agent method", false);
}

AgentRuntimeCoreIpcService::AgentRuntimeCoreIpcService(Dependencies dependencies)
    : impl_(std::make_unique<Impl>(Impl{std::move(dependencies)})) {}

AgentRuntimeCoreIpcService::~AgentRuntimeCoreIpcService() {
    if (impl_->installed) {
        impl_->d.command_service->set_handler({});
    }
}

void AgentRuntimeCoreIpcService::install() {
    if (impl_->installed) {
        return;
    }
    impl_->installed = true;
    impl_->d.command_service->set_handler(
        [impl = impl_.get()](const QJsonObject& request, AgentIpcRuntimeCommandService::Respond respond) {
            impl->handle_request(request, std::move(respond));
        });
}

} // namespace zorvan::desktop::agent_detail
