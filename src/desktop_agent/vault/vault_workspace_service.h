#pragma once

// The read side of the agent's Vault feature: the `vault.*` methods that list, select and refresh
// Vault workspaces, on one frame that every such method shares. A handler checks its request on
// the runtime thread (the thread of `command_service`), hands its REST work to the blocking worker
// pool with copies of what the job needs, and applies the result back on the runtime thread only
// while the generations it noted are unchanged. Every answer is a success response over a freshly
// published snapshot; a failure is "ok" false with its sentence in the Vault state.

#include "desktop_agent/ipc/blocking_submit.h"
#include "desktop_agent/runtime/store_status.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_agent/vault/vault_workspace_activation_observers.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_records.h"
#include "desktop_client/vault/vault_types.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zorvan::desktop::agent_detail {

class AgentIpcRuntimeCommandService;

// The members of the Vault runtime state that the workspace service works on.
struct AgentVaultWorkspaceRuntimeFields {
    AgentVaultState* state = nullptr;
    const std::uint64_t* vault_generation = nullptr;
    std::uint64_t* activity_generation = nullptr;
    std::uint64_t* browse_generation = nullptr;
    std::uint64_t* key_generation = nullptr;
    std::uint64_t* workspaces_generation = nullptr;
    std::uint64_t* selection_generation = nullptr;
    std::shared_ptr<std::atomic<std::uint64_t>> selection_save_generation;
    std::shared_ptr<std::mutex> selection_save_mutex;
    bool* selection_saving = nullptr;
    bool* workspace_refresh_running = nullptr;
    bool* workspace_refresh_again = nullptr;
    std::shared_ptr<AgentVaultWorkspaceRefreshOperation>* workspace_refresh_operation = nullptr;
    std::uint64_t* settings_generation = nullptr;
    std::uint64_t* vault_intakes_generation = nullptr;
    std::uint64_t* admin_request_sequence = nullptr;
    QSet<std::uint64_t>* pending_admin_requests = nullptr;
    std::uint64_t* workspace_metadata_revision = nullptr;
    bool* workspace_metadata_refresh_due = nullptr;
    std::int64_t* workspace_metadata_retry_at = nullptr;
};

AgentVaultWorkspaceRuntimeFields workspace_service_fields(AgentVaultRuntimeState& runtime);

// What one pass of a workspace refresh brought back from its worker.
struct WorkspaceRefreshResult {
    vault::VaultWorkspaceListResult list;
    QString selected_workspace_id;
    QString selection_read_warning;
};

// The inputs of one refresh pass, copied on the runtime thread.
struct WorkspaceRefreshInputs {
    vault::VaultClientConfig config;
    QString database_path;
    bool database_open = false;
    QString setting_key;
    QString selected_workspace_id;
};

// Worker thread: lists the workspaces, reads the persisted selection and chooses the selected one
// (the persisted one, else the previous one, else the first listed, each only while listed).
WorkspaceRefreshResult load_vault_workspaces(const WorkspaceRefreshInputs& inputs);

// A new list's workspace that has an old one with the same workspace and Vault ids keeps the old
// name when it came without one, and the old storage labels when it came with none.
void carry_over_workspace_fields(QList<vault::VaultWorkspace>& fresh, const QList<vault::VaultWorkspace>& old);

class AgentVaultWorkspaceService : public AgentVaultWorkspaceActivationWorkspaceObserver {
public:
    using Reply = std::function<void(QJsonObject)>;

    struct Dependencies {
        AgentVaultWorkspaceRuntimeFields fields;
        const AgentStateStoreStatus* state_store_status = nullptr;
        // Signed in while the cookie, trimmed, is not empty.
        std::function<QString()> session_cookie;
        // Empty when there is no active session.
        std::function<QString()> global_account_guid;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace&)> vault_client_config_for;
        std::function<vault::VaultClientConfig()> default_vault_client_config;
        AgentIpcRuntimeCommandService* command_service = nullptr;
        AgentBlockingSubmit ipc_workers;
        // The workspace activation: make the workspace (or none) the active one; open the active
        // one with no completion (may be empty); open it and report success (may be empty).
        std::function<void(const vault::VaultWorkspace*)> switch_active_workspace;
        std::function<void()> open_active_workspace;
        std::function<void(std::function<void(bool)>)> preload_active_workspace;
        // The HTTP status of every failed Vault call, for the sign-in service.
        std::function<void(int)> report_status;
        // The detail trimmed when it is not blank, else the fallback.
        std::function<QString(const QString&, const QString&)> choose_message;
        std::function<void(AgentVaultState&)> after_settings_loaded;
        std::function<void(AgentVaultState&)> after_workspaces_loaded;
        // Vault Sync re-checks its pending records against a replaced list (may be empty).
        std::function<void()> workspaces_replaced;
        std::function<QJsonObject()> publish_snapshot;
        std::function<QJsonObject(const QString& id, bool ok, const QJsonObject& snapshot)> make_vault_response;
    };

    explicit AgentVaultWorkspaceService(Dependencies dependencies);
    ~AgentVaultWorkspaceService() override;
    AgentVaultWorkspaceService(const AgentVaultWorkspaceService&) = delete;
    AgentVaultWorkspaceService& operator=(const AgentVaultWorkspaceService&) = delete;

    // Every method of the service, in dispatch order.
    static const QStringList& ipc_methods();
    // The methods whose handlers are here so far; the agent routes only these.
    static const QStringList& routed_ipc_methods();

    // The request is the whole IPC request; the reply is called once, except when the command
    // service is gone before a result came back.
    void handle_ipc(const QJsonObject& request, Reply reply);

    void refresh_workspaces_for_bootstrap(std::function<void(bool)> done) override;
    void refresh_active_workspace_after_activation() override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
