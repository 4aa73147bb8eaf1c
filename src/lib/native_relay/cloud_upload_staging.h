#pragma once

// Sealed upload-staging records of a background Cloud upload: one progress record per file and one
// record per staged segment, sealed with XChaCha20-Poly1305 under the transfer's job key. The additional
// data binds each record to one file of one transfer attempt, to its kind and to its index, so a record
// opens only where it was written. Pure apart from the random nonce; any thread.

#include "native_relay/cloud_checkpoint.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace zorvan::native {

inline constexpr char kCloudStagingPrefix[] = "zv-cloud-staging-v1:";
inline constexpr int kCloudStagingMaxChars = 32768;
inline constexpr int kCloudStagingOwnerMaxChars = 256;
inline constexpr int kCloudStagingSourceMaxChars = 8192;
inline constexpr char kCloudStagingKindProgress[] = "progress";
inline constexpr char kCloudStagingKindSegment[] = "segment";

struct CloudStagingBinding {
    QString transfer_id;
    QString file_id;
    QString owner_identity;
    QString source_identity;
    std::uint64_t generation = 0;
    std::uint64_t attempt = 0;
    std::uint64_t frames_per_segment = 0;
    std::uint64_t file_ordinal = 0;
    std::int64_t logical_size = 0;

    bool is_valid() const;
};

struct CloudUploadStagingProgress {
    CloudStagingBinding binding;
    std::uint64_t next_staged_segment = 0;
    QString commitment_chain;

    bool is_valid() const;
};

struct CloudUploadStagingSegment {
    CloudStagingBinding binding;
    std::uint64_t segment = 0;
    QByteArray sha512;  // 128 lower-case hex characters
};

CloudStagingBinding cloud_staging_binding_from_checkpoint(const CloudCheckpoint& checkpoint);
bool same_cloud_staging_binding(const CloudStagingBinding& first, const CloudStagingBinding& second);
QJsonObject cloud_staging_binding_to_json(const CloudStagingBinding& binding);
QByteArray cloud_staging_additional_data(const CloudStagingBinding& binding, const QString& kind,
                                         std::uint64_t index);

// Empty when the key is not 32 bytes, libsodium cannot start or sealing fails.
QString seal_cloud_staging_record(const QJsonObject& payload, const QByteArray& key,
                                  const QByteArray& additional_data);
std::optional<QJsonObject> open_cloud_staging_record(const QString& sealed, const QByteArray& key,
                                                     const QByteArray& additional_data, QString* error);

QString write_cloud_staging_progress(const CloudUploadStagingProgress& progress, const QByteArray& key);
std::optional<CloudUploadStagingProgress> read_cloud_staging_progress(const QString& sealed, const QByteArray& key,
                                                                      const CloudStagingBinding& binding,
                                                                      QString* error);
QString write_cloud_staging_segment(const CloudUploadStagingSegment& segment, const QByteArray& key);
std::optional<CloudUploadStagingSegment> read_cloud_staging_segment(const QString& sealed, const QByteArray& key,
                                                                    const CloudStagingBinding& binding,
                                                                    std::uint64_t segment_index, QString* error);

}  // namespace zorvan::native
