#include "desktop_client/session/desktop_session_client.h"

#include "core/logging.h"
#include "desktop_client/config/desktop_config.h"
#include "native_client/http_failure.h"
#include "native_client/session_cookie.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <array>

namespace zorvan::desktop {

namespace {

constexpr int kFingerprintLength = 12;
constexpr int kMissingReplyError = 99;
const QByteArray kUnreserved = QByteArrayLiteral("-._~");

bool is_2xx(int status) {
    return status >= 200 && status <= 299;
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

void set_error(QString* error, const QString& text) {
    if (error != nullptr) {
        *error = text;
    }
}

QString string_member(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString();
}

bool is_true(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

QByteArray form_field(const char* key, const QString& value) {
    return QByteArray(key) + '=' + QUrl::toPercentEncoding(value, kUnreserved);
}

DesktopLoginChallengeStatus status_from_body(const QJsonObject& body) {
    DesktopLoginChallengeStatus status = parse_desktop_login_challenge_status(string_member(body, "status"));
    if (status == DesktopLoginChallengeStatus::unknown && is_true(body, "verified")) {
        status = DesktopLoginChallengeStatus::verified;
    }
    return status;
}

} // namespace

struct DesktopSessionClient::Reply {
    bool present = false;
    int status = 0;
    int network_error = 0;
    QString error_string;
    QByteArray body;
    QJsonObject json;
    QList<QPair<QByteArray, QByteArray>> headers;
    // Filled when the reply failed and a status arrived or no network error was reported.
    bool classified = false;
    native::DesktopHttpFailure failure;

    bool transport_failure() const { return network_error != 0 && status == 0; }
};

QString desktop_login_challenge_status_name(DesktopLoginChallengeStatus status) {
    static const std::array<const char*, 8> names = {"unknown", "pending", "verified",      "consumed",
                                                     "failed",  "expired", "network_error", "server_error"};
    const auto index = static_cast<std::int32_t>(status);
    return QString::fromLatin1(index >= 0 && index < 8 ? names[index] : "unknown");
}

DesktopLoginChallengeStatus parse_desktop_login_challenge_status(const QString& text) {
    if (text == QLatin1String("pending")) return DesktopLoginChallengeStatus::pending;
    if (text == QLatin1String("verified")) return DesktopLoginChallengeStatus::verified;
    if (text == QLatin1String("consumed")) return DesktopLoginChallengeStatus::consumed;
    if (text == QLatin1String("failed")) return DesktopLoginChallengeStatus::failed;
    if (text == QLatin1String("expired")) return DesktopLoginChallengeStatus::expired;
    return DesktopLoginChallengeStatus::unknown;
}

QString login_outcome_name(LoginOutcome outcome) {
    static const std::array<const char*, 10> names = {
        "unknown",  "success",         "mfa_required",    "wrong_vertical", "email_verification_required",
        "human_verification_required", "unauthorized", "invalid_request", "network_error",  "server_error"};
    const auto index = static_cast<std::int32_t>(outcome);
    return QString::fromLatin1(index >= 0 && index < 10 ? names[index] : "unknown");
}

DesktopSessionClient::DesktopSessionClient(DesktopEndpointResolver* resolver_in,
                                           native::NativeSecureStore* secure_store_in,
                                           QNetworkAccessManager* network_in, QObject* parent)
    : QObject(parent), resolver(resolver_in), secure_store(secure_store_in), network(network_in) {
    if (network == nullptr) {
        own_network = std::make_unique<QNetworkAccessManager>();
        network = own_network.get();
    }
    if (resolver != nullptr) {
        endpoints = resolver->active_endpoints();
        base_url_ = endpoints.api_base_url;
        session_key = resolver->active_session_cookie_key();
    } else {
        base_url_ = QUrl(QString::fromLatin1(kDesktopProductionSiteUrl));
    }
}

DesktopSessionClient::DesktopSessionClient(const QUrl& base, native::NativeSecureStore* secure_store_in,
                                           QNetworkAccessManager* network_in, QObject* parent)
    : QObject(parent), base_url_(base), secure_store(secure_store_in), network(network_in) {
    if (network == nullptr) {
        own_network = std::make_unique<QNetworkAccessManager>();
        network = own_network.get();
    }
    endpoints.app_base_url = base;
    endpoints.api_base_url = base;
}

DesktopSessionClient::~DesktopSessionClient() = default;

QUrl DesktopSessionClient::effective_base_url() const {
    return endpoints.app_base_url.isEmpty() ? base_url_ : endpoints.app_base_url;
}

QString DesktopSessionClient::session_store_key() const {
    if (resolver != nullptr) {
        const std::optional<DesktopActiveSessionRecord> active = resolver->active_session();
        if (active && !active->secure_store_key.isEmpty()) {
            return active->secure_store_key;
        }
    }
    return session_key.isEmpty() ? QString::fromLatin1(kLegacySessionCookieKey) : session_key;
}

void DesktopSessionClient::clear_session_cookie() {
    session_cookie_.clear();
}

void DesktopSessionClient::apply_endpoints(const DesktopEndpoints& set) {
    if (!set.api_base_url.isValid() || set.api_base_url.isEmpty()) {
        return;
    }
    base_url_ = set.api_base_url;
    endpoints = set;
    if (resolver != nullptr) {
        session_key = session_cookie_key(set.vertical_code);
    }
}

DesktopSessionClient::Reply DesktopSessionClient::send(const QByteArray& verb, const QString& path,
                                                       const QByteArray& body, const QByteArray& content_type,
                                                       const char* op) {
    const QUrl url = base_url_.resolved(QUrl(path));
    QNetworkRequest request(url);
    const bool is_logout = QByteArray(op) == "logout";
    if (!is_logout) {
        request.setRawHeader("Accept", "application/json");
    }
    if (!content_type.isEmpty()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, content_type);
    }
    if (!session_cookie_.isEmpty()) {
        request.setRawHeader("Cookie", QByteArray(native::kSessionCookieName) + '=' + session_cookie_.toUtf8());
    }
    QElapsedTimer elapsed;
    elapsed.start();
    QNetworkReply* network_reply = verb == "GET" ? network->get(request) : network->post(request, body);
    Reply reply;
    if (network_reply == nullptr) {
        reply.network_error = kMissingReplyError;
        reply.error_string = QStringLiteral("missing reply");
        ZV_LOG_WARNING("desktop_http op={} endpoint={} status={} network_error={} elapsed_ms={} error={}", op,
                       log_text(url), 0, kMissingReplyError, elapsed.elapsed(), reply.error_string);
        return reply;
    }
    if (!network_reply->isFinished()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(network_reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(request_timeout_ms);
        loop.exec();
    }
    if (!network_reply->isFinished()) {
        network_reply->abort();
    }
    reply.present = true;
    reply.body = network_reply->readAll();
    reply.status = network_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply.network_error = static_cast<int>(network_reply->error());
    reply.error_string = reply.network_error != 0 ? network_reply->errorString() : QString();
    reply.headers = network_reply->rawHeaderPairs();
    const bool failed = reply.network_error != 0 || !(reply.status >= 200 && reply.status <= 399);
    if (failed) {
        ZV_LOG_WARNING("desktop_http op={} endpoint={} status={} network_error={} elapsed_ms={} error={}", op,
                       log_text(url), reply.status, reply.network_error, elapsed.elapsed(), reply.error_string);
    } else {
        ZV_LOG_INFO("desktop_http op={} endpoint={} status={} network_error={} elapsed_ms={} error={}", op,
                    log_text(url), reply.status, reply.network_error, elapsed.elapsed(), reply.error_string);
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    reply.json = document.isObject() ? document.object() : QJsonObject();
    if (!is_2xx(reply.status) && !reply.transport_failure()) {
        reply.classified = true;
        // The fallback is filled in by each caller; the kind does not depend on it.
        reply.failure = native::classify_desktop_http_failure(network_reply, reply.body, QString());
    }
    network_reply->deleteLater();
    return reply;
}

namespace {

// The shared failure text rule with this operation's fallback.
QString failure_text(const DesktopSessionClient::Reply& reply, const QString& fallback) {
    if (reply.transport_failure()) {
        return reply.error_string;
    }
    return reply.failure.message.isEmpty() ? fallback : reply.failure.message;
}

} // namespace

void DesktopSessionClient::resolve_login_endpoint(const DesktopLoginRequest& request) {
    if (resolver == nullptr || request.identifier.isEmpty()) {
        return;
    }
    const DesktopEndpoints set = resolver->endpoints_for_login_identifier(request.identifier);
    endpoints = set;
    base_url_ = set.api_base_url;
    session_key = session_cookie_key(set.vertical_code);
    ZV_LOG_INFO("desktop_endpoint login_identifier_fp={} vertical={} endpoint={} from_config={} from_state={}",
                log_fingerprint(request.identifier, kFingerprintLength), set.vertical_code, log_text(base_url_),
                bool_text(set.from_config), bool_text(set.from_state));
}

DesktopLoginChallengeResult DesktopSessionClient::create_login_challenge(const DesktopLoginRequest& request) {
    resolve_login_endpoint(request);
    const Reply reply = send("POST", QStringLiteral("/api/v1/desktop-login-challenges"), QByteArray(), QByteArray(),
                             "create_login_challenge");
    DesktopLoginChallengeResult result;
    result.http_status = reply.status;
    result.ok = is_2xx(reply.status);
    result.body = reply.json;
    result.challenge_id = string_member(reply.json, "desktop_login_challenge_id");
    if (result.challenge_id.isEmpty()) {
        result.challenge_id = string_member(reply.json, "challenge_id");
    }
    result.verification_url = base_url_.resolved(QUrl(string_member(reply.json, "challenge_url"), QUrl::TolerantMode));
    result.status = status_from_body(reply.json);
    result.error = string_member(reply.json, "error");
    if (!result.ok) {
        result.error = failure_text(reply, QStringLiteral("Could not start browser verification."));
    }
    ZV_LOG_INFO("desktop_login_challenge create ok={} status={} challenge_fp={} challenge_status={}",
                bool_text(result.ok), result.http_status, log_fingerprint(result.challenge_id, kFingerprintLength),
                desktop_login_challenge_status_name(result.status));
    return result;
}

DesktopLoginChallengeStatusResult DesktopSessionClient::login_challenge_status(const QString& challenge_id) {
    DesktopLoginChallengeStatusResult result;
    if (challenge_id.isEmpty()) {
        result.status = DesktopLoginChallengeStatus::failed;
        result.error = QStringLiteral("Missing challenge id");
        return result;
    }
    const QString path = QStringLiteral("/api/v1/desktop-login-challenges/%1/status")
                             .arg(QString::fromLatin1(QUrl::toPercentEncoding(challenge_id, kUnreserved)));
    const Reply reply = send("GET", path, QByteArray(), QByteArray(), "desktop_login_challenge_status");
    result.http_status = reply.status;
    result.body = reply.json;
    result.status = status_from_body(reply.json);
    result.expires_at = native::json_int64_value(reply.json.value(QStringLiteral("expires_at")));
    result.error = string_member(reply.json, "error");
    if (reply.transport_failure()) {
        result.status = DesktopLoginChallengeStatus::network_error;
        result.error = reply.error_string;
    } else if (!is_2xx(reply.status)) {
        result.error = failure_text(reply, QStringLiteral("Could not check browser verification."));
        if (reply.failure.kind == native::DesktopHttpFailureKind::cloudflare_challenge
            || reply.failure.kind == native::DesktopHttpFailureKind::rate_limited) {
            result.status = DesktopLoginChallengeStatus::network_error;
        } else if (reply.status >= 500) {
            result.status = DesktopLoginChallengeStatus::server_error;
        }
    }
    result.ok = is_2xx(reply.status) && result.status >= DesktopLoginChallengeStatus::pending
                && result.status <= DesktopLoginChallengeStatus::expired;
    ZV_LOG_DEBUG("desktop_login_challenge status ok={} challenge_fp={} challenge_status={}", bool_text(result.ok),
                 log_fingerprint(challenge_id, kFingerprintLength), desktop_login_challenge_status_name(result.status));
    return result;
}

LoginResult DesktopSessionClient::parse_login_reply(const Reply& reply) {
    LoginResult result;
    const QJsonObject& body = reply.json;
    result.http_status = reply.status;
    result.body = body;
    result.home_vertical = string_member(body, "home_vertical");
    result.home_app_host = string_member(body, "home_app_host");
    result.home_vertical_display_name = string_member(body, "home_vertical_display_name");
    result.current_vertical = string_member(body, "current_vertical");
    result.global_account_guid = string_member(body, "global_account_guid");
    result.email = string_member(body, "email").trimmed();
    result.error = string_member(body, "error");
    result.web_session = native::web_session_from_json(body);
    if (reply.transport_failure()) {
        result.outcome = LoginOutcome::network_error;
        result.error = reply.error_string;
        return result;
    }
    const QString cookie = native::session_cookie_from_set_cookie(reply.headers);
    if (!cookie.isEmpty()) {
        result.session_cookie = cookie;
        session_cookie_ = cookie;
    }
    if (is_2xx(reply.status) && !cookie.isEmpty()) {
        result.outcome = LoginOutcome::success;
    } else if (is_true(body, "mfa_required")) {
        result.outcome = LoginOutcome::mfa_required;
        result.challenge_id = string_member(body, "challenge_id");
        const QJsonArray methods = body.value(QStringLiteral("methods")).toArray();
        for (const QJsonValue& method : methods) {
            if (method.isString() && !method.toString().isEmpty()) {
                result.methods.append(method.toString());
            }
        }
    } else if (is_true(body, "email_verification_required")) {
        result.outcome = LoginOutcome::email_verification_required;
    } else if (result.error == QLatin1String("wrong_vertical")) {
        result.outcome = LoginOutcome::wrong_vertical;
        result.redirect_url = string_member(body, "redirect_url");
    } else if (result.error == QLatin1String("desktop_login_challenge_required")) {
        result.outcome = LoginOutcome::human_verification_required;
    } else {
        const QString classified = failure_text(reply, QStringLiteral("Sign in failed."));
        if (reply.failure.kind == native::DesktopHttpFailureKind::cloudflare_challenge || result.error.isEmpty()) {
            result.error = classified;
        }
        if (reply.status == 401) {
            result.outcome = LoginOutcome::unauthorized;
        } else if (reply.status >= 400 && reply.status <= 499) {
            result.outcome = LoginOutcome::invalid_request;
        } else if (reply.status >= 500) {
            result.outcome = LoginOutcome::server_error;
        }
    }
    return result;
}

void DesktopSessionClient::record_successful_sign_in(const LoginResult& result) {
    if (resolver == nullptr || !local_persistence_enabled) {
        return;
    }
    resolver->remember_account(login_identifier, result.body);
    resolver->save_login_session(login_identifier, endpoints.app_base_url, base_url_, session_store_key(), remember_me,
                                 result.web_session.expires_at, 0);
}

LoginResult DesktopSessionClient::login(const DesktopLoginRequest& request) {
    login_identifier = request.identifier;
    remember_me = request.remember_me;
    resolve_login_endpoint(request);
    QByteArray body = form_field("username", request.identifier) + '&' + form_field("password", request.password) + '&'
                      + form_field("remember_me", request.remember_me ? QStringLiteral("true") : QStringLiteral("false"))
                      + '&' + form_field("desktop_login_challenge_id", request.desktop_login_challenge_id);
    const Reply reply = send("POST", QStringLiteral("/api/v1/desktop-login"), body,
                             "application/x-www-form-urlencoded", "/api/v1/desktop-login");
    body.fill('\0');
    LoginResult result = parse_login_reply(reply);
    ZV_LOG_INFO("desktop_login result={} http_status={} identifier_fp={}", login_outcome_name(result.outcome),
                result.http_status, log_fingerprint(request.identifier, kFingerprintLength));
    if (resolver != nullptr && result.outcome == LoginOutcome::wrong_vertical) {
        resolver->remember_account(request.identifier, result.body);
    } else if (result.outcome == LoginOutcome::success) {
        record_successful_sign_in(result);
    }
    return result;
}

LoginResult DesktopSessionClient::verify_totp_login(const QString& challenge_id, const QString& code) {
    const QByteArray body =
        QJsonDocument(QJsonObject{{"challenge_id", challenge_id}, {"code", code}}).toJson(QJsonDocument::Compact);
    const Reply reply = send("POST", QStringLiteral("/api/v1/mfa/totp/verify-login"), body, "application/json",
                             "/api/v1/mfa/totp/verify-login");
    LoginResult result = parse_login_reply(reply);
    ZV_LOG_INFO("desktop_mfa result={} http_status={}", login_outcome_name(result.outcome), result.http_status);
    if (result.outcome == LoginOutcome::success) {
        record_successful_sign_in(result);
    }
    return result;
}

LoginResult DesktopSessionClient::verify_recovery_code_login(const QString& challenge_id,
                                                             const QString& recovery_code) {
    const QByteArray body = QJsonDocument(QJsonObject{{"challenge_id", challenge_id}, {"recovery_code", recovery_code}})
                                .toJson(QJsonDocument::Compact);
    const Reply reply = send("POST", QStringLiteral("/api/v1/mfa/recovery-code/verify-login"), body,
                             "application/json", "/api/v1/mfa/recovery-code/verify-login");
    LoginResult result = parse_login_reply(reply);
    ZV_LOG_INFO("desktop_mfa result={} http_status={}", login_outcome_name(result.outcome), result.http_status);
    if (result.outcome == LoginOutcome::success) {
        record_successful_sign_in(result);
    }
    return result;
}

bool DesktopSessionClient::logout(QString* error) {
    const Reply reply =
        send("POST", QStringLiteral("/api/v1/logout"), QByteArray(), "application/x-www-form-urlencoded", "logout");
    // A session the service already ended is signed out too: only the local part is left to do.
    const bool done = is_2xx(reply.status)
                      || (reply.classified && reply.failure.kind == native::DesktopHttpFailureKind::authentication_required);
    if (!done) {
        set_error(error, failure_text(reply, QStringLiteral("Logout failed with HTTP status %1").arg(reply.status)));
        return false;
    }
    session_cookie_.clear();
    if (local_persistence_enabled && resolver != nullptr) {
        resolver->clear_active_session();
    }
    if (local_persistence_enabled && secure_store != nullptr) {
        QString ignored;
        secure_store->remove(session_store_key(), &ignored);
    }
    set_error(error, QString());
    return true;
}

DesktopMfaStatusResult DesktopSessionClient::mfa_status() {
    DesktopMfaStatusResult result;
    if (session_cookie_.isEmpty()) {
        result.error = QStringLiteral("No session cookie");
        return result;
    }
    const Reply reply = send("GET", QStringLiteral("/api/v1/mfa/status"), QByteArray(), QByteArray(), "mfa_status");
    result.http_status = reply.status;
    result.body = reply.json;
    result.ok = is_2xx(reply.status);
    result.totp_enabled = is_true(reply.json, "totp_enabled");
    if (!result.ok) {
        result.error = failure_text(reply, QStringLiteral("Could not load two-factor authentication status."));
    }
    return result;
}

DesktopSessionValidationResult DesktopSessionClient::validate_session() {
    DesktopSessionValidationResult result;
    if (session_cookie_.isEmpty()) {
        result.error = QStringLiteral("No session cookie");
        return result;
    }
    const Reply reply = send("GET", QStringLiteral("/api/v1/me"), QByteArray(), QByteArray(), "validate_session");
    result.http_status = reply.status;
    result.body = reply.json;
    result.web_session = native::web_session_from_json(reply.json);
    result.ok = is_2xx(reply.status);
    if (result.ok) {
        const QString rotated = native::session_cookie_from_set_cookie(reply.headers);
        if (!rotated.isEmpty() && rotated != session_cookie_) {
            session_cookie_ = rotated;
            const std::optional<DesktopActiveSessionRecord> active =
                resolver != nullptr ? resolver->active_session() : std::nullopt;
            bool persisted = true;
            QString persist_error;
            if (!(active && !active->remembered)) {
                persisted = persist_session(&persist_error);
            }
            ZV_LOG_INFO("desktop_session validation_cookie_rotated persisted={} error={}", bool_text(persisted),
                        persist_error);
        }
        return result;
    }
    if (reply.transport_failure()) {
        result.error = reply.error_string;
        return result;
    }
    result.authentication_required = reply.failure.kind == native::DesktopHttpFailureKind::authentication_required;
    result.cloudflare_challenge = reply.failure.kind == native::DesktopHttpFailureKind::cloudflare_challenge;
    result.error = failure_text(reply, QStringLiteral("Session validation failed"));
    return result;
}

bool DesktopSessionClient::adopt_session_cookie(const QString& cookie, QString* error, bool persist) {
    if (persist && !local_persistence_enabled) {
        set_error(error, QStringLiteral("Local session state persistence is disabled"));
        return false;
    }
    if (cookie.isEmpty()) {
        set_error(error, QStringLiteral("No session cookie"));
        return false;
    }
    if (cookie == session_cookie_) {
        set_error(error, QString());
        return true;
    }
    session_cookie_ = cookie;
    if (!persist) {
        set_error(error, QString());
        return true;
    }
    return persist_session(error);
}

bool DesktopSessionClient::persistence_ready(QString* error) const {
    if (!local_persistence_enabled) {
        set_error(error, QStringLiteral("Local session state persistence is disabled"));
        return false;
    }
    if (secure_store == nullptr) {
        set_error(error, QStringLiteral("No secure store configured"));
        return false;
    }
    return true;
}

bool DesktopSessionClient::persist_session(QString* error) {
    if (!persistence_ready(error)) {
        return false;
    }
    QString store_error;
    if (!session_cookie_.isEmpty()) {
        session_key = session_store_key();
        const bool written = secure_store->write(session_key, session_cookie_, &store_error);
        ZV_LOG_INFO("desktop_session persist key_fp={} ok={} error={}", log_fingerprint(session_key, kFingerprintLength),
                    bool_text(written), store_error);
        set_error(error, store_error);
        return written;
    }
    const QString key = session_key.isEmpty() ? session_store_key() : session_key;
    const bool removed = secure_store->remove(key, &store_error);
    ZV_LOG_INFO("desktop_session persist_empty remove_key_fp={} ok={} error={}",
                log_fingerprint(key, kFingerprintLength), bool_text(removed), store_error);
    set_error(error, store_error);
    return removed;
}

bool DesktopSessionClient::remove_persisted_session(QString* error) {
    if (!persistence_ready(error)) {
        return false;
    }
    const QString key = session_key.isEmpty() ? session_store_key() : session_key;
    QString store_error;
    const bool removed = secure_store->remove(key, &store_error);
    ZV_LOG_INFO("desktop_session remove_persisted key_fp={} ok={} error={}", log_fingerprint(key, kFingerprintLength),
                bool_text(removed), store_error);
    set_error(error, store_error);
    return removed;
}

bool DesktopSessionClient::restore_session(QString* error) {
    if (!persistence_ready(error)) {
        return false;
    }
    if (resolver != nullptr) {
        endpoints = resolver->active_endpoints();
        base_url_ = endpoints.api_base_url;
    }
    session_key = session_store_key();
    ZV_LOG_INFO("desktop_session restore key_fp={} endpoint={}", log_fingerprint(session_key, kFingerprintLength),
                log_text(base_url_));
    std::optional<QString> value = secure_store->read(session_key, error);
    if (value && !value->isEmpty()) {
        session_cookie_ = *value;
        ZV_LOG_INFO("desktop_session restore_result ok=true legacy=false");
        return true;
    }
    if (session_key != QLatin1String(kLegacySessionCookieKey)) {
        ZV_LOG_INFO("desktop_session restore_fallback legacy_key key_fp={}",
                    log_fingerprint(session_key, kFingerprintLength));
        session_key = QString::fromLatin1(kLegacySessionCookieKey);
        value = secure_store->read(session_key, error);
        if (value && !value->isEmpty()) {
            session_cookie_ = *value;
            ZV_LOG_INFO("desktop_session restore_result ok=true legacy=true");
            return true;
        }
    }
    ZV_LOG_INFO("desktop_session restore_result ok=false");
    return false;
}

} // namespace zorvan::desktop
