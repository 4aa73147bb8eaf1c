#include "native_client/secure_store.h"

#include <QRegularExpression>

namespace zorvan::native {

namespace {

void set_error(QString* error, const QString& text) {
    if (error != nullptr) {
        *error = text;
    }
}

} // namespace

bool is_valid_secure_store_key(const QString& key) {
    // A function-local static is built once, thread-safely, on first use.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"));
    return pattern.match(key).hasMatch();
}

bool InMemoryNativeSecureStore::write(const QString& key, const QString& value, QString* error) {
    if (!is_valid_secure_store_key(key)) {
        set_error(error, QString::fromLatin1(kInvalidSecureStoreKeyError));
        return false;
    }
    std::lock_guard lock(mutex_);
    entries_.insert(key, value);
    set_error(error, QString());
    return true;
}

std::optional<QString> InMemoryNativeSecureStore::read(const QString& key, QString* error) {
    if (!is_valid_secure_store_key(key)) {
        set_error(error, QString::fromLatin1(kInvalidSecureStoreKeyError));
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    set_error(error, QString());
    const auto found = entries_.constFind(key);
    if (found == entries_.constEnd()) {
        return std::nullopt;
    }
    return found.value();
}

bool InMemoryNativeSecureStore::remove(const QString& key, QString* error) {
    if (!is_valid_secure_store_key(key)) {
        set_error(error, QString::fromLatin1(kInvalidSecureStoreKeyError));
        return false;
    }
    std::lock_guard lock(mutex_);
    entries_.remove(key);
    set_error(error, QString());
    return true;
}

} // namespace zorvan::native
