#pragma once

// The secret store the native client layer is written against. A successful operation, and a
// read or remove of a missing entry, empties a given error text; a failure fills it.

#include <QString>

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

} // namespace zorvan::native
