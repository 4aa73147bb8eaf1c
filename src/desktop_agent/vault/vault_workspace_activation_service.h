#pragma once

// Bringing a Vault workspace into use and taking the keys away again: the lock drops every piece of
// key material and the running Vault Sync pass, a workspace switch drops the open Vault's keys, and
// the transfer coordinator and the reconcile pass get a workspace's key session here, loaded from
// the service when none is stored. Runtime thread for everything.

#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_agent/vault/vault_workspace_activation_observers.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_types.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zorvan::desktop::agent_detail {

class AgentIpcRuntimeCommandService;
struct AgentStateStoreStatus;

class AgentVaultWorkspaceActivationService {
public:
    struct Dependencies {
        AgentVaultRuntimeState* runtime = nullptr;
        const AgentStateStoreStatus* state_store_status = nullptr;
        // Preload results are queued to this object's thread and dropped once it is gone.
        AgentIpcRuntimeCommandService* command_service = nullptr;
        // Runs a job on the blocking worker pool; false when the pool refuses it.
        std::function<bool(std::function<void()>)> ipc_workers;
        // Lets the sign-in service react to the status of a failed Vault request.
        std::function<void(int)> report_status;
        std::function<void()> request_snapshot_publication;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace&)> vault_client_config_for;
        // Background bootstrap: the runtime's background-work gate, the sign-in service's refresh
        // of the active session, whether a user is signed in, the account's id (empty when none)
        // and its default Vault configuration, and the secure store's time-out (its service name
        // comes with the state database's record).
        std::function<bool()> can_refresh;
        std::function<void()> apply_active_session;
        std::function<bool()> signed_in;
        std::function<QString()> global_account_guid;
        std::function<vault::VaultClientConfig()> default_vault_client_config;
        std::int32_t secure_store_timeout_ms = 3500;
        std::int32_t retry_delay_ms = 60000;
        std::int32_t deferred_delay_ms = 25;
        // Seconds since 1970-01-01 UTC, stamped on a stored key session.
        std::function<std::int64_t()> now_seconds;
        // Called once a key-session request was sent and before its answer is used: the runtime
        // handles other events while a request waits, and tests put a lock there.
        std::function<void()> after_key_request;
    };

    explicit AgentVaultWorkspaceActivationService(Dependencies dependencies);

    void set_sync_observer(AgentVaultWorkspaceActivationSyncObserver* observer);
    void set_workspace_observer(AgentVaultWorkspaceActivationWorkspaceObserver* observer);
    void set_presentation_observer(AgentVaultWorkspaceActivationPresentationObserver* observer);
    void set_transfer_resume_kick(std::function<void()> kick);
    bool& remembered_unlock_suppression();

    // Reads the active workspace's Vault Sync settings, sync root, conditions and pending safety
    // review on a worker, reopening its Vault there when the account's keys are held, and applies
    // the result unless the selection, the list, the keys or another activation moved meanwhile.
    // `done` (may be empty) learns whether the result was applied.
    void schedule_active_workspace_open(std::function<void(bool)> done);

    // Brings Vault Sync up without the user: unlocks with the remembered passphrase when the key
    // material is not unlocked, refreshes the workspace list, then seeds and starts the sync roots.
    // At most one runs; requests meanwhile give one repeat. `reason` is for the log.
    void request_background_sync_bootstrap(const QString& reason);

    // `workspace` may be null (no active workspace).
    void switch_active_workspace(const vault::VaultWorkspace* workspace);
    void lock_vault();

    const vault::VaultWorkspace* active_workspace() const;
    const vault::VaultWorkspace* find_workspace(const QString& workspace_id) const;

    // Blocking: the Vault requests run on the calling thread.
    std::optional<AgentVaultKeySession> key_session_for_workspace(const QString& workspace_id, QString* error);
    std::optional<AgentVaultKeySession> key_session_for(vault::VaultWorkspace workspace, QString* error);

    struct Impl;

private:
    // A second handle on the same service, for the queued repeat of a bootstrap.
    explicit AgentVaultWorkspaceActivationService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
