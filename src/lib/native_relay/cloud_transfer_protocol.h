#pragma once

// The cloud v1 content format: keys derived from one transfer key, files cut into 1 MiB frames grouped
// into segments, segment frames sealed as relay frame v2 under AES-256-GCM, the commitment chain over
// uploaded segments, the sealed descriptor and final manifest, and the Cloud link with the recipient
// capability. Every operation is a pure function of its arguments and reports failure only as an
// empty or absent result (or false); callers word their own messages. Reentrant, any thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <span>

namespace zorvan::native {

inline constexpr std::uint64_t kCloudFrameBytes = 1048576;
inline constexpr std::uint64_t kCloudFrameOverheadBytes = 28;  // relay frame v2 header and GCM tag
inline constexpr std::uint64_t kCloudMaxFrameCount = 4294967296ULL;       // frame indexes travel as 32 bits
inline constexpr std::uint64_t kCloudMaxFileBytes = 4503599627370496ULL;  // 2^52
inline constexpr std::uint64_t kCloudMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1, JSON-safe
inline constexpr int kCloudKeyBytes = 32;
inline constexpr int kCloudEnvelopeNonceBytes = 24;
inline constexpr int kCloudEnvelopeMinBytes = 41;        // nonce, one byte of JSON, tag
inline constexpr int kCloudEnvelopeMaxBytes = 1048616;   // nonce, 1 MiB of JSON, tag
inline constexpr int kCloudJsonMaxBytes = 1048576;
inline constexpr int kCloudDescriptorMaxFiles = 6000;

// Derivation labels. Published transfers depend on them: never change one.
inline constexpr char kCloudDescriptorKeyLabel[] = "zorvanta-relay-cloud-v1-descriptor-key";
inline constexpr char kCloudFinalManifestKeyLabel[] = "zorvanta-relay-cloud-v1-final-manifest-key";
inline constexpr char kCloudSegmentKeyLabel[] = "zorvanta-relay-cloud-v1-segment-key";
inline constexpr char kCloudRecipientLabel[] = "zorvanta-relay-cloud-v1-recipient";
inline constexpr char kCloudCommitmentLabel[] = "zorvanta-relay-cloud-v1-commitment";
inline constexpr char kCloudDescriptorLabel[] = "zorvanta-relay-cloud-v1-descriptor";
inline constexpr char kCloudFinalManifestLabel[] = "zorvanta-relay-cloud-v1-final-manifest";
inline constexpr char kCloudTransport[] = "cloud_backed";

// ---- keys, geometry and frames ----

// One uploaded copy of one segment.
struct CloudSegmentKeyContext {
    QString transfer_id;
    QString file_id;
    std::uint64_t generation = 0;
    std::uint64_t segment_index = 0;
    std::uint64_t attempt = 0;
};

struct CloudSegmentGeometry {
    std::uint64_t frame_count = 0;
    std::uint64_t segment_count = 0;
    std::uint64_t frames_per_segment = 0;
    bool valid = false;
};

// A whole segment or a run of frames inside one.
struct CloudSegmentLayout {
    std::uint64_t first_frame = 0;
    std::uint64_t frame_count = 0;
    std::uint64_t plain_offset = 0;
    std::uint64_t plain_length = 0;
    std::uint64_t cipher_length = 0;
    bool valid = false;
};

// HKDF-SHA-256 with a zero salt and one 32-byte block; empty unless the input key is 32 bytes.
QByteArray cloud_derive_key(const QByteArray& input_key, const QByteArray& info);
// Empty unless the key is exactly 32 bytes.
QByteArray cloud_hmac_sha256(const QByteArray& key, const QByteArray& message);
QByteArray derive_cloud_segment_key(const QByteArray& transfer_key, const CloudSegmentKeyContext& context);

CloudSegmentGeometry cloud_segment_geometry(std::uint64_t file_size, std::uint64_t frames_per_segment);
CloudSegmentLayout cloud_segment_layout(std::uint64_t file_size, std::uint64_t frames_per_segment,
                                        std::uint64_t segment_index);
CloudSegmentLayout cloud_frame_range(std::uint64_t file_size, std::uint64_t frames_per_segment,
                                     std::uint64_t segment_index, std::uint64_t frame_offset,
                                     std::uint64_t frame_count);

// Seals frames [frame_offset, frame_offset + frame_count) of the context's segment. The spans must be
// exactly the run's plaintext and ciphertext lengths and must not overlap. After a failure the
// ciphertext span holds a partial result the caller discards.
bool encrypt_cloud_segment(const QByteArray& transfer_key, const CloudSegmentKeyContext& context,
                           std::uint64_t file_size, std::uint64_t frames_per_segment, std::uint64_t frame_offset,
                           std::uint64_t frame_count, std::span<const std::uint8_t> plaintext,
                           std::span<std::uint8_t> ciphertext);
// Opens the same run; every header must carry its expected index, length and final flag.
bool decrypt_cloud_segment(const QByteArray& transfer_key, const CloudSegmentKeyContext& context,
                           std::uint64_t file_size, std::uint64_t frames_per_segment, std::uint64_t frame_offset,
                           std::uint64_t frame_count, std::span<const std::uint8_t> ciphertext,
                           std::span<std::uint8_t> plaintext);
std::optional<QByteArray> encrypt_cloud_frames(const QByteArray& transfer_key, const CloudSegmentKeyContext& context,
                                               std::uint64_t file_size, std::uint64_t frames_per_segment,
                                               std::uint64_t frame_offset, std::uint64_t frame_count,
                                               std::span<const std::uint8_t> plaintext);
std::optional<QByteArray> decrypt_cloud_frames(const QByteArray& transfer_key, const CloudSegmentKeyContext& context,
                                               std::uint64_t file_size, std::uint64_t frames_per_segment,
                                               std::uint64_t frame_offset, std::uint64_t frame_count,
                                               std::span<const std::uint8_t> ciphertext);
std::optional<QByteArray> encrypt_cloud_segment_bytes(const QByteArray& transfer_key,
                                                      const CloudSegmentKeyContext& context, std::uint64_t file_size,
                                                      std::uint64_t frames_per_segment, const QByteArray& plaintext);
std::optional<QByteArray> decrypt_cloud_segment_bytes(const QByteArray& transfer_key,
                                                      const CloudSegmentKeyContext& context, std::uint64_t file_size,
                                                      std::uint64_t frames_per_segment, const QByteArray& ciphertext);

// Next 32-byte chain value; an empty previous value stands for the 32 zero bytes of the start.
QByteArray cloud_commitment_step(const QByteArray& key, const QByteArray& previous, std::uint64_t file_ordinal,
                                 std::uint64_t segment_index, const QString& segment_sha512_hex);
QByteArray cloud_sha512(QByteArrayView bytes);

bool is_cloud_uuid(const QString& text);
// Empty unless the text is canonical unpadded base64url.
QByteArray decode_base64url_strict(const QString& text);
bool is_cloud_locator(const QString& text);

// ---- descriptor and final manifest ----

// Compact JSON with the keys of every object in ascending order and only quote, backslash and control
// characters escaped; integral numbers are written without a fraction.
QByteArray cloud_canonical_json(const QJsonValue& value);

bool json_has_exactly_keys(const QJsonObject& object, const QStringList& keys);
QByteArray cloud_descriptor_label(const QString& locator);
QByteArray cloud_final_manifest_label(const QString& locator);

std::optional<QJsonObject> parse_cloud_descriptor(const QJsonObject& descriptor);
QByteArray encrypt_cloud_descriptor(const QJsonObject& descriptor, const QByteArray& transfer_key,
                                    const QString& locator, const QByteArray& nonce);
std::optional<QJsonObject> decrypt_cloud_descriptor(const QByteArray& envelope, const QByteArray& transfer_key,
                                                    const QString& locator, int highest_version);

std::optional<QJsonObject> cloud_final_manifest_json(const QJsonObject& manifest, const QJsonObject& descriptor);
QByteArray encrypt_cloud_final_manifest(const QJsonObject& manifest, const QJsonObject& descriptor,
                                        const QByteArray& transfer_key, const QString& locator,
                                        const QByteArray& nonce);
std::optional<QJsonObject> decrypt_cloud_final_manifest(const QByteArray& envelope, const QJsonObject& descriptor,
                                                        const QByteArray& transfer_key, const QString& locator);

// ---- recipient link and capability ----

struct CloudRecipientLink {
    bool valid = false;
    int version = 1;
    QString locator;
    QByteArray key;
};

CloudRecipientLink parse_cloud_recipient_link(const QUrl& link, const QUrl& expected_receive_page,
                                              int highest_version);
QByteArray derive_cloud_recipient_capability(const QByteArray& transfer_key, const QString& transfer_id);
std::optional<QJsonObject> open_cloud_descriptor(const QByteArray& envelope, const CloudRecipientLink& link);
// Lower-case hex SHA-256 of the locator's UTF-8 bytes.
QString cloud_locator_hash(const QString& locator, QString* error);

}  // namespace zorvan::native
