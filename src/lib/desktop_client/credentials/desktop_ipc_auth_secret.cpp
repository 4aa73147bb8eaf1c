#include "desktop_client/credentials/desktop_ipc_auth_secret.h"

#include "client_side_crypto/crypto_primitives.h"
#include "desktop_client/credentials/native_secure_store.h"

namespace zorvan::desktop {

namespace {

constexpr int kIpcAuthKeyBytes = 32;
constexpr auto kKeyEncoding = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

void set_error(QString* error, const QString& text) {
    if (error != nullptr) {
        *error = text;
    }
}

} // namespace

QByteArray load_or_create_ipc_auth_key(native::NativeSecureStore* store, QString* error) {
    if (store == nullptr) {
        set_error(error, QStringLiteral("No secure store configured"));
        return {};
    }
    QString read_error;
    const std::optional<QString> stored = store->read(QString::fromLatin1(kIpcAuthKeyEntry), &read_error);
    if (stored) {
        const auto decoded =
            QByteArray::fromBase64Encoding(stored->toLatin1(), kKeyEncoding | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == kIpcAuthKeyBytes) {
            set_error(error, QString());
            return decoded.decoded;
        }
    } else if (!read_error.isEmpty()) {
        set_error(error, read_error);
        return {};
    }
    const client_side_crypto::Bytes random = client_side_crypto::random_bytes(kIpcAuthKeyBytes);
    const QByteArray key(reinterpret_cast<const char*>(random.data()), static_cast<qsizetype>(random.size()));
    QString write_error;
    if (!store->write(QString::fromLatin1(kIpcAuthKeyEntry), QString::fromLatin1(key.toBase64(kKeyEncoding)),
                      &write_error)) {
        set_error(error, write_error);
        return {};
    }
    set_error(error, QString());
    return key;
}

} // namespace zorvan::desktop
