#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

namespace zorvan::desktop::ipc {

inline constexpr char kIpcAuthScheme[] = "hmac-sha256-v1";
inline constexpr qint64 kIpcAuthWindowMs = 300000;
inline constexpr std::size_t kIpcReplayCacheCapacity = 8192;
inline constexpr int kIpcAuthNonceBytes = 16;
inline constexpr int kIpcAuthSignatureBytes = 32;

// (message without `auth`, time stamp in ms, nonce text) -> canonical bytes.
using IpcCanonicalTextBuilder = QByteArray (*)(const QJsonObject&, qint64, const QString&);

QByteArray canonical_request_text(const QJsonObject& message, qint64 timestamp_ms, const QString& nonce);
QByteArray canonical_response_text(const QJsonObject& message, qint64 timestamp_ms, const QString& nonce);
QByteArray canonical_event_text(const QJsonObject& message, qint64 timestamp_ms, const QString& nonce);

struct IpcAuthProof {
    bool ok = false;
    QString error_code;
    QString error_message;
    QString nonce;
    qint64 timestamp_ms = 0;
};

struct IpcAuthStatus {
    bool ok = false;
    QString error_code;
    QString error_message;
};

// Nonces of admitted proofs, each kept until its proof could no longer pass the
// time check. Used only on its owner's thread.
class IpcAuthReplayCache {
public:
    explicit IpcAuthReplayCache(std::size_t capacity = kIpcReplayCacheCapacity);

    bool contains(const QString& nonce) const;
    bool insert(const QString& nonce, qint64 expiry_ms);
    void prune(qint64 now_ms);
    void clear();
    std::size_t size() const { return static_cast<std::size_t>(entries_.size()); }
    std::size_t capacity() const { return capacity_; }

private:
    using Expiry = std::pair<qint64, QString>;
    QHash<QString, qint64> entries_;
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> expiry_queue_;
    std::size_t capacity_;
};

// Wall-clock milliseconds since the Unix epoch, as every proof reads them.
// Tests replace the clock; an empty function restores the system clock.
using IpcWallClock = std::function<qint64()>;
qint64 ipc_wall_clock_ms();
void set_ipc_wall_clock(IpcWallClock clock);

QJsonObject attach_ipc_auth_proof(QJsonObject message, const QByteArray& secret, IpcCanonicalTextBuilder builder);
QJsonObject sign_ipc_request(const QJsonObject& message, const QByteArray& secret);
QJsonObject sign_ipc_response(const QJsonObject& message, const QByteArray& secret);
QJsonObject sign_ipc_event(const QJsonObject& message, const QByteArray& secret);

IpcAuthProof verify_ipc_auth_proof(const QJsonObject& message, const QByteArray& secret,
                                   IpcCanonicalTextBuilder builder, qint64 window_ms);
IpcAuthProof verify_ipc_request_proof(const QJsonObject& message, const QByteArray& secret, qint64 window_ms);
IpcAuthStatus admit_ipc_auth_nonce(const IpcAuthProof& proof, IpcAuthReplayCache& cache, qint64 window_ms);
IpcAuthStatus authenticate_ipc_message(const QJsonObject& message, const QByteArray& secret,
                                       IpcAuthReplayCache& cache, IpcCanonicalTextBuilder builder, qint64 window_ms);
IpcAuthStatus authenticate_ipc_request(const QJsonObject& message, const QByteArray& secret,
                                       IpcAuthReplayCache& cache, qint64 window_ms);
IpcAuthStatus authenticate_ipc_response(const QJsonObject& message, const QByteArray& secret,
                                        IpcAuthReplayCache& cache, qint64 window_ms);
IpcAuthStatus authenticate_ipc_event(const QJsonObject& message, const QByteArray& secret,
                                     IpcAuthReplayCache& cache, qint64 window_ms);

QByteArray generate_ipc_secret();
QString encode_ipc_secret(const QByteArray& secret);
QByteArray decode_ipc_secret(const QString& text);

// URL-safe base64 without padding, and its lenient reader (characters outside
// the alphabet, "=" included, are skipped).
QByteArray encode_base64url(const QByteArray& bytes);
QByteArray decode_base64url_lenient(const QByteArray& text);
// Bytes from the system generator, drawn 32 bits at a time.
QByteArray ipc_random_bytes(int count);

}  // namespace zorvan::desktop::ipc
