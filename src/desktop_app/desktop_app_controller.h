#pragma once

// The one object the QML screens talk to. It keeps the connection to the agent through restarts
// and failures, sends every user action as a request and never waits for it, matches each answer
// to the request in flight by its id, and turns the agent's snapshots, change events and answers
// into properties and list rows. Lives on the GUI thread, like its IPC client and every model it
// owns; nothing here takes a lock.

#include "desktop_app/desktop_agent_launch_manager.h"
#include "desktop_app/desktop_controller_records.h"
#include "desktop_app/desktop_relay_model.h"
#include "desktop_app/desktop_team_model.h"
#include "desktop_app/desktop_transfer_queue_model.h"
#include "desktop_app/desktop_vault_model.h"
#include "desktop_app/desktop_vault_sync_condition_model.h"
#include "desktop_client/state/desktop_transfer_queue_record.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_client/account_model.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <memory>

class QWindow;

namespace zorvan::desktop {
class DesktopEndpointResolver;
class SecureStore;
class SqliteDesktopStateStore;
namespace ipc {
class LocalRpcAsyncClient;
} // namespace ipc
} // namespace zorvan::desktop

// The user sentence for an IPC failure text: authentication, encryption and socket-level failures
// get fixed sentences; anything else is shown trimmed.
QString agent_ipc_error_text(const QString& error);

class DesktopAppControllerProbe;

class DesktopAppController : public QObject {
    Q_OBJECT

    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
    Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY accountIdentityChanged)
    Q_PROPERTY(bool authBusy READ authBusy NOTIFY authStateChanged)
    Q_PROPERTY(bool mfaRequired READ mfaRequired NOTIFY authStateChanged)
    Q_PROPERTY(QString authError READ authError NOTIFY authStateChanged)
    Q_PROPERTY(QStringList mfaMethods READ mfaMethods NOTIFY authStateChanged)
    Q_PROPERTY(bool relayClientEncryptionEnabled READ relayClientEncryptionEnabled WRITE
                   setRelayClientEncryptionEnabled NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudAlwaysAgreePolicy READ relayCloudAlwaysAgreePolicy NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudOptionsVerified READ relayCloudOptionsVerified NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayDownloadMetadataBusy READ relayDownloadMetadataBusy NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayDownloadMetadataRetrying READ relayDownloadMetadataRetrying NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayBeginSendAdmissionBusy READ relayBeginSendAdmissionBusy NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayBeginReceiveAdmissionBusy READ relayBeginReceiveAdmissionBusy NOTIFY relayStateChanged)
    Q_PROPERTY(int relayCloudRetentionSeconds READ relayCloudRetentionSeconds NOTIFY relayStateChanged)
    Q_PROPERTY(int relayCloudMaximumRetentionSeconds READ relayCloudMaximumRetentionSeconds NOTIFY relayStateChanged)
    Q_PROPERTY(int relayCloudMinimumRetentionSeconds READ relayCloudMinimumRetentionSeconds NOTIFY relayStateChanged)
    Q_PROPERTY(int relayActiveCount READ relayActiveCount NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayError READ relayError NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayReceiveError READ relayReceiveError NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayTransportMode READ relayTransportMode NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayContextError READ relayContextError NOTIFY relayStateChanged)
    Q_PROPERTY(bool teamsLoading READ teamsLoading NOTIFY teamsStateChanged)
    Q_PROPERTY(bool teamMembersLoading READ teamMembersLoading NOTIFY teamsStateChanged)
    Q_PROPERTY(bool teamVaultAccessLoading READ teamVaultAccessLoading NOTIFY teamsStateChanged)
    Q_PROPERTY(bool teamsActionBusy READ teamsActionBusy NOTIFY teamsStateChanged)
    Q_PROPERTY(bool activeWorkspaceAccessReady READ activeWorkspaceAccessReady NOTIFY teamsStateChanged)
    Q_PROPERTY(bool activeWorkspacePrivate READ activeWorkspacePrivate NOTIFY teamsStateChanged)
    Q_PROPERTY(bool sidebarCollapsed READ sidebarCollapsed NOTIFY vaultStateChanged)
    Q_PROPERTY(bool verificationExportsEnabled READ verificationExportsEnabled NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultLoading READ vaultLoading NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultActionBusy READ vaultActionBusy NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultShareLinksLoading READ vaultShareLinksLoading NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultAdminLoading READ vaultAdminLoading NOTIFY vaultStateChanged)
    Q_PROPERTY(bool updateSupported READ updateSupported NOTIFY updateStateChanged)
    Q_PROPERTY(bool updateCanLaunchPackageManager READ updateCanLaunchPackageManager NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateStatusText READ updateStatusText NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateInstallMethod READ updateInstallMethod NOTIFY updateStateChanged)
    Q_PROPERTY(QString updatePackageManager READ updatePackageManager NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateUpgradeCommand READ updateUpgradeCommand NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateSetupCommand READ updateSetupCommand NOTIFY updateStateChanged)
    Q_PROPERTY(bool agentConnected READ agentConnected NOTIFY agentStateChanged)
    Q_PROPERTY(bool agentReady READ agentReady NOTIFY agentStateChanged)
    Q_PROPERTY(bool agentReconnecting READ agentReconnecting NOTIFY agentStateChanged)
    Q_PROPERTY(bool agentIssueVisible READ agentIssueVisible NOTIFY agentStateChanged)
    Q_PROPERTY(qlonglong agentPid READ agentPid NOTIFY agentStateChanged)
    Q_PROPERTY(qlonglong agentLastSequence READ agentLastSequence NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentStatusText READ agentStatusText NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentErrorText READ agentErrorText NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentEndpointName READ agentEndpointName NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentVersion READ agentVersion NOTIFY agentStateChanged)
    Q_PROPERTY(bool browserInteractionPromptVisible READ browserInteractionPromptVisible NOTIFY
                   browserInteractionPromptChanged)
    Q_PROPERTY(QString browserInteractionPromptTitle READ browserInteractionPromptTitle NOTIFY
                   browserInteractionPromptChanged)
    Q_PROPERTY(QString browserInteractionPromptMessage READ browserInteractionPromptMessage NOTIFY
                   browserInteractionPromptChanged)
    Q_PROPERTY(bool vaultSyncTrashAutoPruneEnabled READ vaultSyncTrashAutoPruneEnabled NOTIFY appSettingsChanged)
    Q_PROPERTY(bool vaultSyncRestoreLocalDeletes READ vaultSyncRestoreLocalDeletes NOTIFY appSettingsChanged)
    Q_PROPERTY(bool appSettingVaultSyncPauseOnEmptyScan READ appSettingVaultSyncPauseOnEmptyScan NOTIFY
                   appSettingsChanged)
    Q_PROPERTY(bool appSettingPreventSleepDuringTransfers READ appSettingPreventSleepDuringTransfers NOTIFY
                   appSettingsChanged)
    Q_PROPERTY(bool appSettingVaultSyncPauseBusy READ appSettingVaultSyncPauseBusy NOTIFY appSettingsChanged)
    Q_PROPERTY(bool appSettingPreventSleepBusy READ appSettingPreventSleepBusy NOTIFY appSettingsChanged)
    Q_PROPERTY(int vaultSyncTrashRetentionDays READ vaultSyncTrashRetentionDays NOTIFY appSettingsChanged)
    Q_PROPERTY(QString appSettingTheme READ appSettingTheme NOTIFY appSettingsChanged)
    Q_PROPERTY(bool transferResourcesSupported READ transferResourcesSupported NOTIFY transferResourcesChanged)
    Q_PROPERTY(bool transferResourcesBusy READ transferResourcesBusy NOTIFY transferResourcesChanged)
    Q_PROPERTY(int transferCpuWorkers READ transferCpuWorkers NOTIFY transferResourcesChanged)
    Q_PROPERTY(int transferAvailableCpuWorkers READ transferAvailableCpuWorkers NOTIFY transferResourcesChanged)
    Q_PROPERTY(int transferMemoryPercent READ transferMemoryPercent NOTIFY transferResourcesChanged)
    Q_PROPERTY(QString transferResourcesError READ transferResourcesError NOTIFY transferResourcesChanged)
    Q_PROPERTY(QUrl homeFolderUrl READ homeFolderUrl CONSTANT)
    Q_PROPERTY(QObject* account READ account CONSTANT)
    Q_PROPERTY(QObject* transferQueue READ transferQueue CONSTANT)
    Q_PROPERTY(QObject* relayTransfers READ relayTransfers CONSTANT)
    Q_PROPERTY(QObject* teamWorkspaces READ teamWorkspaces CONSTANT)
    Q_PROPERTY(QObject* teamMembers READ teamMembers CONSTANT)
    Q_PROPERTY(QObject* teamVaultAccessVaults READ teamVaultAccessVaults CONSTANT)
    Q_PROPERTY(QObject* teamVaultAccessMembers READ teamVaultAccessMembers CONSTANT)
    Q_PROPERTY(QObject* teamVaultAccessEntries READ teamVaultAccessEntries CONSTANT)
    Q_PROPERTY(QObject* vaultWorkspaces READ vaultWorkspaces CONSTANT)
    Q_PROPERTY(QObject* vaultEntries READ vaultEntries CONSTANT)
    Q_PROPERTY(QObject* vaultMoveDestinationFolders READ vaultMoveDestinationFolders CONSTANT)
    Q_PROPERTY(QObject* vaultShareLinks READ vaultShareLinks CONSTANT)
    Q_PROPERTY(QObject* vaultActivity READ vaultActivity CONSTANT)
    Q_PROPERTY(QObject* vaultIntakes READ vaultIntakes CONSTANT)
    Q_PROPERTY(QObject* vaultSyncConditions READ vaultSyncConditions CONSTANT)

public:
    DesktopAppController(zorvan::desktop::DesktopEndpointResolver* endpoints,
                         zorvan::desktop::SecureStore* secure_store, QUrl web_base_url, bool web_base_overridden,
                         zorvan::desktop::SqliteDesktopStateStore* state_store, QObject* parent,
                         zorvan::desktop::AgentLaunchOutcome launch_outcome);
    ~DesktopAppController() override;

    // The application's main window, once start-up has loaded it; kept as a guarded pointer.
    void set_main_window(QWindow* window) { mainWindow_ = window; }
    QWindow* main_window() const { return mainWindow_.data(); }

    DesktopAppController(const DesktopAppController&) = delete;
    DesktopAppController& operator=(const DesktopAppController&) = delete;

    QString statusText() const { return statusText_; }
    bool signedIn() const { return signedIn_; }
    QString accountEmail() const { return accountEmail_; }
    bool authBusy() const { return authBusy_; }
    bool mfaRequired() const { return mfaRequired_; }
    QString authError() const { return authError_; }
    QStringList mfaMethods() const { return mfaMethods_; }
    bool relayClientEncryptionEnabled() const { return relayClientEncryptionEnabled_; }
    void setRelayClientEncryptionEnabled(bool enabled);
    bool relayCloudAlwaysAgreePolicy() const { return relayCloudAlwaysAgreePolicy_; }
    bool relayCloudOptionsVerified() const { return relayCloudOptionsVerified_; }
    bool relayDownloadMetadataBusy() const { return relayDownloadMetadataBusy_; }
    bool relayDownloadMetadataRetrying() const { return relayDownloadMetadataRetrying_; }
    bool relayBeginSendAdmissionBusy() const;
    bool relayBeginReceiveAdmissionBusy() const;
    int relayCloudRetentionSeconds() const { return relayCloudRetentionSeconds_; }
    int relayCloudMaximumRetentionSeconds() const { return relayCloudMaximumRetentionSeconds_; }
    int relayCloudMinimumRetentionSeconds() const { return relayCloudMinimumRetentionSeconds_; }
    int relayActiveCount() const { return relayActiveCount_; }
    QString relayError() const { return relayError_; }
    QString relayReceiveError() const { return relayReceiveError_; }
    QString relayTransportMode() const { return relayTransportMode_; }
    QString relayContextError() const { return relayContextError_; }
    bool teamsLoading() const { return teamsLoading_; }
    bool teamMembersLoading() const { return teamMembersLoading_; }
    bool teamVaultAccessLoading() const { return teamVaultAccessLoading_; }
    bool teamsActionBusy() const { return teamsActionBusy_; }
    bool activeWorkspaceAccessReady() const { return activeWorkspaceAccessReady_; }
    bool activeWorkspacePrivate() const { return activeWorkspacePrivate_; }
    bool sidebarCollapsed() const { return appSettings_.sidebar_collapsed; }
    bool verificationExportsEnabled() const { return appSettings_.verification_exports_enabled; }
    bool vaultLoading() const { return vaultLoading_; }
    bool vaultActionBusy() const { return vaultActionBusy_; }
    bool vaultShareLinksLoading() const { return vaultShareLinksLoading_; }
    bool vaultAdminLoading() const { return vaultAdminLoading_; }
    bool updateSupported() const { return updateSupported_; }
    bool updateCanLaunchPackageManager() const { return updateCanLaunchPackageManager_; }
    QString updateStatusText() const { return updateStatusText_; }
    QString updateInstallMethod() const { return updateInstallMethod_; }
    QString updatePackageManager() const { return updatePackageManager_; }
    QString updateUpgradeCommand() const { return updateUpgradeCommand_; }
    QString updateSetupCommand() const { return updateSetupCommand_; }
    bool agentConnected() const { return agentConnected_; }
    bool agentReady() const { return agentReady_; }
    bool agentReconnecting() const { return agentReconnecting_; }
    bool agentIssueVisible() const;
    qlonglong agentPid() const { return agentPid_; }
    qlonglong agentLastSequence() const { return agentLastSequence_; }
    QString agentStatusText() const { return agentStatusText_; }
    QString agentErrorText() const { return agentErrorText_; }
    QString agentEndpointName() const { return agentEndpointName_; }
    QString agentVersion() const { return agentVersion_; }
    bool browserInteractionPromptVisible() const { return browserInteractionPromptVisible_; }
    QString browserInteractionPromptTitle() const { return browserInteractionPromptTitle_; }
    QString browserInteractionPromptMessage() const { return browserInteractionPromptMessage_; }
    bool vaultSyncTrashAutoPruneEnabled() const { return appSettings_.vault_sync_trash_auto_prune; }
    bool vaultSyncRestoreLocalDeletes() const { return appSettings_.vault_sync_restore_local_deletes; }
    bool appSettingVaultSyncPauseOnEmptyScan() const { return appSettings_.vault_sync_pause_on_empty_scan; }
    bool appSettingPreventSleepDuringTransfers() const { return appSettings_.prevent_sleep_during_transfers; }
    bool appSettingVaultSyncPauseBusy() const { return !pendingPauseOnEmptyScanId.isEmpty(); }
    bool appSettingPreventSleepBusy() const { return !pendingPreventSleepId.isEmpty(); }
    int vaultSyncTrashRetentionDays() const { return appSettings_.vault_sync_trash_retention_days; }
    QString appSettingTheme() const { return appSettings_.theme; }
    bool transferResourcesSupported() const { return transferResourcesSupported_; }
    bool transferResourcesBusy() const { return !pendingTransferLimitsId.isEmpty(); }
    int transferCpuWorkers() const { return transferCpuWorkers_; }
    int transferAvailableCpuWorkers() const { return transferAvailableCpuWorkers_; }
    int transferMemoryPercent() const { return transferMemoryPercent_; }
    QString transferResourcesError() const { return transferResourcesError_; }
    QUrl homeFolderUrl() const;
    QObject* account();
    QObject* transferQueue() { return &transferQueue_; }
    QObject* relayTransfers() { return &relayTransfers_; }
    QObject* teamWorkspaces() { return &teamWorkspaces_; }
    QObject* teamMembers() { return &teamMembers_; }
    QObject* teamVaultAccessVaults() { return &teamVaultAccessVaults_; }
    QObject* teamVaultAccessMembers() { return &teamVaultAccessMembers_; }
    QObject* teamVaultAccessEntries() { return &teamVaultAccessEntries_; }
    QObject* vaultWorkspaces() { return &vaultWorkspaces_; }
    QObject* vaultEntries() { return &vaultEntries_; }
    QObject* vaultMoveDestinationFolders() { return &vaultMoveDestinationFolders_; }
    QObject* vaultShareLinks() { return &vaultShareLinks_; }
    QObject* vaultActivity() { return &vaultActivity_; }
    QObject* vaultIntakes() { return &vaultIntakes_; }
    QObject* vaultSyncConditions() { return &vaultSyncConditions_; }

    Q_INVOKABLE bool setTransferResourceLimits(int cpu_workers, int memory_percent);
    Q_INVOKABLE void retryAgentConnection();

signals:
    void recoveryCodesActionChanged();
    void cloudTransfersChanged();
    void savedCloudLinksChanged();
    void cloudTransferManagementScopeChanged();
    void cloudTransferManagementRequested(QString transfer_id, QString workspace_id);
    void statusTextChanged();
    void signedInChanged();
    void accountIdentityChanged();
    void authStateChanged();
    void transferQueueStateChanged();
    void relayStateChanged();
    void teamsStateChanged();
    void vaultStateChanged();
    void vaultSettingsRevisionChanged();
    void vaultSettingsSaveFinished(bool success);
    void vaultSettingsRefreshFinished(bool success);
    void vaultSearchStateChanged();
    void updateStateChanged();
    void agentStateChanged();
    void browserInteractionPromptChanged();
    void appSettingsChanged();
    void transferResourcesChanged();
    void vaultSyncSafetyChanged();
    void vaultSyncConditionsChanged();
    void vaultSyncReviewActionStateChanged();
    void relayDownloadSaveRequested(QString download_link, QUrl suggested_file_url, QUrl suggested_folder_url,
                                    QString suggested_file_name);
    void relayBundleDownloadQueued(QString download_link);
    void relayBundleDownloadDirectoryRequested(QString download_link, QUrl suggested_folder_url);
    void relayTransferFocusRequested(QString transfer_id);
    void relayCloudPolicyAcceptanceRequired();
    void relayTransferStarted(QString direction, QString download_link);
    void vaultVerificationExportWarningRequested(QString object_id, int object_version, QString package_name,
                                                 QString key_name);
    void vaultDownloadSaveRequested(QString object_id, QUrl suggested_file_url, QUrl suggested_folder_url,
                                    QString suggested_file_name);
    void vaultSelectedDownloadDirectoryRequested(QUrl suggested_folder_url);
    void vaultTransferQueued();

private:
    QPointer<QWindow> mainWindow_;
    friend class DesktopAppControllerProbe;

    // Construction and wiring.
    bool setAgentEndpointName(const QString& name);
    void connectAgent();
    void wireAccountOnce();
    void refreshWebBaseUrl(bool signed_in);

    // Connection lifecycle.
    void applyAgentStatus(zorvan::desktop::AgentLaunchOutcome outcome);
    void onAgentConnectionStateChanged(bool connected);
    void handleAgentTransportError(const QString& error);
    void logPendingRequests(const QString& method, const QString& id, qlonglong elapsed_ms, int pending_count);
    void beginAgentReconnect(bool reconnect_now);
    void onAgentReconnectSlow();
    void finishAgentReconnect();
    static bool isAgentSecurityError(const QString& text);
    void failPendingAdmissionsAfterReconnect(const QString& error);
    bool agentClientUsable() const;

    // Snapshots and events.
    void applyAgentSnapshot(const QJsonObject& snapshot, qint64 sequence);
    void handleAgentEvent(const zorvan::desktop::ipc::RpcEvent& event);
    void applySessionState(const QJsonObject& section);
    void applyAuthState(const QJsonObject& section);
    void applyTeamsState(const QJsonObject& section);
    void applyRelayState(const QJsonObject& section);
    void apply_vault_state(const QJsonObject& section);
    void applyTransferQueueState(const QJsonObject& section);
    void applyUpdateState(const QJsonObject& section);
    void applyTransferResourcesState(const QJsonObject& section);
    void applyPowerState(const QJsonObject& section);
    void applyTransferQueueChange(const QJsonObject& payload);
    void applyRelayTransfersChange(const QJsonObject& payload);
    void applyVaultTransfersChange(const QJsonObject& payload);

    // Responses.
    void handleAgentResponse(const zorvan::desktop::ipc::RpcResponse& response);
    void handleTransferLimitsResponse(const zorvan::desktop::ipc::RpcResponse& response);
    void handleAccountResponse(const zorvan::desktop::ipc::RpcResponse& response, const QString& account_id);
    void applyResultSnapshot(const QJsonObject& result);
    void sendAccountExecute(const QJsonObject& command);

    // Request senders.
    bool sendAuthRequest(const QString& method, const QJsonObject& params, QString* request_id = nullptr);
    bool sendVaultRequest(const QString& method, const QJsonObject& params, QString* request_id = nullptr);
    bool sendTeamsRequest(const QString& method, const QJsonObject& params, int action_kind);
    bool sendQueueRequest(const QString& method, const QJsonObject& params, QString* request_id = nullptr);
    bool sendUpdatesRequest(const QString& method, const QJsonObject& params);
    bool sendRelayBeginReceive(const QString& method, const QJsonObject& params);
    bool sendRelayBeginSend(const QJsonObject& params);
    bool sendRelayRefreshProductContext(const QString& context_key, const QString& expected_workspace_id, bool force);
    bool sendTeamsRefreshWorkspaces();
    bool sendTeamsRefreshMembers();
    bool sendTeamsRefreshVaultAccess();
    bool sendTeamsSelectWorkspace(const QString& workspace_id);
    void requestAgentSnapshot();
    void subscribeAgentEvents();
    QString sendRaw(const QString& method, const QJsonObject& params);
    bool relayRefreshCloudOptions();

    // Setters and small operations.
    void setStatusText(const QString& text);
    void setRelayReceiveError(const QString& text);
    void setRelayError(const QString& text);
    void showBrowserInteractionPrompt(const QString& title, const QString& message);
    void hideBrowserInteractionPrompt();
    bool openExternalUrl(const QUrl& url);
    bool openUrlWithPrompt(const QUrl& url, const QString& title, const QString& message);
    void openBrowserAction(int kind, const QString& failure_text, const QString& title, const QString& message);
    bool normalizeRelayCloudRetention();
    bool saveRelayCloudPolicyPreference(bool always_agree);
    void resetCloudTransferState(bool force);
    QUrl currentCloudMetadataContext() const;
    QWindow* activeAppWindow() const;
    static QVariantMap invalidGeometryResult();
    void schedule_transfer_queue_rebuild(bool immediate);
    void rebuild_transfer_queue_rows();
    void scheduleProductContextRetry();
    void forceProductContextRefresh();
    void forgetPendingVaultBrowse();
    void endFolderUploadPreparation(bool emit_change);
    void setVaultActionBusy(bool busy);

    // Owned objects, in construction order.
    zorvan::native::AccountModel account_{nullptr, zorvan::native::kAccountRequestTimeoutMs};
    QObject* recoveryCodeActions = nullptr;
    zorvan::desktop::ipc::LocalRpcAsyncClient* agentClient = nullptr;
    zorvan::desktop::DesktopEndpointResolver* endpoints_ = nullptr;
    zorvan::desktop::SecureStore* secureStore_ = nullptr;
    zorvan::desktop::SqliteDesktopStateStore* stateStore_ = nullptr;
    QUrl webBaseUrl;
    bool webBaseUrlOverridden = false;

    RelayTransferListModel relayTransfers_;
    TransferQueueListModel transferQueue_;
    VaultSyncConditionListModel vaultSyncConditions_;
    TeamWorkspaceListModel teamWorkspaces_;
    TeamMemberListModel teamMembers_;
    TeamVaultAccessVaultListModel teamVaultAccessVaults_;
    TeamVaultAccessMemberListModel teamVaultAccessMembers_;
    TeamVaultAccessEntryListModel teamVaultAccessEntries_;
    VaultWorkspaceListModel vaultWorkspaces_;
    VaultEntryListModel vaultEntries_;
    VaultEntryListModel vaultMoveDestinationFolders_;
    VaultShareLinkListModel vaultShareLinks_;
    VaultActivityListModel vaultActivity_;
    VaultIntakeListModel vaultIntakes_;

    // Controller state; scalars start zero, texts and collections empty, except as set here.
    QString statusText_;
    bool signedIn_ = false;
    QString accountEmail_;
    bool authBusy_ = false;
    bool mfaRequired_ = false;
    QString authError_;
    QStringList mfaMethods_;
    bool signOutConfirmed = false;

    bool agentConnected_ = false;
    bool agentReady_ = false;
    bool agentReconnecting_ = false;
    bool agentConnecting = false;
    bool agentResyncPending = false;
    qint64 agentPid_ = 0;
    qint64 agentLastSequence_ = 0;
    QString agentStatusText_;
    QString agentErrorText_;
    QString agentEndpointName_;
    QString agentVersion_;
    bool accountWired = false;
    bool savedSessionChecked = false;
    bool tearingDown = false;

    bool browserInteractionPromptVisible_ = false;
    QString browserInteractionPromptTitle_;
    QString browserInteractionPromptMessage_;

    DesktopAppSettings appSettings_;
    WorkspaceAccountSettings workspaceAccountSettings_;

    bool transferResourcesSupported_ = false;
    int transferCpuWorkers_ = 0;
    int transferAvailableCpuWorkers_ = 1;
    int transferMemoryPercent_ = 70;
    QString transferResourcesError_;
    bool transferSettingsUnconfirmed = false;

    bool updateSupported_ = false;
    bool updateCanLaunchPackageManager_ = false;
    QString updateStatusText_;
    QString updateInstallMethod_;
    QString updatePackageManager_;
    QString updateUpgradeCommand_;
    QString updateSetupCommand_;

    bool relayClientEncryptionEnabled_ = true;
    bool relayCloudAlwaysAgreePolicy_ = false;
    bool relayCloudPolicyAccepted_ = false;
    bool relayCloudPolicyConfirmationPending_ = false;
    bool relayCloudOptionsVerified_ = false;
    bool relayDownloadMetadataBusy_ = false;
    bool relayDownloadMetadataRetrying_ = false;
    int relayCloudRetentionSeconds_ = kDefaultCloudRetentionSeconds;
    int relayCloudMaximumRetentionSeconds_ = kDefaultCloudRetentionSeconds;
    int relayCloudMinimumRetentionSeconds_ = kDefaultCloudRetentionSeconds;
    int relayCloudDefaultRetentionSeconds_ = kDefaultCloudRetentionSeconds;
    int relayActiveCount_ = 0;
    QString relayError_;
    QString relayReceiveError_;
    QString relayTransportMode_ = QStringLiteral("live");
    QString relayContextError_;
    bool relayContextInFlight = false;
    bool relayContextLoaded = false;
    bool productContextForceReload = false;
    bool relaySendWaitingForContext = false;

    bool teamsLoading_ = false;
    bool teamMembersLoading_ = false;
    bool teamVaultAccessLoading_ = false;
    bool teamsActionBusy_ = false;
    bool activeWorkspaceAccessReady_ = true;
    bool activeWorkspacePrivate_ = true;
    QString activeWorkspaceId_;

    bool vaultLoading_ = false;
    bool vaultActionBusy_ = false;
    bool vaultShareLinksLoading_ = false;
    bool vaultAdminLoading_ = false;
    bool vaultFolderUploadPreparing = false;
    QString vaultFolderUploadPreparingText;
    QString vaultPendingNavigationObjectId;
    QString vaultPendingNavigationName;
    QString vaultRefreshView = QStringLiteral("browser");

    RelayRecordStore relayRecords;
    QHash<QString, zorvan::desktop::DesktopTransferQueueRecord> queueRecords;
    QStringList queueOrder;
    bool transferQueueRowsDirty = false;
    int queueUpdateSuspensions = 0;

    QStringList stagedRelayFileKeys;
    qint64 relayStagingGeneration = 0;

    // Cloud-transfer management.
    QHash<QString, QString> pendingCloudStatusRequests;
    QStringList cloudStatusRefreshQueue;
    QHash<QString, QVariantMap> cloudMetadataOverrides;
    QString cloudMetadataContextKey;
    QSet<QString> cloudDownloadUsedIds;
    QSet<QString> cloudFinalStateIds;
    QString pendingCloudOptionsId;
    QString pendingCloudListId;
    QString pendingCloudLinksListId;
    QString pendingCloudLinksForgetId;
    QString pendingCloudFocusId;
    QString pendingCloudFocusTransferId;
    QHash<QString, QString> pendingCloudActions;
    QSet<QString> ignoredCloudRequestIds;
    QStringList cloudLinksForgetQueue;
    QString cloudLinksDeferredError;
    bool cloudLinksAutoForgetRunning = false;
    bool cloudLinksAutoForgetFailed = false;
    QVariantList savedCloudLinks;
    QString savedCloudLinksError;
    QVariantList cloudTransferRows;
    QJsonObject cloudTransferFilters;
    QString cloudTransferCursor;
    bool cloudTransfersAppend = false;
    bool cloudTransfersLoading = false;
    QString cloudTransfersError;
    QString cloudTransfersActionId;
    QVariantMap cloudFocusedTransfer;
    QString cloudTransferSortKey = QStringLiteral("recent");

    // Requests in flight, matched by the id the client returned.
    QString pendingSubscribeId;
    QString pendingSnapshotId;
    QString pendingPreventSleepId;
    QString pendingPauseOnEmptyScanId;
    QString pendingTransferLimitsId;
    QHash<QString, QString> pendingAccountRequests;
    QSet<QString> pendingAuthIds;
    QString pendingSignOutId;
    QString signOutPassphraseKey;
    QString pendingTeamsWorkspacesId;
    QString pendingTeamsSelectId;
    QString pendingTeamMembersId;
    QString pendingTeamVaultAccessId;
    QString pendingTeamsActionId;
    int pendingTeamsActionKind = 0;
    QString pendingRelayControlId;
    QString pendingRelaySendId;
    QString relaySendSelectionKey;
    qint64 relaySendGeneration = 0;
    QString pendingRelayReceiveId;
    QString relayReceiveLink;
    QString pendingBundleReceiveId;
    QString bundleReceiveLink;
    QString pendingDownloadMetadataId;
    QSet<QString> ignoredDownloadMetadataIds;
    QHash<QString, QString> pendingProductContextRequests;
    QString latestProductContextId;
    QSet<QString> pendingVaultIds;
    QHash<QString, bool> pendingShareLinkResolves;
    QString pendingFolderUploadId;
    QString pendingVaultBrowseId;
    QSet<QString> pendingMoveDestinationIds;
    QString latestMoveDestinationId;
    QString pendingVaultMoveId;
    QString pendingVaultSettingsSaveId;
    QString pendingVaultSettingsRefreshId;
    QHash<QString, QString> pendingVaultSelectRequests;
    QString latestVaultSelectId;
    QString pendingQueueRequestId;
    QString pendingSyncFailureClearId;
    QString pendingUpdateCheckId;
    QString pendingUpdateDownloadId;
    QString pendingUpdateOtherId;

    QTimer transferQueueRebuildTimer;
    QTimer browserPromptTimer;
    QTimer agentReconnectSlowTimer;
    QTimer productContextRetryTimer;
    std::shared_ptr<std::atomic_bool> relayScanCancelFlag;
};
