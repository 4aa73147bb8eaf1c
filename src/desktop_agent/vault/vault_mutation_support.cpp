#include "desktop_agent/vault/vault_mutation_support.h"

#include "core/logging.h"
#include "desktop_agent/runtime/runtime_thread.h"

namespace zorvan::desktop::agent_detail {

QJsonObject make_internal_request(const QString& method, const QJsonObject& params) {
    return QJsonObject{{"id", short_log_id()}, {"method", method}, {"params", params}};
}

void submit_internal_request(AgentIpcRuntimeCommandService& command_service, const QJsonObject& request,
                             std::function<void(QJsonObject)> reply) {
    std::function<void(QJsonObject)> held = std::move(reply);
    command_service.dispatch(request, std::move(held));
}

} // namespace zorvan::desktop::agent_detail
