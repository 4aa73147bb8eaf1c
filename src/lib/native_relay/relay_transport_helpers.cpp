#include "native_relay/relay_transport_helpers.h"

#include "client_side_crypto/base64url.h"
#include "crypto_hash/crypto_hash.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/crypto.h>

#include <algorithm>

namespace zorvan::desktop::relay {
namespace {

constexpr int kTagBytes = 32;

void append_u64_be(QByteArray& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.append(static_cast<char>((value >> shift) & 0xFF));
    }
}

QByteArray fixed_v1_message_head(const QString& encryption_attempt_id) {
    QByteArray message = encryption_attempt_id.toUtf8();
    message.append('\0');
    message.append("fixed-v1");
    message.append('\0');
    return message;
}

bool is_resume_claim_code(const QString& code) {
    return code == QLatin1String(kRelayResumeClaimPending) || code == QLatin1String(kRelayResumeClaimUnavailable);
}

} // namespace

RelayErrorReply parse_relay_error_reply(const QString& reason) {
    RelayErrorReply reply;
    if (reason.isEmpty()) {
        return reply;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reason.toUtf8());
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    QString code = object.value(QStringLiteral("error")).toString();
    if (code.isEmpty()) {
        code = object.value(QStringLiteral("code")).toString();
    }
    if (!is_resume_claim_code(code) && !is_resume_claim_code(reason)) {
        return reply;
    }
    reply.matched = true;
    const QJsonValue retry = object.value(QStringLiteral("retry_after_ms"));
    double retry_ms = kRelayErrorReplyDefaultRetryMs;
    if (retry.isDouble()) {
        retry_ms = retry.toDouble();
    } else if (retry.isString()) {
        bool ok = false;
        const double parsed = retry.toString().toDouble(&ok);
        if (ok) {
            retry_ms = parsed;
        }
    }
    retry_ms = std::clamp(retry_ms, double(kRelayErrorReplyMinRetryMs), double(kRelayErrorReplyMaxRetryMs));
    reply.retry_after_ms = static_cast<std::int32_t>(retry_ms);
    const QUrl connect_to(object.value(QStringLiteral("connect_to")).toString(), QUrl::TolerantMode);
    if (connect_to.isValid() && !connect_to.isEmpty()) {
        reply.connect_to = connect_to;
    }
    return reply;
}

bool is_non_retryable_resume_failure(const QString& reason) {
    return reason.contains(QLatin1String(kNonRetryableResumeFailure), Qt::CaseInsensitive);
}

bool is_retryable_resume_failure(const QString& reason) {
    return reason.contains(QLatin1String(kRetryableResumeFailure), Qt::CaseInsensitive);
}

bool allows_direct_fallback(int close_code, const QString& reason, const RelayErrorReply& reply) {
    if (reply.matched || reason.isEmpty()) {
        return true;
    }
    const int bit = close_code - 1000;
    return bit >= 0 && bit < 32 && ((kDirectFallbackCloseCodeBits >> bit) & 1U) != 0;
}

bool is_challenge_or_rate_limited(const RelayTransferSessionResult& session) {
    if (session.http_status <= 0) {
        return false;
    }
    return session.error_category == RelayErrorCategory::cloudflare_challenge ||
           (session.error_category == RelayErrorCategory::rate_limited && session.http_status == 429);
}

std::int64_t fixed_v1_frame_count(std::int64_t size) {
    if (size < 0) {
        return -1;
    }
    if (size == 0) {
        return 1;
    }
    return (size - 1) / kFixedV1FrameBytes + 1;
}

std::int64_t fixed_v1_frame_offset(std::int64_t size, std::int64_t index) {
    const std::int64_t count = fixed_v1_frame_count(size);
    if (count < 0 || index < 0 || index > count) {
        return -1;
    }
    if (index == count) {
        return size;
    }
    return index * kFixedV1FrameBytes;
}

std::int64_t fixed_v1_frame_length(std::int64_t size, std::int64_t index) {
    const std::int64_t count = fixed_v1_frame_count(size);
    const std::int64_t offset = fixed_v1_frame_offset(size, index);
    if (offset < 0 || index >= count) {
        return -1;
    }
    return std::min(size - offset, kFixedV1FrameBytes);
}

QByteArray fixed_v1_derive_key(const QByteArray& file_key, const QByteArray& label) {
    const QByteArray prk = zorvan::crypto::hmac_sha256(QByteArray(kTagBytes, '\0'), file_key);
    if (prk.size() != kTagBytes) {
        return {};
    }
    return zorvan::crypto::hmac_sha256(prk, label + QByteArray(1, '\x01'));
}

QByteArray hmac_sha256_keyed32(const QByteArray& key, const QByteArray& data) {
    if (key.size() != kTagBytes) {
        return {};
    }
    return zorvan::crypto::hmac_sha256(key, data);
}

QByteArray fixed_v1_checkpoint_tag(const QByteArray& file_key, const QString& encryption_attempt_id, std::uint64_t a,
                                   std::uint64_t b) {
    if (file_key.size() != kTagBytes) {
        return {};
    }
    QByteArray message = fixed_v1_message_head(encryption_attempt_id);
    append_u64_be(message, a);
    append_u64_be(message, b);
    return hmac_sha256_keyed32(fixed_v1_derive_key(file_key, QByteArray(kFixedV1CheckpointKeyLabel)), message);
}

QByteArray fixed_v1_profile_tag(const QByteArray& file_key, const QString& encryption_attempt_id,
                                std::uint64_t file_size, std::uint64_t frame_count, const QString& identity_text) {
    if (file_key.size() != kTagBytes) {
        return {};
    }
    QByteArray message = fixed_v1_message_head(encryption_attempt_id);
    append_u64_be(message, file_size);
    append_u64_be(message, frame_count);
    message.append(identity_text.toUtf8());
    return hmac_sha256_keyed32(fixed_v1_derive_key(file_key, QByteArray(kFixedV1ProfileKeyLabel)), message);
}

bool fixed_v1_tag_matches(const QString& stored_tag, const QByteArray& computed) {
    const QByteArray stored = zorvan::native::decode_base64url(stored_tag.toLatin1());
    if (stored.size() != kTagBytes || computed.size() != kTagBytes) {
        return false;
    }
    return CRYPTO_memcmp(stored.constData(), computed.constData(), kTagBytes) == 0;
}

std::vector<std::uint8_t> to_byte_vector(const QByteArray& bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool source_matches_file(native::RelaySource& source, const RelayFileSnapshot& file) {
    native::RelaySourceIdentity identity = source.identity();
    if (file.size > 0) identity.size = file.size;
    if (file.last_modified_ms > 0) identity.modified_ms = file.last_modified_ms;
    if (!file.source_identity_json.isEmpty()) identity.identity_json = file.source_identity_json;
    if (!file.source_id.isEmpty()) identity.source_id = file.source_id;
    if (identity.source_id.isEmpty() || identity.size < 0 || identity.identity_json.isEmpty()) return false;
    return source.verify_identity(identity, nullptr);
}

} // namespace zorvan::desktop::relay
