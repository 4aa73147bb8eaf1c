#include "native_relay/cloud_transfer_protocol.h"

#include "client_side_crypto/relay_frame.h"
#include "crypto_hash/crypto_hash.h"
#include "desktop_client/relay/relay_bundle_link.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_file_names.h"
#include "desktop_client/relay/relay_single_link.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace zorvan::native {
namespace {

constexpr int kLocatorChars = 22;
constexpr int kLocatorBytes = 16;
constexpr int kSha512HexChars = 128;
constexpr int kSizeTextMaxChars = 19;
constexpr std::uint64_t kMaxSizeTotal = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool valid_frames_per_segment(std::uint64_t p) { return p == 1 || p == 4 || p == 8 || p == 16 || p == 32; }

QByteArray decimal(std::uint64_t value) { return QByteArray::number(static_cast<qulonglong>(value)); }

// Label, then for each part a zero byte and the part.
QByteArray labelled(const char* label, std::initializer_list<QByteArray> parts) {
    QByteArray out(label);
    for (const QByteArray& part : parts) {
        out.append('\0');
        out.append(part);
    }
    return out;
}

bool is_lower_hex(QStringView text, int length) {
    if (text.size() != length) return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

bool spans_overlap(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const auto a0 = reinterpret_cast<std::uintptr_t>(a.data());
    const auto b0 = reinterpret_cast<std::uintptr_t>(b.data());
    return a0 < b0 + b.size() && b0 < a0 + a.size();
}

RelayFrameHeader cloud_frame_header(std::uint64_t file_size, std::uint64_t frame, std::uint64_t* length) {
    const std::uint64_t start = frame * kCloudFrameBytes;
    const std::uint64_t n = std::min<std::uint64_t>(kCloudFrameBytes, file_size - start);
    *length = n;
    RelayFrameHeader header;
    header.final_flag = start + n == file_size ? 1 : 0;
    header.sequence = static_cast<std::uint32_t>(frame);
    header.payload_length = static_cast<std::uint32_t>(n);
    return header;
}

std::span<const std::uint8_t> bytes_of(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

std::span<std::uint8_t> writable_bytes_of(QByteArray& bytes) {
    return {reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size())};
}

// A JSON number with no fractional part, as an integer; nothing for anything else.
std::optional<double> integral_number(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
    return d;
}

const QRegularExpression& decimal_pattern() {
    static const QRegularExpression pattern(QStringLiteral("^(0|[1-9][0-9]*)$"));
    return pattern;
}

std::optional<std::uint64_t> decimal_text(const QString& text) {
    if (!decimal_pattern().match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

void append_json_string(QByteArray& out, const QString& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            if (c < 0x20) {
                out.append("\\u00");
                out.append(kHex[c >> 4]);
                out.append(kHex[c & 0x0F]);
            } else {
                out.append(ch);
            }
        }
    }
    out.append('"');
}

void append_json(QByteArray& out, const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out.append("null"); break;
    case QJsonValue::Bool: out.append(value.toBool() ? "true" : "false"); break;
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
            out.append(QByteArray::number(static_cast<qlonglong>(d)));
        } else if (std::isfinite(d)) {
            out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
        } else {
            out.append("null");
        }
        break;
    }
    case QJsonValue::String: append_json_string(out, value.toString()); break;
    case QJsonValue::Array: {
        out.append('[');
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0) out.append(',');
            append_json(out, array.at(i));
        }
        out.append(']');
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QStringList keys = object.keys();
        std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
        out.append('{');
        bool first = true;
        for (const QString& key : keys) {
            if (!first) out.append(',');
            first = false;
            append_json_string(out, key);
            out.append(':');
            append_json(out, object.value(key));
        }
        out.append('}');
        break;
    }
    }
}

std::optional<QJsonObject> parse_json_object(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

QByteArray seal_envelope(const QByteArray& key, const QByteArray& nonce, const QByteArray& json,
                         const QByteArray& additional_data) {
    if (key.size() != kCloudKeyBytes || nonce.size() != kCloudEnvelopeNonceBytes) return {};
    // XChaCha20-Poly1305 envelopes, the same construction as the relay bundle records.
    return desktop::relay::relay_bundle_seal_with_nonce(json, key, additional_data, nonce);
}

std::optional<QJsonObject> open_envelope(const QByteArray& envelope, const QByteArray& key, const QString& locator,
                                         const QByteArray& additional_data) {
    if (!is_cloud_locator(locator) || envelope.size() < kCloudEnvelopeMinBytes || envelope.size() > kCloudEnvelopeMaxBytes ||
        key.size() != kCloudKeyBytes) {
        return std::nullopt;
    }
    bool opened = false;
    const QByteArray plaintext = desktop::relay::relay_bundle_open(envelope, key, additional_data, &opened);
    if (!opened) return std::nullopt;
    return parse_json_object(plaintext);
}

}  // namespace

// ---- keys, geometry and frames ----

QByteArray cloud_hmac_sha256(const QByteArray& key, const QByteArray& message) {
    if (key.size() != kCloudKeyBytes) return {};
    const QByteArray mac = crypto::hmac_sha256(key, message);
    return mac.size() == kCloudKeyBytes ? mac : QByteArray();
}

QByteArray cloud_derive_key(const QByteArray& input_key, const QByteArray& info) {
    if (input_key.size() != kCloudKeyBytes) return {};
    const QByteArray prk = cloud_hmac_sha256(QByteArray(kCloudKeyBytes, '\0'), input_key);
    if (prk.size() != kCloudKeyBytes) return {};
    return cloud_hmac_sha256(prk, info + QByteArray(1, '\x01'));
}

QByteArray derive_cloud_segment_key(const QByteArray& transfer_key, const CloudSegmentKeyContext& context) {
    if (!is_cloud_uuid(context.transfer_id) || !is_cloud_uuid(context.file_id) || context.generation == 0 ||
        context.attempt == 0 || context.generation > kCloudMaxSafeInteger ||
        context.segment_index > kCloudMaxSafeInteger || context.attempt > kCloudMaxSafeInteger) {
        return {};
    }
    return cloud_derive_key(transfer_key,
                            labelled(kCloudSegmentKeyLabel,
                                     {context.transfer_id.toUtf8(), context.file_id.toUtf8(),
                                      decimal(context.generation), decimal(context.segment_index),
                                      decimal(context.attempt)}));
}

CloudSegmentGeometry cloud_segment_geometry(std::uint64_t file_size, std::uint64_t frames_per_segment) {
    CloudSegmentGeometry geometry;
    geometry.frames_per_segment = frames_per_segment;
    if (!valid_frames_per_segment(frames_per_segment)) return geometry;
    if (file_size == 0) {
        geometry.valid = true;
        return geometry;
    }
    const std::uint64_t frames = (file_size - 1) / kCloudFrameBytes + 1;
    if (frames > kCloudMaxFrameCount) return geometry;
    geometry.frame_count = frames;
    geometry.segment_count = (frames - 1) / frames_per_segment + 1;
    geometry.valid = true;
    return geometry;
}

CloudSegmentLayout cloud_segment_layout(std::uint64_t file_size, std::uint64_t frames_per_segment,
                                        std::uint64_t segment_index) {
    CloudSegmentLayout layout;
    const CloudSegmentGeometry geometry = cloud_segment_geometry(file_size, frames_per_segment);
    if (!geometry.valid || segment_index >= geometry.segment_count) return layout;
    layout.first_frame = segment_index * frames_per_segment;
    layout.frame_count = std::min(frames_per_segment, geometry.frame_count - layout.first_frame);
    layout.plain_offset = layout.first_frame * kCloudFrameBytes;
    layout.plain_length = std::min(file_size - layout.plain_offset, layout.frame_count * kCloudFrameBytes);
    layout.cipher_length = layout.plain_length + kCloudFrameOverheadBytes * layout.frame_count;
    layout.valid = true;
    return layout;
}

CloudSegmentLayout cloud_frame_range(std::uint64_t file_size, std::uint64_t frames_per_segment,
                                     std::uint64_t segment_index, std::uint64_t frame_offset,
                                     std::uint64_t frame_count) {
    const CloudSegmentLayout segment = cloud_segment_layout(file_size, frames_per_segment, segment_index);
    CloudSegmentLayout range;
    if (!segment.valid || frame_count < 1 || frame_offset >= segment.frame_count ||
        frame_count > segment.frame_count - frame_offset) {
        return range;
    }
    range.first_frame = segment.first_frame + frame_offset;
    range.plain_offset = segment.plain_offset + frame_offset * kCloudFrameBytes;
    range.frame_count = frame_count;
    range.plain_length = std::min(segment.plain_length - frame_offset * kCloudFrameBytes, frame_count * kCloudFrameBytes);
    range.cipher_length = range.plain_length + kCloudFrameOverheadBytes * frame_count;
    range.valid = true;
    return range;
}

bool encrypt_cloud_segment(const QByteArray& transfer_key, const CloudSegmentKeyContext& context,
                           std::uint64_t file_size, std::uint64_t frames_per_segment, std::uint64_t frame_offset,
                           std::uint64_t frame_count, std::span<const std::uint8_t> plaintext,
                           std::span<std::uint8_t> ciphertext) {
    const CloudSegmentLayout range =
        cloud_frame_range(file_size, frames_per_segment, context.segment_index, frame_offset, frame_count);
    if (!range.valid || plaintext.size() != range.plain_length || ciphertext.size() != range.cipher_length ||
        plaintext.data() == nullptr || ciphertext.data() == nullptr ||
        spans_overlap(plaintext, std::span<const std::uint8_t>(ciphertext.data(), ciphertext.size()))) {
        return false;
    }
    const QByteArray key = derive_cloud_segment_key(transfer_key, context);
    if (key.size() != kCloudKeyBytes) return false;
    std::size_t in = 0;
    std::size_t out = 0;
    for (std::uint64_t f = range.first_frame; f < range.first_frame + range.frame_count; ++f) {
        std::uint64_t n = 0;
        const RelayFrameHeader header = cloud_frame_header(file_size, f, &n);
        const std::size_t sealed = n + kCloudFrameOverheadBytes;
        if (in + n > plaintext.size() || out + sealed > ciphertext.size() ||
            !seal_relay_frame_into(bytes_of(key), header, plaintext.subspan(in, n), ciphertext.subspan(out, sealed))) {
            return false;
        }
        in += n;
        out += sealed;
    }
    return out == ciphertext.size();
}

bool decrypt_cloud_segment(const QByteArray& transfer_key, const CloudSegmentKeyContext& context,
                           std::uint64_t file_size, std::uint64_t frames_per_segment, std::uint64_t frame_offset,
                           std::uint64_t frame_count, std::span<const std::uint8_t> ciphertext,
                           std::span<std::uint8_t> plaintext) {
    const CloudSegmentLayout range =
        cloud_frame_range(file_size, frames_per_segment, context.segment_index, frame_offset, frame_count);
    if (!range.valid || ciphertext.size() != range.cipher_length || plaintext.size() != range.plain_length ||
        ciphertext.data() == nullptr || plaintext.data() == nullptr) {
        return false;
    }
    const QByteArray key = derive_cloud_segment_key(transfer_key, context);
    if (key.size() != kCloudKeyBytes) return false;
    std::size_t in = 0;
    std::size_t out = 0;
    for (std::uint64_t f = range.first_frame; f < range.first_frame + range.frame_count; ++f) {
        std::uint64_t n = 0;
        const RelayFrameHeader expected = cloud_frame_header(file_size, f, &n);
        const std::size_t sealed = n + kCloudFrameOverheadBytes;
        // The frame's own header is parsed and compared with the expected one before the tag is checked.
        if (in + sealed > ciphertext.size() || out + n > plaintext.size() ||
            !open_relay_frame_into(bytes_of(key), expected, ciphertext.subspan(in, sealed), plaintext.subspan(out, n))) {
            return false;
        }
        in += sealed;
        out += n;
    }
    return out == plaintext.size();
}

std::optional<QByteArray> encrypt_cloud_frames(const QByteArray& transfer_key, const CloudSegmentKeyContext& context,
                                               std::uint64_t file_size, std::uint64_t frames_per_segment,
                                               std::uint64_t frame_offset, std::uint64_t frame_count,
                                               std::span<const std::uint8_t> plaintext) {
    const CloudSegmentLayout range =
        cloud_frame_range(file_size, frames_per_segment, context.segment_index, frame_offset, frame_count);
    if (!range.valid || range.cipher_length > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    QByteArray out(static_cast<qsizetype>(range.cipher_length), Qt::Uninitialized);
    if (!encrypt_cloud_segment(transfer_key, context, file_size, frames_per_segment, frame_offset, frame_count,
                               plaintext, writable_bytes_of(out))) {
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> decrypt_cloud_frames(const QByteArray& transfer_key, const CloudSegmentKeyContext& context,
                                               std::uint64_t file_size, std::uint64_t frames_per_segment,
                                               std::uint64_t frame_offset, std::uint64_t frame_count,
                                               std::span<const std::uint8_t> ciphertext) {
    const CloudSegmentLayout range =
        cloud_frame_range(file_size, frames_per_segment, context.segment_index, frame_offset, frame_count);
    if (!range.valid || range.plain_length > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    QByteArray out(static_cast<qsizetype>(range.plain_length), Qt::Uninitialized);
    if (!decrypt_cloud_segment(transfer_key, context, file_size, frames_per_segment, frame_offset, frame_count,
                               ciphertext, writable_bytes_of(out))) {
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> encrypt_cloud_segment_bytes(const QByteArray& transfer_key,
                                                      const CloudSegmentKeyContext& context, std::uint64_t file_size,
                                                      std::uint64_t frames_per_segment, const QByteArray& plaintext) {
    const CloudSegmentLayout segment = cloud_segment_layout(file_size, frames_per_segment, context.segment_index);
    if (!segment.valid || static_cast<std::uint64_t>(plaintext.size()) != segment.plain_length) return std::nullopt;
    return encrypt_cloud_frames(transfer_key, context, file_size, frames_per_segment, 0, segment.frame_count,
                                bytes_of(plaintext));
}

std::optional<QByteArray> decrypt_cloud_segment_bytes(const QByteArray& transfer_key,
                                                      const CloudSegmentKeyContext& context, std::uint64_t file_size,
                                                      std::uint64_t frames_per_segment, const QByteArray& ciphertext) {
    const CloudSegmentLayout segment = cloud_segment_layout(file_size, frames_per_segment, context.segment_index);
    if (!segment.valid || static_cast<std::uint64_t>(ciphertext.size()) != segment.cipher_length) return std::nullopt;
    return decrypt_cloud_frames(transfer_key, context, file_size, frames_per_segment, 0, segment.frame_count,
                                bytes_of(ciphertext));
}

QByteArray cloud_commitment_step(const QByteArray& key, const QByteArray& previous, std::uint64_t file_ordinal,
                                 std::uint64_t segment_index, const QString& segment_sha512_hex) {
    if (key.size() != kCloudKeyBytes || !is_lower_hex(segment_sha512_hex, kSha512HexChars)) return {};
    if (!previous.isEmpty() && previous.size() != kCloudKeyBytes) return {};
    const QByteArray start = previous.isEmpty() ? QByteArray(kCloudKeyBytes, '\0') : previous;
    return cloud_hmac_sha256(key, labelled(kCloudCommitmentLabel, {decimal(file_ordinal), decimal(segment_index),
                                                                    segment_sha512_hex.toLatin1(), start.toHex()}));
}

QByteArray cloud_sha512(QByteArrayView bytes) { return crypto::sha512(bytes); }

bool is_cloud_uuid(const QString& text) {
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return uuid.match(text).hasMatch();
}

QByteArray decode_base64url_strict(const QString& text) {
    // One canonical spelling only: the relay links apply the same rule.
    return desktop::relay::decode_base64url_strict(text);
}

bool is_cloud_locator(const QString& text) {
    return text.size() == kLocatorChars && decode_base64url_strict(text).size() == kLocatorBytes;
}

// ---- descriptor and final manifest ----

QByteArray cloud_canonical_json(const QJsonValue& value) {
    QByteArray out;
    append_json(out, value);
    return out;
}

bool json_has_exactly_keys(const QJsonObject& object, const QStringList& keys) {
    if (object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const QString& key) { return object.contains(key); });
}

QByteArray cloud_descriptor_label(const QString& locator) {
    return labelled(kCloudDescriptorLabel, {locator.toUtf8()});
}

QByteArray cloud_final_manifest_label(const QString& locator) {
    return labelled(kCloudFinalManifestLabel, {locator.toUtf8()});
}

std::optional<QJsonObject> parse_cloud_descriptor(const QJsonObject& descriptor) {
    const auto version = integral_number(descriptor.value(QStringLiteral("version")));
    if (!version || (*version != 1 && *version != 2)) return std::nullopt;
    const int v = static_cast<int>(*version);
    const QJsonValue transport = descriptor.value(QStringLiteral("transport"));
    if (!transport.isString() || transport.toString() != QLatin1String(kCloudTransport)) return std::nullopt;
    const QJsonValue transfer_id = descriptor.value(QStringLiteral("transfer_id"));
    if (!transfer_id.isString() || !is_cloud_uuid(transfer_id.toString())) return std::nullopt;
    const auto generation = integral_number(descriptor.value(QStringLiteral("generation")));
    if (!generation || *generation < 1 || *generation > static_cast<double>(kCloudMaxSafeInteger)) return std::nullopt;
    const auto frames = integral_number(descriptor.value(QStringLiteral("frames_per_segment")));
    if (!frames || *frames < 0 || *frames > 64) return std::nullopt;
    const auto frames_per_segment = static_cast<std::uint64_t>(*frames);
    if (!cloud_segment_geometry(0, frames_per_segment).valid) return std::nullopt;
    const QJsonValue files_value = descriptor.value(QStringLiteral("files"));
    if (!files_value.isArray()) return std::nullopt;
    const QJsonArray files = files_value.toArray();
    if ((v == 1 && files.isEmpty()) || files.size() > kCloudDescriptorMaxFiles) return std::nullopt;
    if (cloud_canonical_json(descriptor).size() > kCloudJsonMaxBytes) return std::nullopt;

    QSet<QString> seen;
    std::uint64_t total = 0;
    QJsonArray normalised_files;
    QJsonArray sizes_for_estimate;
    for (const QJsonValue& entry_value : files) {
        const QJsonObject entry = entry_value.toObject();
        const QJsonValue file_id = entry.value(QStringLiteral("file_id"));
        if (!file_id.isString() || !is_cloud_uuid(file_id.toString()) || seen.contains(file_id.toString())) {
            return std::nullopt;
        }
        seen.insert(file_id.toString());
        const QJsonValue size_value = entry.value(QStringLiteral("size"));
        if (!size_value.isString() || size_value.toString().size() > kSizeTextMaxChars) return std::nullopt;
        const auto size = decimal_text(size_value.toString());
        if (!size || !cloud_segment_geometry(*size, frames_per_segment).valid) return std::nullopt;
        if (*size > kMaxSizeTotal - total) return std::nullopt;
        total += *size;
        QString name;
        if (v == 1) {
            const QJsonValue name_value = entry.value(QStringLiteral("name"));
            if (!name_value.isString()) return std::nullopt;
            const auto stored = desktop::relay::validate_relay_file_name(name_value.toString());
            if (!stored) return std::nullopt;
            name = *stored;
        } else {
            name = entry.value(QStringLiteral("name")).toString();
        }
        QJsonObject normalised{{QStringLiteral("file_id"), file_id.toString()},
                               {QStringLiteral("name"), name},
                               {QStringLiteral("size"), size_value.toString()}};
        if (v == 2 && entry.contains(QStringLiteral("parent_id"))) {
            normalised.insert(QStringLiteral("parent_id"), entry.value(QStringLiteral("parent_id")));
        }
        normalised_files.append(normalised);
    }

    QJsonObject out{{QStringLiteral("version"), v},
                    {QStringLiteral("transport"), QString::fromLatin1(kCloudTransport)},
                    {QStringLiteral("transfer_id"), transfer_id.toString()},
                    {QStringLiteral("generation"), static_cast<qint64>(*generation)},
                    {QStringLiteral("frames_per_segment"), static_cast<qint64>(frames_per_segment)},
                    {QStringLiteral("files"), normalised_files}};
    if (v == 2) {
        QJsonArray bundle_files;
        for (const QJsonValue& value : normalised_files) {
            const QJsonObject file = value.toObject();
            QJsonObject child{{QStringLiteral("child_id"), file.value(QStringLiteral("file_id"))},
                              {QStringLiteral("file_name"), file.value(QStringLiteral("name"))},
                              {QStringLiteral("size"), file.value(QStringLiteral("size"))}};
            if (file.contains(QStringLiteral("parent_id"))) {
                child.insert(QStringLiteral("parent_id"), file.value(QStringLiteral("parent_id")));
            }
            bundle_files.append(child);
        }
        const QJsonObject bundle{{QStringLiteral("version"), 2},
                                 {QStringLiteral("files"), bundle_files},
                                 {QStringLiteral("directories"), descriptor.value(QStringLiteral("directories"))}};
        const auto manifest = desktop::relay::parse_relay_bundle_manifest(bundle);
        if (!manifest) return std::nullopt;
        out.insert(QStringLiteral("directories"),
                   desktop::relay::relay_bundle_manifest_to_json(*manifest).value(QStringLiteral("directories")));
    }

    // The final manifest this descriptor will get has this shape and size; refuse it now rather than
    // after every segment was uploaded.
    QJsonArray estimate_files;
    for (const QJsonValue& value : normalised_files) {
        const QJsonObject file = value.toObject();
        const std::uint64_t size = file.value(QStringLiteral("size")).toString().toULongLong();
        estimate_files.append(QJsonObject{
            {QStringLiteral("file_id"), file.value(QStringLiteral("file_id"))},
            {QStringLiteral("segment_count"),
             QString::number(cloud_segment_geometry(size, frames_per_segment).segment_count)},
            {QStringLiteral("commitment"), QString(64, QLatin1Char('0'))}});
    }
    QJsonObject estimate{{QStringLiteral("version"), v},
                         {QStringLiteral("transport"), QString::fromLatin1(kCloudTransport)},
                         {QStringLiteral("transfer_id"), transfer_id.toString()},
                         {QStringLiteral("generation"), static_cast<qint64>(*generation)},
                         {QStringLiteral("files"), estimate_files}};
    if (v == 2) estimate.insert(QStringLiteral("directories"), out.value(QStringLiteral("directories")));
    if (cloud_canonical_json(estimate).size() > kCloudJsonMaxBytes) return std::nullopt;
    return out;
}

QByteArray encrypt_cloud_descriptor(const QJsonObject& descriptor, const QByteArray& transfer_key,
                                    const QString& locator, const QByteArray& nonce) {
    const auto normalised = parse_cloud_descriptor(descriptor);
    if (!normalised || nonce.size() != kCloudEnvelopeNonceBytes || !is_cloud_locator(locator)) {
        return {};
    }
    const QByteArray key = cloud_derive_key(transfer_key, QByteArray(kCloudDescriptorKeyLabel));
    return seal_envelope(key, nonce, cloud_canonical_json(*normalised), cloud_descriptor_label(locator));
}

std::optional<QJsonObject> decrypt_cloud_descriptor(const QByteArray& envelope, const QByteArray& transfer_key,
                                                    const QString& locator, int highest_version) {
    const QByteArray key = cloud_derive_key(transfer_key, QByteArray(kCloudDescriptorKeyLabel));
    const auto object = open_envelope(envelope, key, locator, cloud_descriptor_label(locator));
    if (!object || object->isEmpty()) return std::nullopt;
    const auto descriptor = parse_cloud_descriptor(*object);
    if (!descriptor || descriptor->value(QStringLiteral("version")).toInt() > highest_version) return std::nullopt;
    return descriptor;
}

std::optional<QJsonObject> cloud_final_manifest_json(const QJsonObject& manifest, const QJsonObject& descriptor) {
    const auto d = parse_cloud_descriptor(descriptor);
    if (!d) return std::nullopt;
    const int v = d->value(QStringLiteral("version")).toInt();
    QStringList keys{QStringLiteral("version"), QStringLiteral("transport"), QStringLiteral("transfer_id"),
                     QStringLiteral("generation"), QStringLiteral("files")};
    if (v == 2) keys.append(QStringLiteral("directories"));
    if (!json_has_exactly_keys(manifest, keys)) return std::nullopt;
    const QJsonValue version = manifest.value(QStringLiteral("version"));
    if (!version.isDouble() || version.toDouble() != static_cast<double>(v)) return std::nullopt;
    if (v == 2 && manifest.value(QStringLiteral("directories")) != d->value(QStringLiteral("directories"))) {
        return std::nullopt;
    }
    const QJsonValue transport = manifest.value(QStringLiteral("transport"));
    if (!transport.isString() || transport.toString() != QLatin1String(kCloudTransport)) return std::nullopt;
    const QJsonValue transfer_id = manifest.value(QStringLiteral("transfer_id"));
    if (!transfer_id.isString() || transfer_id != d->value(QStringLiteral("transfer_id"))) return std::nullopt;
    const QJsonValue generation = manifest.value(QStringLiteral("generation"));
    if (!generation.isDouble() || generation.toDouble() != d->value(QStringLiteral("generation")).toDouble()) {
        return std::nullopt;
    }
    const QJsonValue files_value = manifest.value(QStringLiteral("files"));
    if (!files_value.isArray() || cloud_canonical_json(manifest).size() > kCloudJsonMaxBytes) return std::nullopt;
    const QJsonArray files = files_value.toArray();
    const QJsonArray descriptor_files = d->value(QStringLiteral("files")).toArray();
    if (files.size() != descriptor_files.size()) return std::nullopt;
    const auto frames_per_segment = static_cast<std::uint64_t>(d->value(QStringLiteral("frames_per_segment")).toInteger());
    static const QRegularExpression commitment_pattern(QStringLiteral("^[0-9a-f]{64}$"));
    QJsonArray out_files;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!files.at(i).isObject()) return std::nullopt;
        const QJsonObject entry = files.at(i).toObject();
        if (!json_has_exactly_keys(entry, {QStringLiteral("file_id"), QStringLiteral("segment_count"),
                                           QStringLiteral("commitment")})) {
            return std::nullopt;
        }
        const QJsonValue file_id = entry.value(QStringLiteral("file_id"));
        const QJsonValue segment_count = entry.value(QStringLiteral("segment_count"));
        const QJsonValue commitment = entry.value(QStringLiteral("commitment"));
        if (!file_id.isString() || !segment_count.isString() || !commitment.isString()) return std::nullopt;
        const auto count = decimal_text(segment_count.toString());
        if (!count) return std::nullopt;
        const QJsonObject expected = descriptor_files.at(i).toObject();
        if (file_id != expected.value(QStringLiteral("file_id"))) return std::nullopt;
        const std::uint64_t size = expected.value(QStringLiteral("size")).toString().toULongLong();
        if (*count != cloud_segment_geometry(size, frames_per_segment).segment_count) return std::nullopt;
        if (!commitment_pattern.match(commitment.toString()).hasMatch()) return std::nullopt;
        if (*count == 0 && commitment.toString() != QString(64, QLatin1Char('0'))) return std::nullopt;
        out_files.append(QJsonObject{{QStringLiteral("file_id"), file_id},
                                     {QStringLiteral("segment_count"), segment_count},
                                     {QStringLiteral("commitment"), commitment}});
    }
    QJsonObject out{{QStringLiteral("version"), v},
                    {QStringLiteral("transport"), QString::fromLatin1(kCloudTransport)},
                    {QStringLiteral("transfer_id"), d->value(QStringLiteral("transfer_id"))},
                    {QStringLiteral("generation"), d->value(QStringLiteral("generation"))},
                    {QStringLiteral("files"), out_files}};
    if (v == 2) out.insert(QStringLiteral("directories"), d->value(QStringLiteral("directories")));
    return out;
}

QByteArray encrypt_cloud_final_manifest(const QJsonObject& manifest, const QJsonObject& descriptor,
                                        const QByteArray& transfer_key, const QString& locator,
                                        const QByteArray& nonce) {
    const auto normalised = cloud_final_manifest_json(manifest, descriptor);
    if (!normalised || nonce.size() != kCloudEnvelopeNonceBytes || !is_cloud_locator(locator)) {
        return {};
    }
    const QByteArray key = cloud_derive_key(transfer_key, QByteArray(kCloudFinalManifestKeyLabel));
    return seal_envelope(key, nonce, cloud_canonical_json(*normalised), cloud_final_manifest_label(locator));
}

std::optional<QJsonObject> decrypt_cloud_final_manifest(const QByteArray& envelope, const QJsonObject& descriptor,
                                                        const QByteArray& transfer_key, const QString& locator) {
    const QByteArray key = cloud_derive_key(transfer_key, QByteArray(kCloudFinalManifestKeyLabel));
    const auto object = open_envelope(envelope, key, locator, cloud_final_manifest_label(locator));
    if (!object) return std::nullopt;
    return cloud_final_manifest_json(*object, descriptor);
}

// ---- recipient link and capability ----

CloudRecipientLink parse_cloud_recipient_link(const QUrl& link, const QUrl& expected_receive_page,
                                              int highest_version) {
    const CloudRecipientLink invalid;
    if (!link.isValid() || link.scheme() != QLatin1String("https")) return invalid;
    if (!link.userName(QUrl::FullyDecoded).isEmpty() || !link.password(QUrl::FullyDecoded).isEmpty() ||
        link.hasQuery()) {
        return invalid;
    }
    if (link.scheme() != expected_receive_page.scheme() ||
        link.host(QUrl::FullyDecoded) != expected_receive_page.host(QUrl::FullyDecoded) ||
        link.port(443) != expected_receive_page.port(443) ||
        link.path(QUrl::FullyDecoded) != expected_receive_page.path(QUrl::FullyDecoded)) {
        return invalid;
    }
    const QUrlQuery fragment(link.fragment(QUrl::FullyEncoded));
    const auto items = fragment.queryItems(QUrl::FullyDecoded);
    if (items.size() != 3) return invalid;
    const QString cloud = fragment.queryItemValue(QStringLiteral("cloud"), QUrl::FullyDecoded);
    if (cloud != QLatin1String("v1") && !(cloud == QLatin1String("v2") && highest_version >= 2)) return invalid;
    for (const char* name : {"cloud", "j", "k"}) {
        const auto count = std::count_if(items.begin(), items.end(),
                                         [&](const auto& item) { return item.first == QLatin1String(name); });
        if (count != 1) return invalid;
    }
    const QString locator = fragment.queryItemValue(QStringLiteral("j"), QUrl::FullyDecoded);
    const QByteArray key = decode_base64url_strict(fragment.queryItemValue(QStringLiteral("k"), QUrl::FullyDecoded));
    if (!is_cloud_locator(locator) || key.size() != kCloudKeyBytes) return invalid;
    CloudRecipientLink out;
    out.valid = true;
    out.version = cloud == QLatin1String("v2") ? 2 : 1;
    out.locator = locator;
    out.key = key;
    return out;
}

QByteArray derive_cloud_recipient_capability(const QByteArray& transfer_key, const QString& transfer_id) {
    if (!is_cloud_uuid(transfer_id)) return {};
    return cloud_derive_key(transfer_key, labelled(kCloudRecipientLabel, {transfer_id.toUtf8()}));
}

std::optional<QJsonObject> open_cloud_descriptor(const QByteArray& envelope, const CloudRecipientLink& link) {
    if (!link.valid || (link.version != 1 && link.version != 2)) return std::nullopt;
    const auto descriptor = decrypt_cloud_descriptor(envelope, link.key, link.locator, link.version);
    if (!descriptor || descriptor->value(QStringLiteral("version")).toInt() != link.version) return std::nullopt;
    return descriptor;
}

QString cloud_locator_hash(const QString& locator, QString* error) {
    if (error) error->clear();
    const QByteArray digest = crypto::sha256(locator.toUtf8());
    if (digest.size() != 32) {
        if (error) *error = QStringLiteral("Could not hash the cloud recipient locator.");
        return {};
    }
    return QString::fromLatin1(digest.toHex());
}

}  // namespace zorvan::native
