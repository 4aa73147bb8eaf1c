#pragma once

// The durable per-file state of a Cloud transfer (CloudCheckpoint), the credentials that belong to one
// exact checkpoint and the journal that keeps them in the secure store across a crash between the
// secure-store write and the queue-record write, the recipient cleanup context, and the re-check of a
// downloaded prefix. Functions only; no state between calls. The journal operations of one secret_ref
// must not run at the same time: the callers serialise them.

#include "desktop_client/relay/relay_types.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

class QIODevice;

namespace zorvan::native {

class NativeSecureStore;

struct CloudCheckpoint {
    std::int32_t version = 5;
    desktop::relay::RelayTransferDirection direction = desktop::relay::RelayTransferDirection::send;
    QString transfer_id;
    QString file_id;
    QString owner_identity;
    QString source_identity;
    QString partial_path;
    QString output_path;
    QString secret_ref;
    QString recipient_destination_identity;
    std::uint64_t generation = 0;
    std::uint64_t attempt = 0;
    std::uint64_t frames_per_segment = 0;
    std::uint64_t file_ordinal = 0;
    std::uint64_t next_committed_segment = 0;
    std::int64_t logical_size = -1;
    std::int64_t server_availability_cursor = 0;
    QString commitment_chain;
    QString recipient_prefix_sha512;
    QUrl api_origin;
    QUrl edge_origin;
};

inline constexpr char kCloudCheckpointInvalid[] = "Cloud checkpoint is invalid.";

bool is_canonical_uuid_text(const QString& text);
bool is_sha256_hex(const QString& text);
bool is_sha512_hex(const QString& text);
// Empty for an empty path; otherwise absolute (against the current folder) and cleaned.
QString clean_absolute_path(const QString& path);
QString zero_commitment_chain();
QString initial_recipient_prefix();
bool valid_checkpoint_origin(const QUrl& origin);
bool validate_cloud_checkpoint(const CloudCheckpoint& checkpoint, QString* error);
QByteArray serialize_cloud_checkpoint_identity(const CloudCheckpoint& checkpoint);
// Lower-case hex SHA-256 of the identity bytes; empty when it cannot be computed.
QString cloud_checkpoint_binding(const CloudCheckpoint& checkpoint);
QString advance_cloud_commitment_chain(const QByteArray& transfer_key, const QString& previous_chain,
                                       std::uint64_t file_ordinal, std::uint64_t segment_index,
                                       const QByteArray& segment_sha512_hex);
QString advance_cloud_commitment_chain_over(const QByteArray& transfer_key, const QString& previous_chain,
                                            std::uint64_t file_ordinal, std::uint64_t segment_index,
                                            const QByteArray& segment_ciphertext);
QString advance_cloud_prefix_sha512(const QString& previous_prefix, const QByteArray& segment_digest);
QString advance_cloud_prefix_sha512_over(const QString& previous_prefix, const QByteArray& segment_plaintext);

// ---- protected context and journal ----

// Secrets: job_key, link and receiving_session_bearer never reach a log or a message.
struct CloudCheckpointSecret {
    std::int32_t version = 5;
    QString transfer_id;
    QString file_id;
    QString owner_identity;
    QString link;
    QString receiving_session_bearer;
    QByteArray job_key;
    QString public_checkpoint_binding;
};

struct CloudCheckpointJournal {
    CloudCheckpointSecret primary;
    std::optional<CloudCheckpointSecret> previous;
    QString initial_receive_destination;
};

// Writes the caller's durable copy of the checkpoint (the queue record); true once it is written.
using CloudCheckpointPersist = std::function<bool(const CloudCheckpoint& checkpoint, QString* error)>;

bool same_cloud_checkpoint_credentials(const CloudCheckpointSecret& a, const CloudCheckpointSecret& b);
std::optional<CloudCheckpointSecret> parse_cloud_checkpoint_secret(const QString& json, QString* error);
QString cloud_checkpoint_secret_to_json(const CloudCheckpointSecret& secret);
std::optional<CloudCheckpointJournal> parse_cloud_checkpoint_journal(const QString& json, QString* error);
QString cloud_checkpoint_journal_to_json(const CloudCheckpointSecret& primary,
                                         const std::optional<CloudCheckpointSecret>& previous,
                                         const QString& initial_receive_destination);

std::optional<CloudCheckpointSecret> load_cloud_checkpoint_context(NativeSecureStore* store,
                                                                   const CloudCheckpoint& checkpoint,
                                                                   const QString& expected_owner_identity,
                                                                   QString* error);
bool update_cloud_checkpoint_context(NativeSecureStore* store, const CloudCheckpoint& checkpoint,
                                     const CloudCheckpointSecret& secret, const CloudCheckpointPersist& persist,
                                     QString* error, const CloudCheckpoint* published = nullptr);
bool store_initial_cloud_checkpoint_context(NativeSecureStore* store, const CloudCheckpoint& checkpoint,
                                            const CloudCheckpointSecret& secret, CloudCheckpointPersist persist,
                                            QString* error);
std::optional<CloudCheckpoint> restore_initial_receive_checkpoint(NativeSecureStore* store,
                                                                  const CloudCheckpoint& checkpoint,
                                                                  const QString& expected_owner_identity,
                                                                  QString* error);
bool store_cloud_cleanup_context(NativeSecureStore* store, const CloudCheckpoint& published,
                                 const CloudCheckpoint& created, QString* error);
std::optional<CloudCheckpoint> load_cloud_cleanup_checkpoint(NativeSecureStore* store,
                                                             const CloudCheckpoint& checkpoint,
                                                             const QString& expected_owner_identity, QString* error);

// ---- download prefix ----

// Re-reads the first `segment_count` segments from offset 0 and returns the recipient prefix chain over
// them (128 lower-case hex characters), or empty with the error set. `cancel` is polled before each
// segment and after each read. Never reads past those segments.
QString verify_cloud_download_prefix(QIODevice* device, std::int64_t logical_size, std::uint64_t frames_per_segment,
                                     std::uint64_t segment_count, QString* error,
                                     const std::function<bool()>& cancel = {});
QString verify_cloud_download_prefix(const QString& path, std::int64_t logical_size,
                                     std::uint64_t frames_per_segment, std::uint64_t segment_count, QString* error,
                                     const std::function<bool()>& cancel = {});

}  // namespace zorvan::native
