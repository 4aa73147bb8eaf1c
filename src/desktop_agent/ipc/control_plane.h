#pragma once

// The first code that sees every IPC request, on the server's control thread: answers identity,
// snapshot and shutdown requests without waiting for the runtime, rejects names that are not
// agent methods, and lets the rest go on to the runtime thread.

#include "desktop_agent/runtime/agent_identity.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class QCoreApplication;

namespace zorvan::desktop::ipc {
class LocalRpcServer;
} // namespace zorvan::desktop::ipc

namespace zorvan::desktop::agent_detail {

class AgentIpcSnapshotStore;

// The eleven members of the answer to agent.hello, from the control thread or the runtime.
QJsonObject agent_hello_result(const QString& profile_id, const QString& endpoint, const QString& version,
                               std::int64_t version_code, const QString& executable_path,
                               const QString& executable_sha256, std::int64_t pid, std::int64_t uptime_ms);

class AgentIpcControlPlane {
public:
    struct State : AgentIdentity {
        std::int64_t pid = 0;
        QElapsedTimer uptime;
        std::shared_ptr<AgentIpcSnapshotStore> snapshot_store;
        QSet<QString> methods;
    };

    explicit AgentIpcControlPlane(State state);

    // Once, on the main thread, before the server listens.
    void install(ipc::LocalRpcServer& server, QCoreApplication& application) const;

    // The control handler: an answer, or none to hand the request to the runtime.
    std::optional<QJsonObject> handle(const QJsonObject& request) const;

private:
    std::shared_ptr<const State> state_;
};

} // namespace zorvan::desktop::agent_detail
