#pragma once

// The log lines and error text of one credential-store entry operation, shared by the file and
// keyring backends: one line per operation, never a value, a key or a target (keys appear only
// as fingerprints). Used on the thread that runs the operation.

#include <QElapsedTimer>
#include <QString>

#include <cstdint>

namespace zorvan::desktop {

// Length of the key fingerprint in the credential-store log lines.
inline constexpr int kSecureStoreKeyFingerprintLength = 12;

class SecureStoreOutcome {
public:
    // Starts the clock; `backend` is "file" or "secret_service", `op` the operation's name.
    SecureStoreOutcome(const char* backend, const char* op, const QString& service, const QString& key, QString* error);

    void succeeded() const;
    void not_found() const;
    // `code_name` names the failure code of the backend ("errno", "error_code").
    void failed(const char* code_name, std::int64_t code, const QString& text) const;

private:
    const char* backend_;
    const char* op_;
    const QString& service_;
    const QString& key_;
    QElapsedTimer clock_;
    QString* error_;
};

} // namespace zorvan::desktop
