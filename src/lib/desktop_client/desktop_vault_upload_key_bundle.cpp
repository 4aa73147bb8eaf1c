#include "desktop_client/desktop_vault_upload_key_bundle.h"

#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/xchacha_wrap.h"

#include <QByteArray>
#include <QStringList>
#include <QUuid>

#include <sodium.h>

namespace zorvan::desktop {
namespace {

constexpr char kEntryRefPrefix[] = "zv_vault_upload_bundle:";

void set_error(QString* error, const QString& text) {
    if (error != nullptr) *error = text;
}

void wipe_key(VaultUploadBundleKey& key) { sodium_memzero(key.data(), key.size()); }

} // namespace

bool save_vault_upload_key_bundle(SecureStore* store, const QList<VaultUploadKeyBundleItem>& items,
                                  VaultUploadKeyBundle* bundle, QString* error) {
    if (bundle == nullptr || items.isEmpty()) {
        set_error(error, QStringLiteral("Vault upload key bundle entries are required."));
        return false;
    }
    const QString bundle_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString secret_ref = vault_upload_key_bundle_secret_ref(bundle_id);
    VaultUploadBundleKey key = client_side_crypto::random_key32();
    QList<VaultUploadKeyBundleEntry> entries;
    for (const VaultUploadKeyBundleItem& item : items) {
        if (item.transfer_id.isEmpty()) {
            wipe_key(key);
            set_error(error, QStringLiteral("Vault upload key bundle transfer metadata is incomplete."));
            return false;
        }
        const client_side_crypto::Bytes72 wrapped = client_side_crypto::xchacha_wrap(key, item.file_key);
        VaultUploadKeyBundleEntry entry;
        entry.bundle_id = bundle_id;
        entry.transfer_id = item.transfer_id;
        entry.secret_ref = secret_ref;
        entry.wrapped_file_key_b64 = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(wrapped.data()), static_cast<qsizetype>(wrapped.size())).toBase64());
        entry.updated_at = 0;
        entries.append(entry);
    }
    QByteArray encoded = QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size()))
                             .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    wipe_key(key);
    QString store_error;
    const bool written = store != nullptr && store->write(secret_ref, QString::fromLatin1(encoded), &store_error);
    sodium_memzero(encoded.data(), static_cast<std::size_t>(encoded.size()));
    if (!written) {
        set_error(error, store_error.isEmpty() ? QStringLiteral("Could not save the Vault upload key bundle.")
                                               : store_error);
        return false;
    }
    bundle->bundle_id = bundle_id;
    bundle->secret_ref = secret_ref;
    bundle->entries = entries;
    set_error(error, QString());
    return true;
}

QString vault_upload_key_bundle_ref(const QString& bundle_id, const QString& transfer_id) {
    return QStringLiteral("zv_vault_upload_bundle:%1:%2").arg(bundle_id, transfer_id);
}

std::optional<std::pair<QString, QString>> parse_upload_key_bundle_ref(const QString& text) {
    const QLatin1String prefix(kEntryRefPrefix);
    if (!text.startsWith(prefix)) return std::nullopt;
    const QStringList parts = text.mid(prefix.size()).split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty()) return std::nullopt;
    return std::make_pair(parts[0], parts[1]);
}

QString vault_upload_key_bundle_secret_ref(const QString& bundle_id) {
    return QStringLiteral("zv_vault_upload_bundle_key:%1").arg(bundle_id);
}

std::optional<VaultUploadBundleKey> load_vault_upload_key_bundle_key(SecureStore* store, const QString& secret_ref,
                                                                     VaultUploadBundleKeyCache& key_cache,
                                                                     VaultUploadBundleFailureCache& failure_cache,
                                                                     QString* error) {
    if (secret_ref.isEmpty()) {
        set_error(error, QStringLiteral("The Vault upload key bundle reference is missing."));
        return std::nullopt;
    }
    if (const auto cached = key_cache.constFind(secret_ref); cached != key_cache.constEnd()) {
        set_error(error, QString());
        return *cached;
    }
    if (const auto failed = failure_cache.constFind(secret_ref); failed != failure_cache.constEnd()) {
        set_error(error, *failed);
        return std::nullopt;
    }
    QString store_error;
    const std::optional<QString> stored = store != nullptr ? store->read(secret_ref, &store_error) : std::nullopt;
    if (stored) {
        if (const std::optional<VaultUploadBundleKey> key = decode_vault_upload_bundle_key(*stored)) {
            key_cache.insert(secret_ref, *key);
            set_error(error, QString());
            return key;
        }
    }
    QString message = store_error;
    if (message.isEmpty()) {
        message = stored ? QStringLiteral("The Vault upload key bundle is corrupt.")
                         : QStringLiteral("The Vault upload key bundle is missing.");
    }
    failure_cache.insert(secret_ref, message);
    set_error(error, message);
    return std::nullopt;
}

std::optional<VaultUploadBundleKey> decode_vault_upload_bundle_key(const QString& stored) {
    QByteArray text = stored.toLatin1();
    while (text.size() % 4 != 0) text.append('=');
    QByteArray decoded = QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding);
    sodium_memzero(text.data(), static_cast<std::size_t>(text.size()));
    if (decoded.size() != 32) {
        if (!decoded.isEmpty()) sodium_memzero(decoded.data(), static_cast<std::size_t>(decoded.size()));
        return std::nullopt;
    }
    VaultUploadBundleKey key{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(decoded.constData()), key.size(), key.begin());
    sodium_memzero(decoded.data(), static_cast<std::size_t>(decoded.size()));
    return key;
}

} // namespace zorvan::desktop
