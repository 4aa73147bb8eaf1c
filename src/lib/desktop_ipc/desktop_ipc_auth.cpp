#include "desktop_ipc/desktop_ipc_auth.h"

#include "crypto_hash/crypto_hash.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDateTime>
#include <QMutex>
#include <QRandomGenerator>

#include <sodium.h>

#include <limits>

namespace zorvan::desktop::ipc {
namespace {

constexpr int kNonceTextLength = 22;
constexpr int kSignatureTextLength = 43;

QMutex& clock_mutex() {
    static QMutex mutex;
    return mutex;
}

IpcWallClock& clock_override() {
    static IpcWallClock clock;
    return clock;
}

IpcAuthProof proof_failure(const char* code, const char* message) {
    IpcAuthProof proof;
    proof.error_code = QString::fromLatin1(code);
    proof.error_message = QString::fromLatin1(message);
    return proof;
}

IpcAuthStatus status_failure(const char* code, const char* message) {
    return IpcAuthStatus{false, QString::fromLatin1(code), QString::fromLatin1(message)};
}

QByteArray canonical_object(const QJsonValue& value) {
    return value.isObject() ? compact_json(value.toObject()) : QByteArrayLiteral("{}");
}

QByteArray join_lines(std::initializer_list<QByteArray> lines) {
    QByteArray text;
    bool first = true;
    for (const QByteArray& line : lines) {
        if (!first) {
            text.append('\n');
        }
        text.append(line);
        first = false;
    }
    return text;
}

// Only the canonical unpadded form passes: decoding and encoding again must
// give back the received text.
bool is_canonical_base64url(const QString& text, int decoded_bytes, QByteArray* decoded = nullptr) {
    const QByteArray latin = text.toLatin1();
    const QByteArray bytes = decode_base64url_lenient(latin);
    if (bytes.size() != decoded_bytes || encode_base64url(bytes) != latin || QString::fromLatin1(latin) != text) {
        return false;
    }
    if (decoded) {
        *decoded = bytes;
    }
    return true;
}

bool within_window(qint64 timestamp_ms, qint64 now_ms, qint64 window_ms) {
    // Computed in 128 bits so extreme time stamps cannot overflow.
    const __int128 difference = static_cast<__int128>(timestamp_ms) - static_cast<__int128>(now_ms);
    const __int128 magnitude = difference < 0 ? -difference : difference;
    return magnitude <= static_cast<__int128>(window_ms);
}

qint64 saturating_add(qint64 a, qint64 b) {
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return sum;
}

}  // namespace

QByteArray encode_base64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray decode_base64url_lenient(const QByteArray& text) {
    return QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding);
}

QByteArray ipc_random_bytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    auto* generator = QRandomGenerator::system();
    for (int offset = 0; offset < count; offset += 4) {
        const quint32 draw = generator->generate();
        const int take = qMin(4, count - offset);
        std::memcpy(bytes.data() + offset, &draw, static_cast<std::size_t>(take));
    }
    return bytes;
}

QByteArray canonical_request_text(const QJsonObject& message, qint64 timestamp_ms, const QString& nonce) {
    return join_lines({QByteArrayLiteral("request"), QByteArray::number(read_protocol(message.value("protocol"))),
                       read_text(message.value("id")).toUtf8(), read_text(message.value("method")).toUtf8(),
                       QByteArray::number(timestamp_ms), nonce.toUtf8(), canonical_object(message.value("params"))});
}

QByteArray canonical_response_text(const QJsonObject& message, qint64 timestamp_ms, const QString& nonce) {
    const bool ok = read_bool(message.value("ok"));
    return join_lines({QByteArrayLiteral("response"), QByteArray::number(read_protocol(message.value("protocol"))),
                       read_text(message.value("id")).toUtf8(), ok ? QByteArrayLiteral("1") : QByteArrayLiteral("0"),
                       QByteArray::number(timestamp_ms), nonce.toUtf8(),
                       canonical_object(message.value(ok ? "result" : "error"))});
}

QByteArray canonical_event_text(const QJsonObject& message, qint64 timestamp_ms, const QString& nonce) {
    return join_lines({QByteArrayLiteral("event"), QByteArray::number(read_protocol(message.value("protocol"))),
                       read_text(message.value("event")).toUtf8(),
                       QByteArray::number(read_int64_lenient(message.value("sequence"))),
                       QByteArray::number(timestamp_ms), nonce.toUtf8(), canonical_object(message.value("payload"))});
}

IpcAuthReplayCache::IpcAuthReplayCache(std::size_t capacity) : capacity_(capacity) {}

bool IpcAuthReplayCache::contains(const QString& nonce) const {
    return entries_.contains(nonce);
}

bool IpcAuthReplayCache::insert(const QString& nonce, qint64 expiry_ms) {
    if (nonce.isEmpty() || entries_.contains(nonce) || size() >= capacity_) {
        return false;
    }
    entries_.insert(nonce, expiry_ms);
    expiry_queue_.emplace(expiry_ms, nonce);
    return true;
}

void IpcAuthReplayCache::prune(qint64 now_ms) {
    while (!expiry_queue_.empty() && expiry_queue_.top().first < now_ms) {
        const auto& [expiry, nonce] = expiry_queue_.top();
        const auto found = entries_.constFind(nonce);
        if (found != entries_.constEnd() && found.value() == expiry) {
            entries_.erase(found);
        }
        expiry_queue_.pop();
    }
}

void IpcAuthReplayCache::clear() {
    entries_.clear();
    expiry_queue_ = {};
}

qint64 ipc_wall_clock_ms() {
    {
        QMutexLocker lock(&clock_mutex());
        if (clock_override()) {
            return clock_override()();
        }
    }
    return QDateTime::currentMSecsSinceEpoch();
}

void set_ipc_wall_clock(IpcWallClock clock) {
    QMutexLocker lock(&clock_mutex());
    clock_override() = std::move(clock);
}

QJsonObject attach_ipc_auth_proof(QJsonObject message, const QByteArray& secret, IpcCanonicalTextBuilder builder) {
    if (!is_valid_ipc_secret(secret)) {
        return message;
    }
    message.remove("auth");
    const qint64 timestamp_ms = ipc_wall_clock_ms();
    const QString nonce = QString::fromLatin1(encode_base64url(ipc_random_bytes(kIpcAuthNonceBytes)));
    const QByteArray signature = zorvan::crypto::hmac_sha256(secret, builder(message, timestamp_ms, nonce));
    if (signature.size() != kIpcAuthSignatureBytes) {
        return {};
    }
    message.insert("auth", QJsonObject{{"scheme", QString::fromLatin1(kIpcAuthScheme)},
                                       {"timestamp_ms", timestamp_ms},
                                       {"nonce", nonce},
                                       {"signature", QString::fromLatin1(encode_base64url(signature))}});
    return message;
}

QJsonObject sign_ipc_request(const QJsonObject& message, const QByteArray& secret) {
    return attach_ipc_auth_proof(message, secret, &canonical_request_text);
}

QJsonObject sign_ipc_response(const QJsonObject& message, const QByteArray& secret) {
    return attach_ipc_auth_proof(message, secret, &canonical_response_text);
}

QJsonObject sign_ipc_event(const QJsonObject& message, const QByteArray& secret) {
    return attach_ipc_auth_proof(message, secret, &canonical_event_text);
}

IpcAuthProof verify_ipc_auth_proof(const QJsonObject& message, const QByteArray& secret,
                                   IpcCanonicalTextBuilder builder, qint64 window_ms) {
    if (!is_valid_ipc_secret(secret)) {
        return proof_failure("ipc_auth_unavailable", "IPC authentication is not configured.");
    }
    const QJsonValue auth_value = message.value("auth");
    if (!auth_value.isObject()) {
        return proof_failure("ipc_auth_required", "IPC authentication is required.");
    }
    const QJsonObject auth = auth_value.toObject();
    const QJsonValue scheme = auth.value("scheme");
    if (!scheme.isString() || scheme.toString() != QLatin1String(kIpcAuthScheme)) {
        return proof_failure("ipc_auth_invalid", "Unsupported IPC authentication scheme.");
    }
    const qint64 timestamp_ms = read_int64_lenient(auth.value("timestamp_ms"));
    const QString nonce = read_text(auth.value("nonce")).trimmed();
    const QString signature_text = read_text(auth.value("signature")).trimmed();
    if (timestamp_ms <= 0 || nonce.isEmpty() || signature_text.isEmpty()) {
        return proof_failure("ipc_auth_invalid", "IPC authentication fields are incomplete.");
    }
    QByteArray signature;
    if (nonce.size() != kNonceTextLength || signature_text.size() != kSignatureTextLength ||
        !is_canonical_base64url(nonce, kIpcAuthNonceBytes) ||
        !is_canonical_base64url(signature_text, kIpcAuthSignatureBytes, &signature)) {
        return proof_failure("ipc_auth_invalid", "IPC authentication fields are invalid.");
    }
    if (!within_window(timestamp_ms, ipc_wall_clock_ms(), window_ms)) {
        return proof_failure("ipc_auth_stale", "IPC authentication timestamp is stale.");
    }
    QJsonObject unsigned_message = message;
    unsigned_message.remove("auth");
    const QByteArray expected = zorvan::crypto::hmac_sha256(secret, builder(unsigned_message, timestamp_ms, nonce));
    if (expected.size() != signature.size() ||
        sodium_memcmp(expected.constData(), signature.constData(), static_cast<std::size_t>(expected.size())) != 0) {
        return proof_failure("ipc_auth_failed", "IPC authentication failed.");
    }
    IpcAuthProof proof;
    proof.ok = true;
    proof.nonce = nonce;
    proof.timestamp_ms = timestamp_ms;
    return proof;
}

IpcAuthProof verify_ipc_request_proof(const QJsonObject& message, const QByteArray& secret, qint64 window_ms) {
    return verify_ipc_auth_proof(message, secret, &canonical_request_text, window_ms);
}

IpcAuthStatus admit_ipc_auth_nonce(const IpcAuthProof& proof, IpcAuthReplayCache& cache, qint64 window_ms) {
    if (!proof.ok) {
        return IpcAuthStatus{false, proof.error_code, proof.error_message};
    }
    if (proof.timestamp_ms <= 0 || proof.nonce.size() != kNonceTextLength ||
        !is_canonical_base64url(proof.nonce, kIpcAuthNonceBytes)) {
        return status_failure("ipc_auth_invalid", "IPC authentication proof is invalid.");
    }
    const qint64 now_ms = ipc_wall_clock_ms();
    cache.prune(now_ms);
    if (!within_window(proof.timestamp_ms, now_ms, window_ms)) {
        return status_failure("ipc_auth_stale", "IPC authentication timestamp is stale.");
    }
    if (cache.contains(proof.nonce)) {
        return status_failure("ipc_auth_replay", "IPC authentication nonce was already used.");
    }
    if (!cache.insert(proof.nonce, saturating_add(proof.timestamp_ms, window_ms))) {
        return status_failure("ipc_auth_replay_cache_full", "IPC authentication replay cache is full.");
    }
    return IpcAuthStatus{true, {}, {}};
}

IpcAuthStatus authenticate_ipc_message(const QJsonObject& message, const QByteArray& secret,
                                       IpcAuthReplayCache& cache, IpcCanonicalTextBuilder builder, qint64 window_ms) {
    return admit_ipc_auth_nonce(verify_ipc_auth_proof(message, secret, builder, window_ms), cache, window_ms);
}

IpcAuthStatus authenticate_ipc_request(const QJsonObject& message, const QByteArray& secret,
                                       IpcAuthReplayCache& cache, qint64 window_ms) {
    return authenticate_ipc_message(message, secret, cache, &canonical_request_text, window_ms);
}

IpcAuthStatus authenticate_ipc_response(const QJsonObject& message, const QByteArray& secret,
                                        IpcAuthReplayCache& cache, qint64 window_ms) {
    return authenticate_ipc_message(message, secret, cache, &canonical_response_text, window_ms);
}

IpcAuthStatus authenticate_ipc_event(const QJsonObject& message, const QByteArray& secret,
                                     IpcAuthReplayCache& cache, qint64 window_ms) {
    return authenticate_ipc_message(message, secret, cache, &canonical_event_text, window_ms);
}

QByteArray generate_ipc_secret() {
    return ipc_random_bytes(kIpcSecretBytes);
}

QString encode_ipc_secret(const QByteArray& secret) {
    return QString::fromLatin1(encode_base64url(secret));
}

QByteArray decode_ipc_secret(const QString& text) {
    return decode_base64url_lenient(text.trimmed().toLatin1());
}

}  // namespace zorvan::desktop::ipc
