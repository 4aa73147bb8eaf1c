#include "desktop_app/desktop_app_controller.h"

#include "core/logging.h"
#include "desktop_app/desktop_app_settings.h"
#include "desktop_client/browser/browser_action_router.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_client/updates/desktop_update_client.h"
#include "desktop_client/updates/desktop_update_launcher.h"
#include "desktop_client/vault/vault_types.h"
#include "desktop_ipc/desktop_ipc_client.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWindow>

using zorvan::desktop::AgentLaunchOutcome;
using zorvan::desktop::ipc::LocalRpcAsyncClient;
using zorvan::desktop::ipc::RpcEvent;
using zorvan::desktop::ipc::RpcResponse;

namespace {

constexpr int kIpcKeyBytes = 32;
constexpr int kReconnectBackoffMinimumMs = 250;
constexpr int kReconnectBackoffMaximumMs = 2500;
constexpr int kBrowserPromptHideMs = 15000;
constexpr int kAgentReconnectSlowMs = 5000;
constexpr int kProductContextRetryMs = 5000;
constexpr int kTransferQueueRebuildDelayMs = 250;
constexpr int kRequestFingerprintLength = 12;
constexpr std::uint32_t kMaximumCpuWorkers = 4096;
constexpr int kMinimumMemoryPercent = 10;
constexpr int kMaximumMemoryPercent = 90;

constexpr char kAlwaysAgreeSetting[] = "cloud_transfer_always_agree_policy_revision";

bool is_blank(const QString& text) {
    return text.trimmed().isEmpty();
}

// A bool member counts only as a JSON boolean; a text member only as a JSON string.
bool json_bool(const QJsonObject& object, const char* key, bool default_value) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : default_value;
}

QString json_text(const QJsonObject& object, const char* key, const QString& default_value = QString()) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : default_value;
}

QJsonObject json_object(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toObject();
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

} // namespace

QString agent_ipc_error_text(const QString& error) {
    const QString text = error.trimmed();
    const auto names = [&text](const char* word) { return text.contains(QLatin1String(word), Qt::CaseInsensitive); };
    if (names("authentication")) {
        return QCoreApplication::translate("QObject", "Zorvanta Agent IPC authentication failed.");
    }
    if (names("encryption")) {
        return QCoreApplication::translate("QObject", "Zorvanta Agent IPC encryption failed.");
    }
    if (text.isEmpty() || names("QLocalSocket") || names("remote closed") || names("IPC disconnected") ||
        names("IPC socket")) {
        return QCoreApplication::translate("QObject", "Zorvanta Agent is not available.");
    }
    return text;
}

DesktopAppController::DesktopAppController(zorvan::desktop::DesktopEndpointResolver* endpoints,
                                           zorvan::desktop::SecureStore* secure_store, QUrl web_base_url,
                                           bool web_base_overridden,
                                           zorvan::desktop::SqliteDesktopStateStore* state_store, QObject* parent,
                                           AgentLaunchOutcome launch_outcome)
    : QObject(parent),
      endpoints_(endpoints),
      secureStore_(secure_store),
      stateStore_(state_store),
      webBaseUrl(std::move(web_base_url)),
      webBaseUrlOverridden(web_base_overridden) {
    statusText_ = tr("Signed out");

    qRegisterMetaType<zorvan::desktop::vault::VaultTransferSnapshot>("zorvan::desktop::vault::VaultTransferSnapshot");
    qRegisterMetaType<RpcResponse>("zorvan::desktop::ipc::RpcResponse");
    qRegisterMetaType<RpcEvent>("zorvan::desktop::ipc::RpcEvent");
    qRegisterMetaType<QList<int>>();

    setAgentEndpointName(launch_outcome.endpoint);

    browserPromptTimer.setSingleShot(true);
    browserPromptTimer.setInterval(kBrowserPromptHideMs);
    connect(&browserPromptTimer, &QTimer::timeout, this, &DesktopAppController::hideBrowserInteractionPrompt);
    agentReconnectSlowTimer.setSingleShot(true);
    agentReconnectSlowTimer.setInterval(kAgentReconnectSlowMs);
    connect(&agentReconnectSlowTimer, &QTimer::timeout, this, &DesktopAppController::onAgentReconnectSlow);
    productContextRetryTimer.setSingleShot(true);
    productContextRetryTimer.setInterval(kProductContextRetryMs);
    connect(&productContextRetryTimer, &QTimer::timeout, this, &DesktopAppController::forceProductContextRefresh);
    connect(&relayTransfers_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                if (roles.contains(RelayTransferListModel::ActivityTextRole)) {
                    schedule_transfer_queue_rebuild(false);
                }
            });
    transferQueueRebuildTimer.setSingleShot(true);
    connect(&transferQueueRebuildTimer, &QTimer::timeout, this, [this]() {
        if (transferQueueRowsDirty) {
            transferQueueRowsDirty = false;
            rebuild_transfer_queue_rows();
        }
    });

    const zorvan::desktop::DesktopBuildMetadata& build = zorvan::desktop::current_desktop_build_metadata();
    updateSupported_ =
        zorvan::desktop::supports_self_hosted_updates(build) || zorvan::desktop::supports_package_manager_updates(build);
    if (zorvan::desktop::supports_package_manager_updates(build)) {
        const zorvan::desktop::DesktopUpdateInstallInstructions guidance =
            zorvan::desktop::update_install_instructions(build);
        updateInstallMethod_ = guidance.mode;
        updatePackageManager_ = guidance.manager;
        updateUpgradeCommand_ = guidance.upgrade_command;
        updateSetupCommand_ = guidance.setup_command;
        updateCanLaunchPackageManager_ = guidance.helper_available;
    }
    if (updateSupported_) {
        updateStatusText_ = tr("Updates available for this build");
    }

    appSettings_ = load_app_settings(stateStore_);

    if (stateStore_ != nullptr) {
        QString error;
        const std::optional<QString> value = stateStore_->setting(QLatin1String(kAlwaysAgreeSetting), &error);
        relayCloudAlwaysAgreePolicy_ = error.isEmpty() && value && *value == QLatin1String("1");
    }

    refreshWebBaseUrl(true);
    applyAgentStatus(std::move(launch_outcome));

    if (!savedSessionChecked) {
        if (agentConnected_) {
            statusText_ = tr("Checking saved session");
        } else if (agentConnecting) {
            statusText_ = tr("Agent starting");
        } else {
            statusText_ = tr("Agent unavailable");
        }
    }
}

DesktopAppController::~DesktopAppController() {
    if (relayScanCancelFlag) {
        relayScanCancelFlag->store(true);
    }
    tearingDown = true;
    if (agentClient != nullptr) {
        // The last failures and the lost connection are handled while every member is intact.
        agentClient->stop();
        disconnect(agentClient, nullptr, this, nullptr);
        delete agentClient;
        agentClient = nullptr;
    }
    delete recoveryCodeActions;
    recoveryCodeActions = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Small getters and setters.

bool DesktopAppController::relayBeginSendAdmissionBusy() const {
    return !pendingRelaySendId.isEmpty() ||
           (relaySendWaitingForContext && (relayContextInFlight || !pendingProductContextRequests.isEmpty()));
}

bool DesktopAppController::relayBeginReceiveAdmissionBusy() const {
    return !pendingRelayReceiveId.isEmpty() || !pendingBundleReceiveId.isEmpty();
}

bool DesktopAppController::agentIssueVisible() const {
    if (agentReconnecting_) {
        return false;
    }
    if (!agentConnected_ && !agentConnecting) {
        return true;
    }
    return !agentErrorText_.isEmpty();
}

QUrl DesktopAppController::homeFolderUrl() const {
    return QUrl::fromLocalFile(QDir::homePath());
}

QObject* DesktopAppController::account() {
    wireAccountOnce();
    return &account_;
}

void DesktopAppController::wireAccountOnce() {
    if (accountWired) {
        return;
    }
    accountWired = true;
    connect(this, &DesktopAppController::signedInChanged, this, [this]() {
        if (!signedIn_) {
            account_.reset();
        }
    });
    connect(this, &DesktopAppController::agentStateChanged, this, [this]() {
        if (!agentReady_) {
            account_.reset();
        }
    });
    connect(&account_, &zorvan::native::AccountModel::command, this, &DesktopAppController::sendAccountExecute);
}

void DesktopAppController::setRelayClientEncryptionEnabled(bool enabled) {
    if (relayClientEncryptionEnabled_ != enabled) {
        relayClientEncryptionEnabled_ = enabled;
        emit relayStateChanged();
    }
}

bool DesktopAppController::setAgentEndpointName(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed == agentEndpointName_) {
        return false;
    }
    agentEndpointName_ = trimmed;
    return true;
}

void DesktopAppController::setStatusText(const QString& text) {
    if (statusText_ != text) {
        statusText_ = text;
        emit statusTextChanged();
    }
}

void DesktopAppController::setRelayReceiveError(const QString& text) {
    if (relayReceiveError_ != text) {
        relayReceiveError_ = text;
        emit relayStateChanged();
    }
}

void DesktopAppController::setRelayError(const QString& text) {
    if (relayError_ != text) {
        relayError_ = text;
        emit relayStateChanged();
    }
}

void DesktopAppController::showBrowserInteractionPrompt(const QString& title, const QString& message) {
    browserInteractionPromptTitle_ = title;
    browserInteractionPromptMessage_ = message;
    browserInteractionPromptVisible_ = true;
    browserPromptTimer.start();
    emit browserInteractionPromptChanged();
}

void DesktopAppController::hideBrowserInteractionPrompt() {
    browserPromptTimer.stop();
    if (browserInteractionPromptVisible_ || !browserInteractionPromptTitle_.isEmpty() ||
        !browserInteractionPromptMessage_.isEmpty()) {
        browserInteractionPromptVisible_ = false;
        browserInteractionPromptTitle_.clear();
        browserInteractionPromptMessage_.clear();
        emit browserInteractionPromptChanged();
    }
}

bool DesktopAppController::openExternalUrl(const QUrl& url) {
    // Addresses can come from the agent (a sign-in challenge): only web pages go to the browser.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return false;
    }
    return QDesktopServices::openUrl(url);
}

bool DesktopAppController::openUrlWithPrompt(const QUrl& url, const QString& title, const QString& message) {
    if (!openExternalUrl(url)) {
        return false;
    }
    showBrowserInteractionPrompt(title, message);
    return true;
}

void DesktopAppController::openBrowserAction(int kind, const QString& failure_text, const QString& title,
                                             const QString& message) {
    const QUrl url = zorvan::desktop::BrowserActionRouter(webBaseUrl).url_for(kind);
    const bool opened =
        (!is_blank(title) || !is_blank(message)) ? openUrlWithPrompt(url, title, message) : openExternalUrl(url);
    if (!opened) {
        setStatusText(failure_text);
    }
}

void DesktopAppController::refreshWebBaseUrl(bool signed_in) {
    if (webBaseUrlOverridden || endpoints_ == nullptr) {
        return;
    }
    const zorvan::desktop::DesktopEndpoints endpoints =
        signed_in ? endpoints_->active_endpoints() : endpoints_->bootstrap_endpoints();
    if (!endpoints.app_base_url.isEmpty()) {
        webBaseUrl = endpoints.app_base_url;
    }
}

bool DesktopAppController::normalizeRelayCloudRetention() {
    const int normalized = normalized_cloud_retention_seconds(
        relayCloudRetentionSeconds_, relayCloudMinimumRetentionSeconds_, relayCloudMaximumRetentionSeconds_);
    if (normalized == relayCloudRetentionSeconds_) {
        return false;
    }
    relayCloudRetentionSeconds_ = normalized;
    relayCloudPolicyAccepted_ = false;
    return true;
}

bool DesktopAppController::saveRelayCloudPolicyPreference(bool always_agree) {
    bool saved = false;
    if (stateStore_ != nullptr) {
        QString error;
        saved = always_agree ? stateStore_->set_setting(QLatin1String(kAlwaysAgreeSetting), QStringLiteral("1"), &error)
                             : stateStore_->remove_setting(QLatin1String(kAlwaysAgreeSetting), &error);
    }
    if (!saved) {
        relayError_ = tr("The Cloud agreement choice could not be saved on this device.");
        emit relayStateChanged();
        return false;
    }
    relayCloudAlwaysAgreePolicy_ = always_agree;
    relayCloudPolicyAccepted_ = false;
    relayCloudPolicyConfirmationPending_ = false;
    setRelayError(QString());
    emit relayStateChanged();
    return true;
}

QUrl DesktopAppController::currentCloudMetadataContext() const {
    return endpoints_ != nullptr ? endpoints_->active_endpoints().api_base_url : QUrl();
}

void DesktopAppController::resetCloudTransferState(bool force) {
    for (auto it = pendingCloudStatusRequests.constBegin(); it != pendingCloudStatusRequests.constEnd(); ++it) {
        ignoredCloudRequestIds.insert(it.key());
    }
    pendingCloudStatusRequests.clear();
    cloudStatusRefreshQueue.clear();
    cloudMetadataOverrides.clear();

    const QString key = currentCloudMetadataContext().toString();
    if (force || key != cloudMetadataContextKey) {
        cloudMetadataContextKey = key;
        cloudDownloadUsedIds.clear();
        cloudFinalStateIds.clear();
        relayTransfers_.set_cloud_download_used_ids({});
        relayTransfers_.set_share_link_state_ids({});
        rebuild_transfer_queue_rows();
    }

    for (const QString* id : {&pendingCloudOptionsId, &pendingCloudListId, &pendingCloudLinksListId,
                              &pendingCloudLinksForgetId, &pendingCloudFocusId}) {
        if (!id->isEmpty()) {
            ignoredCloudRequestIds.insert(*id);
        }
    }
    for (auto it = pendingCloudActions.constBegin(); it != pendingCloudActions.constEnd(); ++it) {
        ignoredCloudRequestIds.insert(it.key());
    }

    pendingCloudOptionsId.clear();
    pendingCloudListId.clear();
    pendingCloudLinksListId.clear();
    pendingCloudLinksForgetId.clear();
    pendingCloudFocusId.clear();
    pendingCloudFocusTransferId.clear();
    pendingCloudActions.clear();
    cloudLinksForgetQueue.clear();
    cloudLinksDeferredError.clear();
    cloudLinksAutoForgetRunning = false;
    cloudLinksAutoForgetFailed = false;
    savedCloudLinks.clear();
    savedCloudLinksError.clear();
    cloudTransferRows.clear();
    cloudTransferFilters = QJsonObject();
    cloudTransferCursor.clear();
    cloudTransfersAppend = false;
    cloudTransfersLoading = false;
    cloudTransfersError.clear();
    cloudTransfersActionId.clear();
    relayCloudOptionsVerified_ = false;
    cloudFocusedTransfer.clear();

    emit cloudTransfersChanged();
    emit relayStateChanged();
    emit savedCloudLinksChanged();
    emit cloudTransferManagementScopeChanged();
}

QWindow* DesktopAppController::activeAppWindow() const {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return nullptr;
    }
    const QWindowList windows = QGuiApplication::topLevelWindows();
    if (windows.isEmpty()) {
        return nullptr;
    }
    if (QWindow* focused = QGuiApplication::focusWindow()) {
        return focused;
    }
    return windows.first();
}

QVariantMap DesktopAppController::invalidGeometryResult() {
    return QVariantMap{{QStringLiteral("valid"), false}};
}

void DesktopAppController::schedule_transfer_queue_rebuild(bool immediate) {
    transferQueueRowsDirty = true;
    if (queueUpdateSuspensions > 0) {
        return;
    }
    if (!transferQueueRebuildTimer.isActive()) {
        transferQueueRebuildTimer.start(immediate ? 0 : kTransferQueueRebuildDelayMs);
    } else if (immediate) {
        transferQueueRebuildTimer.start(0);
    }
}

void DesktopAppController::rebuild_transfer_queue_rows() {
    // Stand-in until the unified queue rows land: the rows come from the queue records alone.
}

void DesktopAppController::scheduleProductContextRetry() {
    if (signedIn_ && !productContextRetryTimer.isActive()) {
        productContextForceReload = true;
        productContextRetryTimer.start();
    }
}

void DesktopAppController::forceProductContextRefresh() {
    // Stand-in until the relay workspace limits land: the forced reload is only cleared.
    productContextForceReload = false;
}

void DesktopAppController::forgetPendingVaultBrowse() {
    const bool changed = !pendingVaultBrowseId.isEmpty() || !vaultPendingNavigationObjectId.isEmpty() ||
                         !vaultPendingNavigationName.isEmpty();
    pendingVaultIds.remove(pendingVaultBrowseId);
    pendingVaultBrowseId.clear();
    vaultPendingNavigationObjectId.clear();
    vaultPendingNavigationName.clear();
    if (changed) {
        emit vaultStateChanged();
    }
}

void DesktopAppController::endFolderUploadPreparation(bool emit_change) {
    const bool changed =
        vaultFolderUploadPreparing || !pendingFolderUploadId.isEmpty() || !vaultFolderUploadPreparingText.isEmpty();
    vaultFolderUploadPreparing = false;
    pendingFolderUploadId.clear();
    vaultFolderUploadPreparingText.clear();
    if (changed && emit_change) {
        emit vaultStateChanged();
    }
}

void DesktopAppController::setVaultActionBusy(bool busy) {
    if (vaultActionBusy_ != busy) {
        vaultActionBusy_ = busy;
        emit vaultStateChanged();
    }
}

// ---------------------------------------------------------------------------------------------
// The agent connection.

bool DesktopAppController::isAgentSecurityError(const QString& text) {
    const QString trimmed = text.trimmed();
    return trimmed.contains(QLatin1String("authentication"), Qt::CaseInsensitive) ||
           trimmed.contains(QLatin1String("encryption"), Qt::CaseInsensitive) ||
           trimmed.contains(QLatin1String("endpoint name is empty"), Qt::CaseInsensitive);
}

bool DesktopAppController::agentClientUsable() const {
    return agentClient != nullptr && agentClient->is_connected();
}

void DesktopAppController::connectAgent() {
    if (agentEndpointName_.isEmpty()) {
        return;
    }
    QString key_error;
    const QByteArray key = zorvan::desktop::load_or_create_ipc_auth_key(secureStore_, &key_error);
    if (key.size() != kIpcKeyBytes) {
        failPendingAdmissionsAfterReconnect(is_blank(key_error) ? tr("Agent authentication is not available.")
                                                                : key_error);
        return;
    }
    if (agentClient == nullptr) {
        agentClient = new LocalRpcAsyncClient(this);
        agentClient->set_reconnect_backoff(kReconnectBackoffMinimumMs, kReconnectBackoffMaximumMs);
        connect(agentClient, &LocalRpcAsyncClient::connection_changed, this,
                &DesktopAppController::onAgentConnectionStateChanged);
        connect(agentClient, &LocalRpcAsyncClient::request_finished, this,
                &DesktopAppController::handleAgentResponse);
        connect(agentClient, &LocalRpcAsyncClient::request_pending_slow, this,
                &DesktopAppController::logPendingRequests);
        connect(agentClient, &LocalRpcAsyncClient::event_received, this, &DesktopAppController::handleAgentEvent);
        connect(agentClient, &LocalRpcAsyncClient::transport_error, this,
                &DesktopAppController::handleAgentTransportError);
    }
    agentClient->set_auth_secret(key);
    agentClient->connect_to_endpoint(agentEndpointName_);
}

void DesktopAppController::applyAgentStatus(AgentLaunchOutcome outcome) {
    setAgentEndpointName(outcome.endpoint);
    if (agentEndpointName_.isEmpty()) {
        agentConnected_ = false;
        agentReady_ = false;
        agentConnecting = false;
        agentStatusText_ = tr("Agent unavailable");
        agentErrorText_ = tr("Zorvanta Agent is not configured.");
        emit agentStateChanged();
        return;
    }
    if (outcome.connected) {
        const QJsonObject& hello = outcome.hello;
        agentConnected_ = true;
        agentReady_ = json_bool(hello, "ready", true);
        agentConnecting = false;
        agentStatusText_ = tr("Agent connected");
        agentErrorText_.clear();
        if (hello.value(QLatin1String("version")).isString()) {
            agentVersion_ = hello.value(QLatin1String("version")).toString();
        }
        agentPid_ = json_int64(hello.value(QLatin1String("pid")), agentPid_);
        if (hello.contains(QLatin1String("sequence")) && hello.contains(QLatin1String("session"))) {
            applyAgentSnapshot(hello, json_int64(hello.value(QLatin1String("sequence")), 0));
        }
        emit agentStateChanged();
    } else {
        agentConnected_ = false;
        agentReady_ = false;
        if (outcome.start_pending) {
            agentConnecting = true;
            agentStatusText_ = tr("Agent starting");
            agentErrorText_.clear();
        } else {
            agentConnecting = false;
            agentStatusText_ = tr("Agent unavailable");
            agentErrorText_ = is_blank(outcome.error) ? tr("Zorvanta Agent is not available.") : outcome.error;
        }
        emit agentStateChanged();
    }
    connectAgent();
}

void DesktopAppController::onAgentConnectionStateChanged(bool connected) {
    if (connected) {
        if (agentReconnecting_) {
            agentResyncPending = true;
        }
        const bool resync = agentResyncPending;
        bool changed = !agentConnected_;
        agentConnected_ = true;
        if (resync && agentReady_) {
            agentReady_ = false;
            changed = true;
        }
        if (agentConnecting) {
            agentConnecting = false;
            changed = true;
        }
        const QString status = resync ? tr("Reconnecting to agent") : tr("Agent connected");
        if (agentStatusText_ != status) {
            agentStatusText_ = status;
            changed = true;
        }
        if (!agentErrorText_.isEmpty()) {
            agentErrorText_.clear();
            changed = true;
        }
        if (changed) {
            emit agentStateChanged();
        }
        subscribeAgentEvents();
        return;
    }
    if (isAgentSecurityError(agentErrorText_)) {
        return;
    }
    if (agentConnected_ || agentReconnecting_) {
        beginAgentReconnect(false);
    } else if (!agentConnecting) {
        failPendingAdmissionsAfterReconnect(tr("Zorvanta Agent disconnected."));
    }
}

void DesktopAppController::handleAgentTransportError(const QString& error) {
    const QString text = error.trimmed();
    if (isAgentSecurityError(text)) {
        failPendingAdmissionsAfterReconnect(agent_ipc_error_text(text));
        return;
    }
    if (!text.isEmpty() && (!agentConnecting || agentConnected_)) {
        if (agentConnected_ || agentReconnecting_) {
            beginAgentReconnect(false);
        } else {
            failPendingAdmissionsAfterReconnect(agent_ipc_error_text(text));
        }
    }
}

void DesktopAppController::logPendingRequests(const QString& method, const QString& id, qlonglong elapsed_ms,
                                              int pending_count) {
    ZV_LOG_WARNING("desktop_agent ipc_request_pending method={} request_fp={} elapsed_ms={} pending={}", method,
                   zorvan::log_fingerprint(id, kRequestFingerprintLength), elapsed_ms, pending_count);
}

void DesktopAppController::beginAgentReconnect(bool reconnect_now) {
    bool changed = false;
    if (!agentReconnecting_) {
        agentReconnecting_ = true;
        agentReconnectSlowTimer.start();
        changed = true;
    }
    pendingSubscribeId.clear();
    pendingSnapshotId.clear();
    agentResyncPending = false;
    if (agentConnected_ || agentReady_ || !agentConnecting) {
        changed = true;
    }
    agentConnected_ = false;
    agentReady_ = false;
    agentConnecting = true;
    const QString status = tr("Reconnecting to agent");
    if (agentStatusText_ != status) {
        agentStatusText_ = status;
        changed = true;
    }
    if (!agentErrorText_.isEmpty()) {
        agentErrorText_.clear();
        changed = true;
    }
    if (changed) {
        emit agentStateChanged();
    }
    // A client stopped by the controller's own teardown stays stopped.
    if (reconnect_now && agentClient != nullptr && !tearingDown) {
        agentClient->reconnect_now();
    }
}

void DesktopAppController::onAgentReconnectSlow() {
    if (!agentReconnecting_) {
        return;
    }
    agentReconnecting_ = false;
    agentResyncPending = false;
    failPendingAdmissionsAfterReconnect(tr("The Zorvanta Agent is taking longer than expected to reconnect."));
}

void DesktopAppController::finishAgentReconnect() {
    if (!agentResyncPending) {
        return;
    }
    agentReconnecting_ = false;
    agentResyncPending = false;
    agentReconnectSlowTimer.stop();
    forgetPendingVaultBrowse();
    endFolderUploadPreparation(true);
    setVaultActionBusy(false);
    emit agentStateChanged();
}

void DesktopAppController::failPendingAdmissionsAfterReconnect(const QString& error) {
    agentReconnectSlowTimer.stop();

    if (!pendingRelayReceiveId.isEmpty()) {
        pendingRelayReceiveId.clear();
        relayReceiveLink.clear();
        setRelayReceiveError(tr("Download admission is unknown after reconnecting. Check the transfer list before "
                                "retrying."));
        emit relayStateChanged();
    }
    if (!pendingBundleReceiveId.isEmpty()) {
        pendingBundleReceiveId.clear();
        bundleReceiveLink.clear();
        relayDownloadMetadataBusy_ = false;
        relayDownloadMetadataRetrying_ = false;
        setRelayReceiveError(tr("Batch download admission is unknown after reconnecting. Check the transfer list "
                                "before retrying."));
    }

    pendingTeamsWorkspacesId.clear();
    pendingTeamsSelectId.clear();
    pendingTeamMembersId.clear();
    pendingTeamVaultAccessId.clear();
    pendingTeamsActionId.clear();

    const bool settingPending = !pendingPreventSleepId.isEmpty() || !pendingPauseOnEmptyScanId.isEmpty();
    if (!pendingTransferLimitsId.isEmpty()) {
        pendingTransferLimitsId.clear();
        transferSettingsUnconfirmed = true;
        transferResourcesError_ = tr("Reconnect to confirm transfer settings.");
        emit transferResourcesChanged();
    }
    pendingPreventSleepId.clear();
    pendingPauseOnEmptyScanId.clear();

    pendingProductContextRequests.clear();
    latestProductContextId.clear();
    relayContextInFlight = false;
    relayContextLoaded = false;
    scheduleProductContextRetry();
    relayContextError_ = tr("Zorvanta Agent is not available.");

    teamsLoading_ = false;
    teamMembersLoading_ = false;
    teamVaultAccessLoading_ = false;
    teamsActionBusy_ = false;

    pendingVaultIds.clear();
    pendingShareLinkResolves.clear();
    pendingMoveDestinationIds.clear();
    latestMoveDestinationId.clear();
    pendingVaultMoveId.clear();
    pendingVaultSettingsSaveId.clear();
    pendingVaultSettingsRefreshId.clear();
    pendingVaultSelectRequests.clear();
    latestVaultSelectId.clear();
    forgetPendingVaultBrowse();
    endFolderUploadPreparation(true);
    vaultLoading_ = false;
    vaultActionBusy_ = false;
    vaultShareLinksLoading_ = false;
    vaultAdminLoading_ = false;

    const QString mapped = agent_ipc_error_text(error);
    bool changed = false;
    for (bool* flag : {&agentReconnecting_, &agentConnected_, &agentReady_, &agentConnecting}) {
        if (*flag) {
            *flag = false;
            changed = true;
        }
    }
    agentResyncPending = false;
    const QString unavailable = tr("Agent unavailable");
    if (agentStatusText_ != unavailable) {
        agentStatusText_ = unavailable;
        changed = true;
    }
    const QString text = mapped.isEmpty() ? tr("Zorvanta Agent is not available.") : mapped;
    if (agentErrorText_ != text) {
        agentErrorText_ = text;
        changed = true;
    }
    if (changed) {
        emit agentStateChanged();
    }
    if (settingPending) {
        emit appSettingsChanged();
    }
}

void DesktopAppController::retryAgentConnection() {
    if (agentEndpointName_.isEmpty()) {
        return;
    }
    beginAgentReconnect(false);
    if (agentClient != nullptr) {
        agentClient->reconnect_now();
    } else {
        connectAgent();
    }
}

// ---------------------------------------------------------------------------------------------
// Snapshots and events.

void DesktopAppController::applyAgentSnapshot(const QJsonObject& snapshot, qint64 sequence) {
    if (snapshot.isEmpty()) {
        return;
    }
    const bool ready = json_bool(snapshot, "ready", false);
    const QString endpoint = json_text(snapshot, "endpoint").trimmed();
    const QString version = json_text(snapshot, "version");
    const qint64 pid = json_int64(snapshot.value(QLatin1String("pid")), 0);
    const qint64 snapshot_sequence = json_int64(snapshot.value(QLatin1String("sequence")), sequence);
    const QString state = json_text(snapshot, "state", ready ? QStringLiteral("ready") : QString());
    const QString status = ready ? tr("Agent ready") : tr("Agent starting");

    bool changed = false;
    const auto store = [&changed](auto& member, const auto& value) {
        if (member != value) {
            member = value;
            changed = true;
        }
    };
    store(agentConnected_, true);
    store(agentConnecting, false);
    store(agentReady_, ready);
    if (!endpoint.isEmpty() && setAgentEndpointName(endpoint)) {
        changed = true;
    }
    store(agentVersion_, version);
    store(agentPid_, pid);
    const qint64 latest = std::max(sequence, snapshot_sequence);
    if (latest > 0) {
        store(agentLastSequence_, latest);
    }
    store(agentStatusText_, status);
    if (!agentErrorText_.isEmpty()) {
        agentErrorText_.clear();
        changed = true;
    }

    if (!state.isEmpty()) {
        ZV_LOG_DEBUG("desktop_agent snapshot state={} sequence={} ready={} pid={}", state, agentLastSequence_,
                     bool_text(agentReady_), agentPid_);
    }

    const auto apply_if_present = [&snapshot](const char* key, auto applier) {
        const QJsonObject section = json_object(snapshot, key);
        if (!section.isEmpty()) {
            applier(section);
        }
    };
    apply_if_present("session", [this](const QJsonObject& s) { applySessionState(s); });
    apply_if_present("auth", [this](const QJsonObject& s) { applyAuthState(s); });
    apply_if_present("teams", [this](const QJsonObject& s) { applyTeamsState(s); });
    apply_if_present("relay", [this](const QJsonObject& s) { applyRelayState(s); });
    apply_if_present("vault", [this](const QJsonObject& s) { apply_vault_state(s); });
    apply_if_present("transfer_queue", [this](const QJsonObject& s) { applyTransferQueueState(s); });
    apply_if_present("updates", [this](const QJsonObject& s) { applyUpdateState(s); });
    const QJsonObject power = json_object(snapshot, "power");
    applyTransferResourcesState(json_object(snapshot, "transfer_resources"));
    if (!power.isEmpty()) {
        applyPowerState(power);
    }

    if (!relayCloudOptionsVerified_) {
        relayRefreshCloudOptions();
    }
    if (changed) {
        emit agentStateChanged();
    }
}

void DesktopAppController::handleAgentEvent(const RpcEvent& event) {
    if (event.event == QLatin1String("agent.snapshotChanged")) {
        applyAgentSnapshot(event.payload, event.sequence);
    } else if (event.event == QLatin1String("agent.transferQueueChanged")) {
        applyTransferQueueChange(event.payload);
    } else if (event.event == QLatin1String("agent.relayTransfersChanged")) {
        applyRelayTransfersChange(event.payload);
    } else if (event.event == QLatin1String("agent.vaultTransfersChanged")) {
        applyVaultTransfersChange(event.payload);
    }
}

// Stand-ins until the section and delta appliers land: each reports its domain as changed for a
// non-empty input and stores nothing; the session applier only notes a checked saved session.
void DesktopAppController::applySessionState(const QJsonObject& section) {
    if (json_bool(section, "restore_checked", false)) {
        savedSessionChecked = true;
    }
    emit authStateChanged();
}

void DesktopAppController::applyAuthState(const QJsonObject&) {
    emit authStateChanged();
}

void DesktopAppController::applyTeamsState(const QJsonObject&) {
    emit teamsStateChanged();
}

void DesktopAppController::applyRelayState(const QJsonObject&) {
    emit relayStateChanged();
}

void DesktopAppController::apply_vault_state(const QJsonObject&) {
    emit vaultStateChanged();
}

void DesktopAppController::applyTransferQueueState(const QJsonObject&) {
    emit transferQueueStateChanged();
}

void DesktopAppController::applyUpdateState(const QJsonObject&) {
    emit updateStateChanged();
}

void DesktopAppController::applyTransferResourcesState(const QJsonObject& section) {
    if (!section.isEmpty()) {
        emit transferResourcesChanged();
    }
}

void DesktopAppController::applyPowerState(const QJsonObject&) {
    emit appSettingsChanged();
}

void DesktopAppController::applyTransferQueueChange(const QJsonObject& payload) {
    if (!payload.isEmpty()) {
        emit transferQueueStateChanged();
    }
}

void DesktopAppController::applyRelayTransfersChange(const QJsonObject& payload) {
    if (!payload.isEmpty()) {
        emit relayStateChanged();
    }
}

void DesktopAppController::applyVaultTransfersChange(const QJsonObject& payload) {
    if (!payload.isEmpty()) {
        emit vaultStateChanged();
    }
}

// ---------------------------------------------------------------------------------------------
// Responses.

namespace {

// Which bookkeeping members a response's id matched, computed before anything changes.
struct MatchedMembers {
    bool subscribe = false;
    bool snapshot = false;
    bool prevent_sleep = false;
    bool pause_on_empty_scan = false;
    bool auth = false;
    bool sign_out = false;
    bool teams = false;
    bool relay_control = false;
    bool relay_send = false;
    bool relay_receive = false;
    bool bundle_receive = false;
    bool download_metadata = false;
    bool product_context = false;
    bool cloud_options = false;
    bool cloud_list = false;
    bool cloud_action = false;
    bool vault = false;
    bool share_link = false;
    bool folder_upload = false;
    bool vault_browse = false;
    bool move_destination = false;
    bool vault_move = false;
    bool vault_settings_save = false;
    bool vault_settings_refresh = false;
    bool vault_select = false;
    bool queue = false;
    bool sync_failure_clear = false;
    bool update = false;

    bool any() const {
        return subscribe || snapshot || prevent_sleep || pause_on_empty_scan || auth || sign_out || teams ||
               relay_control || relay_send || relay_receive || bundle_receive || download_metadata ||
               product_context || cloud_options || cloud_list || cloud_action || vault || share_link ||
               folder_upload || vault_browse || move_destination || vault_move || vault_settings_save ||
               vault_settings_refresh || vault_select || queue || sync_failure_clear || update;
    }
};

bool same_id(const QString& slot, const QString& id) {
    return !slot.isEmpty() && slot == id;
}

} // namespace

void DesktopAppController::handleAgentResponse(const RpcResponse& response) {
    const QString& id = response.id;
    if (same_id(pendingTransferLimitsId, id)) {
        handleTransferLimitsResponse(response);
        return;
    }
    if (ignoredDownloadMetadataIds.remove(id)) {
        return;
    }
    const auto account = pendingAccountRequests.constFind(id);
    if (account != pendingAccountRequests.constEnd()) {
        const QString account_id = account.value();
        pendingAccountRequests.erase(account);
        handleAccountResponse(response, account_id);
        return;
    }

    MatchedMembers m;
    m.subscribe = same_id(pendingSubscribeId, id);
    m.snapshot = same_id(pendingSnapshotId, id);
    m.prevent_sleep = same_id(pendingPreventSleepId, id);
    m.pause_on_empty_scan = same_id(pendingPauseOnEmptyScanId, id);
    m.auth = pendingAuthIds.contains(id);
    m.sign_out = same_id(pendingSignOutId, id);
    m.teams = same_id(pendingTeamsWorkspacesId, id) || same_id(pendingTeamsSelectId, id) ||
              same_id(pendingTeamMembersId, id) || same_id(pendingTeamVaultAccessId, id) ||
              same_id(pendingTeamsActionId, id);
    m.relay_control = same_id(pendingRelayControlId, id);
    m.relay_send = same_id(pendingRelaySendId, id);
    m.relay_receive = same_id(pendingRelayReceiveId, id);
    m.bundle_receive = same_id(pendingBundleReceiveId, id);
    m.download_metadata = same_id(pendingDownloadMetadataId, id);
    m.product_context = pendingProductContextRequests.contains(id);
    m.cloud_options = same_id(pendingCloudOptionsId, id);
    m.cloud_list = same_id(pendingCloudListId, id);
    m.cloud_action = pendingCloudActions.contains(id);
    m.vault = pendingVaultIds.contains(id) || same_id(pendingVaultBrowseId, id);
    m.share_link = pendingShareLinkResolves.contains(id);
    m.folder_upload = same_id(pendingFolderUploadId, id);
    m.vault_browse = same_id(pendingVaultBrowseId, id);
    m.move_destination = pendingMoveDestinationIds.contains(id);
    m.vault_move = same_id(pendingVaultMoveId, id);
    m.vault_settings_save = same_id(pendingVaultSettingsSaveId, id);
    m.vault_settings_refresh = same_id(pendingVaultSettingsRefreshId, id);
    m.vault_select = pendingVaultSelectRequests.contains(id);
    m.queue = same_id(pendingQueueRequestId, id);
    m.sync_failure_clear = same_id(pendingSyncFailureClearId, id);
    m.update = same_id(pendingUpdateCheckId, id) || same_id(pendingUpdateDownloadId, id) ||
               same_id(pendingUpdateOtherId, id);

    if (ignoredCloudRequestIds.remove(id)) {
        return;
    }
    if (pendingCloudStatusRequests.contains(id) || same_id(pendingCloudFocusId, id) ||
        same_id(pendingCloudLinksListId, id) || same_id(pendingCloudLinksForgetId, id)) {
        // Stand-in until the cloud-transfer results land: the request is only forgotten.
        pendingCloudStatusRequests.remove(id);
        if (same_id(pendingCloudFocusId, id)) {
            pendingCloudFocusId.clear();
        } else if (same_id(pendingCloudLinksListId, id)) {
            pendingCloudLinksListId.clear();
        } else if (same_id(pendingCloudLinksForgetId, id)) {
            pendingCloudLinksForgetId.clear();
        }
        return;
    }
    if (!m.any()) {
        return;
    }

    const bool success = response.valid && response.ok;
    if (agentReconnecting_ && !response.valid) {
        // Lost connection: release only what waited for this answer; the reconnect resets the rest.
        if (m.subscribe) {
            pendingSubscribeId.clear();
        }
        if (m.snapshot) {
            pendingSnapshotId.clear();
        }
        if (m.prevent_sleep) {
            pendingPreventSleepId.clear();
            emit appSettingsChanged();
        }
        if (m.pause_on_empty_scan) {
            pendingPauseOnEmptyScanId.clear();
            emit appSettingsChanged();
        }
        if (m.relay_receive) {
            pendingRelayReceiveId.clear();
            relayReceiveLink.clear();
            setRelayReceiveError(tr("Download admission is unknown after reconnecting. Check the transfer list "
                                    "before retrying."));
        }
        if (m.bundle_receive) {
            pendingBundleReceiveId.clear();
            bundleReceiveLink.clear();
            relayDownloadMetadataBusy_ = false;
            relayDownloadMetadataRetrying_ = false;
            setRelayReceiveError(tr("Batch download admission is unknown after reconnecting. Check the transfer "
                                    "list before retrying."));
        }
        if (m.relay_send) {
            pendingRelaySendId.clear();
            relaySendSelectionKey.clear();
            relaySendGeneration = 0;
            setRelayError(tr("Relay transfer admission is unknown after reconnecting. Check the transfer list "
                             "before retrying."));
        }
        if (m.product_context) {
            pendingProductContextRequests.remove(id);
            if (latestProductContextId == id) {
                latestProductContextId.clear();
            }
            relayContextError_ = tr("Zorvanta Agent disconnected while loading workspace limits.");
            emit relayStateChanged();
        }
        return;
    }

    if ((m.subscribe || m.snapshot) && !success) {
        if (m.subscribe) {
            pendingSubscribeId.clear();
        }
        if (m.snapshot) {
            pendingSnapshotId.clear();
        }
        const QString message = response.valid ? response.error_message : response.parse_error;
        if (isAgentSecurityError(message)) {
            failPendingAdmissionsAfterReconnect(agent_ipc_error_text(message));
        } else {
            beginAgentReconnect(true);
        }
        return;
    }

    // Clearing, in the fixed order.
    if (m.subscribe) {
        pendingSubscribeId.clear();
    }
    if (m.snapshot) {
        pendingSnapshotId.clear();
    }
    if (m.prevent_sleep) {
        pendingPreventSleepId.clear();
        emit appSettingsChanged();
    }
    if (m.pause_on_empty_scan) {
        pendingPauseOnEmptyScanId.clear();
        emit appSettingsChanged();
    }
    if (m.auth) {
        pendingAuthIds.remove(id);
    }
    if (m.sign_out) {
        pendingSignOutId.clear();
    }
    if (m.teams || m.relay_control) {
        for (QString* slot : {&pendingTeamsWorkspacesId, &pendingTeamsSelectId, &pendingTeamMembersId,
                              &pendingTeamVaultAccessId, &pendingTeamsActionId, &pendingRelayControlId}) {
            if (same_id(*slot, id)) {
                slot->clear();
            }
        }
    }
    if (m.cloud_options) {
        pendingCloudOptionsId.clear();
    }
    if (m.cloud_list) {
        pendingCloudListId.clear();
        cloudTransfersLoading = false;
    }
    if (m.cloud_action) {
        pendingCloudActions.remove(id);
        cloudTransfersActionId.clear();
    }
    if (m.product_context) {
        pendingProductContextRequests.remove(id);
        if (latestProductContextId == id) {
            latestProductContextId.clear();
        }
    }
    if (m.relay_send) {
        pendingRelaySendId.clear();
        relaySendSelectionKey.clear();
        relaySendGeneration = 0;
        emit relayStateChanged();
    }
    if (m.relay_receive) {
        pendingRelayReceiveId.clear();
        relayReceiveLink.clear();
        emit relayStateChanged();
    }
    if (m.bundle_receive) {
        pendingBundleReceiveId.clear();
        bundleReceiveLink.clear();
        relayDownloadMetadataRetrying_ = false;
        relayDownloadMetadataBusy_ = false;
        emit relayStateChanged();
    }
    if (m.download_metadata) {
        pendingDownloadMetadataId.clear();
    }
    if (m.queue) {
        pendingQueueRequestId.clear();
    }
    if (m.sync_failure_clear) {
        pendingSyncFailureClearId.clear();
    }
    if (m.update) {
        for (QString* slot : {&pendingUpdateCheckId, &pendingUpdateDownloadId, &pendingUpdateOtherId}) {
            if (same_id(*slot, id)) {
                slot->clear();
            }
        }
    }
    pendingVaultIds.remove(id);
    pendingShareLinkResolves.remove(id);
    if (m.move_destination) {
        pendingMoveDestinationIds.remove(id);
        if (latestMoveDestinationId == id) {
            latestMoveDestinationId.clear();
        }
    }
    if (m.vault_move) {
        pendingVaultMoveId.clear();
    }
    if (m.folder_upload) {
        endFolderUploadPreparation(true);
    }
    if (m.vault_browse) {
        pendingVaultIds.remove(pendingVaultBrowseId);
        pendingVaultBrowseId.clear();
        vaultPendingNavigationObjectId.clear();
        vaultPendingNavigationName.clear();
        emit vaultStateChanged();
    }
    if (m.vault_settings_save) {
        pendingVaultSettingsSaveId.clear();
    }
    if (m.vault_settings_refresh) {
        pendingVaultSettingsRefreshId.clear();
    }
    if (m.vault_select) {
        pendingVaultSelectRequests.remove(id);
        if (latestVaultSelectId != id) {
            // An older workspace switch has no further effect.
            return;
        }
        latestVaultSelectId.clear();
    }

    if (success) {
        signOutConfirmed = m.sign_out && json_bool(response.result, "ok", false);
        applyResultSnapshot(response.result);
        signOutConfirmed = false;
        if (m.subscribe || m.snapshot) {
            finishAgentReconnect();
        }
        return;
    }

    // Rejections and failures of the feature requests are handled with their features; until then
    // only the settings dialogs hear of the end of their request.
    if (m.vault_settings_save) {
        emit vaultSettingsSaveFinished(false);
    }
    if (m.vault_settings_refresh) {
        emit vaultSettingsRefreshFinished(false);
    }
}

void DesktopAppController::applyResultSnapshot(const QJsonObject& result) {
    const QJsonObject carried = json_object(result, "snapshot");
    applyAgentSnapshot(carried.isEmpty() ? result : carried, json_int64(result.value(QLatin1String("sequence")), 0));
}

void DesktopAppController::handleTransferLimitsResponse(const RpcResponse& response) {
    pendingTransferLimitsId.clear();
    const bool success = response.valid && response.ok;
    const QJsonValue ok = response.result.value(QLatin1String("ok"));
    if (success && ok.isBool() && ok.toBool()) {
        transferSettingsUnconfirmed = false;
        transferResourcesError_.clear();
        const QJsonObject snapshot = json_object(response.result, "snapshot");
        applyAgentSnapshot(snapshot, json_int64(snapshot.value(QLatin1String("sequence")), 0));
    } else {
        transferSettingsUnconfirmed = !response.valid;
        transferResourcesError_ = json_text(response.result, "error");
        if (transferResourcesError_.isEmpty()) {
            transferResourcesError_ = tr("Could not save transfer settings. Reconnect or try again.");
        }
    }
    emit transferResourcesChanged();
}

void DesktopAppController::handleAccountResponse(const RpcResponse& response, const QString& account_id) {
    if (response.valid && response.ok) {
        account_.applyReply(response.result);
        return;
    }
    account_.applyReply(QJsonObject{{QStringLiteral("id"), account_id},
                                    {QStringLiteral("ok"), false},
                                    {QStringLiteral("error"), tr("The account request could not be completed.")}});
}

void DesktopAppController::sendAccountExecute(const QJsonObject& command) {
    const QJsonValue command_id = command.value(QLatin1String("id"));
    if (agentClientUsable()) {
        const QString request_id = agentClient->send_request(QStringLiteral("account.execute"), command);
        if (!request_id.isEmpty()) {
            const QString id_text = command_id.toVariant().toString();
            pendingAccountRequests.insert(request_id, id_text);
            return;
        }
    }
    account_.applyReply(QJsonObject{{QStringLiteral("id"), command_id},
                                    {QStringLiteral("ok"), false},
                                    {QStringLiteral("error"), tr("Reconnect to manage your account.")}});
}

// ---------------------------------------------------------------------------------------------
// Request senders.

QString DesktopAppController::sendRaw(const QString& method, const QJsonObject& params) {
    return agentClient->send_request(method, params);
}

bool DesktopAppController::sendAuthRequest(const QString& method, const QJsonObject& params, QString* request_id) {
    const QString trimmed = method.trimmed();
    if (!agentClientUsable() || trimmed.isEmpty()) {
        return false;
    }
    const QString id = sendRaw(trimmed, params);
    if (id.isEmpty()) {
        return false;
    }
    pendingAuthIds.insert(id);
    if (request_id != nullptr) {
        *request_id = id;
    }
    return true;
}

bool DesktopAppController::sendVaultRequest(const QString& method, const QJsonObject& params, QString* request_id) {
    const QString trimmed = method.trimmed();
    if (!agentClientUsable() || trimmed.isEmpty()) {
        return false;
    }
    const QString id = sendRaw(trimmed, params);
    if (id.isEmpty()) {
        return false;
    }
    pendingVaultIds.insert(id);
    if (request_id != nullptr) {
        *request_id = id;
    }
    return true;
}

bool DesktopAppController::sendTeamsRequest(const QString& method, const QJsonObject& params, int action_kind) {
    const QString trimmed = method.trimmed();
    if (!agentClientUsable() || trimmed.isEmpty()) {
        return false;
    }
    const QString id = sendRaw(trimmed, params);
    if (id.isEmpty()) {
        return false;
    }
    pendingTeamsActionId = id;
    pendingTeamsActionKind = action_kind;
    return true;
}

bool DesktopAppController::sendQueueRequest(const QString& method, const QJsonObject& params, QString* request_id) {
    const QString trimmed = method.trimmed();
    if (!agentClientUsable() || trimmed.isEmpty()) {
        return false;
    }
    pendingQueueRequestId = sendRaw(trimmed, params);
    if (request_id != nullptr) {
        *request_id = pendingQueueRequestId;
    }
    return !pendingQueueRequestId.isEmpty();
}

bool DesktopAppController::sendUpdatesRequest(const QString& method, const QJsonObject& params) {
    const QString trimmed = method.trimmed();
    if (!agentClientUsable() || trimmed.isEmpty()) {
        return false;
    }
    const QString id = sendRaw(trimmed, params);
    if (id.isEmpty()) {
        return false;
    }
    if (trimmed == QLatin1String("updates.check")) {
        pendingUpdateCheckId = id;
    } else if (trimmed == QLatin1String("updates.download")) {
        pendingUpdateDownloadId = id;
    } else {
        pendingUpdateOtherId = id;
    }
    return true;
}

bool DesktopAppController::sendRelayBeginReceive(const QString& method, const QJsonObject& params) {
    const QString trimmed = method.trimmed();
    if (!agentClientUsable() || trimmed.isEmpty()) {
        return false;
    }
    if (trimmed == QLatin1String("relay.beginReceive")) {
        if (relayBeginReceiveAdmissionBusy()) {
            return false;
        }
        pendingRelayReceiveId = sendRaw(trimmed, params);
        relayReceiveLink = params.value(QLatin1String("download_link")).toString();
        emit relayStateChanged();
        return !pendingRelayReceiveId.isEmpty();
    }
    pendingRelayControlId = sendRaw(trimmed, params);
    return !pendingRelayControlId.isEmpty();
}

bool DesktopAppController::sendRelayBeginSend(const QJsonObject& params) {
    if (!agentClientUsable() || !pendingRelaySendId.isEmpty()) {
        return false;
    }
    const QString id = sendRaw(QStringLiteral("relay.beginSend"), params);
    if (id.isEmpty()) {
        return false;
    }
    pendingRelaySendId = id;
    // Stand-in signature until relay staging lands: the staged file keys, no tree manifest.
    relaySendSelectionKey =
        QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("files"),
                                                     QJsonArray::fromStringList(stagedRelayFileKeys)},
                                                    {QStringLiteral("tree_manifest"), QJsonObject()}})
                              .toJson(QJsonDocument::Compact));
    relaySendGeneration = relayStagingGeneration;
    return true;
}

bool DesktopAppController::sendRelayRefreshProductContext(const QString& context_key,
                                                          const QString& expected_workspace_id, bool force) {
    if (!agentClientUsable() || is_blank(context_key) || is_blank(expected_workspace_id)) {
        return false;
    }
    const QString id = sendRaw(QStringLiteral("relay.refreshProductContext"),
                               QJsonObject{{QStringLiteral("expected_workspace_id"), expected_workspace_id.trimmed()},
                                           {QStringLiteral("force"), force}});
    if (id.isEmpty()) {
        return false;
    }
    pendingProductContextRequests.insert(id, context_key);
    latestProductContextId = id;
    return true;
}

bool DesktopAppController::sendTeamsRefreshWorkspaces() {
    if (!agentClientUsable()) {
        return false;
    }
    pendingTeamsWorkspacesId = sendRaw(QStringLiteral("teams.refreshWorkspaces"), QJsonObject());
    return !pendingTeamsWorkspacesId.isEmpty();
}

bool DesktopAppController::sendTeamsRefreshMembers() {
    if (!agentClientUsable()) {
        return false;
    }
    pendingTeamMembersId = sendRaw(QStringLiteral("teams.refreshMembers"), QJsonObject());
    return !pendingTeamMembersId.isEmpty();
}

bool DesktopAppController::sendTeamsRefreshVaultAccess() {
    if (!agentClientUsable()) {
        return false;
    }
    pendingTeamVaultAccessId = sendRaw(QStringLiteral("teams.refreshVaultAccess"), QJsonObject());
    return !pendingTeamVaultAccessId.isEmpty();
}

bool DesktopAppController::sendTeamsSelectWorkspace(const QString& workspace_id) {
    const QString trimmed = workspace_id.trimmed();
    if (!agentClientUsable() || trimmed.isEmpty()) {
        return false;
    }
    pendingTeamsSelectId =
        sendRaw(QStringLiteral("teams.selectWorkspace"), QJsonObject{{QStringLiteral("workspace_id"), trimmed}});
    return !pendingTeamsSelectId.isEmpty();
}

void DesktopAppController::requestAgentSnapshot() {
    if (!agentClientUsable() || !pendingSnapshotId.isEmpty()) {
        return;
    }
    pendingSnapshotId = sendRaw(QStringLiteral("agent.snapshot"), QJsonObject());
}

void DesktopAppController::subscribeAgentEvents() {
    if (!agentClientUsable() || !pendingSubscribeId.isEmpty()) {
        return;
    }
    pendingSubscribeId = sendRaw(QStringLiteral("agent.subscribe"), QJsonObject());
}

bool DesktopAppController::relayRefreshCloudOptions() {
    if (!pendingCloudOptionsId.isEmpty() || !agentClientUsable()) {
        return false;
    }
    const QString workspace = activeWorkspaceId_.isEmpty() ? QStringLiteral("private") : activeWorkspaceId_;
    pendingCloudOptionsId =
        sendRaw(QStringLiteral("cloudTransfers.options"), QJsonObject{{QStringLiteral("workspace_id"), workspace}});
    return !pendingCloudOptionsId.isEmpty();
}

bool DesktopAppController::setTransferResourceLimits(int cpu_workers, int memory_percent) {
    if (!agentReady_ || !agentClientUsable() || !transferResourcesSupported_ || transferResourcesBusy()) {
        return false;
    }
    if (static_cast<std::uint32_t>(cpu_workers) > kMaximumCpuWorkers || memory_percent < kMinimumMemoryPercent ||
        memory_percent > kMaximumMemoryPercent) {
        return false;
    }
    if (cpu_workers > transferAvailableCpuWorkers_) {
        return false;
    }
    const QString id = sendRaw(QStringLiteral("transfers.resources.setLimits"),
                               QJsonObject{{QStringLiteral("cpu_workers"), cpu_workers},
                                           {QStringLiteral("memory_percent"), memory_percent}});
    if (id.isEmpty()) {
        return false;
    }
    transferResourcesError_.clear();
    transferSettingsUnconfirmed = false;
    pendingTransferLimitsId = id;
    emit transferResourcesChanged();
    return true;
}
