#pragma once

// Result records of the native sign-in client, the statuses its callers branch on, and the
// reply readers that fill them. Pure data handling over a finished response.

#include "native_client/serialized_http_client.h"
#include "native_client/web_session.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>

namespace zorvan::native {

enum class NativeLoginStatus : std::int32_t {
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

enum class NativeChallengeState : std::int32_t {
    unknown = 0,
    pending = 1,
    verified = 2,
    consumed = 3,
    failed = 4,
    expired = 5,
    network_error = 6,
    server_error = 7,
};

struct NativeLoginResult {
    NativeLoginStatus status = NativeLoginStatus::unknown;
    std::int32_t http_status = 0;
    QString session_cookie;
    QString challenge_id;
    QStringList methods;
    QString message;
    QString redirect_url;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    QString current_vertical;
    QString global_account_guid;
    QString email;
    WebSessionInfo web_session;
    QJsonObject reply;
};

struct NativeLoginChallenge {
    bool ok = false;
    std::int32_t http_status = 0;
    QString challenge_id;
    QUrl verification_url;
    NativeChallengeState state = NativeChallengeState::unknown;
    std::int64_t expires_at = 0;
    QString message;
    QJsonObject reply;
};

struct NativeLoginChallengeStatus {
    bool ok = false;
    std::int32_t http_status = 0;
    NativeChallengeState state = NativeChallengeState::unknown;
    std::int64_t expires_at = 0;
    QString message;
    QJsonObject reply;
};

struct NativeSessionValidation {
    bool ok = false;
    std::int32_t http_status = 0;
    bool auth_rejected = false;
    bool sign_in_completed = false;
    QString message;
    WebSessionInfo web_session;
    QJsonObject reply;
};

QString login_status_name(NativeLoginStatus status);
QString challenge_state_name(NativeChallengeState state);
// Only the five reply states are recognised (after lower-casing); anything else is unknown.
NativeChallengeState challenge_state_from_text(const QString& text);

QJsonObject json_object_from_reply(const NativeHttpResponse& response);
// "message", else "detail", else "error" (strings only), cut to 500 UTF-16 units; else the fallback.
QString reply_error_text(const QJsonObject& reply, const QString& fallback);
QStringList text_list_from_json(const QJsonValue& value);

// The sign-in reply as a result. A session cookie the reply sets is written to `cookie`
// (the caller's session cookie) where the rules adopt it; `cookie` may be null.
NativeLoginResult parse_login_result(QString* cookie, const NativeHttpResponse& response);

// 401, or a 403 whose error text names an expired or missing sign-in.
bool is_auth_rejection(std::int32_t http_status, const QJsonObject& reply);

} // namespace zorvan::native
