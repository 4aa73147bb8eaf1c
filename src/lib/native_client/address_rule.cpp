#include "native_client/address_rule.h"

#include <QString>

namespace zorvan::native {

namespace {

bool is_local_host(const QString& host) {
    const QString h = host.trimmed().toLower();
    return h == QLatin1String("localhost") || h == QLatin1String("127.0.0.1") || h == QLatin1String("::1");
}

} // namespace

bool is_allowed_bootstrap_url(const QUrl& url, bool allow_local_http) {
    if (!url.isValid() || url.isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) {
        return true;
    }
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) {
        return allow_local_http || is_local_host(url.host(QUrl::FullyDecoded));
    }
    return false;
}

} // namespace zorvan::native
