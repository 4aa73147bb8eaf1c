#pragma once

// The Cloud part of a relay transfer-queue record: the `cloud` object of a child record's payload
// (CloudQueueState), its JSON form, its conversion to a CloudCheckpoint, the check of the stored
// credentials against it, and the record-level predicates the queue uses when finished transfers
// are cleared. A Cloud transfer is one parent record per transfer and one child record per file.
// Pure functions of their arguments; any thread. Failures write their message to `error` when it is
// not null; a payload that is not Cloud-backed is no failure (nothing returned, error untouched).
//
// Other names some callers use for these operations (no aliases are kept):
//   apply_cloud_checkpoint_to_queue_state, merge_cloud_checkpoint -> apply_checkpoint_to_queue_state
//   has_active_cloud_parent                                       -> failed_cloud_send_clearable
//   retained_cloud_queue_record                                   -> retained_queue_record
//   cloud_parent_history_record                                   -> history_only_queue_record

#include "desktop_client/relay/relay_types.h"
#include "desktop_client/state/desktop_transfer_queue_record.h"
#include "native_relay/cloud_checkpoint.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace zorvan::native {

class NativeSecureStore;

inline constexpr char kCloudQueueModeUnsupported[] = "Cloud queue processing mode is unsupported.";
inline constexpr char kCloudQueueIncomplete[] = "Cloud queue metadata is incomplete.";
inline constexpr char kCloudQueueCredentialsMismatch[] = "Cloud queue credentials do not match the queue record.";
inline constexpr char kCloudQueueCheckpointMismatch[] = "Cloud checkpoint does not match its queue record.";

// Version 6 is the background upload processing mode, valid only for a send.
inline constexpr std::int32_t kCloudQueueDefaultCheckpointVersion = 5;
inline constexpr std::int32_t kCloudQueueBackgroundUploadVersion = 6;

struct CloudQueueState {
    std::int32_t checkpoint_version = kCloudQueueDefaultCheckpointVersion;
    QString transfer_id;
    QString file_id;
    QString owner_identity;
    QString funding;  // top-level payload key, carried unchanged
    QString secret_ref;
    QString source_identity;
    QString partial_path;
    QString output_path;
    std::int64_t logical_size = -1;
    std::int64_t generation = 0;
    std::int64_t attempt = 0;
    std::int64_t frames_per_segment = 0;
    std::int64_t file_ordinal = 0;
    std::int64_t next_committed_segment = 0;
    std::int64_t server_availability_cursor = 0;
    QString commitment_chain;
    QString recipient_prefix_sha512;
    QString recipient_destination_identity;
    desktop::relay::RelayTransferDirection direction = desktop::relay::RelayTransferDirection::send;  // not stored
    QUrl api_origin;
    QUrl edge_origin;
};

// Writes the caller's durable copy of the checkpoint; true once written.
using CloudCheckpointContextUpdater = CloudCheckpointPersist;

bool is_cloud_backed_metadata(const QJsonObject& payload);
bool is_cloud_parent_metadata(const QJsonObject& payload);

std::optional<CloudQueueState> parse_cloud_queue_state(const QJsonObject& payload,
                                                       desktop::relay::RelayTransferDirection direction,
                                                       QString* error);
// Exactly "transport_mode", "funding" and "cloud"; a progress save replaces only the payload's "cloud".
QJsonObject serialize_cloud_queue_state(const CloudQueueState& state);

std::optional<CloudCheckpoint> cloud_checkpoint_from_queue_state(const CloudQueueState& state, QString* error);
bool cloud_queue_credentials_match(const CloudQueueState& state, const CloudCheckpointSecret& secret, QString* error);
bool restore_cloud_checkpoint_from_queue(NativeSecureStore* store, const CloudQueueState& state,
                                         const CloudCheckpointSecret& secret, CloudCheckpointContextUpdater updater,
                                         QString* error);
// Takes the progress of a newer checkpoint of the same transfer file into the state.
std::optional<CloudQueueState> apply_checkpoint_to_queue_state(CloudQueueState state, const CloudCheckpoint& checkpoint,
                                                               QString* error);

// Whether the Cloud side still needs a record that is finished from the user's point of view.
bool cloud_record_retained(const desktop::DesktopTransferQueueRecord& record,
                           const QList<desktop::DesktopTransferQueueRecord>& records);
// Whether a relay send record of a failed Cloud upload may be cleared with its whole family.
bool failed_cloud_send_clearable(const desktop::DesktopTransferQueueRecord& record,
                                 const QList<desktop::DesktopTransferQueueRecord>& records);
// What stays of a record the user clears: nothing means delete it.
std::optional<desktop::DesktopTransferQueueRecord> retained_queue_record(
    const desktop::DesktopTransferQueueRecord& record, const QList<desktop::DesktopTransferQueueRecord>& records);
std::optional<desktop::DesktopTransferQueueRecord> history_only_queue_record(
    const desktop::DesktopTransferQueueRecord& record);

}  // namespace zorvan::native
