#pragma once

// Support shared by the agent's Vault services. A follow-up request: how a Vault service asks for
// work of another (or of itself), one in-process request through the agent's own request handler,
// routed exactly as a request of the desktop application. Runtime thread.

#include <QJsonObject>

#include <functional>

namespace zorvan::desktop::agent_detail {

class AgentIpcRuntimeCommandService;

// {"id", "method", "params"}; the id is a new short log id.
QJsonObject make_internal_request(const QString& method, const QJsonObject& params = {});

// Calls the installed handler with the request at once; the reply comes now or later, on the
// runtime thread. Without an installed handler the request stays unanswered.
void submit_internal_request(AgentIpcRuntimeCommandService& command_service, const QJsonObject& request,
                             std::function<void(QJsonObject)> reply);

} // namespace zorvan::desktop::agent_detail
