#include "desktop_agent/auth/auth_service.h"

#include "core/logging.h"
#include "desktop_agent/ipc/snapshot_responses.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_client/account_client.h"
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
    return ipc::make_success_response(
        request_id, QJsonObject{{"id", id}, {"ok", ok}, {"body", body}, {"error", error}});
}

} // namespace

QString message_or_fallback(const QString& text, const QString& fallback) {
    return blank(text) ? fallback : text;
}

QString login_failure_message(const LoginResult& result) {
    switch (result.outcome) {
    case LoginOutcome::unknown:
        return message_or_fallback(result.error, QStringLiteral("Unknown sign-in response."));
    case LoginOutcome::wrong_vertical:
        return QStringLiteral("Account is hosted in another region. Sign in again.");
    case LoginOutcome::email_verification_required:
        return QStringLiteral("Verify your email address before signing in.");
    case LoginOutcome::human_verification_required:
        return QStringLiteral("Browser verification did not complete. Sign in again.");
    case LoginOutcome::unauthorized:
        return QStringLiteral("Invalid username or password.");
    case LoginOutcome::invalid_request:
        return message_or_fallback(result.error, QStringLiteral("The sign-in request was rejected."));
    case LoginOutcome::network_error:
        return message_or_fallback(result.error, QStringLiteral("Could not reach Zorvanta."));
    case LoginOutcome::server_error:
        return message_or_fallback(result.error, QStringLiteral("Zorvanta could not complete sign in."));
    case LoginOutcome::success:
    case LoginOutcome::mfa_required:
        break;
    }
    return QString();
}

QString challenge_status_message(const DesktopLoginChallengeStatusResult& result) {
    switch (result.status) {
    case DesktopLoginChallengeStatus::unknown:
        return QStringLiteral("Could not check browser verification. Sign in again.");
    case DesktopLoginChallengeStatus::consumed:
        return QStringLiteral("Browser verification was already used. Sign in again.");
    case DesktopLoginChallengeStatus::failed:
        return QStringLiteral("Browser verification failed. Sign in again.");
    case DesktopLoginChallengeStatus::expired:
        return QStringLiteral("Browser verification expired. Sign in again.");
    case DesktopLoginChallengeStatus::server_error:
        return message_or_fallback(result.error, QStringLiteral("Zorvanta could not check browser verification."));
    default:
        break;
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
                result.rotated_cookie_persisted = store->write(request.secure_store_key, rotated, &result.persist_error);
            }
        }
    }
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
                                               request.secure_store_key, request.remember,
                                               request.session_expires_at, request.last_validated_at)) {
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
    }

    std::optional<Dependencies> deps;
    AgentSessionState session;
    AgentAuthState auth;
    AgentAuthFlow flow;

    QTimer poll_timer;
    QTimer keepalive_timer;
    QMetaObject::Connection poll_connection;
    QMetaObject::Connection keepalive_connection;

    std::atomic<std::uint64_t> flow_generation{0};
    std::mutex flow_mutex;
    bool poll_in_flight = false;
    std::uint64_t session_generation = 0;
    bool keepalive_in_flight = false;
    std::uint64_t keepalive_sequence = 0;
    std::function<void(const QString&)> session_changed;

    // The object whose lifetime guards every completion.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    const DesktopEndpointConfig& config() const { return *deps->config; }
    DesktopSessionClient& client() const { return *deps->session_client; }
    std::int64_t now() const { return deps->now_seconds ? deps->now_seconds() : system_now_seconds(); }

    std::uint64_t bump_flow_generation() {
        const std::uint64_t value = flow_generation.fetch_add(1) + 1;
        std::lock_guard lock(flow_mutex);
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

    void reset_auth_flow() {
        bump_flow_generation();
        poll_timer.stop();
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
            saved.secure_error.trimmed(), remember
                                               ? QStringLiteral("Signed in, but the session could not be saved.")
                                               : QStringLiteral(
                                                     "Signed in, but the previous remembered session could not be removed."));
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
        ++session_generation;
        // Queued writes of rotated cookies must not bring the cleared session back.
        persist_sequence->fetch_add(1);
        bump_flow_generation();
        poll_in_flight = false;
        keepalive_timer.stop();
        const QString key = deps->routing != nullptr ? deps->routing->active_session_cookie_key()
                                                     : client().session_store_key();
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
        const bool saved =
            deps->routing->repair_active_session(body, app_url, api_url, key, remembered_flag, expires_at, validated_at);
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
        request.secure_store_key =
            active && !blank(active->secure_store_key) ? active->secure_store_key.trimmed() : client().session_store_key();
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
        QThread* thread = QThread::create([this, request, sequence, weak = std::weak_ptr<int>(alive),
                                           context = QPointer<QObject>(deps->context)] {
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
            session.session_error = result.error;
            auth.error = result.error;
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
                persist_rotated_cookie(request.secure_store_key, result.rotated_cookie);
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

    // Queued credential-store write of a rotated cookie; a later write or a cleared session supersedes it.
    std::shared_ptr<std::atomic<std::uint64_t>> persist_sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> persist_mutex = std::make_shared<std::mutex>();

    void persist_rotated_cookie(const QString& key, const QString& cookie) {
        if (blank(key) || blank(cookie)) return;
        const std::uint64_t own = persist_sequence->fetch_add(1) + 1;
        const bool taken = submit([sequence = persist_sequence, mutex = persist_mutex, own,
                                   service = session.secure_store_service,
                                   timeout = config().secure_store_timeout_ms, key = key.trimmed(),
                                   cookie = cookie.trimmed()] {
            std::lock_guard lock(*mutex);
            if (sequence->load() != own) return;
            const std::unique_ptr<SecureStore> store = make_secure_store(service, timeout);
            QString error;
            if (store == nullptr) {
                ZV_LOG_WARNING("desktop_agent session_keepalive rotated_cookie_persist_failed error=no_secure_store");
            } else if (!store->write(key, cookie, &error)) {
                ZV_LOG_WARNING("desktop_agent session_keepalive rotated_cookie_persist_failed error={}", error);
            }
        });
        if (!taken) {
            ZV_LOG_WARNING("desktop_agent session_keepalive rotated_cookie_persist_worker_unavailable");
        }
    }

    // --- other services' calls with the session ---------------------------------------------

    // The handler runs on the thread of the caller's reply; the cookie is adopted back here, and
    // only while the session the handler was made for is still the active one.
    std::function<void(const QString&)> make_rotation_handler(const QString& label, const QString& account) {
        return [this, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context), label,
                account = account.trimmed(), generation = session_generation](const QString& cookie) {
            if (context.isNull() || blank(cookie)) return;
            QMetaObject::invokeMethod(
                context.data(),
                [this, weak, label, account, generation, cookie = cookie.trimmed()] {
                    if (!weak.expired()) adopt_rotated_cookie(label, account, generation, cookie);
                },
                Qt::QueuedConnection);
        };
    }

    void adopt_rotated_cookie(const QString& label, const QString& account, std::uint64_t generation,
                              const QString& cookie) {
        apply_active_session();
        const QString guid = session.active_session ? session.active_session->global_account_guid.trimmed() : QString();
        if (generation != session_generation || !session.signed_in || (!account.isEmpty() && account != guid)) {
            ZV_LOG_INFO("desktop_agent session_cookie_rotation_dropped label={}", label);
            return;
        }
        if (cookie == client().session_cookie()) return;
        QString adopt_error;
        if (!client().adopt_session_cookie(cookie, &adopt_error)) {
            ZV_LOG_WARNING("desktop_agent session_cookie_rotation_adopt_failed label={} error={}", label, adopt_error);
            return;
        }
        if (remembered()) persist_rotated_cookie(validation_request(false).secure_store_key, cookie);
        ZV_LOG_INFO("desktop_agent session_cookie_rotated label={}", label);
    }

    // A 401 on another service's call: the session is checked as auth.confirmRejected checks it,
    // and ends when the service rejects it.
    void report_http_status(int status) {
        if (status != 401 || !session.signed_in) return;
        confirm_rejected(status, QString(), [](QJsonObject) {});
    }

    // --- sign-in flows -------------------------------------------------------------------

    using Reply = std::function<void(QJsonObject)>;

    struct Captured {
        std::uint64_t generation = 0;
        QString flow_id;
        QString challenge_id;
    };

    bool still_current(const Captured& captured, bool mfa) const {
        return captured.generation == flow_generation.load() && captured.flow_id == auth.flow_id &&
               captured.challenge_id == (mfa ? flow.mfa_challenge_id : flow.challenge_id);
    }

    std::unique_ptr<DesktopSessionClient> job_client(const QUrl& base, const QString& cookie) const {
        auto job = std::make_unique<DesktopSessionClient>(base, nullptr);
        job->set_local_persistence_enabled(false);
        job->set_request_timeout_ms(config().network_timeout_ms);
        if (!blank(cookie)) job->adopt_session_cookie(cookie);
        return job;
    }

    void start_sign_in(const QString& identifier_in, const QString& password, bool remember_me,
                       bool password_supplied, bool region_retry, const QString& id, const Reply& reply) {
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

        const DesktopEndpoints endpoints = deps->routing != nullptr
                                               ? deps->routing->endpoints_for_login_identifier(identifier)
                                               : DesktopEndpoints{};
        const QUrl base = endpoints.api_base_url.isValid() && !endpoints.api_base_url.isEmpty()
                              ? endpoints.api_base_url
                              : client().base_url();
        const Captured captured{flow_generation.load(), auth.flow_id, QString()};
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
        if (captured.generation != flow_generation.load() || captured.flow_id != auth.flow_id) {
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
        const Captured captured{flow_generation.load(), auth.flow_id, flow.challenge_id};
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
            const LoginResult result = is_recovery ? job->verify_recovery_code_login(capture.captured.challenge_id, code)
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
            if (blank(result.session_cookie) || !client().adopt_session_cookie(result.session_cookie.trimmed(), &adopt_error)) {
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
        const std::uint64_t generation = flow_generation.load();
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
        if (generation != flow_generation.load()) {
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
        if (status != 401 && status != 403) {
            reply(snapshot_response_confirmed(id, false, publish()));
            return;
        }
        const QString cookie = client().session_cookie();
        if (blank(cookie)) {
            sign_out_for_rejection();
            reply(snapshot_response_confirmed(id, true, publish()));
            return;
        }
        SessionValidationRequest request = validation_request(false);
        const std::uint64_t generation = flow_generation.load();
        const bool taken = submit([this, weak = std::weak_ptr<int>(alive), context = QPointer<QObject>(deps->context),
                                   request, generation, id, reply] {
            const SessionValidationResult result = run_session_validation(request);
            if (context.isNull()) return;
            QMetaObject::invokeMethod(
                context.data(),
                [this, weak, request, result, generation, id, reply] {
                    if (!weak.expired()) finish_confirm_rejected(request, result, generation, id, reply);
                },
                Qt::QueuedConnection);
        });
        if (!taken) {
            auth.error = QStringLiteral("IPC worker is unavailable.");
            reply(snapshot_response_confirmed(id, false, publish()));
        }
    }

    void finish_confirm_rejected(const SessionValidationRequest& request, const SessionValidationResult& result,
                                 std::uint64_t generation, const QString& id, const Reply& reply) {
        if (generation != flow_generation.load() || client().session_cookie() != request.session_cookie) {
            reply(snapshot_response_confirmed(id, false, publish()));
            return;
        }
        if (!result.ok && result.auth_rejected) {
            sign_out_for_rejection();
            reply(snapshot_response_confirmed(id, true, publish()));
            return;
        }
        if (!result.ok) {
            session.session_error = result.error;
            auth.error = result.error;
            reply(snapshot_response_confirmed(id, false, publish()));
            return;
        }
        bool rotated_written = false;
        if (!result.rotated_cookie.isEmpty()) {
            QString adopt_error;
            if (!client().adopt_session_cookie(result.rotated_cookie, &adopt_error)) {
                ZV_LOG_WARNING("desktop_agent auth_confirm_rejected rotation_adopt_failed error={}", adopt_error);
            } else if (request.remembered) {
                persist_rotated_cookie(request.secure_store_key, result.rotated_cookie);
                rotated_written = true;
            }
        }
        Q_UNUSED(rotated_written);
        apply_validated(result);
        if (request.remembered) {
            keepalive_timer.start(deps->keepalive_interval_ms);
        } else {
            keepalive_timer.stop();
        }
        reply(snapshot_response_confirmed(id, false, publish()));
    }

    void account_execute(const QString& request_id, const QJsonObject& params, const Reply& reply) {
        const QString id = params.value(QStringLiteral("id")).toString();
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
        const std::uint64_t generation = flow_generation.load();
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
        if (generation != flow_generation.load() || !session.signed_in || !session.has_active_session ||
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
            // Registration through the agent is not offered by this build.
            auth_reply(reply, id, false);
        } else {
            reply(ipc::make_error_response(id, QStringLiteral("unknown_method"), QStringLiteral("Unknown method"),
                                           false));
        }
    }
};

AgentAuthRuntimeService::AgentAuthRuntimeService(int poll_interval_ms, int keepalive_interval_ms)
    : impl_(std::make_unique<Impl>(poll_interval_ms, keepalive_interval_ms)) {}

AgentAuthRuntimeService::~AgentAuthRuntimeService() = default;

const QStringList& AgentAuthRuntimeService::ipc_methods() {
    static const QStringList list = {"account.execute", "auth.registerAccount", "auth.startSignIn",
                                     "auth.beginSignIn", "auth.submitSignIn",  "auth.submitTotp",
                                     "auth.submitRecoveryCode", "auth.signOut", "auth.confirmRejected"};
    return list;
}

void AgentAuthRuntimeService::configure(Dependencies dependencies) {
    Impl& d = *impl_;
    QObject::disconnect(d.poll_connection);
    QObject::disconnect(d.keepalive_connection);
    d.deps = std::move(dependencies);
    d.session_changed = nullptr;
    d.poll_connection = QObject::connect(&d.poll_timer, &QTimer::timeout, &d.poll_timer,
                                         [&d] { d.poll_browser_verification(); });
    d.keepalive_connection =
        QObject::connect(&d.keepalive_timer, &QTimer::timeout, &d.keepalive_timer, [&d] { d.run_keepalive(); });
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

std::function<void(const QString&)> AgentAuthRuntimeService::make_rotation_handler(const QString& label,
                                                                                   const QString& account) {
    if (!impl_->deps) return {};
    return impl_->make_rotation_handler(label, account);
}

void AgentAuthRuntimeService::report_http_status(int status) {
    if (impl_->deps) impl_->report_http_status(status);
}

void AgentAuthRuntimeService::set_teams_reset(std::function<void()> hook) {
    if (impl_->deps) impl_->deps->teams_reset = std::move(hook);
}

void AgentAuthRuntimeService::move_timers_to_thread(QThread* thread) {
    impl_->poll_timer.moveToThread(thread);
    impl_->keepalive_timer.moveToThread(thread);
}

void AgentAuthRuntimeService::stop() {
    impl_->poll_timer.stop();
    impl_->keepalive_timer.stop();
    ++impl_->keepalive_sequence;
}

bool AgentAuthRuntimeService::keepalive_armed() const {
    return impl_->keepalive_timer.isActive();
}

int AgentAuthRuntimeService::keepalive_remaining_interval() const {
    return impl_->keepalive_timer.interval();
}

} // namespace zorvan::desktop::agent_detail
