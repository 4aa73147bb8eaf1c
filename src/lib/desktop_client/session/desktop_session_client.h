#pragma once

// The agent's client of the service's session endpoints: desktop login challenges (the browser
// step of a sign-in), password sign-in and the second factor, sign-out, the two-factor status,
// session validation with cookie rotation, and the session cookie in the secure store with the
// legacy key as fallback. Each call blocks its thread in a nested event loop until the reply
// finishes or the time-out passes. Belongs to the thread that created it; no locks.

#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "native_client/secure_store.h"
#include "native_client/web_session.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <memory>

class QNetworkAccessManager;
class QNetworkRequest;

namespace zorvan::desktop {

using native::WebSessionInfo;

inline constexpr int kDesktopSessionRequestTimeoutMs = 30000;
inline constexpr char kLegacySessionCookieKey[] = "zv_sid";

enum class DesktopLoginChallengeStatus : std::int32_t {
    unknown = 0,
    pending = 1,
    verified = 2,
    consumed = 3,
    failed = 4,
    expired = 5,
    network_error = 6,
    server_error = 7,
};

enum class LoginOutcome : std::int32_t {
    unknown = 0,
    success = 1,
    mfa_required = 2,
    wrong_vertical = 3,
    email_verification_required = 4,
    human_verification_required = 5,
    unauthorized = 6,
    invalid_request = 7,
    network_error = 8,
    server_error = 9,
};

struct DesktopLoginRequest {
    QString identifier;
    QString password;
    bool remember_me = false;
    QString desktop_login_challenge_id;
};

struct DesktopLoginChallengeResult {
    bool ok = false;
    int http_status = 0;
    QString challenge_id;
    QUrl verification_url;
    DesktopLoginChallengeStatus status = DesktopLoginChallengeStatus::unknown;
    QString error;
    QJsonObject body;
};

struct DesktopLoginChallengeStatusResult {
    bool ok = false;
    int http_status = 0;
    DesktopLoginChallengeStatus status = DesktopLoginChallengeStatus::unknown;
    std::int64_t expires_at = 0;
    QString error;
    QJsonObject body;
};

struct LoginResult {
    LoginOutcome outcome = LoginOutcome::unknown;
    int http_status = 0;
    QString session_cookie;
    QString challenge_id;
    QStringList methods;
    QString error;
    QString redirect_url;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    QString current_vertical;
    QString global_account_guid;
    QString email;
    WebSessionInfo web_session;
    QJsonObject body;
};

struct DesktopMfaStatusResult {
    bool ok = false;
    int http_status = 0;
    bool totp_enabled = false;
    QString error;
    QJsonObject body;
};

struct DesktopSessionValidationResult {
    bool ok = false;
    int http_status = 0;
    bool authentication_required = false;
    bool cloudflare_challenge = false;
    QString error;
    WebSessionInfo web_session;
    QJsonObject body;
};

QString desktop_login_challenge_status_name(DesktopLoginChallengeStatus status);
// Exact, case-sensitive match of the five reply states; anything else is unknown.
DesktopLoginChallengeStatus parse_desktop_login_challenge_status(const QString& text);
QString login_outcome_name(LoginOutcome outcome);

class DesktopSessionClient : public QObject {
public:
    // The long-lived instance: endpoints and the session key come from the resolver.
    DesktopSessionClient(DesktopEndpointResolver* resolver, native::NativeSecureStore* secure_store,
                         QNetworkAccessManager* network = nullptr, QObject* parent = nullptr);
    // A per-step instance for one base URL.
    DesktopSessionClient(const QUrl& base, native::NativeSecureStore* secure_store,
                         QNetworkAccessManager* network = nullptr, QObject* parent = nullptr);
    ~DesktopSessionClient() override;

    QUrl base_url() const { return base_url_; }
    QUrl effective_base_url() const;
    QString session_cookie() const { return session_cookie_; }
    QString session_store_key() const;
    bool adopt_session_cookie(const QString& cookie, QString* error = nullptr, bool persist = false);
    void clear_session_cookie();
    void apply_endpoints(const DesktopEndpoints& endpoints);
    void set_local_persistence_enabled(bool enabled) { local_persistence_enabled = enabled; }

    DesktopLoginChallengeResult create_login_challenge(const DesktopLoginRequest& request);
    DesktopLoginChallengeStatusResult login_challenge_status(const QString& challenge_id);
    LoginResult login(const DesktopLoginRequest& request);
    LoginResult verify_totp_login(const QString& challenge_id, const QString& code);
    LoginResult verify_recovery_code_login(const QString& challenge_id, const QString& recovery_code);
    bool logout(QString* error = nullptr);
    DesktopMfaStatusResult mfa_status();
    DesktopSessionValidationResult validate_session();
    bool persist_session(QString* error = nullptr);
    bool remove_persisted_session(QString* error = nullptr);
    bool restore_session(QString* error = nullptr);

    // Tests lower the request time-out; everything else keeps the default.
    void set_request_timeout_ms(int timeout_ms) { request_timeout_ms = timeout_ms; }

    struct Reply;

private:
    Reply send(const QByteArray& verb, const QString& path, const QByteArray& body, const QByteArray& content_type,
               const char* op);
    void resolve_login_endpoint(const DesktopLoginRequest& request);
    LoginResult parse_login_reply(const Reply& reply);
    void record_successful_sign_in(const LoginResult& result);
    bool persistence_ready(QString* error) const;

    QUrl base_url_;
    DesktopEndpoints endpoints;
    DesktopEndpointResolver* resolver = nullptr;
    native::NativeSecureStore* secure_store = nullptr;
    QNetworkAccessManager* network = nullptr;
    std::unique_ptr<QNetworkAccessManager> own_network;
    QString session_cookie_;
    QString login_identifier;
    bool remember_me = false;
    QString session_key = QString::fromLatin1(kLegacySessionCookieKey);
    bool local_persistence_enabled = true;
    int request_timeout_ms = kDesktopSessionRequestTimeoutMs;
};

} // namespace zorvan::desktop
