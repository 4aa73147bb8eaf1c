#include "native_client/account_client.h"

#include "native_client/session_cookie.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QStringList>

#include <array>
#include <cmath>

namespace zorvan::native {

namespace {

constexpr std::array<NativeAccountOperation, 18> kOperations = {{
    {"settings.values", "/api/v1/get-user-account-settings", true, false},
    {"settings.save", "/api/v1/save-user-account-settings", false, false},
    {"profile", "/api/v1/account/profile", true, false},
    {"username", "/api/v1/update-username", false, true},
    {"email", "/api/v1/update-email", false, true},
    {"password", "/api/v1/update-password", false, true},
    {"verification.resend", "/api/v1/resend-verification-email", false, false},
    {"mfa.status", "/api/v1/mfa/status", true, false},
    {"mfa.enroll", "/api/v1/mfa/totp/enroll/start", false, false},
    {"mfa.confirm", "/api/v1/mfa/totp/enroll/confirm", false, false},
    {"mfa.recovery", "/api/v1/mfa/recovery-codes/regenerate", false, false},
    {"mfa.disable", "/api/v1/mfa/disable", false, false},
    {"sessions", "/api/v1/account/sessions", true, false},
    {"sessions.revoke", "/api/v1/account/sessions/revoke", false, false},
    {"deletion.status", "/api/v1/account-deletion/status?native_flow=true", true, false},
    {"deletion.request", "/api/v1/account-deletion/request", false, false},
    {"deletion.confirm", "/api/v1/account-deletion/confirm", false, false},
    {"policy", "/api/v1/native-account-policy", true, false},
}};

const std::array<const char*, 4> kAccountSettings = {"client_side_encryption_enabled", "resumable_transfers_enabled",
                                                     "detailed_transfer_tracking_enabled", "store_file_names_enabled"};
const QByteArray kUnreserved = QByteArrayLiteral("-._~");

NativeAccountResult refused(const char* code, const char* message) {
    NativeAccountResult result;
    result.error_code = QString::fromLatin1(code);
    result.message = QString::fromLatin1(message);
    return result;
}

NativeAccountResult local_error(const char* message) {
    NativeAccountResult result;
    result.message = QString::fromLatin1(message);
    return result;
}

bool is_account_setting(const QString& key) {
    for (const char* name : kAccountSettings) {
        if (key == QLatin1String(name)) {
            return true;
        }
    }
    return false;
}

QString form_value_text(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (std::trunc(number) == number && std::fabs(number) < 9.0e15) {
            return QString::number(static_cast<qint64>(number));
        }
        return QString::number(number, 'g', 17);
    }
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
        return QString();
    }
}

QByteArray form_body(const QJsonObject& object) {
    QByteArrayList parts;
    // QJsonObject keeps its keys in ascending order.
    for (auto it = object.begin(); it != object.end(); ++it) {
        parts.append(QUrl::toPercentEncoding(it.key(), kUnreserved) + '=' +
                     QUrl::toPercentEncoding(form_value_text(it.value()), kUnreserved));
    }
    return parts.join('&');
}

} // namespace

std::optional<NativeAccountOperation> find_account_operation(const QString& operation) {
    for (const NativeAccountOperation& row : kOperations) {
        if (operation == QLatin1String(row.operation)) {
            return row;
        }
    }
    return std::nullopt;
}

bool is_allowed_account_base_url(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return true;
    }
    if (scheme != QLatin1String("http")) {
        return false;
    }
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

NativeAccountResult execute_account_command(NativeClientHttpConfig& config, const QString& operation,
                                            const QJsonObject& parameters) {
    if (operation == QLatin1String("settings.save")) {
        if (parameters.isEmpty()) {
            return local_error("Choose a setting to change.");
        }
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            if (!is_account_setting(it.key()) || !it.value().isBool()) {
                return local_error("The settings change is invalid.");
            }
        }
        return send_account_request(config, operation, parameters, config.timeout_ms);
    }
    if (operation == QLatin1String("settings")) {
        NativeAccountResult result =
            send_account_request(config, QStringLiteral("settings.values"), QJsonObject(), config.timeout_ms);
        if (!result.ok) {
            return result;
        }
        for (const char* name : kAccountSettings) {
            if (!result.body.value(QLatin1String(name)).isBool()) {
                return local_error("The server returned invalid account settings. Try again.");
            }
        }
        result.body = QJsonObject{{"settings", result.body}};
        return result;
    }
    return send_account_request(config, operation, parameters, config.timeout_ms);
}

NativeAccountResult send_account_request(NativeClientHttpConfig& config, const QString& operation,
                                         const QJsonObject& parameters, int timeout_ms) {
    const std::optional<NativeAccountOperation> row = find_account_operation(operation);
    if (!row || !is_allowed_account_base_url(config.base_url)) {
        return refused("invalid_account_operation", "Account operation is unavailable.");
    }
    if (operation != QLatin1String("policy") && config.session_cookie.isEmpty()) {
        return refused("signed_out", "Sign in to manage your account.");
    }
    QNetworkRequest request(config.base_url.resolved(QUrl(QString::fromLatin1(row->path))));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    if (!config.session_cookie.isEmpty()) {
        request.setRawHeader("Cookie", QByteArray(kSessionCookieName) + '=' + config.session_cookie.toUtf8());
    }
    NativeHttpResponse response;
    if (config.lane == nullptr) {
        response.network_error = 99;
        response.error = QStringLiteral("Native network lane is unavailable");
    } else if (row->read) {
        response = config.lane->get(request, timeout_ms, kAccountReplyLimitBytes);
    } else {
        QJsonObject body = parameters;
        if (operation == QLatin1String("email") || operation == QLatin1String("verification.resend")) {
            body.insert(QStringLiteral("return_to"), QStringLiteral("/mobile/auth/complete"));
        }
        if (operation == QLatin1String("deletion.request") || operation == QLatin1String("deletion.confirm")) {
            body.insert(QStringLiteral("native_flow"), true);
        }
        QByteArray bytes;
        if (row->form) {
            bytes = form_body(body);
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        } else {
            bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        }
        response = config.lane->post(request, bytes, timeout_ms, kAccountReplyLimitBytes);
        // Password changes travel in this buffer.
        bytes.fill('\0');
    }

    const QString rotated = session_cookie_from_set_cookie(response.raw_headers);
    if (!rotated.isEmpty() && rotated != config.session_cookie) {
        config.session_cookie = rotated;
        if (config.on_session_cookie_changed) {
            config.on_session_cookie_changed(rotated);
        }
    }

    NativeAccountResult result;
    result.http_status = response.status;
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    result.body = document.isObject() ? document.object() : QJsonObject();
    result.ok = response.network_error == 0 && response.status >= 200 && response.status <= 299;
    if (result.ok) {
        return result;
    }
    const QJsonValue code = result.body.value(QStringLiteral("error"));
    result.error_code = code.isUndefined() || code.isNull() ? QStringLiteral("account_request_failed")
                                                            : form_value_text(code);
    if (operation == QLatin1String("settings.save") && response.status == 409) {
        result.message = QStringLiteral("Account settings cannot be changed while your account is moving regions.");
    } else if (response.status == 401) {
        result.message = QStringLiteral("Your credentials were not accepted.");
    } else if (response.status == 429) {
        result.message = QStringLiteral("Please wait before trying again.");
    } else {
        result.message = QStringLiteral("The account request could not be completed. Try again.");
    }
    return result;
}

} // namespace zorvan::native
