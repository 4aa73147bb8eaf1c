#include "native_client/session_cookie.h"

#include <QNetworkCookie>

namespace zorvan::native {

QString session_cookie_from_set_cookie(const QList<QPair<QByteArray, QByteArray>>& raw_header_pairs) {
    for (const auto& [name, value] : raw_header_pairs) {
        if (name.compare("Set-Cookie", Qt::CaseInsensitive) != 0) continue;
        // Qt joins repeated Set-Cookie headers with line feeds; parseCookies reads each line.
        for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(value)) {
            if (cookie.name() == kSessionCookieName) return QString::fromUtf8(cookie.value());
        }
    }
    return {};
}

}  // namespace zorvan::native
