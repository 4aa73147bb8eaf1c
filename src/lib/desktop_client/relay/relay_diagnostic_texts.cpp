#include "desktop_client/relay/relay_diagnostic_texts.h"

#include "crypto_hash/crypto_hash.h"

namespace zorvan::desktop::relay {

QString diagnostic_fingerprint_text(const QString& text) {
    if (text.isEmpty()) return {};
    return QString::fromLatin1(crypto::sha256(text.toUtf8()).toHex().left(16));
}

QString diagnostic_endpoint_text(const QUrl& url) {
    if (!url.isValid()) return {};
    QUrl endpoint;
    endpoint.setScheme(url.scheme());
    endpoint.setHost(url.host(QUrl::FullyDecoded));
    endpoint.setPort(url.port());
    endpoint.setPath(url.path(QUrl::FullyDecoded), QUrl::DecodedMode);
    return endpoint.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace zorvan::desktop::relay
