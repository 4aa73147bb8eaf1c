#include "desktop_agent/desktop_agent_update_ipc.h"

#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::agent_detail {

AgentUpdateGateState update_gate_state(const AgentUpdateState& state)
{
    AgentUpdateGateState gate;
    gate.hard_gate_active = state.hard_gate_active;
    gate.installing = state.installing;
    return gate;
}

std::optional<QJsonObject> update_gate_response(const AgentUpdateState& state, const QJsonObject& request)
{
    return update_gate_response(update_gate_state(state), request);
}

QJsonObject updates_snapshot_json(const AgentUpdateState& state)
{
    return QJsonObject{{QStringLiteral("supported"), state.supported},
                       {QStringLiteral("checking"), state.checking},
                       {QStringLiteral("downloading"), state.downloading},
                       {QStringLiteral("available"), state.available},
                       {QStringLiteral("mandatory"), state.mandatory},
                       {QStringLiteral("hard_gate_active"), state.hard_gate_active},
                       {QStringLiteral("required_version_code"), static_cast<qint64>(state.required_version_code)},
                       {QStringLiteral("ready_to_install"), state.ready_to_install},
                       {QStringLiteral("can_launch_package_manager"), state.can_launch_package_manager},
                       {QStringLiteral("windows_msi_install"), state.windows_msi_install},
                       {QStringLiteral("waiting_for_idle"), state.waiting_for_idle},
                       {QStringLiteral("installing"), state.installing},
                       {QStringLiteral("bytes_received"), static_cast<qint64>(state.bytes_received)},
                       {QStringLiteral("bytes_total"), static_cast<qint64>(state.bytes_total)},
                       {QStringLiteral("latest_version"), state.latest_version},
                       {QStringLiteral("release_notes_url"), state.release_notes_url},
                       {QStringLiteral("status_text"), state.status_text},
                       {QStringLiteral("error"), state.error},
                       {QStringLiteral("staged_file_path"), state.staged_file_path},
                       {QStringLiteral("staged_filename"), state.staged_filename},
                       {QStringLiteral("install_method"), state.install_method},
                       {QStringLiteral("package_manager"), state.package_manager},
                       {QStringLiteral("upgrade_command"), state.upgrade_command},
                       {QStringLiteral("setup_command"), state.setup_command}};
}

const QStringList& update_ipc_methods()
{
    static const QStringList methods = {QStringLiteral("updates.check"), QStringLiteral("updates.download"),
                                        QStringLiteral("updates.install"), QStringLiteral("updates.dismiss")};
    return methods;
}

std::optional<bool> run_update_ipc_method(AgentUpdateService& service, const QJsonObject& request)
{
    const QString method = ipc::request_method(request);
    if (method == QStringLiteral("updates.check")) {
        return service.check(update_check_user_initiated(ipc::request_params(request)));
    }
    if (method == QStringLiteral("updates.download")) {
        return service.download();
    }
    if (method == QStringLiteral("updates.install")) {
        return service.install();
    }
    if (method == QStringLiteral("updates.dismiss")) {
        return service.dismiss();
    }
    return std::nullopt;
}

} // namespace zorvan::desktop::agent_detail
