#pragma once

// One row of the transfer queue shared by relay and Vault transfers, its text codecs,
// comparisons and the JSON form that crosses the IPC channel (without secrets or payload).

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

namespace zorvan::desktop {

enum class DesktopTransferQueueProduct : int { relay = 0, vault = 1 };
enum class DesktopTransferQueueDirection : int { send = 0, receive = 1, upload = 2, download = 3 };
enum class DesktopTransferQueueState : int {
    queued = 0,
    running = 1,
    paused = 2,
    retrying = 3,
    completed = 4,
    failed = 5,
    cancelled = 6,
};

struct DesktopTransferQueueRecord {
    QString queue_id;
    DesktopTransferQueueProduct product = DesktopTransferQueueProduct::vault;
    DesktopTransferQueueDirection direction = DesktopTransferQueueDirection::upload;
    DesktopTransferQueueState state = DesktopTransferQueueState::queued;
    QString workspace_id;
    QString transfer_id;
    QString resume_id;
    QString display_name;
    QString batch_id;
    QString secret_ref;
    QString payload_json;
    bool user_paused = false;
    std::int32_t retry_count = 0;
    std::int64_t next_attempt_at = 0;
    QString safe_error_message;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t completed_at = 0;
    bool activity_cleared = false;
};

QString transfer_queue_product_text(DesktopTransferQueueProduct product);
DesktopTransferQueueProduct parse_transfer_queue_product(const QString& text);
QString transfer_queue_direction_text(DesktopTransferQueueDirection direction);
DesktopTransferQueueDirection parse_transfer_queue_direction(const QString& text);
QString transfer_queue_state_text(DesktopTransferQueueState state);
DesktopTransferQueueState parse_transfer_queue_state(const QString& text);

bool is_terminal_transfer_queue_state(DesktopTransferQueueState state);
bool is_active_transfer_queue_state(DesktopTransferQueueState state);

// Every field but updated_at.
bool same_transfer_queue_record(const DesktopTransferQueueRecord& a, const DesktopTransferQueueRecord& b);
// queue_id, product, direction, workspace_id, transfer_id, batch_id, secret_ref.
bool same_retained_transfer_identity(const DesktopTransferQueueRecord& a, const DesktopTransferQueueRecord& b);

QJsonObject transfer_queue_record_to_json(const DesktopTransferQueueRecord& record);
std::optional<DesktopTransferQueueRecord> transfer_queue_record_from_json(const QJsonObject& object);
QJsonArray transfer_queue_records_to_json(const QList<DesktopTransferQueueRecord>& records);
QList<DesktopTransferQueueRecord> transfer_queue_records_from_json(const QJsonArray& array);

} // namespace zorvan::desktop
