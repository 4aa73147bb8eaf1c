#pragma once

// State of one relay transfer as the queue rules read it, with the retry class and the user sentence
// of each failure category. Plain values; safe on any thread.

#include "desktop_client/relay/relay_types.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorvan::desktop::relay {

enum class RelayTransferState : int {
    queued = 0,
    preparing = 1,
    waiting_for_receiver = 2,
    connecting = 3,
    transferring = 4,
    paused = 5,
    reconnecting = 6,
    completed = 7,
    failed = 8,
    cancelled = 9,
};

// The state's name, "unknown" for any other value.
QString relay_transfer_state_name(RelayTransferState state);
// Trimmed and compared without letter case; no value for a text that names no state.
std::optional<RelayTransferState> relay_transfer_state_from_name(const QString& name);
// Lower-cased and matched exactly; "queued", an empty text and any unknown text give queued.
RelayTransferState parse_relay_transfer_state(const QString& text);
// Completed, failed and cancelled.
bool is_terminal_relay_state(RelayTransferState state);
// The table of allowed state changes; the transfer itself allows one more way into completed.
bool relay_transition_allowed(RelayTransferDirection direction, RelayTransferState from, RelayTransferState to);

// The transfer's own view of itself; its JSON never carries a full local path.
struct RelayTransferDiagnostics {
    RelayTransferDirection direction = RelayTransferDirection::send;
    QString transfer_id;
    RelayTransferState state = RelayTransferState::queued;
    std::int64_t bytes_sent = 0;
    std::int64_t bytes_total = 0;
    std::int32_t retry_count = 0;
    RelayErrorCategory last_error_category = RelayErrorCategory::none;
    QString safe_error_message;
    QString local_file_display_name;
    bool resume_eligible = false;
    RelayFileValidationStatus file_validation_status = RelayFileValidationStatus::valid;
    std::int64_t share_expires_at = 0;
    QUrl transfer_url;
    QString relay_vertical;
    QString local_path;
    bool client_encrypted = false;
    QString server_transfer_id;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
};

// One relay transfer as the agent shows it. The first members are filled by the relay service
// when it publishes an entry, the rest by the transfer itself.
struct RelayTransferSnapshot {
    QString queue_id;
    QString transport_mode = QStringLiteral("live");
    QString workspace_id;
    bool finalizing = false;
    bool background_upload = false;
    bool cloud_safe_to_close = false;
    bool cloud_accounting_pending = false;
    bool cloud_upload_needs_attention = false;
    std::int64_t uploaded_bytes = 0;
    double speed_bytes_per_second = -1;
    double eta_seconds = -1;
    RelayTransferDirection direction = RelayTransferDirection::send;
    QString transfer_id;
    RelayTransferState state = RelayTransferState::queued;
    std::int64_t bytes_sent = 0;
    std::int64_t bytes_total = 0;
    std::int32_t retry_count = 0;
    bool resume_eligible = false;
    bool cloud_job_can_cancel = false;
    RelayErrorCategory last_error_category = RelayErrorCategory::none;
    QString safe_error_message;
    QUrl share_url;
    std::int64_t share_expires_at = 0;
    QUrl transfer_url;
    QString relay_vertical;
    QString local_path;
    bool client_encrypted = false;
    QString server_transfer_id; // the service's id of the transfer; becomes the queue row's resume id
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    QJsonArray bundle_child_details;
    RelayTransferDiagnostics diagnostics;
    CloudTransferActivity activity;
};

// All 31 members, counts as decimal text; the peer members appear only inside "diagnostics".
QJsonObject relay_transfer_snapshot_to_json(const RelayTransferSnapshot& snapshot);
QJsonArray relay_transfer_snapshots_to_json(const std::vector<RelayTransferSnapshot>& snapshots);
// Empty for an entry without a transfer id.
std::optional<RelayTransferSnapshot> relay_transfer_snapshot_from_json(const QJsonObject& object);
// Entries that do not decode are dropped.
std::vector<RelayTransferSnapshot> relay_transfer_snapshots_from_json(const QJsonArray& array);
QJsonObject relay_transfer_diagnostics_to_json(const RelayTransferDiagnostics& diagnostics);

bool is_retryable_error_category(RelayErrorCategory category);
// The sentence that stands in for an empty error text.
QString relay_error_message(RelayErrorCategory category);

} // namespace zorvan::desktop::relay
