#pragma once

// The stand-in's accounts, sessions and login challenges, with the controls tests use to act
// as the user in the browser or as the service's operator. Guarded by its own mutex, so tests
// may call it while the service thread answers.

#include "service/test_service.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace zorvan::test_support {

struct StandInAccount {
    QString username;
    QString email;
    bool email_verified = true;
    QString password;
    QString global_account_guid;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    QByteArray totp_secret;      // empty: no second factor
    QStringList recovery_codes;  // each usable once
    QJsonObject settings;        // the four account settings
};

struct StandInSession {
    QString username;
    bool persistent = false;
    std::int64_t expires_at = 0;
    std::int64_t rotated_at = 0;
};

struct StandInChallenge {
    QString id;
    bool native = false;
    QString purpose;         // "login" or "registration"
    QString code_challenge;  // native challenges only
    QString status = QStringLiteral("pending");
    std::int64_t expires_at = 0;
};

struct StandInMfaChallenge {
    QString username;
    bool remember_me = false;
    QString code_challenge;
};

class SessionServiceState {
public:
    // Vertical this stand-in serves; accounts homed elsewhere get "wrong_vertical". Empty: all.
    void set_served_vertical(const QString& vertical);
    void add_account(const StandInAccount& account);
    std::optional<StandInAccount> account(const QString& username) const;
    // Marks a challenge verified, as the Verify button of its page does.
    bool verify_challenge(const QString& id);
    void expire_challenge(const QString& id);
    bool verify_email(const QString& username);
    // New challenges start out verified, as when the browser step was done beforehand.
    void set_verify_on_create(bool verify);
    // The next reply to a signed-in request moves the session to a new cookie.
    void rotate_cookie_on_next_reply();
    void end_session(const QString& cookie);
    QStringList session_cookies() const;
    QStringList challenge_ids() const;
    void set_clock(std::function<std::int64_t()> now_seconds);
    std::int64_t now() const;
    // Reads accounts from a JSON file: {"accounts": [{"username", "email", ...}]}.
    bool load_seed(const QString& path, QString* error);

    // Used by the endpoint handlers, with `mutex` held.
    mutable std::recursive_mutex mutex;
    QUrl base_url;
    QString served_vertical;
    QHash<QString, StandInAccount> accounts;  // by lower-case username
    QHash<QString, StandInSession> sessions;  // by cookie
    QHash<QString, StandInChallenge> challenges;
    QHash<QString, StandInMfaChallenge> mfa_challenges;
    bool rotate_next = false;
    bool verify_on_create = false;
    std::function<std::int64_t()> clock;

    StandInAccount* find_account(const QString& username_or_email);
    QString open_session(const QString& username, bool persistent);
};

void install_session_endpoints(ServiceRoutes& routes, const std::shared_ptr<SessionServiceState>& state);
void install_account_endpoints(ServiceRoutes& routes, const std::shared_ptr<SessionServiceState>& state);

// Shared by both groups.
QString request_session_cookie(const RecordedRequest& request);
QJsonObject account_reply(const StandInAccount& account, const StandInSession& session);
QJsonObject form_fields(const QByteArray& body);
// Answers for the request's signed-in account, or 401 without one; moves the session to a new
// cookie (Set-Cookie on the reply) when a rotation is due. Takes the state's mutex.
using SignedInHandler = std::function<CannedReply(StandInAccount& account, StandInSession& session)>;
CannedReply with_session(const RecordedRequest& request, SessionServiceState& state, const SignedInHandler& answer);

} // namespace zorvan::test_support
