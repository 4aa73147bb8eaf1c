#include "desktop_agent/runtime/runtime_thread.h"

namespace zorvan::desktop::agent_detail {

void AgentIpcRuntimeCommandService::set_handler(Handler handler) {
    handler_ = std::move(handler);
}

void AgentIpcRuntimeCommandService::dispatch(const QJsonObject& request, Respond respond) {
    if (handler_) {
        handler_(request, std::move(respond));
    }
}

AgentRuntimeThread::AgentRuntimeThread() : exit_watcher((thread.setObjectName("DesktopAgentRuntime"), thread)) {
    server.set_dedicated_mode(true);
    server.set_accepted_replies_enabled(true);
}

AgentRuntimeThread::~AgentRuntimeThread() {
    server.close();
}

} // namespace zorvan::desktop::agent_detail
