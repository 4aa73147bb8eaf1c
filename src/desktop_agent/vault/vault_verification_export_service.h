#pragma once

// vault.exportForVerification and vault.cancelVerificationExport: checks a request against the open
// Vault folder, runs the export of one file on an IPC worker under a shared cancellation flag and a
// 25 ms watchdog over the context it started in, and reflects it in the state's "verification_export".
// At most one export runs. Runtime thread; the export runs on a worker.

#include "desktop_agent/ipc/blocking_submit.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_client/vault/vault_verification_export.h"

#include <QJsonObject>
#include <QStringList>

#include <functional>
#include <memory>

class QObject;

namespace zorvan::desktop::agent_detail {

class AgentVaultWorkspaceContextService;

inline constexpr int kVerificationExportWatchdogMs = 25;

class AgentVaultVerificationExportService {
public:
    using Eligibility = std::function<bool(const vault::VaultWorkspace&, const vault::VaultEntry&)>;
    using Export = std::function<vault::VaultVerificationExportResult(
        vault::VaultVerificationExportInput, const vault::VaultExportCancelled&,
        const vault::VaultExportProgressCallback&)>;

    struct Dependencies {
        AgentVaultState* state = nullptr;
        // Raised by every reset of the whole Vault state.
        const std::uint64_t* vault_generation = nullptr;
        std::function<bool()> ensure_session_cookie;
        std::function<QString()> global_account_guid;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace&)> vault_client_config_for;
        AgentVaultWorkspaceContextService* context_service = nullptr;
        // Lives on the runtime thread: the watchdog's parent and the target of progress and completion.
        QObject* command_service = nullptr;
        AgentBlockingSubmit ipc_workers;
        std::function<QJsonObject()> publish_snapshot;
        // The export and its eligibility; this build's are the defaults.
        Eligibility eligible = vault::is_eligible_for_verification_export;
        Export run_export = vault::export_vault_file_for_verification;
        // For tests: told the key and the first Intake key vector of every request copy as it is wiped.
        std::function<void(const vault::Bytes32& key, const QByteArray& intake_key)> on_wiped;
    };

    explicit AgentVaultVerificationExportService(Dependencies dependencies);
    // Cancels a running export.
    ~AgentVaultVerificationExportService();

    static const QStringList& ipc_methods();
    // Answers exactly once, before it returns.
    void handle_ipc(const QJsonObject& request, AgentIpcReply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
