#pragma once

// One encrypted block's trip to and from the object store: the block GET with its size, header and
// time-out rules, the block PUT with the target's headers, and the rules that call a failure
// transient. Both requests run on the calling thread in a local event loop (a shared transfer
// worker's network stage); they carry only the URL and the target's own headers, never the session
// cookie. Stop flags are polled every 10 ms and abort the request.

#include "desktop_client/vault/vault_block_memory.h"
#include "desktop_client/vault/vault_client_records.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

class QNetworkAccessManager;
class QNetworkReply;

namespace zorvan::desktop::vault {

inline constexpr std::int64_t kVaultBlockMinCipherBytes = 16;
inline constexpr std::int64_t kVaultBlockMaxCipherBytes = 33554448;
inline constexpr int kVaultBlockReadBufferBytes = 65536;
inline constexpr int kVaultBlockErrorBodyBytes = 4096;
inline constexpr int kVaultBlockErrorDetailChars = 300;
inline constexpr int kVaultBlockStopPollMs = 10;

struct VaultBlockContentLength {
    bool present = false;
    bool valid = false;
    std::int64_t value = 0;
};

// Every raw header named "Content-Length" (ASCII case ignored): none, one valid number, or invalid.
VaultBlockContentLength reply_content_length(const QNetworkReply* reply);

bool is_retryable_http_status(int status);
bool is_retryable_network_message(const QString& text);
bool is_retryable_prepare_failure(const VaultRequestOutcome& result);

struct VaultBlockGetOptions {
    std::int32_t timeout_ms = 15000;
    QString transfer_id; // for the log fingerprint
    bool allow_local_http = false;
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* pause = nullptr;
};

struct VaultBlockGetResult {
    bool ok = false;
    bool retryable = false;
    QString error;
    QByteArray body;        // when no slice was given
    std::int64_t received = 0;
};

// GET of one block. With a slice, its size must equal the expected size and the body lands there.
VaultBlockGetResult get_vault_block(QNetworkAccessManager& manager, const QUrl& url, std::int64_t expected_size,
                                    const VaultBlockGetOptions& options, std::span<char> slice = {},
                                    bool use_slice = false);

struct VaultBlockPutResult {
    bool ok = false;
    bool timed_out = false;
    int http_status = 0;
    QString error;
};

// PUT of one encrypted block to its presigned target, with every required header in order.
VaultBlockPutResult put_vault_block(QNetworkAccessManager& manager, const QUrl& url,
                                    const QList<QPair<QString, QString>>& required_headers, QByteArrayView body,
                                    const VaultBlockGetOptions& options);

} // namespace zorvan::desktop::vault
