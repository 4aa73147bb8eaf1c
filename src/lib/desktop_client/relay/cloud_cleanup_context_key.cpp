#include "desktop_client/relay/cloud_cleanup_context_key.h"

#include "crypto_hash/crypto_hash.h"

namespace zorvan::desktop::relay {

QString cloud_cleanup_context_key(const QString& secret_ref) {
    if (secret_ref.isEmpty()) {
        return QString();
    }
    const QByteArray digest = crypto::sha256(secret_ref.toUtf8());
    if (digest.isEmpty()) {
        return QString();
    }
    return QStringLiteral("cloud-cleanup:") + QString::fromLatin1(digest.toHex());
}

} // namespace zorvan::desktop::relay
