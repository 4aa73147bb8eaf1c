#include "desktop_agent/auth/auth_service.h"

#include "core/logging.h"
#include "desktop_agent/auth/session_cookie_rotation.h"
#include "desktop_agent/ipc/snapshot_responses.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_client/account_client.h"
#include "native_client/http_failure.h"
#include "native_client/registration_worker.h"
#include "native_client/serialized_http_client.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kRequestTooLargeBytes = 8192;
constexpr int kAccountCommandTimeoutMs = 15000;

// Overwrites a secret before it is released.
void wipe(QString& secret) {
    secret.fill(QChar(0));
    secret.clear();
}

bool blank(const QString& text) {
    return text.trimmed().isEmpty();
}

std::int64_t system_now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

QJsonObject account_result(const QString& request_id, const QString& id, bool ok, const QJsonObject& body,
                           const QString& error) {
    return ipc::make_success_response(request_id,
                                      QJsonObject{{"id", id}, {"ok", ok}, {"body", body}, {"error", error}});
}

} // namespace

QString message_or_fallback(const QString& text, const QString& fallback) {
    return blank(text) ? fallback : text;
}

QString login_failure_message(const LoginResult& result) {
    switch (result.outcome) {
    case LoginOutcome::unknown: return message_or_fallback(result.error, QStringLiteral("Unknown sign-in response."));
    case LoginOutcome::wrong_vertical: return QStringLiteral("Account is hosted in another region. Sign in again.");
    case LoginOutcome::email_verification_required:
        return QStringLiteral("Verify your email address before signing in.");
    case LoginOutcome::human_verification_required:
        return QStringLiteral("Browser verification did not complete. Sign in again.");
    case LoginOutcome::unauthorized: return QStringLiteral("Invalid username or password.");
    case LoginOutcome::invalid_request:
        return message_or_fallback(result.error, QStringLiteral("The sign-in request was rejected."));
    case LoginOutcome::network_error:
        return message_or_fallback(result.error, QStringLiteral("Could not reach Zorvanta."));
    case LoginOutcome::server_error:
        return message_or_fallback(result.error, QStringLiteral("Zorvanta could not complete sign in."));
    case LoginOutcome::success:
    case LoginOutcome::mfa_required: break;
    }
    return QString();
}

QString challenge_status_message(const DesktopLoginChallengeStatusResult& result) {
    switch (result.status) {
    case DesktopLoginChallengeStatus::unknown:
        return QStringLiteral("Could not check browser verification. Sign in again.");
    case DesktopLoginChallengeStatus::consumed:
        return QStringLiteral("Browser verification was already used. Sign in again.");
    case DesktopLoginChallengeStatus::failed: return QStringLiteral("Browser verification failed. Sign in again.");
    case DesktopLoginChallengeStatus::expired: return QStringLiteral("Browser verification expired. Sign in again.");
    case DesktopLoginChallengeStatus::server_error:
        return message_or_fallback(result.error, QStringLiteral("Zorvanta could not check browser verification."));
    default: break;
    }
    return QString();
}

SessionValidationResult run_session_validation(const SessionValidationRequest& request) {
    SessionValidationResult result;
    const QString cookie = request.session_cookie.trimmed();
    if (cookie.isEmpty()) {
        result.error = QStringLiteral("No session cookie");
        return result;
    }
    if (request.api_base_url.isEmpty() || !request.api_base_url.isValid()) {
        result.error = QStringLiteral("Session endpoint is unavailable");
        return result;
    }
    // A client of its own without store or routing: it keeps a rotated cookie in memory only.
    DesktopSessionClient client(request.api_base_url, nullptr);
    client.set_local_persistence_enabled(false);
    client.set_request_timeout_ms(std::max(1000, request.request_timeout_ms));
    client.adopt_session_cookie(cookie);
    const DesktopSessionValidationResult validated = client.validate_session();
    result.ok = validated.ok;
    result.http_status = validated.http_status;
    result.auth_rejected = validated.authentication_required;
    result.challenge = validated.cloudflare_challenge;
    result.error = validated.error;
    result.body = validated.body;
    result.web_session = validated.web_session;
    if (!result.ok) {
        return result;
    }
    const QString rotated = client.session_cookie();
    if (!rotated.isEmpty() && rotated != cookie) {
        result.rotated_cookie = rotated;
        if (request.remembered && request.persist_rotated_cookie) {
            const std::unique_ptr<SecureStore> store =
                make_secure_store(request.secure_store_service, request.secure_store_timeout_ms);
            if (store == nullptr) {
                result.persist_error = QStringLiteral("No secure store configured");
            } else {
                result.rotated_cookie_persisted =
                    store->write(request.secure_store_key, rotated, &result.persist_error);
            }
        }
    }
    return result;
}

MfaStatusResult fetch_mfa_status(const QUrl& base_url, const QString& session_cookie, int request_timeout_ms) {
    MfaStatusResult result;
    const QString cookie = session_cookie.trimmed();
    if (cookie.isEmpty()) {
        result.error = QStringLiteral("No session cookie");
        return result;
    }
    if (base_url.isEmpty() || !base_url.isValid()) {
        result.error = QStringLiteral("Session endpoint is unavailable");
        return result;
    }
    DesktopSessionClient client(base_url, nullptr);
    client.set_local_persistence_enabled(false);
    client.set_request_timeout_ms(std::max(1000, request_timeout_ms));
    client.adopt_session_cookie(cookie);
    const DesktopMfaStatusResult status = client.mfa_status();
    result.ok = status.ok;
    result.http_status = status.http_status;
    result.totp_enabled = status.ok && status.totp_enabled;
    result.error = status.error;
    return result;
}

DesktopSessionPersistenceResult persist_desktop_session(const DesktopSessionPersistenceRequest& request) {
    DesktopSessionPersistenceResult result;
    if (request.write_secure_store) {
        const QString key = request.secure_store_key.trimmed();
        if (key.isEmpty()) {
            result.secure_ok = false;
            result.secure_error = QStringLiteral("Session secure-store key is unavailable");
        } else if (const std::unique_ptr<SecureStore> store =
                       make_secure_store(request.secure_store_service, request.secure_store_timeout_ms);
                   store == nullptr) {
            result.secure_ok = false;
            result.secure_error = QStringLiteral("No secure store configured");
        } else if (request.remember) {
            result.secure_ok = store->write(key, request.session_cookie, &result.secure_error);
        } else {
            result.secure_ok = store->remove(key, &result.secure_error);
        }
    }
    if (request.save_active_session && !request.state_store_path.trimmed().isEmpty() &&
        !request.routing_object.isEmpty()) {
        SqliteDesktopStateStore store(request.state_store_path);
        QString open_error;
        if (!store.open(&open_error)) {
            result.state_saved = false;
            result.state_error = open_error;
            return result;
        }
        DesktopEndpointResolver routing(request.routing_config, &store);
        if (request.remember_account) {
            routing.remember_account(request.identifier, request.routing_object);
        }
        if (request.repair_active_session) {
            if (!routing.repair_active_session(request.routing_object, request.app_base_url, request.api_base_url,
                                               request.secure_store_key, request.remember, request.session_expires_at,
                                               request.last_validated_at)) {
                result.state_saved = false;
                result.state_error = QStringLiteral("Could not save active desktop session");
                return result;
            }
            result.active_session = routing.active_session();
            result.active_session_read = result.active_session.has_value();
            if (!result.active_session_read) {
                result.state_error = QStringLiteral("Saved active desktop session could not be read");
            }
        }
    }
    return result;
}

// The flow fields that never leave the agent.
struct AgentAuthFlow {
    QString identifier;
    QString password;
    bool remember_me = false;
    QString challenge_id;
    QString mfa_challenge_id;
    int poll_attempts = 0;
    int region_retries = 0;
};

struct AgentAuthRuntimeService::Impl {
    Impl(int poll_interval_ms, int keepalive_interval_ms) {
        poll_timer.setInterval(std::max(1, poll_interval_ms));
        keepalive_timer.setSingleShot(true);
        keepalive_timer.setInterval(std::max(1, keepalive_interval_ms));
        rejection_timer.setSingleShot(true);
    }

    std::optional<Dependencies> deps;
    AgentSessionState session;
    AgentAuthState auth;
    AgentAuthFlow flow;

    QTimer poll_timer;
    QTimer keepalive_timer;
    QTimer rejection_timer;
    QMetaObject::Connection poll_connection;
    QMetaObject::Connection keepalive_connection;
    QMetaObject::Connection rejection_connection;

    // Shared with the jobs: a rejection validation saves its result under the flow lock, and only
    // while the flow generation it started with is still current.
    std::shared_ptr<std::atomic<std::uint64_t>> flow_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> flow_mutex = std::make_shared<std::mutex>();
    bool poll_in_flight = false;
    std::uint64_t session_generation = 0;
    bool keepalive_in_flight = false;
    std::uint64_t keepalive_sequence = 0;
    std::uint64_t rejection_sequence = 0;
    std::function<void(const QString&)> session_changed;
    const std::shared_ptr<AgentSessionCookieRotationCoordinator> coordinator =
        std::make_shared<AgentSessionCookieRotationCoordinator>();

    // A rejection check deferred after a challenge answer.
    struct PendingRejection {
        int status = 0;
        QString cookie;
        std::uint64_t sequence = 0;
        std::uint64_t generation = 0;
    };
    std::optional<PendingRejection> pending_rejection;

    // The object whose lifetime guards every completion.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    const DesktopEndpointConfig& config() const { return *deps->config; }
    DesktopSessionClient& client() const { return *deps->session_client; }
    std::int64_t now() const { return deps->now_seconds ? deps->now_seconds() : system_now_seconds(); }

    std::uint64_t bump_flow_generation() {
        const std::uint64_t value = flow_generation->fetch_add(1) + 1;
        std::lock_guard lock(*flow_mutex);
        return value;
    }

    QJsonObject publish() { return deps->publish_snapshot ? deps->publish_snapshot() : QJsonObject(); }

    void auth_reply(const std::function<void(QJsonObject)>& reply, const QString& id, bool ok) {
        const QJsonObject snapshot = publish();
        if (reply) {
            reply(snapshot_response_auth(id, ok, snapshot));
        }
    }

    // Queues `completion` to the runtime thread unless the service went away meanwhile.
    template <typename F>
    void post(F completion) {
        QMetaObject::invokeMethod(
            deps->context,
            [weak = std::weak_ptr<int>(alive), completion = std::move(completion)]() mutable {
                if (!weak.expired()) {
                    completion();
                }
            },
            Qt::QueuedConnection);
    }

    bool submit(std::function<void()> job) { return submit_blocking_job(deps->workers, std::move(job)); }

    void drop_pending_rejection() {
        rejection_timer.stop();
        pending_rejection.reset();
    }

    void reset_auth_flow() {
        if (registration_alive() || registration_run->load()) end_registration(true);
        bump_flow_generation();
        poll_timer.stop();
        drop_pending_rejection();
        poll_in_flight = false;
        wipe(flow.password);
        flow.remember_me = false;
        flow.challenge_id.clear();
        flow.mfa_challenge_id.clear();
        auth.challenge_url = QUrl();
        auth.mfa_methods.clear();
        flow.poll_attempts = 0;
        flow.region_retries = 0;
        auth.browser_verification_pending = false;
        auth.verification_fallback_visible = false;
        auth.mfa_required = false;
        auth.busy = false;
    }

    void set_auth_error(const QString& title, const QString& message) {
        reset_auth_flow();
        auth.state = QStringLiteral("error");
        auth.status_text = title;
        auth.error = message.isEmpty() ? title : message;
    }

    bool remembered() const {
        return session.active_session ? session.active_session->remembered : session.restored_without_record;
    }

    // --- session persistence -------------------------------------------------------------

    void apply_active_session() {
        session.active_session = deps->routing != nullptr ? deps->routing->active_session() : std::nullopt;
        session.has_active_session = session.active_session.has_value();
        if (session.has_active_session) {
            session.restored_without_record = false;
        }
        session.auth_stale = session.has_active_session && session.active_session->auth_stale;
    }

    void apply_session_persistence_state(const DesktopSessionPersistenceResult& result) {
        if (!result.state_saved) {
            ZV_LOG_WARNING("desktop_agent session_persistence_state_failed error={}", result.state_error);
            return;
        }
        if (result.active_session_read) {
            session.active_session = result.active_session;
            session.has_active_session = true;
            session.auth_stale = result.active_session->auth_stale;
            session.restored_without_record = false;
        }
    }

    bool complete_sign_in(const LoginResult& result, bool remember, const DesktopSessionPersistenceResult& saved,
                          QString* error) {
        apply_session_persistence_state(saved);
        session.restore_checked = true;
        session.signed_in = true;
        session.restored_without_record = false;
        session.account_email = result.email.trimmed();
        session.session_error.clear();
        session.auth_stale = false;
        auth.state = QStringLiteral("signed_in");
        auth.status_text = QStringLiteral("Signed in");
        auth.error.clear();
        flow.identifier.clear();
        reset_auth_flow();
        if (remember) {
            keepalive_timer.start(deps->keepalive_interval_ms);
        } else {
            keepalive_timer.stop();
        }
        notify_session_changed(QStringLiteral("sign-in"));
        if (saved.secure_ok) {
            if (error != nullptr) error->clear();
            return true;
        }
        const QString message = message_or_fallback(
            saved.secure_error.trimmed(),
            remember ? QStringLiteral("Signed in, but the session could not be saved.")
                     : QStringLiteral("Signed in, but the previous remembered session could not be removed."));
        session.session_error = message;
        auth.error = message;
        auth.status_text = message;
        if (error != nullptr) *error = message;
        return false;
    }

    bool clear_session(QString* error) {
        if (!deps) {
            if (error != nullptr) *error = QStringLiteral("Session runtime dependencies are unavailable.");
            return false;
        }
        ++rejection_sequence;
        ++session_generation;
        // Queued writes of rotated cookies must not bring the cleared session back.
        coordinator->drop_queued_writes();
        bump_flow_generation();
        poll_in_flight = false;
        keepalive_timer.stop();
        drop_pending_rejection();
        const QString key =
            deps->routing != nullptr ? deps->routing->active_session_cookie_key() : client().session_store_key();
        client().clear_session_cookie();
        if (session.secure_store_available && deps->secure_removals && !blank(key)) {
            deps->secure_removals({key}, QStringLiteral("session-clear-cleanup"));
        }
        if (deps->routing != nullptr) {
            deps->routing->clear_active_session();
        }
        apply_active_session();
        session.restore_checked = true;
        session.signed_in = false;
        session.restored_without_record = false;
        session.account_email.clear();
        session.session_error.clear();
        for (const auto& hook : {deps->teams_reset, deps->session_ended, deps->runtime_session_ended}) {
            if (hook) hook();
        }
        if (error != nullptr) error->clear();
        return true;
    }

    void mark_signed_out() {
        reset_auth_flow();
        session.restored_without_record = false;
        auth.state = QStringLiteral("signed_out");
        auth.flow_id.clear();
        flow.identifier.clear();
        auth.error.clear();
        auth.status_text = QStringLiteral("Signed out");
    }

    void sign_out_for_rejection() {
        clear_session(nullptr);
        mark_signed_out();
        session.session_error = QStringLiteral("Sign in required");
        auth.status_text = QStringLiteral("Sign in required");
    }

    bool record_account_session(const QJsonObject& body, const QUrl& app_url, const QUrl& api_url, const QString& key,
                                std::optional<bool> remembered_flag, std::int64_t expires_at,
                                std::int64_t validated_at) {
        if (body.isEmpty() || deps->routing == nullptr) {
            return false;
        }
        const bool saved = deps->routing->repair_active_session(body, app_url, api_url, key, remembered_flag,
                                                                expires_at, validated_at);
        apply_active_session();
        return saved;
    }

    void notify_session_changed(const QString& reason) {
        if (!deps || !session_changed) {
            return;
        }
        post([handler = session_changed, reason] { handler(reason); });
    }

    // --- keepalive -----------------------------------------------------------------------

    SessionValidationRequest validation_request(bool persist_rotated) const {
        SessionValidationRequest request;
        const auto& active = session.active_session;
        request.app_base_url =
            active && !active->app_base_url.isEmpty() ? active->app_base_url : client().effective_base_url();
        request.api_base_url = active && !active->api_base_url.isEmpty() ? active->api_base_url : client().base_url();
        request.session_cookie = client().session_cookie();
        request.secure_store_service = session.secure_store_service;
        request.secure_store_key = active && !blank(active->secure_store_key) ? active->secure_store_key.trimmed()
                                                                              : client().session_store_key();
        request.secure_store_timeout_ms = config().secure_store_timeout_ms;
        request.request_timeout_ms = config().network_timeout_ms;
        request.remembered = remembered();
        request.persist_rotated_cookie = persist_rotated;
        return request;
    }

    bool ensure_cookie() {
        if (blank(client().session_cookie())) {
            QString ignored;
            client().restore_session(&ignored);
        }
        return !blank(client().session_cookie());
    }

    void schedule_keepalive(int delay_ms) {
        keepalive_timer.stop();
        apply_active_session();
        if (session.signed_in && remembered() && ensure_cookie()) {
            keepalive_timer.start(std::max(0, delay_ms));
        }
    }

    void run_keepalive() {
        if (deps->runtime_idle && !deps->runtime_idle()) {
            schedule_keepalive(deps->keepalive_busy_retry_ms);
            return;
        }
        if (keepalive_in_flight) {
            schedule_keepalive(deps->keepalive_in_flight_retry_ms);
            return;
        }
        apply_active_session();
        if (!(session.signed_in && remembered()) || !ensure_cookie()) {
            return;
        }
        const SessionValidationRequest request = validation_request(true);
        keepalive_in_flight = true;
        const std::uint64_t sequence = ++keepalive_sequence;
        QThread* thread = QThread::create(
            [this, request, sequence, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context)] {
                const SessionValidationResult result = run_session_validation(request);
                if (context.isNull()) return;
                QMetaObject::invokeMethod(
                    context.data(),
                    [this, weak, request, result, sequence] {
                        if (!weak.expired()) finish_keepalive(request, result, sequence);
                    },
                    Qt::QueuedConnection);
            });
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start(QThread::LowPriority);
    }

    void finish_keepalive(const SessionValidationRequest& request, const SessionValidationResult& result,
                          std::uint64_t sequence) {
        if (sequence != keepalive_sequence) {
            return;
        }
        keepalive_in_flight = false;
        if (!result.ok && result.auth_rejected) {
            sign_out_for_rejection();
            ZV_LOG_INFO("desktop_agent session_keepalive auth_rejected status={}", result.http_status);
            publish();
            return;
        }
        if (!result.ok) {
            keep_transient_failure(result);
            ZV_LOG_WARNING("desktop_agent session_keepalive transient_failure status={} error={}", result.http_status,
                           result.error);
            schedule_keepalive(deps->keepalive_in_flight_retry_ms);
            publish();
            return;
        }
        if (!result.rotated_cookie.isEmpty()) {
            QString adopt_error;
            if (!client().adopt_session_cookie(result.rotated_cookie, &adopt_error)) {
                ZV_LOG_WARNING("desktop_agent session_keepalive rotated_cookie_adopt_failed error={}", adopt_error);
            } else if (request.remembered && !result.rotated_cookie_persisted) {
                ZV_LOG_WARNING("desktop_agent session_keepalive rotated_cookie_persist_warning error={}",
                               result.persist_error);
                enqueue_rotated_session_cookie_persistence(request.secure_store_service,
                                                           request.secure_store_timeout_ms, request.secure_store_key,
                                                           result.rotated_cookie, QStringLiteral("session_keepalive"));
            }
        }
        record_account_session(result.body, request.app_base_url, request.api_base_url, request.secure_store_key,
                               request.remembered, result.web_session.expires_at, now());
        apply_validated(result);
        schedule_keepalive(request.remembered ? deps->keepalive_interval_ms : 0);
        notify_session_changed(QStringLiteral("session-keepalive"));
        publish();
    }

    void apply_validated(const SessionValidationResult& result) {
        session.restore_checked = true;
        session.signed_in = true;
        session.session_error.clear();
        const QString email = result.body.value(QStringLiteral("email")).toString().trimmed();
        if (!email.isEmpty()) session.account_email = email;
        if (auth.state == QLatin1String("signed_in") || auth.state == QLatin1String("idle")) {
            auth.state = QStringLiteral("signed_in");
            auth.status_text = QStringLiteral("Signed in");
            auth.error.clear();
        }
    }

    // A validation that failed without rejecting the session: still signed in, the failure shown.
    void keep_transient_failure(const SessionValidationResult& result) {
        session.restore_checked = true;
        session.signed_in = true;
        session.session_error =
            result.challenge && !blank(result.error) ? result.error : QStringLiteral("Could not verify session");
        auth.state = QStringLiteral("signed_in");
        auth.status_text = session.session_error;
        auth.error = message_or_fallback(result.error, session.session_error);
    }

    // --- cookie rotation -----------------------------------------------------------------

    // Queues a credential-store write of a rotated cookie; a later write or a cleared session
    // supersedes it before it runs.
    void enqueue_rotated_session_cookie_persistence(const QString& service_name, int timeout_ms, const QString& key_in,
                                                    const QString& cookie_in, const QString& label) {
        if (!deps) return;
        const QString key = key_in.trimmed();
        const QString cookie = cookie_in.trimmed();
        if (key.isEmpty() || cookie.isEmpty()) return;
        const AgentSessionCookieRotationCoordinator::WriteTicket ticket = coordinator->request_write();
        const bool taken = submit([coordinator = coordinator, ticket, service_name, timeout_ms, key, cookie, label] {
            coordinator->run_write(ticket, [&] {
                const std::unique_ptr<SecureStore> store = make_secure_store(service_name, timeout_ms);
                QString error;
                if (store == nullptr) {
                    ZV_LOG_WARNING("desktop_agent {} rotated_cookie_persist_failed error=no_secure_store", label);
                } else if (!store->write(key, cookie, &error)) {
                    ZV_LOG_WARNING("desktop_agent {} rotated_cookie_persist_failed error={}", label, error);
                }
            });
        });
        if (!taken) {
            ZV_LOG_WARNING("desktop_agent {} rotated_cookie_persist_worker_unavailable", label);
        }
    }

    // What a rotation handler is bound to when it is made.
    struct RotationCapture {
        std::uint64_t session_generation = 0;
        QString account_guid;
        QString secure_store_key;
        QString secure_store_service;
        int secure_store_timeout_ms = 0;
        bool remembered = false;
        bool bound_without_record = false;
        bool valid = false;
        QString label;
    };

    RotationCapture capture_rotation(const QString& label, const QString& account) const {
        RotationCapture capture;
        capture.session_generation = session_generation;
        capture.secure_store_service = session.secure_store_service;
        capture.secure_store_timeout_ms = config().secure_store_timeout_ms;
        capture.label = label;
        if (!session.signed_in) return capture;
        if (session.active_session) {
            capture.account_guid = session.active_session->global_account_guid.trimmed();
            capture.secure_store_key = session.active_session->secure_store_key.trimmed();
            capture.remembered = session.active_session->remembered;
            capture.valid = account.isEmpty() || account == capture.account_guid;
        } else if (session.restored_without_record) {
            capture.secure_store_key = client().session_store_key().trimmed();
            capture.remembered = true;
            capture.bound_without_record = true;
            capture.valid = account.isEmpty();
        }
        return capture;
    }

    // Called on the thread of the client's reply; the adoption runs here, in the order the
    // rotations were seen.
    std::function<void(const QString&)> make_session_cookie_rotation_handler(const QString& label,
                                                                             const QString& account) {
        return [this, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context),
                coordinator = coordinator,
                capture = capture_rotation(label, account.trimmed())](const QString& cookie_in) {
            const QString cookie = cookie_in.trimmed();
            if (context.isNull() || cookie.isEmpty()) return;
            const std::uint64_t tag = coordinator->next_rotation();
            QMetaObject::invokeMethod(
                context.data(),
                [this, weak, capture, tag, cookie] {
                    if (!weak.expired()) adopt_rotated_cookie(capture, tag, cookie);
                },
                Qt::QueuedConnection);
        };
    }

    void adopt_rotated_cookie(const RotationCapture& capture, std::uint64_t tag, const QString& cookie) {
        if (capture.session_generation != session_generation) return;
        if (!coordinator->claim_rotation(tag)) return;
        if (!capture.valid || !session.signed_in) return;
        if (session.active_session) {
            if ((!capture.account_guid.isEmpty() &&
                 capture.account_guid != session.active_session->global_account_guid.trimmed()) ||
                (!capture.secure_store_key.isEmpty() &&
                 capture.secure_store_key != session.active_session->secure_store_key.trimmed())) {
                return;
            }
        } else if (!(capture.bound_without_record && session.restored_without_record)) {
            return;
        }
        if (cookie == client().session_cookie()) return;
        QString adopt_error;
        if (!client().adopt_session_cookie(cookie, &adopt_error)) {
            ZV_LOG_WARNING("desktop_agent {} rotated_cookie_adopt_failed error={}", capture.label, adopt_error);
            return;
        }
        if (capture.remembered && !capture.secure_store_key.isEmpty()) {
            enqueue_rotated_session_cookie_persistence(capture.secure_store_service, capture.secure_store_timeout_ms,
                                                       capture.secure_store_key, cookie, capture.label);
        }
    }

    std::function<bool()> make_session_cookie_rotation_validity_guard(const QString& account_in) {
        const QString account = account_in.trimmed();
        const auto& active = session.active_session;
        return [this, weak = std::weak_ptr<int>(alive), generation = session_generation, account,
                guid = active ? active->global_account_guid.trimmed() : QString(),
                key = active ? active->secure_store_key.trimmed() : QString(),
                without_record = session.restored_without_record] {
            if (weak.expired() || generation != session_generation || !session.signed_in) return false;
            const auto& now_active = session.active_session;
            if (!now_active) return without_record && session.restored_without_record && account.isEmpty();
            const QString now_guid = now_active->global_account_guid.trimmed();
            if ((!account.isEmpty() && account != now_guid) || (!guid.isEmpty() && guid != now_guid)) return false;
            if (!key.isEmpty()) return key == now_active->secure_store_key.trimmed();
            return true;
        };
    }

    // --- rejections reported by other services ----------------------------------------------

    static bool is_rejection_status(int status) { return status == 401 || status == 403; }

    void sign_out_for_rejection_and_log(int status, const char* event) {
        sign_out_for_rejection();
        ZV_LOG_INFO("desktop_agent {} status={}", event, status);
    }

    // Blocks the runtime thread for one validation; the caller waits for the answer.
    bool confirm_rejection_now(int status) {
        if (!is_rejection_status(status)) return false;
        if (!ensure_cookie()) {
            sign_out_for_rejection();
            return true;
        }
        const QString cookie = client().session_cookie();
        const DesktopSessionValidationResult validated = client().validate_session();
        if (!validated.ok && validated.authentication_required) {
            sign_out_for_rejection();
            return true;
        }
        if (!validated.ok) {
            SessionValidationResult failure;
            failure.challenge = validated.cloudflare_challenge;
            failure.error = validated.error;
            keep_transient_failure(failure);
            if (failure.challenge) {
                schedule_rejection_confirmation(status, cookie, ++rejection_sequence, flow_generation->load());
            }
            return false;
        }
        const std::optional<bool> persistent =
            validated.web_session.present ? std::optional<bool>(validated.web_session.persistent) : std::nullopt;
        record_account_session(validated.body, client().effective_base_url(), client().base_url(),
                               client().session_store_key(), persistent, validated.web_session.expires_at, now());
        SessionValidationResult ok;
        ok.ok = true;
        ok.body = validated.body;
        apply_validated(ok);
        schedule_keepalive(deps->keepalive_interval_ms);
        return false;
    }

    void schedule_rejection_confirmation(int status, const QString& cookie, std::uint64_t sequence,
                                         std::uint64_t generation) {
        if (!deps || !is_rejection_status(status) || cookie.isEmpty()) return;
        rejection_timer.stop();
        pending_rejection = PendingRejection{status, cookie, sequence, generation};
        rejection_timer.start(std::max(0, deps->keepalive_in_flight_retry_ms));
    }

    void run_pending_rejection_confirmation() {
        const std::optional<PendingRejection> pending = std::move(pending_rejection);
        pending_rejection.reset();
        if (!pending || pending->sequence != rejection_sequence || pending->generation != flow_generation->load() ||
            client().session_cookie() != pending->cookie || !session.signed_in) {
            return;
        }
        validate_rejection(pending->status, true, pending->generation);
    }

    void request_rejection_confirmation(int status) { validate_rejection(status, false, flow_generation->load()); }

    // What a rejection validation job hands back.
    struct RejectionCheck {
        SessionValidationRequest request;
        SessionValidationResult result;
        DesktopSessionPersistenceResult saved;
        std::uint64_t generation = 0;
        std::uint64_t sequence = 0;
    };

    // Validates the session on a worker; a valid session is saved there under the flow lock, unless
    // a sign-in or sign-out began meanwhile.
    bool submit_rejection_validation(const SessionValidationRequest& request, std::uint64_t generation,
                                     std::function<void(const RejectionCheck&)> completion) {
        const std::uint64_t sequence = ++rejection_sequence;
        return submit([weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context),
                       generations = flow_generation, mutex = flow_mutex, request, generation, sequence,
                       store_path = session.store_open ? session.store_path : QString(), routing_config = config(),
                       completion = std::move(completion)] {
            RejectionCheck check{request, run_session_validation(request), {}, generation, sequence};
            const SessionValidationResult& result = check.result;
            if (result.ok) {
                std::lock_guard lock(*mutex);
                if (generations->load() == generation) {
                    const bool remembered =
                        result.web_session.present ? result.web_session.persistent : request.remembered;
                    DesktopSessionPersistenceRequest save;
                    save.state_store_path = store_path;
                    save.save_active_session = true;
                    save.routing_config = routing_config;
                    save.routing_object = result.body;
                    save.app_base_url = request.app_base_url;
                    save.api_base_url = request.api_base_url;
                    save.secure_store_service = request.secure_store_service;
                    save.secure_store_key = request.secure_store_key;
                    save.secure_store_timeout_ms = request.secure_store_timeout_ms;
                    save.session_cookie = result.rotated_cookie;
                    save.remember = remembered;
                    save.write_secure_store = remembered && !result.rotated_cookie.isEmpty();
                    save.repair_active_session = true;
                    save.session_expires_at = result.web_session.expires_at;
                    save.last_validated_at = system_now_seconds();
                    check.saved = persist_desktop_session(save);
                }
            }
            if (context.isNull()) return;
            QMetaObject::invokeMethod(
                context.data(),
                [weak, check = std::move(check), completion] {
                    if (!weak.expired()) completion(check);
                },
                Qt::QueuedConnection);
        });
    }

    void validate_rejection(int status, bool retry, std::uint64_t generation) {
        if (!is_rejection_status(status) || generation != flow_generation->load()) return;
        drop_pending_rejection();
        apply_active_session();
        if (blank(client().session_cookie())) return;
        const bool taken = submit_rejection_validation(
            validation_request(false), generation,
            [this, status, retry](const RejectionCheck& check) { finish_rejection_validation(status, retry, check); });
        if (!taken) {
            ZV_LOG_WARNING("desktop_agent ipc_auth_rejection_validation_worker_unavailable status={}", status);
        }
    }

    bool rejection_check_current(const RejectionCheck& check) const {
        return check.generation == flow_generation->load() && check.sequence == rejection_sequence &&
               client().session_cookie() == check.request.session_cookie;
    }

    // The session is still valid: a rotated cookie adopted, the saved record taken over, the
    // keepalive re-armed for a remembered session.
    void apply_confirmed_valid(const RejectionCheck& check, const char* adopt_event, const char* persist_event) {
        const SessionValidationResult& result = check.result;
        const bool remembered = result.web_session.present ? result.web_session.persistent : check.request.remembered;
        if (!result.rotated_cookie.isEmpty() && result.rotated_cookie != check.request.session_cookie) {
            QString adopt_error;
            if (!client().adopt_session_cookie(result.rotated_cookie, &adopt_error)) {
                ZV_LOG_WARNING("desktop_agent {} error={}", adopt_event, adopt_error);
            } else if (remembered && !check.saved.secure_ok) {
                ZV_LOG_WARNING("desktop_agent {} error={}", persist_event, check.saved.secure_error);
            }
        }
        apply_session_persistence_state(check.saved);
        apply_validated(result);
        if (remembered) {
            keepalive_timer.start(deps->keepalive_interval_ms);
        } else {
            keepalive_timer.stop();
        }
    }

    void finish_rejection_validation(int status, bool retry, const RejectionCheck& check) {
        if (!rejection_check_current(check)) return;
        const SessionValidationResult& result = check.result;
        if (!result.ok && result.auth_rejected) {
            sign_out_for_rejection_and_log(status, "ipc_auth_rejection_confirmed");
            publish();
            return;
        }
        if (!result.ok && !result.challenge) return;
        if (!result.ok) {
            keep_transient_failure(result);
            session.session_error = message_or_fallback(result.error, native::cloudflare_challenge_message());
            auth.status_text = session.session_error;
            auth.error = session.session_error;
            if (!retry) {
                schedule_rejection_confirmation(status, check.request.session_cookie, check.sequence, check.generation);
            }
            ZV_LOG_WARNING("desktop_agent ipc_auth_rejection_validation_cloudflare_challenge status={} error={}",
                           status, result.error);
            publish();
            return;
        }
        apply_confirmed_valid(check, "ipc_auth_rejection_rotation_adopt_failed",
                              "ipc_auth_rejection_rotation_persist_failed");
        publish();
    }

    // --- sign-in flows -------------------------------------------------------------------

    using Reply = std::function<void(QJsonObject)>;

    struct Captured {
        std::uint64_t generation = 0;
        QString flow_id;
        QString challenge_id;
    };

    bool still_current(const Captured& captured, bool mfa) const {
        return captured.generation == flow_generation->load() && captured.flow_id == auth.flow_id &&
               captured.challenge_id == (mfa ? flow.mfa_challenge_id : flow.challenge_id);
    }

    std::unique_ptr<DesktopSessionClient> job_client(const QUrl& base, const QString& cookie) const {
        auto job = std::make_unique<DesktopSessionClient>(base, nullptr);
        job->set_local_persistence_enabled(false);
        job->set_request_timeout_ms(config().network_timeout_ms);
        if (!blank(cookie)) job->adopt_session_cookie(cookie);
        return job;
    }

    void start_sign_in(const QString& identifier_in, const QString& password, bool remember_me, bool password_supplied,
                       bool region_retry, const QString& id, const Reply& reply) {
        const QString identifier = identifier_in.trimmed();
        if (identifier.isEmpty()) {
            set_auth_error(QStringLiteral("Sign in failed"), QStringLiteral("Enter your email or username."));
            auth_reply(reply, id, false);
            return;
        }
        const int retries = region_retry ? flow.region_retries : 0;
        const QString kept_flow = auth.flow_id;
        reset_auth_flow();
        flow.region_retries = retries;
        auth.flow_id = region_retry && !kept_flow.isEmpty()
                           ? kept_flow
                           : QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
        flow.identifier = identifier;
        flow.password = password;
        flow.remember_me = remember_me;
        auth.busy = true;
        auth.state = QStringLiteral("starting");
        auth.status_text = region_retry ? QStringLiteral("Account region updated") : QStringLiteral("Starting sign in");
        auth.error.clear();

        const DesktopEndpoints endpoints =
            deps->routing != nullptr ? deps->routing->endpoints_for_login_identifier(identifier) : DesktopEndpoints{};
        const QUrl base = endpoints.api_base_url.isValid() && !endpoints.api_base_url.isEmpty() ? endpoints.api_base_url
                                                                                                : client().base_url();
        const Captured captured{flow_generation->load(), auth.flow_id, QString()};
        const int timeout = config().network_timeout_ms;
        const bool taken = submit([this, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context),
                                   captured, identifier, base, timeout, endpoints, password_supplied, id, reply] {
            DesktopSessionClient job(base, nullptr);
            job.set_local_persistence_enabled(false);
            job.set_request_timeout_ms(timeout);
            DesktopLoginRequest request;
            request.identifier = identifier;
            const DesktopLoginChallengeResult result = job.create_login_challenge(request);
            if (context.isNull()) return;
            QMetaObject::invokeMethod(
                context.data(),
                [this, weak, captured, result, endpoints, password_supplied, id, reply] {
                    if (!weak.expired()) finish_challenge(captured, result, endpoints, password_supplied, id, reply);
                },
                Qt::QueuedConnection);
        });
        if (!taken) {
            set_auth_error(QStringLiteral("Could not start sign in"), QStringLiteral("IPC worker is unavailable."));
            auth_reply(reply, id, false);
        }
    }

    void finish_challenge(const Captured& captured, const DesktopLoginChallengeResult& result,
                          const DesktopEndpoints& endpoints, bool password_supplied, const QString& id,
                          const Reply& reply) {
        if (captured.generation != flow_generation->load() || captured.flow_id != auth.flow_id) {
            auth_reply(reply, id, false);
            return;
        }
        auth.busy = false;
        if (!result.ok || blank(result.challenge_id)) {
            ZV_LOG_WARNING("desktop_agent auth challenge_create_failed flow={} status={} error={}", auth.flow_id,
                           result.http_status, result.error);
            set_auth_error(QStringLiteral("Could not start sign in"),
                           message_or_fallback(result.error, QStringLiteral("Could not start browser verification.")));
            auth_reply(reply, id, false);
            return;
        }
        client().apply_endpoints(endpoints);
        flow.challenge_id = result.challenge_id.trimmed();
        auth.challenge_url = result.verification_url;
        flow.mfa_challenge_id.clear();
        auth.mfa_methods.clear();
        flow.poll_attempts = 0;
        auth.verification_fallback_visible = false;
        auth.mfa_required = false;
        if (result.status == DesktopLoginChallengeStatus::verified && !flow.password.isEmpty()) {
            submit_password(flow.identifier, flow.password, flow.remember_me, id, reply);
            return;
        }
        // A page for the browser must be a web address; any other scheme is refused like a broken link.
        const QString scheme = auth.challenge_url.scheme().toLower();
        if (!auth.challenge_url.isValid() || auth.challenge_url.isRelative() ||
            (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
            set_auth_error(QStringLiteral("Could not start sign in"),
                           QStringLiteral("The verification link was not valid."));
            auth_reply(reply, id, false);
            return;
        }
        ++auth.browser_open_token;
        auth.state = QStringLiteral("waiting_browser");
        auth.busy = password_supplied;
        auth.browser_verification_pending = password_supplied;
        auth.status_text = password_supplied ? QStringLiteral("Complete browser check")
                                             : QStringLiteral("Browser verification opened");
        auth.error.clear();
        if (password_supplied) {
            poll_timer.start();
        } else {
            poll_timer.stop();
        }
        auth_reply(reply, id, true);
    }

    void poll_browser_verification() {
        if (!auth.browser_verification_pending || blank(flow.challenge_id)) {
            poll_timer.stop();
            poll_in_flight = false;
            return;
        }
        if (poll_in_flight) {
            return;
        }
        poll_in_flight = true;
        ++flow.poll_attempts;
        const Captured captured{flow_generation->load(), auth.flow_id, flow.challenge_id};
        const bool taken = submit([this, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context),
                                   captured, base = client().base_url(), cookie = client().session_cookie(),
                                   timeout = config().network_timeout_ms] {
            DesktopSessionClient job(base, nullptr);
            job.set_local_persistence_enabled(false);
            job.set_request_timeout_ms(timeout);
            const DesktopLoginChallengeStatusResult result = job.login_challenge_status(captured.challenge_id);
            if (context.isNull()) return;
            QMetaObject::invokeMethod(
                context.data(),
                [this, weak, captured, result] {
                    if (!weak.expired()) finish_poll(captured, result);
                },
                Qt::QueuedConnection);
        });
        if (!taken) {
            poll_in_flight = false;
            auth.error = QStringLiteral("IPC worker is unavailable.");
            if (flow.poll_attempts > deps->poll_attempt_limit) {
                set_auth_error(QStringLiteral("Sign in timed out"),
                               QStringLiteral("Browser verification timed out. Sign in again."));
            }
            publish();
        }
    }

    void finish_poll(const Captured& captured, const DesktopLoginChallengeStatusResult& result) {
        if (!still_current(captured, false) || !auth.browser_verification_pending) {
            return;
        }
        poll_in_flight = false;
        switch (result.status) {
        case DesktopLoginChallengeStatus::verified:
            ZV_LOG_INFO("desktop_agent auth flow={} challenge_status_verified attempts={}", auth.flow_id,
                        flow.poll_attempts);
            poll_timer.stop();
            submit_password(flow.identifier, flow.password, flow.remember_me, QString(), [](QJsonObject) {});
            return;
        case DesktopLoginChallengeStatus::pending:
        case DesktopLoginChallengeStatus::network_error:
            if (flow.poll_attempts >= deps->fallback_threshold && !auth.verification_fallback_visible) {
                auth.verification_fallback_visible = true;
            }
            if (flow.poll_attempts > deps->poll_attempt_limit) {
                set_auth_error(QStringLiteral("Sign in timed out"),
                               QStringLiteral("Browser verification timed out. Sign in again."));
            } else if (result.status == DesktopLoginChallengeStatus::network_error) {
                auth.error = message_or_fallback(result.error, QStringLiteral("Waiting for browser verification."));
            } else {
                auth.error.clear();
                auth.status_text = QStringLiteral("Complete browser check");
            }
            publish();
            return;
        default:
            set_auth_error(QStringLiteral("Sign in failed"), challenge_status_message(result));
            publish();
            return;
        }
    }

    // What a login job needs to save the session it gets.
    struct LoginCapture {
        Captured captured;
        QUrl app_base_url;
        QUrl api_base_url;
        QString session_cookie;
        QString secure_store_key;
        QString secure_store_service;
        int secure_store_timeout_ms = 3500;
        int request_timeout_ms = 30000;
        QString state_store_path;
        DesktopEndpointConfig routing_config;
        bool remember_me = false;
        QString identifier;
    };

    LoginCapture capture_login(std::uint64_t generation, const QString& challenge_id) const {
        LoginCapture capture;
        capture.captured = Captured{generation, auth.flow_id, challenge_id};
        capture.app_base_url = client().effective_base_url();
        capture.api_base_url = client().base_url();
        capture.session_cookie = client().session_cookie();
        capture.secure_store_key = client().session_store_key();
        capture.secure_store_service = session.secure_store_service;
        capture.secure_store_timeout_ms = config().secure_store_timeout_ms;
        capture.request_timeout_ms = config().network_timeout_ms;
        capture.state_store_path = session.store_open ? session.store_path : QString();
        capture.routing_config = config();
        capture.remember_me = flow.remember_me;
        capture.identifier = flow.identifier;
        return capture;
    }

    static DesktopSessionPersistenceResult save_login(const LoginCapture& capture, const LoginResult& result) {
        DesktopSessionPersistenceRequest request;
        request.state_store_path = capture.state_store_path;
        request.routing_config = capture.routing_config;
        request.routing_object = result.body;
        request.identifier = capture.identifier;
        if (result.outcome == LoginOutcome::wrong_vertical) {
            request.save_active_session = true;
            request.remember_account = true;
            return persist_desktop_session(request);
        }
        request.save_active_session = true;
        request.app_base_url = capture.app_base_url;
        request.api_base_url = capture.api_base_url;
        request.secure_store_service = capture.secure_store_service;
        request.secure_store_key = capture.secure_store_key;
        request.secure_store_timeout_ms = capture.secure_store_timeout_ms;
        request.session_cookie = result.session_cookie;
        request.remember = capture.remember_me;
        request.write_secure_store = true;
        request.repair_active_session = true;
        request.remember_account = true;
        request.session_expires_at = result.web_session.expires_at;
        request.last_validated_at = system_now_seconds();
        return persist_desktop_session(request);
    }

    void submit_password(const QString& identifier_in, const QString& password, bool remember_me, const QString& id,
                         const Reply& reply) {
        const QString identifier = identifier_in.trimmed();
        if (identifier.isEmpty()) {
            set_auth_error(QStringLiteral("Sign in failed"), QStringLiteral("Enter your email or username."));
            auth_reply(reply, id, false);
            return;
        }
        if (password.isEmpty()) {
            set_auth_error(QStringLiteral("Sign in failed"), QStringLiteral("Enter your password."));
            auth_reply(reply, id, false);
            return;
        }
        if (blank(flow.challenge_id)) {
            set_auth_error(QStringLiteral("Sign in failed"),
                           QStringLiteral("Open browser verification before signing in."));
            auth_reply(reply, id, false);
            return;
        }
        poll_timer.stop();
        auth.browser_verification_pending = false;
        auth.verification_fallback_visible = false;
        flow.identifier = identifier;
        if (&password != &flow.password) flow.password = password;
        flow.remember_me = remember_me;
        auth.state = QStringLiteral("signing_in");
        auth.busy = true;
        auth.status_text = QStringLiteral("Signing in");
        auth.error.clear();
        const std::uint64_t generation = bump_flow_generation();
        const LoginCapture capture = capture_login(generation, flow.challenge_id);
        DesktopLoginRequest request{identifier, flow.password, remember_me, flow.challenge_id};
        const bool taken = submit([this, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context),
                                   capture, request, id, reply]() mutable {
            auto job = job_client(capture.api_base_url, capture.session_cookie);
            const LoginResult result = job->login(request);
            wipe(request.password);
            DesktopSessionPersistenceResult saved;
            if (result.outcome == LoginOutcome::success || result.outcome == LoginOutcome::wrong_vertical) {
                saved = save_login(capture, result);
            }
            if (context.isNull()) return;
            QMetaObject::invokeMethod(
                context.data(),
                [this, weak, capture, result, saved, id, reply] {
                    if (!weak.expired()) finish_login(capture, result, saved, false, id, reply);
                },
                Qt::QueuedConnection);
        });
        if (!taken) {
            auth.busy = false;
            set_auth_error(QStringLiteral("Sign in failed"), QStringLiteral("IPC worker is unavailable."));
            auth_reply(reply, id, false);
        }
    }

    void submit_second_factor(const QString& code_in, bool is_recovery, const QString& id, const Reply& reply) {
        QString code = code_in.trimmed();
        if (blank(flow.mfa_challenge_id)) {
            set_auth_error(QStringLiteral("Sign in failed"),
                           QStringLiteral("Start sign in before entering a verification code."));
            auth_reply(reply, id, false);
            return;
        }
        if (code.isEmpty()) {
            set_auth_error(QStringLiteral("Sign in failed"), is_recovery
                                                                 ? QStringLiteral("Enter a recovery code.")
                                                                 : QStringLiteral("Enter the verification code."));
            auth_reply(reply, id, false);
            return;
        }
        auth.busy = true;
        auth.error.clear();
        auth.status_text = QStringLiteral("Signing in");
        const std::uint64_t generation = bump_flow_generation();
        const LoginCapture capture = capture_login(generation, flow.mfa_challenge_id);
        const bool taken = submit([this, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context),
                                   capture, code, is_recovery, id, reply]() mutable {
            auto job = job_client(capture.api_base_url, capture.session_cookie);
            const LoginResult result = is_recovery
                                           ? job->verify_recovery_code_login(capture.captured.challenge_id, code)
                                           : job->verify_totp_login(capture.captured.challenge_id, code);
            wipe(code);
            DesktopSessionPersistenceResult saved;
            if (result.outcome == LoginOutcome::success) {
                saved = save_login(capture, result);
            }
            if (context.isNull()) return;
            QMetaObject::invokeMethod(
                context.data(),
                [this, weak, capture, result, saved, id, reply] {
                    if (!weak.expired()) finish_login(capture, result, saved, true, id, reply);
                },
                Qt::QueuedConnection);
        });
        wipe(code);
        if (!taken) {
            auth.busy = false;
            set_auth_error(QStringLiteral("Sign in failed"), QStringLiteral("IPC worker is unavailable."));
            auth_reply(reply, id, false);
        }
    }

    void finish_login(const LoginCapture& capture, const LoginResult& result,
                      const DesktopSessionPersistenceResult& saved, bool second_factor, const QString& id,
                      const Reply& reply) {
        if (!still_current(capture.captured, second_factor)) {
            auth_reply(reply, id, false);
            return;
        }
        auth.busy = false;
        if (result.outcome == LoginOutcome::wrong_vertical) {
            if (!second_factor && flow.region_retries < 1) {
                ++flow.region_retries;
                QString password = flow.password;
                start_sign_in(flow.identifier, password, flow.remember_me, true, true, id, reply);
                wipe(password);
                return;
            }
            if (second_factor) {
                set_auth_error(QStringLiteral("Sign in failed"), login_failure_message(result));
                auth_reply(reply, id, false);
                return;
            }
        }
        if (result.outcome == LoginOutcome::success) {
            QString adopt_error;
            if (blank(result.session_cookie) ||
                !client().adopt_session_cookie(result.session_cookie.trimmed(), &adopt_error)) {
                set_auth_error(QStringLiteral("Sign in failed"),
                               message_or_fallback(adopt_error, QStringLiteral("Sign-in session was not available.")));
                auth_reply(reply, id, false);
                return;
            }
            const bool ok = complete_sign_in(result, capture.remember_me, saved, nullptr);
            auth_reply(reply, id, ok);
            return;
        }
        apply_login_failure(result);
        auth_reply(reply, id, false);
    }

    bool apply_login_failure(const LoginResult& result) {
        ZV_LOG_INFO("desktop_agent auth flow={} login_result={}", auth.flow_id, login_outcome_name(result.outcome));
        if (result.outcome == LoginOutcome::mfa_required) {
            poll_timer.stop();
            wipe(flow.password);
            auth.state = QStringLiteral("mfa_required");
            auth.busy = false;
            auth.browser_verification_pending = false;
            auth.verification_fallback_visible = false;
            auth.mfa_required = true;
            flow.mfa_challenge_id = result.challenge_id;
            auth.mfa_methods = result.methods;
            auth.status_text = QStringLiteral("Multi-factor authentication required");
            auth.error.clear();
            return false;
        }
        set_auth_error(QStringLiteral("Sign in failed"), login_failure_message(result));
        return false;
    }

    // --- sign-out, rejection check, account commands ---------------------------------------

    void sign_out(const QString& id, const Reply& reply) {
        reset_auth_flow();
        auth.busy = true;
        auth.status_text = QStringLiteral("Signing out");
        auth.error.clear();
        const std::uint64_t generation = flow_generation->load();
        const QString cookie = client().session_cookie();
        const auto& active = session.active_session;
        const QUrl base = active && !active->api_base_url.isEmpty() ? active->api_base_url : client().base_url();
        const QString key = deps->routing != nullptr ? deps->routing->active_session_cookie_key() : QString();
        const bool taken = submit([this, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context),
                                   generation, cookie, base, key, service = session.secure_store_service,
                                   store_timeout = config().secure_store_timeout_ms,
                                   timeout = config().network_timeout_ms, id, reply] {
            QString used = cookie.trimmed();
            if (used.isEmpty() && !blank(key)) {
                if (const std::unique_ptr<SecureStore> store = make_secure_store(service, store_timeout)) {
                    QString ignored;
                    used = store->read(key, &ignored).value_or(QString()).trimmed();
                }
            }
            bool ok = true;
            QString error;
            if (!used.isEmpty()) {
                DesktopSessionClient job(base, nullptr);
                job.set_local_persistence_enabled(false);
                job.set_request_timeout_ms(timeout);
                job.adopt_session_cookie(used);
                ok = job.logout(&error);
            }
            if (context.isNull()) return;
            QMetaObject::invokeMethod(
                context.data(),
                [this, weak, generation, cookie, ok, error, id, reply] {
                    if (!weak.expired()) finish_sign_out(generation, cookie, ok, error, id, reply);
                },
                Qt::QueuedConnection);
        });
        if (!taken) {
            auth.busy = false;
            auth.state = QStringLiteral("error");
            auth.status_text = QStringLiteral("Sign out failed");
            auth.error = QStringLiteral("IPC worker is unavailable.");
            auth_reply(reply, id, false);
        }
    }

    void finish_sign_out(std::uint64_t generation, const QString& cookie, bool ok, const QString& error,
                         const QString& id, const Reply& reply) {
        if (generation != flow_generation->load()) {
            auth_reply(reply, id, false);
            return;
        }
        auth.busy = false;
        if (client().session_cookie().trimmed() != cookie.trimmed()) {
            auth.state = session.signed_in ? QStringLiteral("signed_in") : QStringLiteral("signed_out");
            auth.status_text = QStringLiteral("Sign out was superseded by a session change");
            auth.error = auth.status_text;
            auth_reply(reply, id, false);
            return;
        }
        if (!ok) {
            auth.state = QStringLiteral("error");
            auth.status_text = QStringLiteral("Sign out failed");
            auth.error = message_or_fallback(error.trimmed(), QStringLiteral("Could not sign out."));
            auth_reply(reply, id, false);
            return;
        }
        clear_session(nullptr);
        mark_signed_out();
        auth_reply(reply, id, true);
    }

    void confirm_rejected(int status, const QString& id, const Reply& reply) {
        if (!is_rejection_status(status)) {
            reply(snapshot_response_confirmed(id, false, publish()));
            return;
        }
        drop_pending_rejection();
        if (blank(client().session_cookie())) {
            sign_out_for_rejection();
            reply(snapshot_response_confirmed(id, true, publish()));
            return;
        }
        const bool taken = submit_rejection_validation(validation_request(false), flow_generation->load(),
                                                       [this, status, id, reply](const RejectionCheck& check) {
                                                           finish_confirm_rejected(status, check, id, reply);
                                                       });
        if (!taken) {
            auth.error = QStringLiteral("IPC worker is unavailable.");
            reply(snapshot_response_confirmed(id, false, publish()));
        }
    }

    void finish_confirm_rejected(int status, const RejectionCheck& check, const QString& id, const Reply& reply) {
        if (!rejection_check_current(check)) {
            reply(snapshot_response_confirmed(id, false, publish()));
            return;
        }
        const SessionValidationResult& result = check.result;
        if (!result.ok && result.auth_rejected) {
            sign_out_for_rejection();
            reply(snapshot_response_confirmed(id, true, publish()));
            return;
        }
        if (!result.ok) {
            keep_transient_failure(result);
            if (result.challenge) {
                schedule_rejection_confirmation(status, check.request.session_cookie, check.sequence, check.generation);
            }
            reply(snapshot_response_confirmed(id, false, publish()));
            return;
        }
        apply_confirmed_valid(check, "auth_confirm_rejected rotation_adopt_failed",
                              "auth_confirm_rejected rotation_persist_failed");
        reply(snapshot_response_confirmed(id, false, publish()));
    }

    void account_execute(const QString& request_id, const QJsonObject& params, const Reply& reply) {
        const QString id = params.value(QStringLiteral("id")).toString();
        if (!session.signed_in && registration_alive() && auth.state == QLatin1String("registration_email")) {
            registration_account_command(request_id, params, reply);
            return;
        }
        if (!(session.signed_in && session.has_active_session)) {
            reply(account_result(request_id, id, false, {}, QStringLiteral("Sign in to manage your account.")));
            return;
        }
        if (QJsonDocument(params).toJson(QJsonDocument::Compact).size() > kRequestTooLargeBytes) {
            reply(account_result(request_id, id, false, {}, QStringLiteral("Request is too large.")));
            return;
        }
        const QString operation = params.value(QStringLiteral("operation")).toString();
        const QJsonObject parameters = params.value(QStringLiteral("parameters")).toObject();
        const std::uint64_t generation = flow_generation->load();
        const QString account = session.active_session->global_account_guid.trimmed();
        const bool taken = submit([this, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context),
                                   generation, account, id, request_id, operation, parameters,
                                   base = client().base_url(), cookie = client().session_cookie(), reply] {
            native::NativeClientConfig http;
            http.base_url = base;
            http.session_cookie = cookie;
            http.timeout_ms = kAccountCommandTimeoutMs;
            native::NativeClientHttpConfig config(std::move(http));
            const native::NativeAccountResult result = native::execute_account_command(config, operation, parameters);
            if (context.isNull()) return;
            QMetaObject::invokeMethod(
                context.data(),
                [this, weak, generation, account, id, request_id, operation, result, reply] {
                    if (!weak.expired()) finish_account(generation, account, id, request_id, operation, result, reply);
                },
                Qt::QueuedConnection);
        });
        if (!taken) {
            reply(account_result(request_id, id, false, {}, QStringLiteral("Account services are busy. Try again.")));
        }
    }

    void finish_account(std::uint64_t generation, const QString& account, const QString& id, const QString& request_id,
                        const QString& operation, const native::NativeAccountResult& result, const Reply& reply) {
        if (generation != flow_generation->load() || !session.signed_in || !session.has_active_session ||
            session.active_session->global_account_guid.trimmed() != account) {
            reply(account_result(request_id, id, false, {}, QStringLiteral("Your account session changed.")));
            return;
        }
        reply(account_result(request_id, id, result.ok, result.body, result.ok ? QString() : result.message));
        if (result.ok && (result.body.value(QStringLiteral("sessions_revoked")).toBool() ||
                          (operation == QLatin1String("sessions.revoke") &&
                           result.body.value(QStringLiteral("current")).toBool()))) {
            clear_session(nullptr);
            publish();
        }
    }

    // --- registration --------------------------------------------------------------------

    // The registration thread runs from auth.registerAccount until this thread asks it to quit,
    // which happens only after `registration_worker` was cleared; so while the pointer is set the
    // worker exists (it is deleted when its thread finishes) and queued calls can reach it.
    QThread registration_thread;
    native::RegistrationWorker* registration_worker = nullptr;
    std::shared_ptr<std::atomic<bool>> registration_run = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t registration_serial = 0;
    std::uint64_t registration_generation = 0;
    // account.execute requests handed to the registration, answered by its accountResult.
    struct RegistrationCommand {
        QString request_id;
        QString id;
        Reply reply;
    };
    std::vector<RegistrationCommand> registration_commands;

    bool registration_alive() const { return registration_worker != nullptr; }

    // Ends the registration as seen from here; the worker goes with its thread.
    void end_registration(bool cancel) {
        registration_run->store(false);
        if (registration_worker != nullptr) {
            if (cancel) {
                QMetaObject::invokeMethod(registration_worker, &native::RegistrationWorker::cancel,
                                          Qt::QueuedConnection);
            }
            registration_worker = nullptr;
        }
        registration_thread.quit();
        // A command the worker can no longer answer gets its answer here rather than the
        // desktop's time-out.
        std::vector<RegistrationCommand> orphaned;
        orphaned.swap(registration_commands);
        for (const RegistrationCommand& command : orphaned) {
            command.reply(account_result(command.request_id, command.id, false, {},
                                         QStringLiteral("Registration session changed.")));
        }
    }

    bool registration_signal_current(std::uint64_t serial) const {
        return deps && serial == registration_serial && registration_run->load() &&
               registration_generation == flow_generation->load();
    }

    void registration_browser_requested(std::uint64_t serial, const QUrl& url) {
        if (!registration_signal_current(serial)) return;
        auth.challenge_url = url;
        ++auth.browser_open_token;
        publish();
    }

    void registration_progress(std::uint64_t serial, const QString& state, const QString& message) {
        if (!registration_signal_current(serial)) return;
        auth.state = state;
        auth.status_text = message;
        auth.error = state == QLatin1String("registration_error") ? message : QString();
        const bool browser = state == QLatin1String("registration_browser");
        auth.busy = browser;
        auth.browser_verification_pending = browser;
        publish();
    }

    void registration_account_result(std::uint64_t serial, const QJsonObject& result) {
        if (serial != registration_serial) return;
        const QString id = result.value(QStringLiteral("id")).toString();
        const auto match = std::find_if(registration_commands.begin(), registration_commands.end(),
                                        [&id](const RegistrationCommand& command) { return command.id == id; });
        if (match == registration_commands.end()) return;
        const RegistrationCommand command = *match;
        registration_commands.erase(match);
        if (!registration_run->load()) {
            command.reply(
                account_result(command.request_id, id, false, {}, QStringLiteral("Registration session changed.")));
            return;
        }
        command.reply(account_result(command.request_id, id, result.value(QStringLiteral("ok")).toBool(),
                                     result.value(QStringLiteral("body")).toObject(),
                                     result.value(QStringLiteral("error")).toString()));
    }

    void registration_finished(std::uint64_t serial) {
        if (serial != registration_serial || registration_worker == nullptr) return;
        end_registration(false);
    }

    static constexpr qsizetype kRegistrationNameMaxChars = 320;
    static constexpr qsizetype kRegistrationPasswordMaxChars = 4096;

    void register_account(const QString& id, const QJsonObject& params, const Reply& reply) {
        const QString username = params.value(QStringLiteral("username")).toString();
        const QString email = params.value(QStringLiteral("email")).toString();
        QString password = params.value(QStringLiteral("password")).toString();
        if (session.signed_in || registration_thread.isRunning() || username.isEmpty() || email.isEmpty() ||
            password.isEmpty() || username.size() > kRegistrationNameMaxChars ||
            email.size() > kRegistrationNameMaxChars || password.size() > kRegistrationPasswordMaxChars) {
            wipe(password);
            auth_reply(reply, id, false);
            return;
        }
        reset_auth_flow();
        registration_run = std::make_shared<std::atomic<bool>>(true);
        registration_generation = bump_flow_generation();
        const std::uint64_t serial = ++registration_serial;

        auto* worker = new native::RegistrationWorker(registration_run);
        worker->moveToThread(&registration_thread);
        registration_worker = worker;
        QObject::connect(&registration_thread, &QThread::finished, worker, &QObject::deleteLater);
        // Each signal comes here on the runtime thread; the worker's thread quits from here too.
        QObject::connect(worker, &native::RegistrationWorker::finished, deps->context,
                         [this, weak = std::weak_ptr<int>(alive), serial] {
                             if (!weak.expired()) registration_finished(serial);
                         });
        QObject::connect(worker, &native::RegistrationWorker::browserRequested, deps->context,
                         [this, weak = std::weak_ptr<int>(alive), serial](const QUrl& url) {
                             if (!weak.expired()) registration_browser_requested(serial, url);
                         });
        QObject::connect(worker, &native::RegistrationWorker::progress, deps->context,
                         [this, weak = std::weak_ptr<int>(alive), serial](const QString& state, const QString& text) {
                             if (!weak.expired()) registration_progress(serial, state, text);
                         });
        QObject::connect(worker, &native::RegistrationWorker::accountResult, deps->context,
                         [this, weak = std::weak_ptr<int>(alive), serial](const QJsonObject& result) {
                             if (!weak.expired()) registration_account_result(serial, result);
                         });

        auth.state = QStringLiteral("registration_browser");
        auth.status_text = QStringLiteral("Creating your Free account");
        auth.error.clear();
        auth.busy = true;

        const QUrl bootstrap =
            deps->routing != nullptr ? deps->routing->bootstrap_endpoints().api_base_url : client().base_url();
        registration_thread.setObjectName(QStringLiteral("zv-registration"));
        registration_thread.start();
        QMetaObject::invokeMethod(
            worker,
            [worker, bootstrap, username, email, password = std::move(password)]() mutable {
                worker->start(bootstrap, username, email, std::move(password));
                wipe(password);
            },
            Qt::QueuedConnection);
        auth_reply(reply, id, true);
    }

    void registration_account_command(const QString& request_id, const QJsonObject& params, const Reply& reply) {
        const QString id = params.value(QStringLiteral("id")).toString();
        if (QJsonDocument(params).toJson(QJsonDocument::Compact).size() > kRequestTooLargeBytes) {
            reply(account_result(request_id, id, false, {}, QStringLiteral("Request is too large.")));
            return;
        }
        registration_commands.push_back(RegistrationCommand{request_id, id, reply});
        QMetaObject::invokeMethod(
            registration_worker, [worker = registration_worker, params] { worker->accountCommand(params); },
            Qt::QueuedConnection);
    }

    // Shutdown: the registration stops at its next step; its thread is awaited when the service goes.
    void stop_registration() { end_registration(true); }

    // --- dispatch ------------------------------------------------------------------------

    void handle_ipc(const QJsonObject& request, const Reply& reply) {
        const QString id = ipc::request_id(request);
        if (!deps) {
            reply(ipc::make_error_response(id, QStringLiteral("ipc_unavailable"),
                                           QStringLiteral("Authentication runtime is unavailable"), true));
            return;
        }
        const QString method = ipc::request_method(request);
        const QJsonObject params = ipc::request_params(request);
        const auto text = [&params](const char* key) { return params.value(QLatin1String(key)).toString(); };
        // Any other sign-in step ends a running registration before it is handled.
        if (method.startsWith(QLatin1String("auth.")) && method != QLatin1String("auth.registerAccount") &&
            registration_alive()) {
            end_registration(true);
            bump_flow_generation();
        }
        if (method == QLatin1String("auth.startSignIn")) {
            QString password = text("password");
            start_sign_in(text("identifier"), password, params.value(QStringLiteral("remember_me")).toBool(false), true,
                          false, id, reply);
            wipe(password);
        } else if (method == QLatin1String("auth.beginSignIn")) {
            start_sign_in(text("identifier"), QString(), false, false, false, id, reply);
        } else if (method == QLatin1String("auth.submitSignIn")) {
            QString password = text("password");
            submit_password(text("identifier"), password, params.value(QStringLiteral("remember_me")).toBool(false), id,
                            reply);
            wipe(password);
        } else if (method == QLatin1String("auth.submitTotp")) {
            submit_second_factor(text("code"), false, id, reply);
        } else if (method == QLatin1String("auth.submitRecoveryCode")) {
            submit_second_factor(text("recovery_code"), true, id, reply);
        } else if (method == QLatin1String("auth.signOut")) {
            sign_out(id, reply);
        } else if (method == QLatin1String("auth.confirmRejected")) {
            confirm_rejected(params.value(QStringLiteral("http_status")).toInt(0), id, reply);
        } else if (method == QLatin1String("account.execute")) {
            account_execute(id, params, reply);
        } else if (method == QLatin1String("auth.registerAccount")) {
            register_account(id, params, reply);
        } else {
            reply(ipc::make_error_response(id, QStringLiteral("unknown_method"), QStringLiteral("Unknown method"),
                                           false));
        }
    }
};

AgentAuthRuntimeService::AgentAuthRuntimeService(int poll_interval_ms, int keepalive_interval_ms)
    : impl_(std::make_unique<Impl>(poll_interval_ms, keepalive_interval_ms)) {}

AgentAuthRuntimeService::~AgentAuthRuntimeService() {
    // The worker checks the run flag after each blocking call; its thread must end before it goes.
    impl_->registration_run->store(false);
    impl_->registration_worker = nullptr;
    impl_->registration_commands.clear();
    impl_->registration_thread.quit();
    impl_->registration_thread.wait();
}

const QStringList& AgentAuthRuntimeService::ipc_methods() {
    static const QStringList list = {"account.execute",         "auth.registerAccount", "auth.startSignIn",
                                     "auth.beginSignIn",        "auth.submitSignIn",    "auth.submitTotp",
                                     "auth.submitRecoveryCode", "auth.signOut",         "auth.confirmRejected"};
    return list;
}

void AgentAuthRuntimeService::configure(Dependencies dependencies) {
    Impl& d = *impl_;
    QObject::disconnect(d.poll_connection);
    QObject::disconnect(d.keepalive_connection);
    QObject::disconnect(d.rejection_connection);
    d.drop_pending_rejection();
    d.deps = std::move(dependencies);
    d.session_changed = nullptr;
    d.poll_connection =
        QObject::connect(&d.poll_timer, &QTimer::timeout, &d.poll_timer, [&d] { d.poll_browser_verification(); });
    d.keepalive_connection =
        QObject::connect(&d.keepalive_timer, &QTimer::timeout, &d.keepalive_timer, [&d] { d.run_keepalive(); });
    d.rejection_connection = QObject::connect(&d.rejection_timer, &QTimer::timeout, &d.rejection_timer,
                                              [&d] { d.run_pending_rejection_confirmation(); });
}

void AgentAuthRuntimeService::handle_ipc(const QJsonObject& request, std::function<void(QJsonObject)> reply) {
    impl_->handle_ipc(request, reply);
}

AgentSessionState& AgentAuthRuntimeService::session_state() {
    return impl_->session;
}

AgentAuthState& AgentAuthRuntimeService::auth_state() {
    return impl_->auth;
}

bool AgentAuthRuntimeService::clear_session(QString* error) {
    return impl_->clear_session(error);
}

void AgentAuthRuntimeService::mark_signed_out() {
    impl_->mark_signed_out();
}

void AgentAuthRuntimeService::apply_active_session() {
    impl_->apply_active_session();
}

bool AgentAuthRuntimeService::record_account_session(const QJsonObject& body, const QUrl& app_url, const QUrl& api_url,
                                                     const QString& key, std::optional<bool> remembered,
                                                     std::int64_t expires_at, std::int64_t validated_at) {
    return impl_->record_account_session(body, app_url, api_url, key, remembered, expires_at, validated_at);
}

void AgentAuthRuntimeService::schedule_keepalive(int delay_ms) {
    if (impl_->deps) impl_->schedule_keepalive(delay_ms);
}

void AgentAuthRuntimeService::cancel_flow() {
    impl_->reset_auth_flow();
}

void AgentAuthRuntimeService::set_session_changed_handler(std::function<void(const QString&)> handler) {
    impl_->session_changed = std::move(handler);
}

void AgentAuthRuntimeService::notify_session_changed(const QString& reason) {
    impl_->notify_session_changed(reason);
}

QString AgentAuthRuntimeService::session_cookie() const {
    return impl_->deps ? impl_->client().session_cookie() : QString();
}

std::function<void(const QString&)> AgentAuthRuntimeService::make_session_cookie_rotation_handler(
    const QString& label, const QString& account) {
    if (!impl_->deps) return {};
    return impl_->make_session_cookie_rotation_handler(label, account);
}

std::function<bool()> AgentAuthRuntimeService::make_session_cookie_rotation_validity_guard(const QString& account) {
    if (!impl_->deps) return [] { return false; };
    return impl_->make_session_cookie_rotation_validity_guard(account);
}

bool AgentAuthRuntimeService::notify_auth_rejected(int status) {
    return impl_->deps ? impl_->confirm_rejection_now(status) : false;
}

void AgentAuthRuntimeService::request_rejection_confirmation(int status) {
    if (impl_->deps) impl_->request_rejection_confirmation(status);
}

void AgentAuthRuntimeService::set_teams_reset(std::function<void()> hook) {
    if (impl_->deps) impl_->deps->teams_reset = std::move(hook);
}

void AgentAuthRuntimeService::move_timers_to_thread(QThread* thread) {
    impl_->poll_timer.moveToThread(thread);
    impl_->keepalive_timer.moveToThread(thread);
    impl_->rejection_timer.moveToThread(thread);
}

void AgentAuthRuntimeService::stop() {
    impl_->stop_registration();
    impl_->poll_timer.stop();
    impl_->keepalive_timer.stop();
    impl_->drop_pending_rejection();
    ++impl_->keepalive_sequence;
}

bool AgentAuthRuntimeService::keepalive_armed() const {
    return impl_->keepalive_timer.isActive();
}

int AgentAuthRuntimeService::keepalive_remaining_interval() const {
    return impl_->keepalive_timer.interval();
}

bool AgentAuthRuntimeService::rejection_check_armed() const {
    return impl_->rejection_timer.isActive();
}

int AgentAuthRuntimeService::rejection_check_interval() const {
    return impl_->rejection_timer.interval();
}

} // namespace zorvan::desktop::agent_detail
