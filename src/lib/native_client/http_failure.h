#pragma once

// Turns the reply to a failed REST call into a failure kind, the service's error code and
// category, and one sentence for the user. Never fail; only the desktop-named reply form logs.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>

class QNetworkReply;

namespace zorvan::native {

enum class HttpFailureKind : std::int32_t {
    other = 0,
    authentication_required = 1,
    cloudflare_challenge = 2,
    rate_limited = 3,
};

struct HttpFailureInfo {
    HttpFailureKind kind = HttpFailureKind::other;
    QString error_code;
    QString error_category;
    QString message;
};

HttpFailureInfo classify_http_failure(std::int32_t status, const QByteArray& body, const QByteArray& content_type,
                                      const QByteArray& cf_mitigated, const QString& fallback_message);
// Reads status and headers from the reply (on the reply's thread); a null reply counts as status 0.
HttpFailureInfo classify_http_failure(const QNetworkReply* reply, const QByteArray& body,
                                      const QString& fallback_message);

QString cloudflare_challenge_message();
QString rate_limited_message();

// The same classification under the desktop library's names; its record is the native one.
using DesktopHttpFailureKind = HttpFailureKind;
using DesktopHttpFailure = HttpFailureInfo;

// Logs "desktop_http failure kind=... status=... endpoint=..." when the reply is not null.
DesktopHttpFailure classify_desktop_http_failure(const QNetworkReply* reply, const QByteArray& body,
                                                 const QString& fallback_message);
DesktopHttpFailure desktop_http_failure_from_status(std::int32_t status, const QByteArray& body,
                                                    const QByteArray& content_type, const QByteArray& cf_mitigated,
                                                    const QString& fallback_message);
QString desktop_http_failure_kind_name(DesktopHttpFailureKind kind);
QString desktop_cloudflare_challenge_message();
QString desktop_rate_limited_message();

// Building blocks of the classification, exposed for their own tests.
bool is_json_content_type(const QByteArray& content_type);
bool looks_like_html(const QByteArray& body, const QByteArray& content_type);
bool is_cloudflare_challenge_page(const QByteArray& body);
bool reports_expired_sign_in(const QJsonObject& error_object);
bool is_expired_sign_in_text(const QString& normalized_text);
QString normalized_json_text(const QJsonValue& value);
QString json_error_message(const QJsonObject& error_object);
QString body_text_message(const QByteArray& body);

} // namespace zorvan::native
