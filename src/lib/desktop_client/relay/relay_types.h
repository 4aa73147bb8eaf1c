#pragma once

// Vocabulary and records of relay transfers shared by the agent, the desktop application
// and the state store. Plain values; safe on any thread.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>

namespace zorvan::desktop::relay {

// A JSON number without fraction that fits 64 bits; nothing for anything else. The relay's
// records and replies read their integers through it.
std::optional<std::int64_t> relay_json_integer(const QJsonValue& value);

enum class RelayTransferDirection : int { send = 0, receive = 1 };

// Stored and sent only by wire name; the numbers are kept stable anyway.
enum class RelayErrorCategory : int {
    none = 0,
    unsupported = 1,
    auth_expired = 2,
    file_too_large = 3,
    quota_exceeded = 4,
    server_error = 7,
    network_error = 8,
    resume_peer_pending = 9,
    local_file_in_use = 10,
    local_file_missing = 11,
    local_file_changed = 12,
    retry_exhausted = 14,
    invalid_transition = 15,
    unknown = 16,
    cloudflare_challenge = 17,
    rate_limited = 18,
};

QString relay_direction_name(RelayTransferDirection direction);
RelayTransferDirection parse_relay_direction(const QString& text);

QString relay_error_category_name(RelayErrorCategory category);
// Lower-cases (no trimming) and maps wire names and the service's error codes.
RelayErrorCategory parse_relay_error_category(const QString& text);

// How one transfer's failures are retried. No built-in values: the creator of a relay client
// supplies all six and every transfer copies them.
struct RelayRetryDecision {
    bool retry = false;
    std::int32_t delay_ms = 0;
    QString reason;
};

struct RelayRetryPolicy {
    std::int32_t max_attempts = 0;
    std::int32_t base_delay_ms = 0;
    std::int32_t max_delay_ms = 0;
    double multiplier = 1.0;
    std::int32_t jitter_ms = 0;
    bool unlimited = false;

    // `attempt` is the number of retries already made in this failure series. The jitter comes
    // from Qt's global random generator.
    RelayRetryDecision decide(std::int32_t attempt, RelayErrorCategory category) const;
};

enum class RelayFileValidationStatus : int { valid = 0, missing = 1, size_changed = 2, modified_time_changed = 3 };
QString relay_file_validation_status_name(RelayFileValidationStatus status);

// The last path part with back slashes read as separators; "Selected file" when there is none.
QString relay_local_file_display_name(const QString& local_path);
// Where a download keeps its partial file; empty when there is no target. The name hashes the
// transfer id, a line feed and the absolute target, so a restarted download finds its file again.
QString relay_partial_path(const QString& target_path, const QString& transfer_id, const QString& partial_dir);

// A step of a cloud transfer that moves no bytes (waiting for a slot, a grant, a verification,
// a retry), so the list can name the step instead of showing a frozen bar.
struct CloudTransferActivity {
    QString phase;
    std::int64_t elapsed_ms = 0;
    std::int64_t progress_idle_ms = 0;
    std::int64_t retry_after_ms = -1;
    QString reason;
    std::int32_t affected_files = 0;
    std::int32_t active_files = 0;

    Q_DECLARE_TR_FUNCTIONS(CloudTransferActivity)
};

// An empty phase writes an empty object.
QJsonObject cloud_transfer_activity_to_json(const CloudTransferActivity& activity);
// An unknown phase reads as the default activity; times are clamped to one year.
CloudTransferActivity cloud_transfer_activity_from_json(const QJsonObject& object);
// The user text; empty while there is nothing worth showing.
QString cloud_transfer_activity_message(const CloudTransferActivity& activity);
// One activity for a multi-file transfer: the most telling entry, with the share of files in it.
CloudTransferActivity aggregate_cloud_transfer_activity(const QList<CloudTransferActivity>& activities,
                                                        std::int64_t progress_idle_ms);

struct RelayFileSnapshot {
    QString local_path;
    QString display_name;
    std::int64_t size = 0;
    std::int64_t last_modified_ms = 0;
    QString source_identity_json;
    QString source_id;
};

inline constexpr std::int64_t kRelayDefaultChunkSizeBytes = 1048576;

struct RelayResumeMetadata {
    std::int32_t schema_version = 1;
    QString transfer_id;
    QString workspace_id;
    QString history_file_name;
    QUrl transfer_url;
    QUrl relay_http_route;
    QUrl share_url;
    std::int64_t share_expires_at = 0;
    QString relay_session_token_ref;
    QString relay_session_token; // secret: memory only, never in this record's JSON
    std::int64_t relay_token_expires_at = 0;
    QString relay_vertical;
    QString relay_admission_mode;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    std::int64_t chunk_size = kRelayDefaultChunkSizeBytes;
    std::int64_t staked_offset = 0;
    std::int64_t encrypted_staked_chunk_index = 0;
    QString encryption_profile;
    QString encryption_attempt_id;
    std::int64_t encrypted_next_frame_index = 0;
    QString checkpoint_tag;
    QString profile_tag;
    QString client_encryption_format;
    bool resume_eligible = false;
    RelayErrorCategory last_error_category = RelayErrorCategory::none;
    RelayFileSnapshot file;
    QString partial_path;
    QString local_encryption_key; // secret: base64url content key, memory only
    QString local_encryption_key_ref;
    QString single_link_locator;
    QString single_link_key; // secret: base64url link key, memory only
    QString single_link_transfer_id;
    std::int64_t single_link_revision = 0;
    std::optional<bool> upload_init_accepted = false;
};

// Counts in relay JSON: a decimal string, or a number truncated toward zero; else the default.
std::int64_t relay_json_int64(const QJsonValue& value, std::int64_t default_value);

QJsonObject relay_file_snapshot_to_json(const RelayFileSnapshot& file);
RelayFileSnapshot relay_file_snapshot_from_json(const QJsonObject& object);
QJsonArray relay_file_snapshots_to_json(const QList<RelayFileSnapshot>& files);
// Entries without a path, a name or a source id are dropped.
QList<RelayFileSnapshot> relay_file_snapshots_from_json(const QJsonArray& array);
std::int64_t relay_file_snapshots_total_size(const QList<RelayFileSnapshot>& files);

// Never writes the secrets nor the single-link members (the relay service adds those to its own copy);
// a share link that carries a single-file key is written empty.
QJsonObject relay_resume_metadata_to_json(const RelayResumeMetadata& metadata);
// Empty when the record is refused (schema other than 1, no transfer id, a non-boolean
// "upload_init_accepted").
std::optional<RelayResumeMetadata> relay_resume_metadata_from_json(const QJsonObject& object);

} // namespace zorvan::desktop::relay
