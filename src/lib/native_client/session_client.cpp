#include "native_client/session_client.h"

#include "crypto_hash/crypto_hash.h"
#include "native_client/session_cookie.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QUuid>

#include <array>
#include <cstring>

namespace zorvan::native {

namespace {

constexpr int kVerifierWords = 8;
const QByteArray kUnreserved = QByteArrayLiteral("-._~");
const QString kChallengePath = QStringLiteral("/api/v1/native-login-challenges");
const QString kRedactedStatusPath = QStringLiteral("/api/v1/native-login-challenges/redacted/status");

QString encoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text, kUnreserved));
}

QByteArray form_body(const QList<QPair<QString, QString>>& fields) {
    QStringList parts;
    for (const auto& [key, value] : fields) {
        parts.append(encoded(key) + QLatin1Char('=') + encoded(value));
    }
    return parts.join(QLatin1Char('&')).toLatin1();
}

QByteArray json_body(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString bool_text(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

int default_port(const QUrl& url) {
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}

void set_error(QString* error, const QString& text) {
    if (error != nullptr) {
        *error = text;
    }
}

QStringList without_duplicates_or_empty(const QStringList& keys) {
    QStringList result;
    for (const QString& key : keys) {
        if (!key.isEmpty() && !result.contains(key)) {
            result.append(key);
        }
    }
    return result;
}

} // namespace

QString make_pkce_verifier() {
    std::array<quint32, kVerifierWords> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(static_cast<qsizetype>(words.size() * sizeof(quint32)), '\0');
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::memcpy(bytes.data() + i * sizeof(quint32), &words[i], sizeof(quint32));
    }
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString pkce_challenge(const QString& verifier) {
    const QByteArray digest = crypto::sha256(verifier.toLatin1());
    if (digest.isEmpty()) {
        return QString();
    }
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void wipe_text(QString& text) {
    text.fill(QChar(u'\0'));
    text.clear();
}

bool is_registration_challenge_url(const QUrl& verification_url, const QUrl& api_base_url,
                                   const QString& challenge_id) {
    if (!verification_url.isValid() || verification_url.scheme() != api_base_url.scheme()
        || verification_url.host() != api_base_url.host()
        || verification_url.port(default_port(api_base_url)) != api_base_url.port(default_port(api_base_url))
        || !verification_url.userInfo().isEmpty() || verification_url.hasFragment()
        || verification_url.path() != QLatin1String("/native-login-challenge")) {
        return false;
    }
    const QList<QPair<QString, QString>> items =
        QUrlQuery(verification_url).queryItems(QUrl::FullyDecoded);
    return items.size() == 1 && items.first().first == QLatin1String("login_challenge_id")
           && items.first().second == challenge_id;
}

struct SessionClient::Request {
    NativeHttpVerb verb = NativeHttpVerb::Post;
    QString path;
    QByteArray body;
    QByteArray content_type;
    bool accept_json = true;
    bool cookie = true;
    QString operation;
    // The path the diagnostic shows instead of the real one (hides identifiers).
    QString diagnostic_path;
};

SessionClient::SessionClient(NativeEndpointRouting* routing_in, NativeSecureStore* secure_store_in,
                             QNetworkAccessManager* network, NativeDiagnostics* diagnostics_in, QObject* parent)
    : QObject(parent),
      routing(routing_in),
      secure_store(secure_store_in),
      http(make_serialized_http_client(network)),
      diagnostics(diagnostics_in != nullptr ? diagnostics_in : &own_diagnostics) {
    endpoint = routing != nullptr ? routing->current_endpoint() : NativeVerticalEndpoint{};
    const std::optional<NativeSessionRouting> session = routing != nullptr ? routing->session_routing() : std::nullopt;
    if (session) {
        if (!session->secure_store_key.isEmpty()) {
            secure_store_key_ = session->secure_store_key;
        }
        persist_ = session->remembered;
    } else {
        secure_store_key_ = session_store_key();
        persist_ = false;
    }
    routing_persisted = session.has_value() || routing == nullptr;
}

SessionClient::~SessionClient() {
    clear_sign_in_secrets();
}

NativeHttpResponse SessionClient::send(const Request& request) {
    const QUrl url = endpoint.api_base_url.resolved(QUrl(request.path));
    QNetworkRequest network_request(url);
    if (request.accept_json) {
        network_request.setRawHeader("Accept", "application/json");
    }
    if (!request.content_type.isEmpty()) {
        network_request.setHeader(QNetworkRequest::ContentTypeHeader, request.content_type);
    }
    if (request.cookie && !session_cookie_.isEmpty()) {
        network_request.setRawHeader("Cookie", QByteArray(kSessionCookieName) + '=' + session_cookie_.toUtf8());
    }
    const NativeHttpResponse response =
        http->execute(request.verb, network_request, request.body, request_timeout_ms, -1);
    QUrl shown = url;
    if (!request.diagnostic_path.isEmpty()) {
        shown.setPath(request.diagnostic_path);
    }
    diagnostics->record(response.network_error != 0 ? 2 : 1, QStringLiteral("native_http"),
                        QJsonObject{{"operation", request.operation},
                                    {"endpoint", diagnostic_endpoint_text(shown)},
                                    {"status", response.status},
                                    {"network_error", response.network_error},
                                    {"elapsed_ms", static_cast<double>(response.elapsed_ms)}});
    return response;
}

void SessionClient::select_endpoint_for_identifier(const QString& identifier) {
    if (routing == nullptr || identifier.isEmpty()) {
        return;
    }
    endpoint = routing->endpoint_for_identifier(identifier);
    secure_store_key_.clear();
    secure_store_key_ = session_store_key();
}

bool SessionClient::adopt_session_cookie(const QString& cookie, bool persist_cookie, QString* error) {
    if (cookie.isEmpty()) {
        set_error(error, QStringLiteral("Session cookie is empty"));
        return false;
    }
    session_cookie_ = cookie;
    persist_ = persist_cookie;
    persisted_ = false;
    if (persist_cookie) {
        return persist_session(error);
    }
    set_error(error, QString());
    return true;
}

NativeLoginChallenge SessionClient::create_login_challenge(const QString& identifier, bool registration) {
    if (registration && routing != nullptr) {
        endpoint = routing->default_endpoint();
    } else {
        select_endpoint_for_identifier(identifier);
    }
    login_identifier = identifier;
    wipe_text(code_verifier);
    code_verifier = make_pkce_verifier();
    login_challenge_id.clear();

    NativeLoginChallenge result;
    const QString challenge = pkce_challenge(code_verifier);
    if (challenge.isEmpty()) {
        wipe_text(code_verifier);
        result.message = QStringLiteral("Could not create the login challenge.");
        return result;
    }
    Request request;
    request.path = kChallengePath;
    request.body = json_body(QJsonObject{{"code_challenge", challenge},
                                         {"code_challenge_method", "S256"},
                                         {"purpose", registration ? "registration" : "login"}});
    request.content_type = "application/json";
    request.cookie = false;
    request.operation = QStringLiteral("create_login_challenge");
    const NativeHttpResponse response = send(request);

    result.http_status = response.status;
    result.reply = json_object_from_reply(response);
    result.challenge_id = result.reply.value(QStringLiteral("login_challenge_id")).toString();
    if (result.challenge_id.isEmpty()) {
        result.challenge_id = result.reply.value(QStringLiteral("challenge_id")).toString();
    }
    QString url_text = result.reply.value(QStringLiteral("verification_url")).toString();
    if (url_text.isEmpty()) {
        url_text = result.reply.value(QStringLiteral("challenge_url")).toString();
    }
    result.verification_url = endpoint.api_base_url.resolved(QUrl(url_text));
    result.state = challenge_state_from_text(result.reply.value(QStringLiteral("status")).toString());
    const QJsonValue verified = result.reply.value(QStringLiteral("verified"));
    if (result.state == NativeChallengeState::unknown && verified.isBool() && verified.toBool()) {
        result.state = NativeChallengeState::verified;
    }
    result.expires_at = json_int64_value(result.reply.value(QStringLiteral("expires_at")));
    result.ok = response.status >= 200 && response.status <= 299 && !result.challenge_id.isEmpty();
    if (registration && result.ok) {
        result.ok = is_registration_challenge_url(result.verification_url, endpoint.api_base_url, result.challenge_id);
    }
    result.message = reply_error_text(result.reply, result.ok ? QString() : QStringLiteral("Challenge failed"));
    if (result.ok) {
        login_challenge_id = result.challenge_id;
    } else {
        wipe_text(code_verifier);
    }
    return result;
}

NativeLoginChallengeStatus SessionClient::login_challenge_status(const QString& challenge_id) {
    NativeLoginChallengeStatus result;
    if (challenge_id.isEmpty()) {
        result.state = NativeChallengeState::failed;
        result.message = QStringLiteral("Missing challenge id");
        return result;
    }
    Request request;
    request.verb = NativeHttpVerb::Get;
    request.path = kChallengePath + QLatin1Char('/') + encoded(challenge_id) + QStringLiteral("/status");
    request.operation = QStringLiteral("login_challenge_status");
    request.diagnostic_path = kRedactedStatusPath;
    const NativeHttpResponse response = send(request);

    result.http_status = response.status;
    result.reply = json_object_from_reply(response);
    result.state = challenge_state_from_text(result.reply.value(QStringLiteral("status")).toString());
    result.expires_at = json_int64_value(result.reply.value(QStringLiteral("expires_at")));
    if (response.network_error != 0 && response.status == 0) {
        result.state = NativeChallengeState::network_error;
        result.message = response.error;
    } else if (response.status < 500) {
        result.message = reply_error_text(result.reply, QString());
    } else {
        result.state = NativeChallengeState::server_error;
        result.message = reply_error_text(result.reply, QStringLiteral("Server error"));
    }
    result.ok = response.status >= 200 && response.status <= 299 && result.state != NativeChallengeState::unknown
                && result.state != NativeChallengeState::network_error
                && result.state != NativeChallengeState::server_error;
    return result;
}

NativeLoginResult SessionClient::send_sign_in_form(const QString& path, const QList<QPair<QString, QString>>& fields) {
    Request request;
    request.path = path;
    request.body = form_body(fields);
    request.content_type = "application/x-www-form-urlencoded";
    request.operation = QStringLiteral("login");
    const NativeHttpResponse response = send(request);
    request.body.fill('\0');
    NativeLoginResult result = parse_login_result(&session_cookie_, response);
    follow_up_sign_in(result);
    return result;
}

NativeLoginResult SessionClient::login(const NativeLoginRequest& request) {
    login_identifier = request.username;
    remember_requested = request.remember_me;
    email_verification_pending_ = false;
    previous_secure_store_key = secure_store_key_;
    select_endpoint_for_identifier(request.username);
    return send_sign_in_form(QStringLiteral("/api/v1/native-login"),
                             {{"username", request.username},
                              {"password", request.password},
                              {"remember_me", bool_text(request.remember_me)},
                              {"login_challenge_id", request.login_challenge_id},
                              {"code_verifier", code_verifier}});
}

NativeLoginResult SessionClient::register_account(const NativeRegistrationRequest& request) {
    login_identifier = request.username;
    remember_requested = request.remember_me;
    email_verification_pending_ = false;
    previous_secure_store_key = secure_store_key_;
    return send_sign_in_form(QStringLiteral("/api/v1/native-register"),
                             {{"username", request.username},
                              {"email", request.email},
                              {"password", request.password},
                              {"remember_me", bool_text(request.remember_me)},
                              {"login_challenge_id", request.login_challenge_id},
                              {"code_verifier", code_verifier}});
}

NativeLoginResult SessionClient::verify_totp_login(const QString& challenge_id, const QString& code) {
    Request request;
    request.path = QStringLiteral("/api/v1/mfa/totp/verify-login");
    request.body = json_body({{"challenge_id", challenge_id}, {"code", code}, {"code_verifier", code_verifier}});
    request.content_type = "application/json";
    request.operation = QStringLiteral("mfa_login");
    NativeLoginResult result = parse_login_result(&session_cookie_, send(request));
    if (result.status == NativeLoginStatus::success) {
        complete_sign_in(result);
    }
    return result;
}

NativeLoginResult SessionClient::verify_recovery_code_login(const QString& challenge_id,
                                                            const QString& recovery_code) {
    Request request;
    request.path = QStringLiteral("/api/v1/mfa/recovery-code/verify-login");
    request.body = json_body(
        {{"challenge_id", challenge_id}, {"recovery_code", recovery_code}, {"code_verifier", code_verifier}});
    request.content_type = "application/json";
    request.operation = QStringLiteral("mfa_login");
    NativeLoginResult result = parse_login_result(&session_cookie_, send(request));
    if (result.status == NativeLoginStatus::success) {
        complete_sign_in(result);
    }
    return result;
}

void SessionClient::clear_sign_in_secrets() {
    wipe_text(code_verifier);
    login_challenge_id.clear();
}

void SessionClient::follow_up_sign_in(const NativeLoginResult& result) {
    switch (result.status) {
    case NativeLoginStatus::success:
        complete_sign_in(result);
        break;
    case NativeLoginStatus::mfa_required:
        break;
    case NativeLoginStatus::wrong_vertical:
        if (routing != nullptr) {
            routing->remember_account(login_identifier, result.reply);
        }
        break;
    case NativeLoginStatus::email_verification_required:
        email_verification_pending_ = !session_cookie_.isEmpty();
        clear_sign_in_secrets();
        break;
    default:
        clear_sign_in_secrets();
        break;
    }
}

void SessionClient::complete_sign_in(const NativeLoginResult& result) {
    const QString home = result.home_vertical.toLower();
    QString current = result.current_vertical.toLower();
    if (current.isEmpty()) {
        current = home;
    }
    QString vertical_key;
    if (routing != nullptr) {
        routing->remember_account(login_identifier, result.reply);
        const NativeVerticalEndpoint selected = routing->endpoint_for_vertical(current);
        if (selected.resolved) {
            endpoint = selected;
        } else if (!current.isEmpty()) {
            endpoint.code = current;
        }
        vertical_key = session_store_key_for_vertical(home.isEmpty() ? current : home);
        secure_store_key_ = new_session_key(vertical_key);
        pending_routing = result.reply;
        pending_session_expires_at = result.web_session.expires_at;
        routing_persisted = false;
    } else {
        vertical_key = QString::fromLatin1(kBootstrapSessionStoreKey);
        secure_store_key_ = new_session_key(vertical_key);
        pending_routing = QJsonObject();
        pending_session_expires_at = 0;
        routing_persisted = true;
    }
    persist_ = remember_requested;
    persisted_ = false;
    if (routing != nullptr) {
        routing->remember_session(pending_routing, endpoint, secure_store_key_, remember_requested,
                                  pending_session_expires_at);
    }
    QStringList stale = stale_secure_store_keys_;
    stale << previous_secure_store_key << vertical_key << QString::fromLatin1(kBootstrapSessionStoreKey);
    stale.removeAll(secure_store_key_);
    stale_secure_store_keys_ = without_duplicates_or_empty(stale);
    if (remember_requested) {
        persist_session(nullptr);
    } else {
        if (routing != nullptr) {
            QString ignored;
            persist_routing(false, &ignored);
        }
        discard_session_keys(vertical_key);
    }
    wipe_text(previous_secure_store_key);
    clear_sign_in_secrets();
    login_identifier.clear();
    remember_requested = false;
    email_verification_pending_ = false;
}

NativeSessionValidation SessionClient::validate_session() {
    NativeSessionValidation result;
    if (session_cookie_.isEmpty()) {
        result.message = QStringLiteral("No session cookie");
        return result;
    }
    Request request;
    request.verb = NativeHttpVerb::Get;
    request.path = QStringLiteral("/api/v1/native-session");
    request.operation = QStringLiteral("validate_session");
    const NativeHttpResponse response = send(request);

    result.http_status = response.status;
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parse_error);
    const bool reply_valid = parse_error.error == QJsonParseError::NoError && document.isObject();
    result.reply = reply_valid ? document.object() : QJsonObject();
    result.web_session = web_session_from_json(result.reply);
    const QString guid = result.reply.value(QStringLiteral("global_account_guid")).toString().trimmed();
    const std::optional<NativeSessionRouting> session = routing != nullptr ? routing->session_routing() : std::nullopt;
    const bool account_matches = email_verification_pending_ || !session || session->global_account_guid.isEmpty()
                                 || session->global_account_guid == guid;
    const bool status_ok = response.status >= 200 && response.status <= 299;
    result.ok = status_ok && reply_valid && !guid.isEmpty() && result.web_session.present && account_matches;

    bool rotated = false;
    const QString set_cookie = session_cookie_from_set_cookie(response.raw_headers);
    if (!set_cookie.isEmpty() && set_cookie != session_cookie_) {
        if (email_verification_pending_) {
            session_cookie_ = set_cookie;
            persisted_ = false;
        } else {
            adopt_session_cookie(set_cookie, persist_, nullptr);
        }
        rotated = true;
    }

    if (result.ok && !email_verification_pending_) {
        if (!rotated && persist_ && !persisted_) {
            persist_session(nullptr);
        }
        if (!persist_ && !routing_persisted) {
            QString ignored;
            persist_routing(false, &ignored);
        }
        return result;
    }
    if (result.ok) {
        NativeLoginResult completed;
        completed.status = NativeLoginStatus::success;
        completed.http_status = response.status;
        completed.session_cookie = session_cookie_;
        completed.web_session = result.web_session;
        completed.reply = result.reply;
        completed.home_vertical = result.reply.value(QStringLiteral("home_vertical")).toString();
        completed.home_app_host = result.reply.value(QStringLiteral("home_app_host")).toString();
        completed.home_vertical_display_name =
            result.reply.value(QStringLiteral("home_vertical_display_name")).toString();
        completed.current_vertical = result.reply.value(QStringLiteral("current_vertical")).toString();
        completed.global_account_guid = guid;
        completed.email = result.reply.value(QStringLiteral("email")).toString().trimmed();
        complete_sign_in(completed);
        result.sign_in_completed = true;
        return result;
    }
    result.auth_rejected = is_auth_rejection(response.status, result.reply);
    if (result.auth_rejected) {
        result.message = QStringLiteral("Sign in required");
    } else if (!status_ok) {
        result.message = reply_error_text(
            result.reply, response.network_error != 0 ? response.error : QStringLiteral("Session validation failed"));
    } else {
        result.message = reply_error_text(result.reply, QStringLiteral("The session validation response was invalid"));
    }
    return result;
}

bool SessionClient::logout(QString* error) {
    bool server_done = true;
    std::int32_t status = 0;
    if (!session_cookie_.isEmpty()) {
        Request request;
        request.path = QStringLiteral("/api/v1/logout");
        request.content_type = "application/x-www-form-urlencoded";
        request.accept_json = false;
        request.operation = QStringLiteral("logout");
        const NativeHttpResponse response = send(request);
        status = response.status;
        server_done = (status >= 200 && status <= 299) || status == 401;
    }
    const bool removed = remove_persisted_session(error);
    bool routing_forgotten = true;
    if (routing != nullptr) {
        QString routing_error;
        routing_forgotten = routing->forget_session_routing(&routing_error);
        if (!routing_forgotten && error != nullptr && error->isEmpty()) {
            *error = routing_error;
        }
    }
    clear_session();
    if (server_done) {
        return removed && routing_forgotten;
    }
    if (error != nullptr && error->isEmpty()) {
        *error = status <= 0
                     ? QStringLiteral("You have been signed out locally. The server could not be reached")
                     : QStringLiteral("You have been signed out locally. The server returned HTTP %1").arg(status);
    }
    return false;
}

void SessionClient::clear_session() {
    wipe_text(session_cookie_);
    persist_ = false;
    persisted_ = false;
    routing_persisted = false;
    pending_routing = QJsonObject();
    pending_session_expires_at = 0;
    login_identifier.clear();
    clear_sign_in_secrets();
    previous_secure_store_key.clear();
    remember_requested = false;
    email_verification_pending_ = false;
}

QString SessionClient::session_store_key() const {
    if (!secure_store_key_.isEmpty()) {
        return secure_store_key_;
    }
    return routing != nullptr ? session_store_key_for_vertical(endpoint.code)
                              : QString::fromLatin1(kBootstrapSessionStoreKey);
}

QString SessionClient::new_session_key(const QString& base_key) const {
    const QString base = base_key.isEmpty() ? QString::fromLatin1(kBootstrapSessionStoreKey) : base_key;
    return base + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void SessionClient::add_stale_key(const QString& key) {
    if (!key.isEmpty() && !stale_secure_store_keys_.contains(key)) {
        stale_secure_store_keys_.append(key);
    }
}

void SessionClient::forget_stale_key(const QString& key) {
    stale_secure_store_keys_.removeAll(key);
}

bool SessionClient::persist_session(QString* error) {
    persisted_ = false;
    if (!persist_ || session_cookie_.isEmpty()) {
        set_error(error, QStringLiteral("Session is not eligible for persistence"));
        return false;
    }
    if (secure_store == nullptr) {
        set_error(error, QStringLiteral("No secure store configured"));
        return false;
    }
    if (secure_store_key_.isEmpty()) {
        secure_store_key_ = session_store_key();
    }
    QString store_error;
    if (!secure_store->write(secure_store_key_, session_cookie_, &store_error)) {
        set_error(error, store_error);
        return false;
    }
    if (routing != nullptr && !routing_persisted) {
        QString routing_error;
        if (!persist_routing(true, &routing_error)) {
            QString rollback_error;
            if (!secure_store->remove(secure_store_key_, &rollback_error)) {
                add_stale_key(secure_store_key_);
            } else {
                rollback_error.clear();
            }
            QString text = routing_error.isEmpty() ? QStringLiteral("Session routing could not be persisted")
                                                   : routing_error;
            if (!rollback_error.isEmpty()) {
                text += QStringLiteral("; secure-store rollback failed: %1").arg(rollback_error);
            }
            set_error(error, text);
            return false;
        }
    }
    forget_stale_key(secure_store_key_);
    persisted_ = true;
    purge_stale_keys();
    set_error(error, QString());
    return true;
}

bool SessionClient::persist_routing(bool remembered, QString* error) {
    if (routing == nullptr) {
        routing_persisted = true;
        set_error(error, QString());
        return true;
    }
    if (pending_routing.isEmpty()) {
        routing_persisted = false;
        set_error(error, QStringLiteral("Session routing metadata is unavailable"));
        return false;
    }
    routing_persisted = routing->persist_session_routing(pending_routing, endpoint, secure_store_key_, remembered,
                                                         pending_session_expires_at, error);
    if (routing_persisted) {
        pending_routing = QJsonObject();
        pending_session_expires_at = 0;
    }
    return routing_persisted;
}

bool SessionClient::remove_persisted_session(QString* error) {
    if (secure_store == nullptr) {
        set_error(error, QStringLiteral("No secure store configured"));
        return false;
    }
    const QString key = secure_store_key_.isEmpty() ? session_store_key() : secure_store_key_;
    const bool removed = secure_store->remove(key, error);
    if (removed) {
        forget_stale_key(key);
        persist_ = false;
        persisted_ = false;
    } else {
        add_stale_key(key);
    }
    return removed;
}

void SessionClient::discard_session_keys(const QString& vertical_base_key) {
    persist_ = false;
    persisted_ = false;
    QStringList keys = stale_secure_store_keys_;
    keys << secure_store_key_ << previous_secure_store_key << vertical_base_key
         << QString::fromLatin1(kBootstrapSessionStoreKey);
    stale_secure_store_keys_ = without_duplicates_or_empty(keys);
    purge_stale_keys();
}

void SessionClient::purge_stale_keys() {
    if (secure_store == nullptr) {
        return;
    }
    QStringList failed;
    for (const QString& key : std::as_const(stale_secure_store_keys_)) {
        QString ignored;
        if (!secure_store->remove(key, &ignored) && !failed.contains(key)) {
            failed.append(key);
        }
    }
    stale_secure_store_keys_ = failed;
}

bool SessionClient::restore_session(QString* error) {
    if (secure_store == nullptr) {
        set_error(error, QStringLiteral("No secure store configured"));
        return false;
    }
    if (routing != nullptr) {
        const std::optional<NativeSessionRouting> session = routing->session_routing();
        routing_persisted = session.has_value();
        if (!session) {
            secure_store_key_.clear();
            persist_ = false;
            persisted_ = false;
            set_error(error, QString());
            return false;
        }
        if (!session->remembered) {
            if (!session->secure_store_key.isEmpty()) {
                QString ignored;
                if (!secure_store->remove(session->secure_store_key, &ignored)) {
                    add_stale_key(session->secure_store_key);
                }
            }
            persist_ = false;
            persisted_ = false;
            set_error(error, QString());
            return false;
        }
        secure_store_key_ = session->secure_store_key;
        endpoint = routing->current_endpoint();
    }
    if (secure_store_key_.isEmpty()) {
        secure_store_key_ = session_store_key();
    }
    const std::optional<QString> value = secure_store->read(secure_store_key_, error);
    const bool restored = value.has_value() && !value->isEmpty();
    if (restored) {
        session_cookie_ = *value;
    }
    persist_ = restored;
    persisted_ = restored;
    return restored;
}

} // namespace zorvan::native
