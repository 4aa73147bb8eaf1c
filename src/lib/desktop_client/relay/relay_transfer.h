#pragma once

// The one shared record of a live or cloud relay transfer. The relay client creates it, the
// transports apply events to it from their threads and the relay service snapshots it from its own:
// every operation takes the transfer's own mutex.

#include "desktop_client/relay/relay_transfer_snapshot.h"
#include "desktop_client/relay/relay_types.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace zorvan::desktop::relay {

struct StartRelaySendRequest {
    QString cloud_context_key; // empty for a live transfer
    QList<RelayFileSnapshot> files;
    QString workspace_id;
    QString history_file_name;
    bool resume_eligible = true;
    bool client_encrypted = false;
    std::int64_t chunk_size = kRelayDefaultChunkSizeBytes;
    QString server_transfer_id;
    QString relay_session_token;
    std::int64_t relay_token_expires_at = 0;
    QUrl transfer_url;
    QString bundle_id;
    QString bundle_child_id;
    QByteArray bundle_uploader_grant;
    QByteArray content_key;
    QString encryption_attempt_id;
    QByteArray resume_content_key;
    // A bundle child that may not move bytes before its recipient starts, and the bundle's expiry
    // in Unix seconds (0 or less for none).
    bool awaits_recipient_start = false;
    std::int64_t recipient_start_deadline = 0;
};

struct StartRelayReceiveRequest {
    QString cloud_context_key; // empty for a live transfer
    QString download_link;
    QString output_path;
    QString partial_path;
    QString partial_root_dir;
    bool resumable = true;
    QString bundle_id;
    QString bundle_child_id;
    QByteArray bundle_receiver_capability;
    QByteArray content_key;
    QString encryption_attempt_id;
    std::int64_t file_size = -1;
    QUrl transfer_url;
    QString commit_marker_path;
    QString commit_id;
    std::function<bool(QString* error)> destination_check;
    std::int32_t output_policy = 0;
};

// The first file's name, else the name of its path, else "Selected file".
QString relay_transfer_display_name(const StartRelaySendRequest& request);

enum class RelayTransferEventType : int {
    awaiting_receiver = 0,
    session_ready = 1,
    metadata = 2,
    receiver_pending = 3,
    connecting = 4,
    transferring = 5,
    progress = 6,
    upload_acknowledged = 7,
    upload_fully_acknowledged = 8,
    background_upload_finished = 9,
    connection_lost = 10,
    peer_reconnect_pending = 11,
    transient_error = 12,
    failed = 13,
    completed = 14,
    resume_metadata = 15,
    cloud_activity = 16,
    retry_scheduled = 17,
};

struct RelayTransferEvent {
    RelayTransferEventType type = RelayTransferEventType::awaiting_receiver;
    std::int64_t bytes = 0;
    RelayErrorCategory category = RelayErrorCategory::none; // none reads as unknown
    QString message;                                        // empty reads as the category's sentence
    QUrl share_url;
    std::int64_t share_expires_at = 0;
    QUrl transfer_url;
    QString relay_vertical;
    QString local_file_display_name;
    QString local_path;
    std::int64_t bytes_total = 0;
    bool client_encrypted = false;
    QString server_transfer_id;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    std::optional<RelayResumeMetadata> resume;
    CloudTransferActivity activity;
    bool background_upload = false;
};

struct RelayTransferApplyResult {
    bool applied = false;
    bool accepted = false; // false: the event belongs to another attempt and was not applied
};

// Time sources of a transfer; tests pass fixed ones. Empty members use the real clocks.
struct RelayTransferClock {
    std::function<std::int64_t()> steady_ms;
    std::function<std::int64_t()> unix_seconds;
};

struct RelaySpeedSample {
    std::int64_t time_ms = 0;
    std::int64_t bytes = 0;
};

struct RelaySpeedSampler {
    std::deque<RelaySpeedSample> samples;
    double last_speed = -1;

    void reset(std::int64_t now_ms, std::int64_t bytes);
    // Bytes per second over at most the last 3 s; -1 with under 1 s of history.
    double sample(std::int64_t bytes, std::int64_t now_ms);
};

class RelayTransfer : public std::enable_shared_from_this<RelayTransfer> {
public:
    RelayTransfer(const QString& id, const StartRelaySendRequest& request, const RelayRetryPolicy& policy,
                  RelayTransferClock clock = {});
    RelayTransfer(const QString& id, const StartRelayReceiveRequest& request, const RelayRetryPolicy& policy,
                  RelayTransferClock clock = {});
    RelayTransfer(const RelayTransfer&) = delete;
    RelayTransfer& operator=(const RelayTransfer&) = delete;

    QString id() const;
    std::uint64_t attempt() const;
    std::int32_t retry_delay_ms() const;
    std::optional<RelayResumeMetadata> resume_metadata() const;
    // Also advances the speed sampler, so it is not a pure read.
    RelayTransferSnapshot snapshot();

    bool apply(const RelayTransferEvent& event);
    RelayTransferApplyResult apply_for_attempt(const RelayTransferEvent& event, std::uint64_t attempt,
                                               bool allow_resumed_first_attempt,
                                               std::uint64_t* effective_attempt = nullptr);
    bool mark_preparing();
    bool cancel();
    bool pause();
    bool resume();
    bool restore(const RelayResumeMetadata& metadata);
    RelayRetryDecision retry_decision(int attempt_index, RelayErrorCategory category) const;
    // Whether work begun under `expected` may still act, and as which attempt.
    std::optional<std::uint64_t> attempt_for(std::uint64_t expected, bool restored) const;
    void set_recipient_start_deadline(std::int64_t unix_seconds);
    std::int64_t recipient_start_deadline() const;

private:
    // The caller holds `mutex`.
    bool transition(RelayTransferState to);
    void fail(RelayErrorCategory category, const QString& message);
    RelayTransferDiagnostics diagnostics() const;
    bool apply_locked(const RelayTransferEvent& event);
    void update_peer(const RelayTransferEvent& event);
    std::int64_t now_ms() const;
    std::int64_t now_unix_seconds() const;

    RelayTransferClock clock_;

    mutable QMutex mutex;
    const QString id_;
    StartRelaySendRequest send_request;
    StartRelayReceiveRequest receive_request;
    RelayRetryPolicy retry_policy;
    RelayTransferDirection direction = RelayTransferDirection::send;
    RelayTransferState state = RelayTransferState::queued;
    std::int64_t bytes_total = 0;
    std::int64_t bytes_sent = 0;
    std::int64_t acknowledged_bytes = 0;
    bool background_upload = false;
    bool finalizing = false;
    bool background_complete = false;
    std::int64_t progress_high_water = 0;
    std::int64_t confirmed_high_water = 0;
    std::int64_t progress_total = 0;
    RelaySpeedSampler speed_sampler;
    std::int32_t retry_count = 0;
    std::int32_t recipient_wait_retry_count = 0;
    std::uint64_t attempt_ = 0;
    bool recipient_started = false;
    std::int32_t retry_delay_ms_ = 0;
    bool was_reconnecting = false;
    RelayErrorCategory last_error_category = RelayErrorCategory::none;
    QString safe_error_message;
    bool resume_eligible = false;
    std::optional<RelayResumeMetadata> resume_metadata_;
    RelayFileValidationStatus file_validation_status = RelayFileValidationStatus::valid;
    QUrl share_url;
    std::int64_t share_expires_at = 0;
    QUrl transfer_url;
    QString relay_vertical;
    QString display_name;
    QString local_path;
    bool client_encrypted = false;
    QString server_transfer_id;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    CloudTransferActivity activity;
    std::int64_t activity_updated_ms = 0;
    std::int64_t last_progress_ms = 0;
};

} // namespace zorvan::desktop::relay
