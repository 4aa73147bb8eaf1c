#include "native_client/session_results.h"

#include "native_client/session_cookie.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <array>

namespace zorvan::native {

namespace {

constexpr int kMaxErrorTextChars = 500;

QString string_member(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString();
}

bool is_true(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

} // namespace

QString login_status_name(NativeLoginStatus status) {
    static const std::array<const char*, 10> names = {
        "unknown",  "success",         "mfa_required",    "wrong_vertical", "email_verification_required",
        "human_verification_required", "unauthorized", "invalid_request", "network_error",  "server_error"};
    const auto index = static_cast<std::int32_t>(status);
    return QString::fromLatin1(index >= 0 && index < 10 ? names[index] : "unknown");
}

QString challenge_state_name(NativeChallengeState state) {
    static const std::array<const char*, 8> names = {"unknown", "pending", "verified",      "consumed",
                                                     "failed",  "expired", "network_error", "server_error"};
    const auto index = static_cast<std::int32_t>(state);
    return QString::fromLatin1(index >= 0 && index < 8 ? names[index] : "unknown");
}

NativeChallengeState challenge_state_from_text(const QString& text) {
    const QString lower = text.toLower();
    if (lower == QLatin1String("pending")) return NativeChallengeState::pending;
    if (lower == QLatin1String("verified")) return NativeChallengeState::verified;
    if (lower == QLatin1String("consumed")) return NativeChallengeState::consumed;
    if (lower == QLatin1String("failed")) return NativeChallengeState::failed;
    if (lower == QLatin1String("expired")) return NativeChallengeState::expired;
    return NativeChallengeState::unknown;
}

QJsonObject json_object_from_reply(const NativeHttpResponse& response) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
    return error.error == QJsonParseError::NoError && document.isObject() ? document.object() : QJsonObject();
}

QString reply_error_text(const QJsonObject& reply, const QString& fallback) {
    QString text = string_member(reply, "message");
    if (text.isEmpty()) {
        text = string_member(reply, "detail");
    }
    if (text.isEmpty()) {
        text = string_member(reply, "error");
    }
    if (text.size() > kMaxErrorTextChars) {
        text.truncate(kMaxErrorTextChars);
    }
    return text.isEmpty() ? fallback : text;
}

QStringList text_list_from_json(const QJsonValue& value) {
    QStringList list;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& item : array) {
        if (item.isString() && !item.toString().isEmpty()) {
            list.append(item.toString());
        }
    }
    return list;
}

NativeLoginResult parse_login_result(QString* cookie, const NativeHttpResponse& response) {
    NativeLoginResult result;
    result.http_status = response.status;
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parse_error);
    const bool reply_valid = parse_error.error == QJsonParseError::NoError && document.isObject();
    result.reply = reply_valid ? document.object() : QJsonObject();
    const QJsonObject& reply = result.reply;
    result.web_session = web_session_from_json(reply);
    result.message = reply_error_text(reply, QString());
    result.home_vertical = string_member(reply, "home_vertical");
    result.home_app_host = string_member(reply, "home_app_host");
    result.home_vertical_display_name = string_member(reply, "home_vertical_display_name");
    result.current_vertical = string_member(reply, "current_vertical");
    result.global_account_guid = string_member(reply, "global_account_guid").trimmed();
    result.email = string_member(reply, "email").trimmed();

    if (response.network_error != 0 && response.status == 0) {
        result.status = NativeLoginStatus::network_error;
        result.message = response.error;
        return result;
    }
    if (is_true(reply, "mfa_required")) {
        result.status = NativeLoginStatus::mfa_required;
        result.challenge_id = string_member(reply, "challenge_id");
        result.methods = text_list_from_json(reply.value(QStringLiteral("methods")));
        return result;
    }
    const QString code = string_member(reply, "error").trimmed();
    const QString set_cookie = session_cookie_from_set_cookie(response.raw_headers);
    result.session_cookie = set_cookie;
    if (is_true(reply, "verification_required") || is_true(reply, "email_verification_required")
        || code == QLatin1String("email_verification_required")) {
        result.status = NativeLoginStatus::email_verification_required;
        if (!set_cookie.isEmpty() && cookie != nullptr) {
            *cookie = set_cookie;
        }
        return result;
    }
    if (response.status >= 200 && response.status <= 299) {
        if (!set_cookie.isEmpty() && reply_valid && !result.global_account_guid.isEmpty()
            && result.web_session.present) {
            result.status = NativeLoginStatus::success;
            if (cookie != nullptr) {
                *cookie = set_cookie;
            }
        } else {
            result.status = NativeLoginStatus::invalid_request;
            result.message = QStringLiteral("The sign-in response was invalid");
        }
        return result;
    }
    if (code == QLatin1String("wrong_vertical")) {
        result.status = NativeLoginStatus::wrong_vertical;
        result.redirect_url = string_member(reply, "redirect_url");
    } else if (code == QLatin1String("desktop_login_challenge_required")
               || code == QLatin1String("native_login_challenge_required")) {
        result.status = NativeLoginStatus::human_verification_required;
    } else if (response.status == 401) {
        result.status = NativeLoginStatus::unauthorized;
    } else if (response.status >= 400 && response.status <= 499) {
        result.status = NativeLoginStatus::invalid_request;
    } else if (response.status >= 500) {
        result.status = NativeLoginStatus::server_error;
    }
    return result;
}

bool is_auth_rejection(std::int32_t http_status, const QJsonObject& reply) {
    if (http_status == 401) {
        return true;
    }
    if (http_status != 403) {
        return false;
    }
    const QString text = reply_error_text(reply, QString()).trimmed().toLower();
    return text == QLatin1String("auth_expired") || text == QLatin1String("session_expired")
           || text == QLatin1String("sign_in_required") || text == QLatin1String("login_required");
}

} // namespace zorvan::native
