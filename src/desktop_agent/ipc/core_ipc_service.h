#pragma once

// The handler behind every IPC request that reaches the runtime thread: update gates, feature
// routing, then the core agent methods or an error.

#include "desktop_agent/runtime/agent_identity.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zorvan::desktop::ipc {
class LocalRpcServer;
} // namespace zorvan::desktop::ipc

namespace zorvan::desktop::agent_detail {

class AgentIpcRuntimeCommandService;
class AgentIpcFeatureRouter;
class AgentSnapshotPublisher;
struct AgentAuthState;
struct AgentSessionState;
struct AgentTeamsState;

// What the update gates read of the update service's state.
struct AgentUpdateGateState {
    bool hard_gate_active = false;
    bool installing = false;
};

// The eight methods that pass both update gates.
bool is_update_gate_exempt(const QString& method);

// The error response for a request that the required-update gate or the installation gate holds back;
// none when it may pass. The required-update gate is asked first.
std::optional<QJsonObject> update_gate_response(const AgentUpdateGateState& state, const QJsonObject& request);

class AgentRuntimeCoreIpcService {
public:
    struct Dependencies : AgentIdentity {
        ipc::LocalRpcServer* server = nullptr;
        AgentIpcRuntimeCommandService* command_service = nullptr;
        const AgentIpcFeatureRouter* feature_router = nullptr;
        AgentSnapshotPublisher* snapshot_publisher = nullptr;
        // The update service's gate flags, read on the runtime thread for every request.
        std::function<AgentUpdateGateState()> update_gate;
        const std::atomic<std::int64_t>* sequence = nullptr;
        std::int32_t slow_request_threshold_ms = 5000;
        const QElapsedTimer* uptime = nullptr;
        std::shared_ptr<std::atomic<int>> priority_depth;
        // Sign-in: the session record's `signed_in` is read, the flow record is reset by auth.cancel.
        const AgentSessionState* core_state = nullptr;
        AgentAuthState* auth_state = nullptr;
        std::function<void()> cancel_sign_in;
        // Teams: the action view's busy flag holds back team actions.
        const AgentTeamsState* teams_state = nullptr;
        std::function<bool(const QString& workspace_id)> select_team_workspace;
        std::function<void()> clear_vault_access_unlock;
        // The update service's note that its installer has started (agent.shutdownForUpdate).
        std::function<void()> mark_installer_started;
    };

    explicit AgentRuntimeCoreIpcService(Dependencies dependencies);
    ~AgentRuntimeCoreIpcService();
    AgentRuntimeCoreIpcService(const AgentRuntimeCoreIpcService&) = delete;
    AgentRuntimeCoreIpcService& operator=(const AgentRuntimeCoreIpcService&) = delete;

    // Installs the handler on the command service once, before the server listens.
    void install();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
