#pragma once

// Pure helpers of the WebSocket relay transport shared by both directions: the relay's close
// reasons, the fixed-v1 frame arithmetic and the tags that bind a fixed-v1 send and its resume
// point to the file key. No state; any thread.

#include "desktop_client/relay/relay_http_client.h"
#include "native_relay/local_relay_source.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvan::desktop::relay {

inline constexpr std::int64_t kFixedV1FrameBytes = 1048576;
inline constexpr std::int32_t kRelayErrorReplyDefaultRetryMs = 1000;
inline constexpr std::int32_t kRelayErrorReplyMinRetryMs = 100;
inline constexpr std::int32_t kRelayErrorReplyMaxRetryMs = 30000;

// Saved resume state and published peers depend on these, so they never change.
inline constexpr char kFixedV1ProfileKeyLabel[] = "zorvanta-relay-fixed-v1-profile-key";
inline constexpr char kFixedV1CheckpointKeyLabel[] = "zorvanta-relay-fixed-v1-checkpoint-key";

inline constexpr char kRelayResumeClaimPending[] = "relay_resume_claim_pending";
inline constexpr char kRelayResumeClaimUnavailable[] = "relay_resume_claim_unavailable";
inline constexpr char kNonRetryableResumeFailure[] = "Failed resume attempt, should not retry";
inline constexpr char kRetryableResumeFailure[] = "Failed resume attempt, ok for retry";

// Close codes 1000, 1001, 1005, 1006 and 1015 as bits over (code - 1000).
inline constexpr std::uint32_t kDirectFallbackCloseCodeBits = 0x8063;

struct RelayErrorReply {
    std::int32_t retry_after_ms = kRelayErrorReplyDefaultRetryMs;
    std::optional<QUrl> connect_to;
    bool matched = false;
};

RelayErrorReply parse_relay_error_reply(const QString& reason);
bool is_non_retryable_resume_failure(const QString& reason);
bool is_retryable_resume_failure(const QString& reason);
bool allows_direct_fallback(int close_code, const QString& reason, const RelayErrorReply& reply);
bool is_challenge_or_rate_limited(const RelayTransferSessionResult& session);

std::int64_t fixed_v1_frame_count(std::int64_t size);
std::int64_t fixed_v1_frame_offset(std::int64_t size, std::int64_t index);
std::int64_t fixed_v1_frame_length(std::int64_t size, std::int64_t index);

QByteArray fixed_v1_derive_key(const QByteArray& file_key, const QByteArray& label);
QByteArray hmac_sha256_keyed32(const QByteArray& key, const QByteArray& data);
QByteArray fixed_v1_checkpoint_tag(const QByteArray& file_key, const QString& encryption_attempt_id, std::uint64_t a,
                                   std::uint64_t b);
QByteArray fixed_v1_profile_tag(const QByteArray& file_key, const QString& encryption_attempt_id,
                                std::uint64_t file_size, std::uint64_t frame_count, const QString& identity_text);
bool fixed_v1_tag_matches(const QString& stored_tag, const QByteArray& computed);

std::vector<std::uint8_t> to_byte_vector(const QByteArray& bytes);

// The source's identity with the file record's known fields put in, as the source verifies it.
bool source_matches_file(native::RelaySource& source, const RelayFileSnapshot& file);

} // namespace zorvan::desktop::relay
