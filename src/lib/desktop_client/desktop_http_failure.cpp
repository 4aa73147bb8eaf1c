#include "desktop_client/desktop_http_failure.h"

#include "core/logging.h"
#include "native_client/http_failure.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace zorvan::desktop {

namespace {

DesktopHttpFailure convert(native::HttpFailureInfo info) {
    DesktopHttpFailure failure;
    switch (info.kind) {
    case native::HttpFailureKind::authentication_required:
        failure.kind = DesktopHttpFailureKind::authentication_required;
        break;
    case native::HttpFailureKind::cloudflare_challenge:
        failure.kind = DesktopHttpFailureKind::cloudflare_challenge;
        break;
    case native::HttpFailureKind::rate_limited:
        failure.kind = DesktopHttpFailureKind::rate_limited;
        break;
    default:
        failure.kind = DesktopHttpFailureKind::other;
        break;
    }
    failure.error_code = std::move(info.error_code);
    failure.error_category = std::move(info.error_category);
    failure.message = std::move(info.message);
    return failure;
}

} // namespace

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
    DesktopHttpFailure failure = convert(native::classify_http_failure(reply, body, fallback_message));
    if (reply != nullptr) {
        ZV_LOG_INFO("desktop_http failure kind={} status={} endpoint={}", desktop_http_failure_kind_name(failure.kind),
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), log_text(reply->url()));
    }
    return failure;
}

DesktopHttpFailure desktop_http_failure_from_status(std::int32_t status, const QByteArray& body,
                                                    const QByteArray& content_type, const QByteArray& cf_mitigated,
                                                    const QString& fallback_message) {
    return convert(native::classify_http_failure(status, body, content_type, cf_mitigated, fallback_message));
}

QString desktop_cloudflare_challenge_message() {
    return native::cloudflare_challenge_message();
}

QString desktop_rate_limited_message() {
    return native::rate_limited_message();
}

} // namespace zorvan::desktop
