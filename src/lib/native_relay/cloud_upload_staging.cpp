#include "native_relay/cloud_upload_staging.h"

#include "desktop_client/relay/relay_bundle_link.h"
#include "native_relay/cloud_transfer_protocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace zorvan::native {
namespace {

constexpr char kNotAuthenticated[] = "Cloud staging recovery could not be authenticated.";
constexpr int kSealedMinBytes = desktop::relay::kRelaySealedOverheadBytes;  // nonce and tag

QString decimal(std::uint64_t value) { return QString::number(static_cast<qulonglong>(value)); }

bool is_lower_hex(const QByteArray& text, int length) {
    if (text.size() != length) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

CloudSegmentGeometry binding_geometry(const CloudStagingBinding& binding) {
    if (binding.logical_size < 0) return {};
    return cloud_segment_geometry(static_cast<std::uint64_t>(binding.logical_size), binding.frames_per_segment);
}

std::optional<std::uint64_t> unsigned_decimal(const QString& text) {
    if (text.isEmpty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); })) {
        return std::nullopt;
    }
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

bool CloudStagingBinding::is_valid() const {
    return is_canonical_uuid_text(transfer_id) && is_canonical_uuid_text(file_id) && !owner_identity.isEmpty() &&
           owner_identity.size() <= kCloudStagingOwnerMaxChars && !source_identity.isEmpty() &&
           source_identity.size() <= kCloudStagingSourceMaxChars && generation != 0 && attempt == 1 &&
           logical_size >= 0 && binding_geometry(*this).valid;
}

bool CloudUploadStagingProgress::is_valid() const {
    if (!binding.is_valid()) return false;
    const CloudSegmentGeometry geometry = binding_geometry(binding);
    const QByteArray chain = commitment_chain.toLatin1();
    return next_staged_segment <= geometry.segment_count && commitment_chain.size() == 64 && is_lower_hex(chain, 64) &&
           (next_staged_segment != 0 || commitment_chain == zero_commitment_chain());
}

CloudStagingBinding cloud_staging_binding_from_checkpoint(const CloudCheckpoint& checkpoint) {
    CloudStagingBinding binding;
    binding.transfer_id = checkpoint.transfer_id;
    binding.file_id = checkpoint.file_id;
    binding.owner_identity = checkpoint.owner_identity;
    binding.source_identity = checkpoint.source_identity;
    binding.generation = checkpoint.generation;
    binding.attempt = checkpoint.attempt;
    binding.frames_per_segment = checkpoint.frames_per_segment;
    binding.file_ordinal = checkpoint.file_ordinal;
    binding.logical_size = checkpoint.logical_size;
    return binding;
}

bool same_cloud_staging_binding(const CloudStagingBinding& first, const CloudStagingBinding& second) {
    return first.is_valid() && second.is_valid() &&
           cloud_staging_binding_to_json(first) == cloud_staging_binding_to_json(second);
}

QJsonObject cloud_staging_binding_to_json(const CloudStagingBinding& binding) {
    return QJsonObject{{QStringLiteral("transfer_id"), binding.transfer_id},
                       {QStringLiteral("file_id"), binding.file_id},
                       {QStringLiteral("owner_identity"), binding.owner_identity},
                       {QStringLiteral("source_identity"), binding.source_identity},
                       {QStringLiteral("generation"), decimal(binding.generation)},
                       {QStringLiteral("attempt"), decimal(binding.attempt)},
                       {QStringLiteral("frames_per_segment"), decimal(binding.frames_per_segment)},
                       {QStringLiteral("file_ordinal"), decimal(binding.file_ordinal)},
                       {QStringLiteral("logical_size"), QString::number(static_cast<qlonglong>(binding.logical_size))}};
}

QByteArray cloud_staging_additional_data(const CloudStagingBinding& binding, const QString& kind,
                                         std::uint64_t index) {
    const QJsonObject object{{QStringLiteral("identity"), cloud_staging_binding_to_json(binding)},
                             {QStringLiteral("index"), decimal(index)},
                             {QStringLiteral("kind"), kind}};
    return QByteArray(kCloudStagingPrefix) + cloud_canonical_json(object);
}

QString seal_cloud_staging_record(const QJsonObject& payload, const QByteArray& key,
                                  const QByteArray& additional_data) {
    if (key.size() != kCloudKeyBytes) return {};
    // A fresh random nonce for every record.
    const QByteArray sealed = desktop::relay::relay_bundle_seal(cloud_canonical_json(payload), key, additional_data);
    if (sealed.isEmpty()) return {};
    return QString::fromLatin1(kCloudStagingPrefix) +
           QString::fromLatin1(sealed.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QJsonObject> open_cloud_staging_record(const QString& sealed, const QByteArray& key,
                                                     const QByteArray& additional_data, QString* error) {
    const auto refused = [error]() -> std::optional<QJsonObject> {
        if (error) *error = QString::fromLatin1(kNotAuthenticated);
        return std::nullopt;
    };
    const QString prefix = QString::fromLatin1(kCloudStagingPrefix);
    if (key.size() != kCloudKeyBytes || !sealed.startsWith(prefix) ||
        sealed.size() > kCloudStagingMaxChars) {
        return refused();
    }
    // Strict: padding, stray characters and non-canonical trailing bits all fail.
    const QByteArray bytes = decode_base64url_strict(sealed.mid(prefix.size()));
    if (bytes.size() < kSealedMinBytes) return refused();
    bool opened = false;
    QByteArray plaintext = desktop::relay::relay_bundle_open(bytes, key, additional_data, &opened);
    if (!opened) return refused();
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(plaintext, &parse_error);
    plaintext.fill('\0');
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) return refused();
    if (error) error->clear();
    return document.object();
}

QString write_cloud_staging_progress(const CloudUploadStagingProgress& progress, const QByteArray& key) {
    if (!progress.is_valid()) return {};
    const QJsonObject payload{{QStringLiteral("commitment_chain"), progress.commitment_chain},
                              {QStringLiteral("next_staged_segment"), decimal(progress.next_staged_segment)}};
    return seal_cloud_staging_record(
        payload, key, cloud_staging_additional_data(progress.binding, QLatin1String(kCloudStagingKindProgress), 0));
}

std::optional<CloudUploadStagingProgress> read_cloud_staging_progress(const QString& sealed, const QByteArray& key,
                                                                      const CloudStagingBinding& binding,
                                                                      QString* error) {
    if (!binding.is_valid()) return std::nullopt;
    const auto payload = open_cloud_staging_record(
        sealed, key, cloud_staging_additional_data(binding, QLatin1String(kCloudStagingKindProgress), 0), error);
    if (!payload) return std::nullopt;
    CloudUploadStagingProgress progress;
    progress.binding = binding;
    const auto next = unsigned_decimal(payload->value(QStringLiteral("next_staged_segment")).toString());
    if (!next) return std::nullopt;
    progress.next_staged_segment = *next;
    progress.commitment_chain = payload->value(QStringLiteral("commitment_chain")).toString();
    if (!progress.is_valid()) return std::nullopt;
    return progress;
}

QString write_cloud_staging_segment(const CloudUploadStagingSegment& segment, const QByteArray& key) {
    const CloudSegmentGeometry geometry = binding_geometry(segment.binding);
    if (!segment.binding.is_valid() || !geometry.valid || segment.segment >= geometry.segment_count ||
        !is_lower_hex(segment.sha512, 128)) {
        return {};
    }
    const QJsonObject payload{{QStringLiteral("sha512"), QString::fromLatin1(segment.sha512)}};
    return seal_cloud_staging_record(
        payload, key,
        cloud_staging_additional_data(segment.binding, QLatin1String(kCloudStagingKindSegment), segment.segment));
}

std::optional<CloudUploadStagingSegment> read_cloud_staging_segment(const QString& sealed, const QByteArray& key,
                                                                    const CloudStagingBinding& binding,
                                                                    std::uint64_t segment_index, QString* error) {
    if (!binding.is_valid()) return std::nullopt;
    const auto payload = open_cloud_staging_record(
        sealed, key, cloud_staging_additional_data(binding, QLatin1String(kCloudStagingKindSegment), segment_index),
        error);
    if (!payload) return std::nullopt;
    const QByteArray sha = payload->value(QStringLiteral("sha512")).toString().toLatin1();
    const CloudSegmentGeometry geometry = binding_geometry(binding);
    if (!is_lower_hex(sha, 128) || !geometry.valid || segment_index >= geometry.segment_count) return std::nullopt;
    return CloudUploadStagingSegment{binding, segment_index, sha};
}

}  // namespace zorvan::native
