#include "desktop_agent/updates/update_ipc.h"

#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::agent_detail {

AgentUpdateGateState update_gate_state(const AgentUpdateState& state) {
    AgentUpdateGateState gate;
    gate.hard_gate_active = state.hard_gate_active;
    gate.installing = state.installing;
    return gate;
}

const QStringList& update_ipc_methods() {
    static const QStringList methods = {QStringLiteral("updates.check"), QStringLiteral("updates.download"),
                                        QStringLiteral("updates.install"), QStringLiteral("updates.dismiss")};
    return methods;
}

std::optional<bool> run_update_ipc_method(AgentUpdateService& service, const QJsonObject& request) {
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
