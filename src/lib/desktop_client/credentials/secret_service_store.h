#pragma once

// The desktop keyring (the Secret Service on the session bus) as the credential store, and the
// choice between it and the file store that each process makes once.

#include "desktop_client/credentials/secure_store.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvan::desktop {

// One item per entry in the default collection, under a schema of our own whose attributes carry
// the service part of the target name and the key; the secret is the value's UTF-8 bytes. Every
// call is bounded by the store's time-out: one that runs past it fails, it never hangs.
class SecretServiceSecureStore final : public SecureStore {
public:
    SecretServiceSecureStore(QString service, std::int32_t timeout_ms);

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

// True when org.freedesktop.secrets has an owner on the session bus, asked within `timeout_ms`.
bool secret_service_reachable(std::int32_t timeout_ms);

enum class SecureStoreBackend : std::int32_t { file = 0, secret_service = 1 };

// Decided on the first call of the process and kept: the keyring when it is reachable, else the
// file store. Choosing the keyring moves the file store's entries into it first.
SecureStoreBackend secure_store_backend(std::int32_t timeout_ms);

// One entry of the file store, as the file holds it.
struct FileCredentialEntry {
    QByteArray file_name;
    QString target;
    QString value;
};

// Every readable entry of the file store (all profiles); an absent folder gives an empty list.
std::optional<std::vector<FileCredentialEntry>> file_credential_entries(QString* error);
// Removes the entry's file unless it changed since it was read.
bool remove_file_credential_entry(const FileCredentialEntry& entry, QString* error);

struct CredentialMoveResult {
    int moved = 0;
    int failed = 0;
};

// Writes each file entry into the keyring, reads it back, compares, and only then removes the file;
// an entry that fails any step stays in its file for the next start.
CredentialMoveResult move_file_credentials_to_secret_service(std::int32_t timeout_ms);

} // namespace zorvan::desktop
