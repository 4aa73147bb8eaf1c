#pragma once

// The agent's runtime thread with the objects that live exactly as long as it: the IPC server,
// the command service through which requests enter the runtime thread, and two shared values.

#include "desktop_agent/runtime/thread_exit_custody.h"
#include "desktop_agent/snapshot/ipc_snapshot_store.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <QJsonObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace zorvan::desktop::agent_detail {

// Lives on the runtime thread once the lifecycle has moved it there; also the context object on
// which runtime work is queued.
class AgentIpcRuntimeCommandService : public QObject {
public:
    using Respond = std::function<void(QJsonObject)>;
    using Handler = std::function<void(const QJsonObject&, Respond)>;

    void set_handler(Handler handler);
    // Calls the handler on the calling thread; without one the request is left unanswered.
    void dispatch(const QJsonObject& request, Respond respond);

private:
    Handler handler_;
};

struct AgentRuntimeThread {
    AgentRuntimeThread();
    ~AgentRuntimeThread();
    AgentRuntimeThread(const AgentRuntimeThread&) = delete;
    AgentRuntimeThread& operator=(const AgentRuntimeThread&) = delete;

    QThread thread;
    AgentRuntimeThreadExit exit_watcher;
    AgentIpcRuntimeCommandService command_service;
    ipc::LocalRpcServer server;
    std::shared_ptr<std::atomic<int>> priority_depth = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<AgentIpcSnapshotStore> snapshot_store = std::make_shared<AgentIpcSnapshotStore>();
};

} // namespace zorvan::desktop::agent_detail
