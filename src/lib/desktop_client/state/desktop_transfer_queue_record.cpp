#include "desktop_client/state/desktop_transfer_queue_record.h"

#include "desktop_client/state/desktop_state_text.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <cmath>
#include <limits>

namespace zorvan::desktop {

namespace {

QString compact_json(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString time_text(std::int64_t value) {
    return QString::number(value);
}

std::int32_t json_int32_or_zero(const QJsonValue& value) {
    if (!value.isDouble()) return 0;
    const double number = value.toDouble();
    if (std::trunc(number) != number) return 0;
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<std::int32_t>(number);
}

bool payload_is_cloud_aggregate(const QJsonObject& payload) {
    return payload.value(QLatin1String("cloud_parent_draft")).toBool(false) ||
           payload.value(QLatin1String("cloud_recipient_parent")).toBool(false);
}

} // namespace

QString transfer_queue_product_text(DesktopTransferQueueProduct product) {
    return product == DesktopTransferQueueProduct::vault ? QStringLiteral("vault") : QStringLiteral("relay");
}

DesktopTransferQueueProduct parse_transfer_queue_product(const QString& text) {
    return text.trimmed().compare(QLatin1String("relay"), Qt::CaseInsensitive) == 0
               ? DesktopTransferQueueProduct::relay
               : DesktopTransferQueueProduct::vault;
}

QString transfer_queue_direction_text(DesktopTransferQueueDirection direction) {
    switch (direction) {
    case DesktopTransferQueueDirection::send: return QStringLiteral("send");
    case DesktopTransferQueueDirection::receive: return QStringLiteral("receive");
    case DesktopTransferQueueDirection::download: return QStringLiteral("download");
    case DesktopTransferQueueDirection::upload: break;
    }
    return QStringLiteral("upload");
}

DesktopTransferQueueDirection parse_transfer_queue_direction(const QString& text) {
    const QString normalized = text.trimmed().toLower();
    if (normalized == QLatin1String("send")) return DesktopTransferQueueDirection::send;
    if (normalized == QLatin1String("receive")) return DesktopTransferQueueDirection::receive;
    if (normalized == QLatin1String("download")) return DesktopTransferQueueDirection::download;
    return DesktopTransferQueueDirection::upload;
}

QString transfer_queue_state_text(DesktopTransferQueueState state) {
    switch (state) {
    case DesktopTransferQueueState::running: return QStringLiteral("running");
    case DesktopTransferQueueState::paused: return QStringLiteral("paused");
    case DesktopTransferQueueState::retrying: return QStringLiteral("retrying");
    case DesktopTransferQueueState::completed: return QStringLiteral("completed");
    case DesktopTransferQueueState::failed: return QStringLiteral("failed");
    case DesktopTransferQueueState::cancelled: return QStringLiteral("cancelled");
    case DesktopTransferQueueState::queued: break;
    }
    return QStringLiteral("queued");
}

DesktopTransferQueueState parse_transfer_queue_state(const QString& text) {
    const QString normalized = text.trimmed().toLower();
    if (normalized == QLatin1String("running")) return DesktopTransferQueueState::running;
    if (normalized == QLatin1String("paused")) return DesktopTransferQueueState::paused;
    if (normalized == QLatin1String("retrying")) return DesktopTransferQueueState::retrying;
    if (normalized == QLatin1String("completed")) return DesktopTransferQueueState::completed;
    if (normalized == QLatin1String("failed")) return DesktopTransferQueueState::failed;
    if (normalized == QLatin1String("cancelled")) return DesktopTransferQueueState::cancelled;
    return DesktopTransferQueueState::queued;
}

bool is_terminal_transfer_queue_state(DesktopTransferQueueState state) {
    return state == DesktopTransferQueueState::completed || state == DesktopTransferQueueState::failed ||
           state == DesktopTransferQueueState::cancelled;
}

bool is_active_transfer_queue_state(DesktopTransferQueueState state) {
    return state == DesktopTransferQueueState::running || state == DesktopTransferQueueState::retrying;
}

// QString's operator== already treats a null text and an empty one as equal.
bool same_transfer_queue_record(const DesktopTransferQueueRecord& a, const DesktopTransferQueueRecord& b) {
    return a.queue_id == b.queue_id && a.product == b.product && a.direction == b.direction && a.state == b.state &&
           a.workspace_id == b.workspace_id && a.transfer_id == b.transfer_id && a.resume_id == b.resume_id &&
           a.display_name == b.display_name && a.batch_id == b.batch_id && a.secret_ref == b.secret_ref &&
           a.payload_json == b.payload_json && a.user_paused == b.user_paused && a.retry_count == b.retry_count &&
           a.next_attempt_at == b.next_attempt_at && a.safe_error_message == b.safe_error_message &&
           a.created_at == b.created_at && a.completed_at == b.completed_at && a.activity_cleared == b.activity_cleared;
}

bool same_retained_transfer_identity(const DesktopTransferQueueRecord& a, const DesktopTransferQueueRecord& b) {
    return a.queue_id == b.queue_id && a.product == b.product && a.direction == b.direction &&
           a.workspace_id == b.workspace_id && a.transfer_id == b.transfer_id && a.batch_id == b.batch_id &&
           a.secret_ref == b.secret_ref;
}

QJsonObject transfer_queue_record_to_json(const DesktopTransferQueueRecord& record) {
    QJsonObject object{
        {QStringLiteral("queue_id"), record.queue_id},
        {QStringLiteral("product"), transfer_queue_product_text(record.product)},
        {QStringLiteral("direction"), transfer_queue_direction_text(record.direction)},
        {QStringLiteral("state"), transfer_queue_state_text(record.state)},
        {QStringLiteral("workspace_id"), record.workspace_id},
        {QStringLiteral("transfer_id"), record.transfer_id},
        {QStringLiteral("resume_id"), record.resume_id},
        {QStringLiteral("display_name"), record.display_name},
        {QStringLiteral("batch_id"), record.batch_id},
        {QStringLiteral("user_paused"), record.user_paused},
        {QStringLiteral("retry_count"), record.retry_count},
        {QStringLiteral("next_attempt_at"), time_text(record.next_attempt_at)},
        {QStringLiteral("safe_error_message"), record.safe_error_message},
        {QStringLiteral("created_at"), time_text(record.created_at)},
        {QStringLiteral("updated_at"), time_text(record.updated_at)},
        {QStringLiteral("completed_at"), time_text(record.completed_at)},
        {QStringLiteral("activity_cleared"), record.activity_cleared},
    };
    const QJsonObject payload = parse_json_object(record.payload_json);
    if (record.product == DesktopTransferQueueProduct::relay) {
        const bool aggregate = payload_is_cloud_aggregate(payload);
        const QJsonValue mode = payload.value(QLatin1String("transport_mode"));
        QString transport_mode = QStringLiteral("live");
        if (aggregate) {
            transport_mode = QStringLiteral("cloud_backed");
        } else if (mode.isString()) {
            transport_mode = mode.toString();
        }
        object.insert(QStringLiteral("transport_mode"), transport_mode);
        object.insert(QStringLiteral("cloud_aggregate"), aggregate);
        if (payload.contains(QLatin1String("cloud_parent_transfer_id"))) {
            object.insert(QStringLiteral("cloud_parent_transfer_id"),
                          payload.value(QLatin1String("cloud_parent_transfer_id")));
        }
        object.insert(QStringLiteral("history_only"), payload.value(QLatin1String("history_only")).toBool(false));
    } else if (payload.value(QLatin1String("kind")).toString() == QLatin1String("vault_directory_download")) {
        object.insert(QStringLiteral("batch_planned_bytes"),
                      time_text(json_int64(payload.value(QLatin1String("planned_bytes")), 0)));
    }
    return object;
}

std::optional<DesktopTransferQueueRecord> transfer_queue_record_from_json(const QJsonObject& object) {
    DesktopTransferQueueRecord record;
    record.queue_id = object.value(QLatin1String("queue_id")).toString().trimmed();
    if (record.queue_id.isEmpty()) return std::nullopt;
    record.product = parse_transfer_queue_product(object.value(QLatin1String("product")).toString());
    record.direction = parse_transfer_queue_direction(object.value(QLatin1String("direction")).toString());
    record.state = parse_transfer_queue_state(object.value(QLatin1String("state")).toString());
    record.workspace_id = object.value(QLatin1String("workspace_id")).toString();
    record.transfer_id = object.value(QLatin1String("transfer_id")).toString();
    record.resume_id = object.value(QLatin1String("resume_id")).toString();
    record.display_name = object.value(QLatin1String("display_name")).toString();
    record.batch_id = object.value(QLatin1String("batch_id")).toString();
    record.safe_error_message = object.value(QLatin1String("safe_error_message")).toString();
    record.user_paused = object.value(QLatin1String("user_paused")).toBool(false);
    record.activity_cleared = object.value(QLatin1String("activity_cleared")).toBool(false);
    record.retry_count = json_int32_or_zero(object.value(QLatin1String("retry_count")));
    record.next_attempt_at = json_int64(object.value(QLatin1String("next_attempt_at")), 0);
    record.created_at = json_int64(object.value(QLatin1String("created_at")), 0);
    record.updated_at = json_int64(object.value(QLatin1String("updated_at")), 0);
    record.completed_at = json_int64(object.value(QLatin1String("completed_at")), 0);

    if (record.product == DesktopTransferQueueProduct::relay) {
        const QJsonValue mode = object.value(QLatin1String("transport_mode"));
        const bool cloud_backed = mode.isString() && mode.toString() == QLatin1String("cloud_backed");
        const bool aggregate = object.value(QLatin1String("cloud_aggregate")).toBool(false);
        const bool history_only = object.value(QLatin1String("history_only")).toBool(false);
        if (cloud_backed || aggregate || history_only) {
            QJsonObject payload{
                {QStringLiteral("transport_mode"), mode.isString() ? mode.toString() : QStringLiteral("live")},
                {QStringLiteral("cloud_aggregate"), aggregate},
                {QStringLiteral("history_only"), history_only},
            };
            if (object.contains(QLatin1String("cloud_parent_transfer_id"))) {
                payload.insert(QStringLiteral("cloud_parent_transfer_id"),
                               object.value(QLatin1String("cloud_parent_transfer_id")));
            }
            record.payload_json = compact_json(payload);
        }
    } else if (object.contains(QLatin1String("batch_planned_bytes"))) {
        const std::int64_t planned = json_int64(object.value(QLatin1String("batch_planned_bytes")), -1);
        if (planned >= 0 && record.batch_id.startsWith(QLatin1String("vault-download:"))) {
            record.payload_json = compact_json(QJsonObject{
                {QStringLiteral("kind"), QStringLiteral("vault_directory_download")},
                {QStringLiteral("planned_bytes"), static_cast<qint64>(planned)},
            });
        }
    }
    return record;
}

QJsonArray transfer_queue_records_to_json(const QList<DesktopTransferQueueRecord>& records) {
    QJsonArray array;
    for (const DesktopTransferQueueRecord& record : records) array.append(transfer_queue_record_to_json(record));
    return array;
}

QList<DesktopTransferQueueRecord> transfer_queue_records_from_json(const QJsonArray& array) {
    QList<DesktopTransferQueueRecord> records;
    records.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (auto record = transfer_queue_record_from_json(element.toObject())) records.append(*record);
    }
    return records;
}

} // namespace zorvan::desktop
