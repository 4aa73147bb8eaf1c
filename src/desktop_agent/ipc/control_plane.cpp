#include "desktop_agent/ipc/control_plane.h"

#include "core/logging.h"
#include "desktop_agent/snapshot/ipc_snapshot_store.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QCoreApplication>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr char kShutdownForUpdate[] = "agent.shutdownForUpdate";

} // namespace

QJsonObject agent_hello_result(const QString& profile_id, const QString& endpoint, const QString& version,
                               std::int64_t version_code, const QString& executable_path,
                               const QString& executable_sha256, std::int64_t pid, std::int64_t uptime_ms) {
    return QJsonObject{
        {"ready", true},
        {"agent", "zorvanta-agent"},
        {"protocol", 1},
        {"profile_id", profile_id},
        {"endpoint", endpoint},
        {"version", version},
        {"version_code", static_cast<qint64>(version_code)},
        {"executable_path", executable_path},
        {"executable_sha256", executable_sha256},
        {"pid", static_cast<qint64>(pid)},
        {"uptime_ms", static_cast<qint64>(uptime_ms)},
    };
}

AgentIpcControlPlane::AgentIpcControlPlane(State state) : state_(std::make_shared<const State>(std::move(state))) {}

std::optional<QJsonObject> AgentIpcControlPlane::handle(const QJsonObject& request) const {
    const QString id = ipc::request_id(request);
    const QString method = ipc::request_method(request);
    if (method == QLatin1String("agent.hello")) {
        const State& state = *state_;
        return ipc::make_success_response(
            id, agent_hello_result(state.profile_id, state.endpoint, state.version, state.version_code,
                                   state.executable_path, state.executable_sha256, state.pid,
                                   state.uptime.isValid() ? state.uptime.elapsed() : 0));
    }
    if (method == QLatin1String("agent.status") || method == QLatin1String("agent.snapshot") ||
        method == QLatin1String("agent.subscribe")) {
        const std::shared_ptr<const AgentIpcSnapshotCache> record =
            state_->snapshot_store ? state_->snapshot_store->load() : nullptr;
        if (!record) {
            return std::nullopt;
        }
        if (method == QLatin1String("agent.status")) {
            return ipc::make_success_response(id, record->snapshot);
        }
        return ipc::make_success_response(
            id, QJsonObject{{"sequence", static_cast<qint64>(record->sequence)}, {"snapshot", record->snapshot}});
    }
    if (method == QLatin1String(kShutdownForUpdate)) {
        ZV_LOG_INFO("desktop_agent shutdown_for_update accepted_by_ipc_thread");
        return ipc::make_success_response(id, QJsonObject{{"ok", true}, {"accepted", true}});
    }
    if (state_->methods.contains(method)) {
        return std::nullopt;
    }
    return ipc::make_error_response(id, "method_not_found", "Unknown agent method", false);
}

void AgentIpcControlPlane::install(ipc::LocalRpcServer& server, QCoreApplication& application) const {
    server.set_control_handler([plane = *this](const QJsonObject& request) { return plane.handle(request); });
    // The quit follows the written reply, so the peer always has its answer first.
    QObject::connect(
        &server, &ipc::LocalRpcServer::request_response_written, &application,
        [](const QString& method, const QString&) {
            if (method == QLatin1String(kShutdownForUpdate)) {
                ZV_LOG_INFO("desktop_agent shutdown_for_update response_written");
                QCoreApplication::quit();
            }
        },
        Qt::QueuedConnection);
}

} // namespace zorvan::desktop::agent_detail
