#pragma once

// The native client of the service's sign-in API: browser login challenges guarded by a PKCE
// verifier, password sign-in and registration, the second factor, session validation and
// sign-out, and keeping a remembered session cookie in a secure store. Every call blocks its
// thread on the HTTP lane. Lives on its owner's thread; not synchronised.

#include "native_client/diagnostics.h"
#include "native_client/endpoint_routing.h"
#include "native_client/secure_store.h"
#include "native_client/serialized_http_client.h"
#include "native_client/session_results.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class QNetworkAccessManager;

namespace zorvan::native {

struct NativeLoginRequest {
    QString username;
    QString password;
    bool remember_me = false;
    QString login_challenge_id;
};

struct NativeRegistrationRequest {
    QString username;
    QString password;
    bool remember_me = false;
    QString login_challenge_id;
    QString email;
};

inline constexpr int kNativeSessionRequestTimeoutMs = 30000;

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
QString make_pkce_verifier();
// SHA-256 of the verifier's characters as single bytes, encoded the same way.
QString pkce_challenge(const QString& verifier);
// Overwrites the characters with zero characters, then empties the text.
void wipe_text(QString& text);
// True when a registration challenge's page is the service's own challenge page for this id.
bool is_registration_challenge_url(const QUrl& verification_url, const QUrl& api_base_url,
                                   const QString& challenge_id);

class SessionClient : public QObject {
public:
    SessionClient(NativeEndpointRouting* routing, NativeSecureStore* secure_store,
                  QNetworkAccessManager* network = nullptr, NativeDiagnostics* diagnostics = nullptr,
                  QObject* parent = nullptr);
    ~SessionClient() override;

    NativeVerticalEndpoint current_endpoint() const { return endpoint; }
    QString session_cookie() const { return session_cookie_; }
    bool adopt_session_cookie(const QString& cookie, bool persist_cookie, QString* error);

    NativeLoginChallenge create_login_challenge(const QString& identifier, bool registration);
    NativeLoginChallengeStatus login_challenge_status(const QString& challenge_id);
    NativeLoginResult login(const NativeLoginRequest& request);
    NativeLoginResult register_account(const NativeRegistrationRequest& request);
    NativeLoginResult verify_totp_login(const QString& challenge_id, const QString& code);
    NativeLoginResult verify_recovery_code_login(const QString& challenge_id, const QString& recovery_code);
    NativeSessionValidation validate_session();
    bool logout(QString* error);
    bool restore_session(QString* error);

    bool email_verification_pending() const { return email_verification_pending_; }
    bool persist() const { return persist_; }
    bool persisted() const { return persisted_; }
    QStringList stale_secure_store_keys() const { return stale_secure_store_keys_; }
    QString secure_store_key() const { return secure_store_key_; }

    // Persistence of the session cookie in the secure store.
    QString session_store_key() const;
    QString new_session_key(const QString& base_key) const;
    bool persist_session(QString* error);
    bool persist_routing(bool remembered, QString* error);
    bool remove_persisted_session(QString* error);
    void discard_session_keys(const QString& vertical_base_key);
    void purge_stale_keys();
    void forget_stale_key(const QString& key);

    // Tests lower the request time-out; everything else keeps the default.
    void set_request_timeout_ms(int timeout_ms) { request_timeout_ms = timeout_ms; }

private:
    struct Request;
    NativeHttpResponse send(const Request& request);
    void select_endpoint_for_identifier(const QString& identifier);
    NativeLoginResult send_sign_in_form(const QString& path, const QList<QPair<QString, QString>>& fields);
    void follow_up_sign_in(const NativeLoginResult& result);
    void complete_sign_in(const NativeLoginResult& result);
    void clear_sign_in_secrets();
    void clear_session();
    void add_stale_key(const QString& key);

    NativeEndpointRouting* routing = nullptr;
    NativeSecureStore* secure_store = nullptr;
    std::unique_ptr<SerializedHttpClient> http;
    NativeDiagnostics* diagnostics = nullptr;
    NullNativeDiagnostics own_diagnostics;
    NativeVerticalEndpoint endpoint;
    QString session_cookie_;
    QString secure_store_key_;
    QString login_identifier;
    QString previous_secure_store_key;
    QString code_verifier;
    QString login_challenge_id;
    QJsonObject pending_routing;
    QStringList stale_secure_store_keys_;
    std::int64_t pending_session_expires_at = 0;
    bool remember_requested = false;
    bool email_verification_pending_ = false;
    bool persist_ = false;
    bool persisted_ = false;
    bool routing_persisted = false;
    int request_timeout_ms = kNativeSessionRequestTimeoutMs;
};

} // namespace zorvan::native
