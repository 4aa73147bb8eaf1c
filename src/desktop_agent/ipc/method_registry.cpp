#include "desktop_agent/ipc/method_registry.h"

#include "desktop_agent/auth/auth_service.h"
#include "desktop_agent/power/power_service.h"
#include "desktop_agent/relay/cloud_transfer_management_service.h"
#include "desktop_agent/resources/resource_service.h"
#include "desktop_agent/vault/vault_verification_export_service.h"
#include "desktop_agent/vault/vault_workspace_service.h"

#include <initializer_list>

namespace zorvan::desktop::agent_detail {

namespace {

// Function-local statics give the once-only, thread-safe first build.
QSet<QString> joined(std::initializer_list<const QStringList*> lists) {
    QSet<QString> set;
    for (const QStringList* list : lists) {
        for (const QString& name : *list) {
            set.insert(name);
        }
    }
    return set;
}

} // namespace

const QStringList& agent_ipc_core_methods() {
    static const QStringList list = {"agent.hello",
                                     "agent.status",
                                     "agent.snapshot",
                                     "agent.subscribe",
                                     "agent.shutdownForUpdate",
                                     "updates.check",
                                     "updates.download",
                                     "updates.install",
                                     "updates.dismiss",
                                     "auth.cancel",
                                     "teams.selectWorkspace",
                                     "teams.clearVaultAccessUnlock"};
    return list;
}

const QStringList& agent_auth_ipc_methods() {
    return AgentAuthRuntimeService::ipc_methods();
}

const QStringList& agent_cloud_transfer_ipc_methods() {
    return AgentCloudTransferManagementService::ipc_methods();
}

const QStringList& agent_power_ipc_methods() {
    return AgentPowerService::ipc_methods();
}

const QStringList& agent_transfer_resource_ipc_methods() {
    return AgentTransferResourceService::ipc_methods();
}

const QStringList& agent_teams_ipc_methods() {
    static const QStringList list = {"teams.refreshWorkspaces", "teams.refreshMembers",    "teams.refreshVaultAccess",
                                     "teams.createTeam",        "teams.saveTeamSettings",  "teams.deleteTeam",
                                     "teams.leaveTeam",         "teams.inviteMember",      "teams.updateMemberRole",
                                     "teams.removeMember",      "teams.unlockVaultAccess", "teams.saveVaultAccess",
                                     "teams.removeVaultAccess"};
    return list;
}

const QStringList& agent_relay_ipc_methods() {
    static const QStringList list = {"relay.beginSend",
                                     "relay.beginReceive",
                                     "relay.beginBundleReceive",
                                     "relay.retryBundleChild",
                                     "relay.fetchDownloadMetadata",
                                     "relay.refreshProductContext",
                                     "cloudLinks.list",
                                     "cloudLinks.forget"};
    return list;
}

const QStringList& agent_transfer_queue_ipc_methods() {
    static const QStringList list = {
        "relay.pauseTransfer",          "relay.resumeTransfer",      "relay.cancelTransfer",
        "transferQueue.pause",          "transferQueue.resume",      "transferQueue.cancel",
        "transferQueue.pauseBatch",     "transferQueue.resumeBatch", "transferQueue.cancelBatch",
        "transferQueue.clearCompleted", "transferQueue.clearFailed"};
    return list;
}

const QStringList& agent_vault_sync_ipc_methods() {
    static const QStringList list = {"vault.sync.enable",
                                     "vault.sync.disable",
                                     "vault.sync.pause",
                                     "vault.sync.resume",
                                     "vault.sync.cancel",
                                     "vault.sync.now",
                                     "vault.sync.safetyApply",
                                     "vault.sync.safetyRevert",
                                     "vault.sync.trash.refresh",
                                     "vault.sync.trash.empty",
                                     "vault.sync.trash.restore",
                                     "vault.sync.trash.setRetentionDays",
                                     "vault.sync.trash.setAutoPrune",
                                     "vault.sync.settings.setPauseOnEmptyScan",
                                     "vault.sync.settings.setRestoreLocalDeletes"};
    return list;
}

const QStringList& agent_vault_workspace_ipc_methods() {
    return AgentVaultWorkspaceService::ipc_methods();
}

const QStringList& agent_public_vault_intake_ipc_methods() {
    static const QStringList list = {"vault.loadPublicVaultIntake", "vault.queuePublicVaultIntakeUpload",
                                     "vault.reopenPublicVaultIntakeVerification"};
    return list;
}

const QStringList& agent_vault_lifecycle_ipc_methods() {
    static const QStringList list = {"vault.unlock", "vault.lock"};
    return list;
}

const QStringList& agent_vault_browser_mutation_ipc_methods() {
    static const QStringList list = {"vault.createFolder",    "vault.renameEntry",     "vault.moveEntries",
                                     "vault.deleteEntries",   "vault.restoreEntries",  "vault.createShareLink",
                                     "vault.revokeShareLink", "vault.resolveShareLink"};
    return list;
}

const QStringList& agent_vault_admin_ipc_methods() {
    static const QStringList list = {"vault.deleteActiveVault", "vault.restoreActiveVault", "vault.uploadBrandingLogo",
                                     "vault.removeBrandingLogo", "vault.saveSettings"};
    return list;
}

const QStringList& agent_vault_provisioning_ipc_methods() {
    static const QStringList list = {"vault.createVault"};
    return list;
}

const QStringList& agent_vault_transfer_admission_ipc_methods() {
    static const QStringList list = {"vault.queueUploadFile", "vault.queueFolderUpload", "vault.queueDownloadFile",
                                     "vault.queueSelectedDownloadDirectory"};
    return list;
}

const QStringList& agent_vault_verification_export_ipc_methods() {
    return AgentVaultVerificationExportService::ipc_methods();
}

const QStringList& agent_vault_ipc_methods() {
    static const QStringList list = [] {
        QStringList all;
        for (const QStringList* part :
             {&agent_vault_sync_ipc_methods(), &agent_vault_workspace_ipc_methods(),
              &agent_public_vault_intake_ipc_methods(), &agent_vault_lifecycle_ipc_methods(),
              &agent_vault_browser_mutation_ipc_methods(), &agent_vault_admin_ipc_methods(),
              &agent_vault_provisioning_ipc_methods(), &agent_vault_transfer_admission_ipc_methods(),
              &agent_vault_verification_export_ipc_methods()}) {
            all += *part;
        }
        return all;
    }();
    return list;
}

const QSet<QString>& agent_ipc_all_methods() {
    static const QSet<QString> set =
        joined({&agent_ipc_core_methods(), &agent_auth_ipc_methods(), &agent_cloud_transfer_ipc_methods(),
                &agent_power_ipc_methods(), &agent_transfer_resource_ipc_methods(), &agent_teams_ipc_methods(),
                &agent_vault_ipc_methods(), &agent_relay_ipc_methods(), &agent_transfer_queue_ipc_methods()});
    return set;
}

const QSet<QString>& agent_ipc_feature_methods() {
    static const QSet<QString> set =
        joined({&agent_transfer_resource_ipc_methods(), &agent_power_ipc_methods(), &agent_teams_ipc_methods(),
                &agent_vault_ipc_methods(), &agent_relay_ipc_methods(), &agent_transfer_queue_ipc_methods()});
    return set;
}

} // namespace zorvan::desktop::agent_detail
