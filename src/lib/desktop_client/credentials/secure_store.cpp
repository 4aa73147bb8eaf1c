#include "desktop_client/credentials/secure_store.h"

#include "desktop_client/credentials/secret_service_store.h"

#include <QStandardPaths>

namespace zorvan::desktop {

namespace {

constexpr std::int32_t kMinTimeoutMs = 500;
constexpr std::int32_t kMaxTimeoutMs = 120000;
constexpr std::int32_t kDefaultTimeoutMs = 3500;
const QString kDefaultServiceName = QStringLiteral("ZorvantaDesktop");
const QString kConfigProfilePrefix = QStringLiteral("config-");

void clear_error(QString* error) {
    if (error != nullptr) {
        error->clear();
    }
}

} // namespace

std::optional<QStringList> SecureStore::list_keys(const QString&, QString* error) {
    if (error != nullptr) {
        *error = QStringLiteral("Secure-store key listing is not supported.");
    }
    return std::nullopt;
}

QString secure_store_service_name(const QString& profile_id) {
    const QString trimmed = profile_id.trimmed();
    if (trimmed.isEmpty()) {
        return kDefaultServiceName;
    }
    if (trimmed.startsWith(kConfigProfilePrefix)) {
        return kDefaultServiceName + QStringLiteral(".config.") + trimmed.mid(kConfigProfilePrefix.size());
    }
    return kDefaultServiceName + QLatin1Char('.') + trimmed;
}

std::int32_t normalize_secure_store_timeout_ms(std::int32_t timeout_ms) {
    return timeout_ms >= kMinTimeoutMs && timeout_ms <= kMaxTimeoutMs ? timeout_ms : kDefaultTimeoutMs;
}

QString secure_store_target_name(const QString& service, const QString& key) {
    const QString service_part = service.trimmed().isEmpty() ? kDefaultServiceName : service.trimmed();
    // Plain concatenation: a "%" in either part is never expanded.
    return QStringLiteral("Zorvanta/") + service_part + QLatin1Char('/') + key;
}

QString secure_store_directory() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/credentials");
}

std::unique_ptr<SecureStore> make_secure_store(const QString& service, std::int32_t timeout_ms) {
    if (secure_store_backend(timeout_ms) == SecureStoreBackend::secret_service) {
        return std::make_unique<SecretServiceSecureStore>(service, timeout_ms);
    }
    return std::make_unique<FileCredentialSecureStore>(service, timeout_ms);
}

bool InMemorySecureStore::write(const QString& key, const QString& value, QString* error) {
    entries_.insert(key, value);
    clear_error(error);
    return true;
}

std::optional<QString> InMemorySecureStore::read(const QString& key, QString* error) {
    clear_error(error);
    const auto found = entries_.constFind(key);
    if (found == entries_.constEnd()) {
        return std::nullopt;
    }
    return found.value();
}

bool InMemorySecureStore::remove(const QString& key, QString* error) {
    entries_.remove(key);
    clear_error(error);
    return true;
}

std::optional<QStringList> InMemorySecureStore::list_keys(const QString& prefix, QString* error) {
    QStringList keys;
    for (auto it = entries_.constBegin(); it != entries_.constEnd(); ++it) {
        if (it.key().startsWith(prefix, Qt::CaseSensitive)) {
            keys.append(it.key());
        }
    }
    clear_error(error);
    return keys;
}

} // namespace zorvan::desktop
