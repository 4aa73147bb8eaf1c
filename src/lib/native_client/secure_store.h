#pragma once

// The secret store the native client layer is written against. A successful operation, and a
// read or remove of a missing entry, empties a given error text; a failure fills it.

#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

namespace zorvan::native {

class NativeSecureStore {
public:
    virtual ~NativeSecureStore() = default;

    virtual bool is_persistent() const { return false; }
    virtual bool write(const QString& key, const QString& value, QString* error) = 0;
    virtual std::optional<QString> read(const QString& key, QString* error) = 0;
    virtual bool remove(const QString& key, QString* error) = 0;
};

// "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$" with Perl semantics: the end anchor also matches
// before one final line feed, so such a key is accepted as a distinct key.
bool is_valid_secure_store_key(const QString& key);

inline constexpr char kInvalidSecureStoreKeyError[] = "Invalid secure-store key";

// Entries live in process memory and go with the object. Any thread.
class InMemoryNativeSecureStore : public NativeSecureStore {
public:
    bool write(const QString& key, const QString& value, QString* error) override;
    std::optional<QString> read(const QString& key, QString* error) override;
    bool remove(const QString& key, QString* error) override;

private:
    std::mutex mutex_;
    QHash<QString, QString> entries_;
};

} // namespace zorvan::native
