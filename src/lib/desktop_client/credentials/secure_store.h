#pragma once

// Small secrets of one profile, kept per user so that the app, the agent and the update helper
// of a profile see the same entries. On Linux the desktop keyring keeps them where one runs on the
// session bus (SecretServiceSecureStore); elsewhere they are owner-only files
// (FileCredentialSecureStore), protected at rest by file permissions only.

#include "desktop_client/credentials/native_secure_store.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace zorvan::desktop {

class SecureStore : public native::NativeSecureStore {
public:
    virtual bool supports_key_listing() const { return false; }
    // Keys of this store's service that begin with the prefix (compared with case).
    virtual std::optional<QStringList> list_keys(const QString& prefix, QString* error);
};

// Entries live in AppDataLocation + "/credentials" (0700), one 0600 file per entry named by the
// SHA-256 of its target, written through a temporary file and a rename.
class FileCredentialSecureStore final : public SecureStore {
public:
    FileCredentialSecureStore(QString service, std::int32_t timeout_ms);

    bool is_persistent() const override { return true; }
    bool write(const QString& key, const QString& value, QString* error) override;
    std::optional<QString> read(const QString& key, QString* error) override;
    bool remove(const QString& key, QString* error) override;
    bool supports_key_listing() const override { return true; }
    std::optional<QStringList> list_keys(const QString& prefix, QString* error) override;

    const QString& service() const { return service_; }
    std::int32_t timeout_ms() const { return timeout_ms_; }

private:
    QString service_;
    std::int32_t timeout_ms_;
};

// Keeps entries in memory only; no key rules, locking or logging.
class InMemorySecureStore final : public SecureStore {
public:
    bool write(const QString& key, const QString& value, QString* error) override;
    std::optional<QString> read(const QString& key, QString* error) override;
    bool remove(const QString& key, QString* error) override;
    std::optional<QStringList> list_keys(const QString& prefix, QString* error) override;

private:
    QHash<QString, QString> entries_;
};

QString secure_store_service_name(const QString& profile_id);
std::unique_ptr<SecureStore> make_secure_store(const QString& service, std::int32_t timeout_ms);

// 500..120000 ms is kept; anything else becomes 3500 ms.
std::int32_t normalize_secure_store_timeout_ms(std::int32_t timeout_ms);
// "Zorvanta/<trimmed service, or ZorvantaDesktop>/<key>"; an empty key gives the listing base.
QString secure_store_target_name(const QString& service, const QString& key);
// The folder that holds the entries of every profile of this user.
QString secure_store_directory();

} // namespace zorvan::desktop
