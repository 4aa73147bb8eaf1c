#include "desktop_agent/ipc/feature_router.h"

#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::agent_detail {

void AgentIpcFeatureRouter::add_routes(const QStringList& methods, const Handler& handler) {
    for (const QString& method : methods) {
        if (!method.isEmpty()) {
            routes_.insert(method, handler);
        }
    }
}

bool AgentIpcFeatureRouter::route(const QJsonObject& request, Respond& respond) const {
    if (routes_.isEmpty()) {
        return false;
    }
    const auto found = routes_.constFind(ipc::request_method(request));
    if (found == routes_.constEnd()) {
        return false;
    }
    found.value()(request, std::move(respond));
    return true;
}

} // namespace zorvan::desktop::agent_detail
