#pragma once

// The agent's sign-in and session service: answers account.execute and the auth.* methods, runs
// the browser-checked sign-in with password and second factor and the account registration,
// signs out, keeps a remembered session alive, adopts cookies rotated in other services' replies
// and forgets a session the service rejected. Lives on the runtime thread (the thread of its
// context object); network and storage work runs on the blocking workers, each job with its own
// session client, credential store and state-store connection; a registration runs on a thread
// of its own.

#include "desktop_agent/auth/auth_state.h"
#include "desktop_agent/ipc/blocking_submit.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/session/desktop_session_client.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QThread;

namespace zorvan::desktop {
class DesktopEndpointResolver;
} // namespace zorvan::desktop

namespace zorvan::desktop::agent_detail {

QString login_failure_message(const LoginResult& result);
QString challenge_status_message(const DesktopLoginChallengeStatusResult& result);
// `text` unless it is blank, else `fallback`.
QString message_or_fallback(const QString& text, const QString& fallback);

// What a session validation (GET /api/v1/me) found; runs on any thread.
struct SessionValidationRequest {
    QUrl app_base_url;
    QUrl api_base_url;
    QString session_cookie;
    QString secure_store_service;
    QString secure_store_key;
    int secure_store_timeout_ms = 3500;
    int request_timeout_ms = 30000;
    bool remembered = false;
    bool persist_rotated_cookie = false;
};

struct SessionValidationResult {
    bool ok = false;
    int http_status = 0;
    bool auth_rejected = false;
    bool challenge = false;
    QString error;
    QJsonObject body;
    WebSessionInfo web_session;
    QString rotated_cookie;
    bool rotated_cookie_persisted = false;
    QString persist_error;
};

SessionValidationResult run_session_validation(const SessionValidationRequest& request);

// Saving a signed-in session into the credential store and the state database; worker thread.
struct DesktopSessionPersistenceRequest {
    QString state_store_path;
    bool save_active_session = false;
    DesktopEndpointConfig routing_config;
    QJsonObject routing_object;
    QUrl app_base_url;
    QUrl api_base_url;
    QString secure_store_service;
    QString secure_store_key;
    int secure_store_timeout_ms = 3500;
    QString session_cookie;
    bool remember = false;
    bool write_secure_store = false;
    bool repair_active_session = false;
    bool remember_account = false;
    QString identifier;
    std::int64_t session_expires_at = 0;
    std::int64_t last_validated_at = 0;
};

struct DesktopSessionPersistenceResult {
    bool secure_ok = true;
    QString secure_error;
    bool state_saved = true;
    QString state_error;
    bool active_session_read = false;
    std::optional<DesktopActiveSessionRecord> active_session;
};

DesktopSessionPersistenceResult persist_desktop_session(const DesktopSessionPersistenceRequest& request);

// Whether the signed-in account has a second factor (GET /api/v1/mfa/status); any thread.
struct MfaStatusResult {
    bool ok = false;
    int http_status = 0;
    bool totp_enabled = false;
    QString error;
};

MfaStatusResult fetch_mfa_status(const QUrl& base_url, const QString& session_cookie, int request_timeout_ms);

class AgentAuthRuntimeService {
public:
    struct Dependencies {
        const DesktopEndpointConfig* config = nullptr;
        DesktopEndpointResolver* routing = nullptr;
        DesktopSessionClient* session_client = nullptr;
        QObject* context = nullptr;
        AgentBlockingSubmit workers;
        // Queues removal of credential-store entries (keys, reason).
        std::function<void(const QStringList&, const QString&)> secure_removals;
        // Hooks of the services that hold session-bound state; each may be empty.
        std::function<void()> teams_reset;
        std::function<void()> session_ended;
        std::function<void()> runtime_session_ended;
        std::function<QJsonObject()> publish_snapshot;
        std::function<bool()> runtime_idle;
        int keepalive_busy_retry_ms = 25;
        int keepalive_interval_ms = 1800000;
        int keepalive_in_flight_retry_ms = 60000;
        int fallback_threshold = 4;
        int poll_attempt_limit = 310;
        // Seconds since the epoch; tests move it.
        std::function<std::int64_t()> now_seconds;
    };

    AgentAuthRuntimeService(int poll_interval_ms, int keepalive_interval_ms);
    ~AgentAuthRuntimeService();
    AgentAuthRuntimeService(const AgentAuthRuntimeService&) = delete;
    AgentAuthRuntimeService& operator=(const AgentAuthRuntimeService&) = delete;

    static const QStringList& ipc_methods();

    void configure(Dependencies dependencies);
    // Runtime thread. The reply is called at most once, now or from a completion.
    void handle_ipc(const QJsonObject& request, std::function<void(QJsonObject)> reply);

    AgentSessionState& session_state();
    AgentAuthState& auth_state();

    // Session persistence and transitions (runtime thread).
    bool clear_session(QString* error = nullptr);
    void mark_signed_out();
    void apply_active_session();
    bool record_account_session(const QJsonObject& body, const QUrl& app_url, const QUrl& api_url, const QString& key,
                                std::optional<bool> remembered, std::int64_t expires_at, std::int64_t validated_at);
    void schedule_keepalive(int delay_ms);
    // Stops the running sign-in flow, as auth.cancel asks.
    void cancel_flow();

    void set_session_changed_handler(std::function<void(const QString&)> handler);
    void notify_session_changed(const QString& reason);

    // For the services that call the service with the signed-in session (runtime thread): the
    // current session cookie and the hook that clears the teams state when a session ends.
    QString session_cookie() const;
    void set_teams_reset(std::function<void()> hook);

    // A handler that a REST client calls, from any thread, with each session cookie rotated in its
    // replies, for the account GUID given (empty: any); it adopts the cookie only for the session
    // that was current when it was made. Empty before configure.
    std::function<void(const QString&)> make_session_cookie_rotation_handler(const QString& label,
                                                                             const QString& account);
    // Whether a cookie handed out for `account` may still be used; always false before configure.
    // The guard reads the session state: call it on the runtime thread.
    std::function<bool()> make_session_cookie_rotation_validity_guard(const QString& account);

    // Another service's call was answered 401 or 403. notify_auth_rejected checks the session at
    // once on this thread and returns true when the agent signed out; request_rejection_confirmation
    // checks it on a worker. Other statuses change nothing.
    bool notify_auth_rejected(int status);
    void request_rejection_confirmation(int status);

    void move_timers_to_thread(QThread* thread);
    void stop();

    // For tests: whether the keepalive and the deferred rejection check are armed, and their intervals.
    bool keepalive_armed() const;
    int keepalive_remaining_interval() const;
    bool rejection_check_armed() const;
    int rejection_check_interval() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
