#pragma once

// The desktop library's face of the HTTP failure classification: the same result in its own
// record, and one log line per failure classified from a reply.

#include <QByteArray>
#include <QString>

#include <cstdint>

class QNetworkReply;

namespace zorvan::desktop {

enum class DesktopHttpFailureKind : std::int32_t {
    other = 0,
    authentication_required = 1,
    cloudflare_challenge = 2,
    rate_limited = 3,
};

struct DesktopHttpFailure {
    DesktopHttpFailureKind kind = DesktopHttpFailureKind::other;
    QString error_code;
    QString error_category;
    QString message;
};

// Logs "desktop_http failure kind=... status=... endpoint=..." when the reply is not null.
DesktopHttpFailure classify_desktop_http_failure(const QNetworkReply* reply, const QByteArray& body,
                                                 const QString& fallback_message);
DesktopHttpFailure desktop_http_failure_from_status(std::int32_t status, const QByteArray& body,
                                                    const QByteArray& content_type, const QByteArray& cf_mitigated,
                                                    const QString& fallback_message);
QString desktop_http_failure_kind_name(DesktopHttpFailureKind kind);
QString desktop_cloudflare_challenge_message();
QString desktop_rate_limited_message();

} // namespace zorvan::desktop
