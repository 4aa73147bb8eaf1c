#include "native_client/http_failure.h"

#include "core/logging.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <array>

namespace zorvan::native {

namespace {

constexpr qsizetype kChallengeScanBytes = 65536;
constexpr qsizetype kHtmlSniffBytes = 64;
constexpr qsizetype kBodyMessageMaxChars = 500;

QString string_member(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

QByteArray raw_header(const QNetworkReply* reply, const QByteArray& name) {
    for (const auto& [header, value] : reply->rawHeaderPairs()) {
        if (header.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

} // namespace

QString cloudflare_challenge_message() {
    return QStringLiteral(
        "Cloudflare blocked the app request before Zorvanta could process it. Try again. If this continues, "
        "contact Zorvanta Support.");
}

QString rate_limited_message() {
    return QStringLiteral("Request was rate limited. Wait a moment and try again.");
}

bool is_json_content_type(const QByteArray& content_type) {
    QByteArray value = content_type.toLower();
    const qsizetype semicolon = value.indexOf(';');
    if (semicolon >= 0) {
        value.truncate(semicolon);
    }
    value = value.trimmed();
    return value == "application/json" || value == "text/json" || value.endsWith("+json");
}

bool looks_like_html(const QByteArray& body, const QByteArray& content_type) {
    if (content_type.toLower().contains("text/html")) {
        return true;
    }
    const QByteArray head = body.trimmed().left(kHtmlSniffBytes).toLower();
    return head.startsWith("<!doctype html") || head.startsWith("<html");
}

bool is_cloudflare_challenge_page(const QByteArray& body) {
    const QString text = QString::fromUtf8(body.left(kChallengeScanBytes));
    static const std::array<QLatin1String, 4> markers = {QLatin1String("Just a moment"), QLatin1String("__cf_chl"),
                                                         QLatin1String("challenge-platform"), QLatin1String("cf_chl")};
    for (const QLatin1String& marker : markers) {
        if (text.contains(marker, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

QString normalized_json_text(const QJsonValue& value) {
    return value.isString() ? value.toString().trimmed().toLower() : QString();
}

bool is_expired_sign_in_text(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    static const std::array<QLatin1String, 8> exact = {
        QLatin1String("unauthorized"),           QLatin1String("auth_expired"),
        QLatin1String("authentication_expired"), QLatin1String("session_expired"),
        QLatin1String("sign_in_required"),       QLatin1String("sign in required"),
        QLatin1String("login_required"),         QLatin1String("authentication required")};
    for (const QLatin1String& candidate : exact) {
        if (text == candidate) {
            return true;
        }
    }
    if (text.contains(QLatin1String("sign in")) && text.contains(QLatin1String("required"))) {
        return true;
    }
    return text.contains(QLatin1String("session")) && text.contains(QLatin1String("expired"));
}

bool reports_expired_sign_in(const QJsonObject& error_object) {
    for (const char* key : {"message", "detail", "error", "code"}) {
        if (is_expired_sign_in_text(normalized_json_text(error_object.value(QLatin1String(key))))) {
            return true;
        }
    }
    return false;
}

QString json_error_message(const QJsonObject& error_object) {
    for (const char* key : {"message", "detail", "error", "code"}) {
        const QString text = string_member(error_object, key).trimmed();
        if (!text.isEmpty()) {
            return text;
        }
    }
    return {};
}

QString body_text_message(const QByteArray& body) {
    return QString::fromUtf8(body).trimmed().left(kBodyMessageMaxChars);
}

HttpFailureInfo classify_http_failure(std::int32_t status, const QByteArray& body, const QByteArray& content_type,
                                      const QByteArray& cf_mitigated, const QString& fallback_message) {
    HttpFailureInfo info;

    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
    const bool body_is_json = is_json_content_type(content_type) || (parse_error.error == QJsonParseError::NoError &&
                                                                     (document.isObject() || document.isArray()));
    const QJsonObject error_object = document.isObject() ? document.object() : QJsonObject();

    info.error_category = string_member(error_object, "error_category").trimmed();
    info.error_code = string_member(error_object, "error").trimmed();
    if (info.error_code.isEmpty()) {
        info.error_code = string_member(error_object, "code").trimmed();
    }

    const bool challenge_header = cf_mitigated.trimmed().compare("challenge", Qt::CaseInsensitive) == 0;

    bool authentication_required = status == 401;
    if (status == 403) {
        if (challenge_header || is_cloudflare_challenge_page(body)) {
            info.kind = HttpFailureKind::cloudflare_challenge;
            info.message = cloudflare_challenge_message();
            return info;
        }
        authentication_required = reports_expired_sign_in(error_object);
    }
    if (authentication_required) {
        info.kind = HttpFailureKind::authentication_required;
        info.message = QStringLiteral("Sign in required");
        return info;
    }
    if (status == 429) {
        info.kind = HttpFailureKind::rate_limited;
        info.message = rate_limited_message();
        return info;
    }

    info.message = json_error_message(error_object);
    if (info.message.isEmpty() && !body_is_json && !looks_like_html(body, content_type)) {
        info.message = body_text_message(body);
    }
    if (info.message.isEmpty()) {
        info.message = fallback_message;
    }
    return info;
}

HttpFailureInfo classify_http_failure(const QNetworkReply* reply, const QByteArray& body,
                                      const QString& fallback_message) {
    if (reply == nullptr) {
        return classify_http_failure(0, body, {}, {}, fallback_message);
    }
    const std::int32_t status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return classify_http_failure(status, body, raw_header(reply, "Content-Type"), raw_header(reply, "cf-mitigated"),
                                 fallback_message);
}

QString desktop_http_failure_kind_name(DesktopHttpFailureKind kind) {
    switch (kind) {
    case DesktopHttpFailureKind::authentication_required: return QStringLiteral("authentication_required");
    case DesktopHttpFailureKind::cloudflare_challenge: return QStringLiteral("cloudflare_challenge");
    case DesktopHttpFailureKind::rate_limited: return QStringLiteral("rate_limited");
    default: return QStringLiteral("other");
    }
}

DesktopHttpFailure classify_desktop_http_failure(const QNetworkReply* reply, const QByteArray& body,
                                                 const QString& fallback_message) {
    DesktopHttpFailure failure = classify_http_failure(reply, body, fallback_message);
    if (reply != nullptr) {
        ZV_LOG_INFO("desktop_http failure kind={} status={} endpoint={}", desktop_http_failure_kind_name(failure.kind),
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), log_text(reply->url()));
    }
    return failure;
}

DesktopHttpFailure desktop_http_failure_from_status(std::int32_t status, const QByteArray& body,
                                                    const QByteArray& content_type, const QByteArray& cf_mitigated,
                                                    const QString& fallback_message) {
    return classify_http_failure(status, body, content_type, cf_mitigated, fallback_message);
}

QString desktop_cloudflare_challenge_message() {
    return cloudflare_challenge_message();
}

QString desktop_rate_limited_message() {
    return rate_limited_message();
}

} // namespace zorvan::native
