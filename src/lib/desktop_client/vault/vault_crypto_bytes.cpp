#include "desktop_client/vault/vault_crypto_bytes.h"

#include <sodium.h>

namespace zorvan::desktop::vault {

void wipe_bytes(void* data, std::size_t size) {
    if (data != nullptr && size > 0) sodium_memzero(data, size);
}

Bytes to_bytes(const QByteArray& bytes) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                 reinterpret_cast<const std::uint8_t*>(bytes.constData()) + bytes.size());
}

QByteArray to_qbytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

Bytes decode_b64(const QString& text) {
    QByteArray decoded = QByteArray::fromBase64(text.toLatin1());
    Bytes out = to_bytes(decoded);
    wipe(decoded);
    return out;
}

QString encode_b64(const Bytes& bytes) { return QString::fromLatin1(to_qbytes(bytes).toBase64()); }

} // namespace zorvan::desktop::vault
