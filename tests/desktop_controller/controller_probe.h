#pragma once

// Reaches into the controller the way its own parts do: the private slots, the requests in flight
// and the timers. Only tests define this class.

#include "desktop_app/desktop_app_controller.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_ipc/desktop_ipc_client.h"

#include <QJsonObject>
#include <QString>

#include <memory>

class DesktopAppControllerProbe {
public:
    explicit DesktopAppControllerProbe(DesktopAppController& controller) : c(controller) {}

    void event(const QString& name, qint64 sequence, const QJsonObject& payload) {
        zorvan::desktop::ipc::RpcEvent e;
        e.valid = true;
        e.event = name;
        e.sequence = sequence;
        e.payload = payload;
        c.handleAgentEvent(e);
    }
    void response(const zorvan::desktop::ipc::RpcResponse& r) { c.handleAgentResponse(r); }
    void snapshot(const QJsonObject& snapshot, qint64 sequence) { c.applyAgentSnapshot(snapshot, sequence); }
    void connection(bool connected) { c.onAgentConnectionStateChanged(connected); }
    void transport_error(const QString& error) { c.handleAgentTransportError(error); }
    void begin_reconnect(bool now) { c.beginAgentReconnect(now); }
    void fail_pending(const QString& error) { c.failPendingAdmissionsAfterReconnect(error); }
    void log_pending(const QString& method, const QString& id, qlonglong elapsed, int count) {
        c.logPendingRequests(method, id, elapsed, count);
    }
    void account_execute(const QJsonObject& command) { c.sendAccountExecute(command); }
    bool open_external(const QUrl& url) { return c.openExternalUrl(url); }
    void open_browser_action(int kind, const QString& failure, const QString& title, const QString& message) {
        c.openBrowserAction(kind, failure, title, message);
    }
    bool normalize_retention(int seconds, int minimum, int maximum) {
        c.relayCloudRetentionSeconds_ = seconds;
        c.relayCloudMinimumRetentionSeconds_ = minimum;
        c.relayCloudMaximumRetentionSeconds_ = maximum;
        return c.normalizeRelayCloudRetention();
    }
    bool save_policy(bool always) { return c.saveRelayCloudPolicyPreference(always); }
    void reset_cloud(bool force) { c.resetCloudTransferState(force); }

    // Senders.
    bool send_auth(const QString& method, const QJsonObject& params = {}) { return c.sendAuthRequest(method, params); }
    bool send_vault(const QString& method, const QJsonObject& params = {}) { return c.sendVaultRequest(method, params); }
    bool send_teams(const QString& method, int kind) { return c.sendTeamsRequest(method, {}, kind); }
    bool send_queue(const QString& method) { return c.sendQueueRequest(method, {}); }
    bool send_updates(const QString& method) { return c.sendUpdatesRequest(method, {}); }
    bool send_relay(const QString& method, const QJsonObject& params = {}) {
        return c.sendRelayBeginReceive(method, params);
    }
    bool send_relay_begin_send(const QJsonObject& params = {}) { return c.sendRelayBeginSend(params); }
    bool send_product_context(const QString& key, const QString& workspace, bool force) {
        return c.sendRelayRefreshProductContext(key, workspace, force);
    }
    bool send_teams_refresh_workspaces() { return c.sendTeamsRefreshWorkspaces(); }
    bool send_teams_select(const QString& id) { return c.sendTeamsSelectWorkspace(id); }
    void request_snapshot() { c.requestAgentSnapshot(); }

    // State.
    QString& pending_subscribe() { return c.pendingSubscribeId; }
    QString& pending_snapshot() { return c.pendingSnapshotId; }
    QString& pending_prevent_sleep() { return c.pendingPreventSleepId; }
    QString& pending_transfer_limits() { return c.pendingTransferLimitsId; }
    QHash<QString, QString>& pending_account() { return c.pendingAccountRequests; }
    QSet<QString>& pending_auth() { return c.pendingAuthIds; }
    QString& pending_teams_workspaces() { return c.pendingTeamsWorkspacesId; }
    QString& pending_teams_action() { return c.pendingTeamsActionId; }
    QString& pending_relay_receive() { return c.pendingRelayReceiveId; }
    QString& relay_receive_link() { return c.relayReceiveLink; }
    QString& pending_bundle_receive() { return c.pendingBundleReceiveId; }
    QString& pending_relay_send() { return c.pendingRelaySendId; }
    QString& pending_relay_control() { return c.pendingRelayControlId; }
    QString& pending_download_metadata() { return c.pendingDownloadMetadataId; }
    QSet<QString>& ignored_download_metadata() { return c.ignoredDownloadMetadataIds; }
    QSet<QString>& ignored_cloud() { return c.ignoredCloudRequestIds; }
    QString& pending_cloud_list() { return c.pendingCloudListId; }
    QString& pending_cloud_options() { return c.pendingCloudOptionsId; }
    QHash<QString, QString>& pending_product_context() { return c.pendingProductContextRequests; }
    QString& latest_product_context() { return c.latestProductContextId; }
    QSet<QString>& pending_vault() { return c.pendingVaultIds; }
    QString& pending_vault_settings_save() { return c.pendingVaultSettingsSaveId; }
    QString& pending_queue() { return c.pendingQueueRequestId; }
    QString& pending_update_check() { return c.pendingUpdateCheckId; }
    QString& pending_update_download() { return c.pendingUpdateDownloadId; }
    QString& pending_update_other() { return c.pendingUpdateOtherId; }
    bool& relay_options_verified() { return c.relayCloudOptionsVerified_; }
    bool& transfer_unconfirmed() { return c.transferSettingsUnconfirmed; }
    bool& transfer_supported() { return c.transferResourcesSupported_; }
    int& available_cpu_workers() { return c.transferAvailableCpuWorkers_; }
    bool& agent_ready() { return c.agentReady_; }
    bool agent_connecting() const { return c.agentConnecting; }
    bool resync_pending() const { return c.agentResyncPending; }
    QUrl web_base_url() const { return c.webBaseUrl; }
    bool rows_dirty() const { return c.transferQueueRowsDirty; }
    QTimer& slow_timer() { return c.agentReconnectSlowTimer; }
    QTimer& rebuild_timer() { return c.transferQueueRebuildTimer; }
    QTimer& browser_prompt_timer() { return c.browserPromptTimer; }
    QTimer& product_context_timer() { return c.productContextRetryTimer; }
    RelayTransferListModel& relay_model() { return c.relayTransfers_; }
    zorvan::native::AccountModel& account_model() { return c.account_; }
    zorvan::desktop::ipc::LocalRpcAsyncClient* client() { return c.agentClient; }
    bool& signed_in() { return c.signedIn_; }

private:
    DesktopAppController& c;
};

// A credential store that refuses every read and write while `failing` is set, else keeps
// entries in memory or hands them to the store it wraps.
class SwitchableSecureStore final : public zorvan::desktop::SecureStore {
public:
    explicit SwitchableSecureStore(std::unique_ptr<zorvan::desktop::SecureStore> inner = nullptr)
        : inner_(inner ? std::move(inner) : std::make_unique<zorvan::desktop::InMemorySecureStore>()) {}

    bool failing = false;
    bool silent = false; // failures without a text

    bool write(const QString& key, const QString& value, QString* error) override {
        if (failing) {
            if (error != nullptr) {
                *error = silent ? QString() : QStringLiteral("store locked");
            }
            return false;
        }
        return inner_->write(key, value, error);
    }
    std::optional<QString> read(const QString& key, QString* error) override {
        if (failing) {
            if (error != nullptr) {
                *error = silent ? QString() : QStringLiteral("store locked");
            }
            return std::nullopt;
        }
        return inner_->read(key, error);
    }
    bool remove(const QString& key, QString* error) override { return inner_->remove(key, error); }

private:
    std::unique_ptr<zorvan::desktop::SecureStore> inner_;
};

inline zorvan::desktop::ipc::RpcResponse success_response(const QString& id, const QJsonObject& result) {
    zorvan::desktop::ipc::RpcResponse r;
    r.valid = true;
    r.ok = true;
    r.id = id;
    r.result = result;
    return r;
}

inline zorvan::desktop::ipc::RpcResponse rejection_response(const QString& id, const QString& message) {
    zorvan::desktop::ipc::RpcResponse r;
    r.valid = true;
    r.ok = false;
    r.id = id;
    r.error_message = message;
    return r;
}

inline zorvan::desktop::ipc::RpcResponse failure_response(const QString& id, const QString& reason) {
    zorvan::desktop::ipc::RpcResponse r;
    r.id = id;
    r.parse_error = reason;
    return r;
}
