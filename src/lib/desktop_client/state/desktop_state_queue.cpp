#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"

#include <QSqlError>

// Plain transfer-queue operations: save one, save several (all or nothing), remove, read.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;

const char* const kQueueColumns =
    "queue_id, product, direction, state, workspace_id, transfer_id, resume_id, display_name, batch_id, "
    "secret_ref, payload_json, user_paused, retry_count, next_attempt_at, safe_error_message, created_at, "
    "updated_at, completed_at, activity_cleared";

// A row keeps the created_at of its first save, and stays cleared from the activity list for as
// long as it describes the same transfer.
const char* const kUpsert = R"(insert into transfer_queue(
    queue_id, product, direction, state, workspace_id, transfer_id, resume_id, display_name, batch_id,
    secret_ref, payload_json, user_paused, retry_count, next_attempt_at, safe_error_message, created_at,
    updated_at, completed_at, activity_cleared)
values(:queue_id, :product, :direction, :state, :workspace_id, :transfer_id, :resume_id, :display_name, :batch_id,
    :secret_ref, :payload_json, :user_paused, :retry_count, :next_attempt_at, :safe_error_message, :created_at,
    :updated_at, :completed_at, :activity_cleared)
on conflict(queue_id) do update set
    product = excluded.product,
    direction = excluded.direction,
    state = excluded.state,
    workspace_id = excluded.workspace_id,
    transfer_id = excluded.transfer_id,
    resume_id = excluded.resume_id,
    display_name = excluded.display_name,
    batch_id = excluded.batch_id,
    secret_ref = excluded.secret_ref,
    payload_json = excluded.payload_json,
    user_paused = excluded.user_paused,
    retry_count = excluded.retry_count,
    next_attempt_at = excluded.next_attempt_at,
    safe_error_message = excluded.safe_error_message,
    updated_at = excluded.updated_at,
    completed_at = excluded.completed_at,
    activity_cleared = case
        when transfer_queue.product = excluded.product
         and transfer_queue.direction = excluded.direction
         and coalesce(transfer_queue.workspace_id, '') = coalesce(excluded.workspace_id, '')
         and coalesce(transfer_queue.transfer_id, '') = coalesce(excluded.transfer_id, '')
         and coalesce(transfer_queue.batch_id, '') = coalesce(excluded.batch_id, '')
         and coalesce(transfer_queue.secret_ref, '') = coalesce(excluded.secret_ref, '')
        then max(transfer_queue.activity_cleared, excluded.activity_cleared)
        else excluded.activity_cleared
    end)";

DesktopTransferQueueRecord read_queue_row(const QSqlQuery& query) {
    DesktopTransferQueueRecord record;
    record.queue_id = query.value(0).toString();
    record.product = parse_transfer_queue_product(query.value(1).toString());
    record.direction = parse_transfer_queue_direction(query.value(2).toString());
    record.state = parse_transfer_queue_state(query.value(3).toString());
    record.workspace_id = query.value(4).toString();
    record.transfer_id = query.value(5).toString();
    record.resume_id = query.value(6).toString();
    record.display_name = query.value(7).toString();
    record.batch_id = query.value(8).toString();
    record.secret_ref = query.value(9).toString();
    record.payload_json = query.value(10).toString();
    record.user_paused = query.value(11).toLongLong() != 0;
    record.retry_count = query.value(12).toInt();
    record.next_attempt_at = query.value(13).toLongLong();
    record.safe_error_message = query.value(14).toString();
    record.created_at = query.value(15).toLongLong();
    record.updated_at = query.value(16).toLongLong();
    record.completed_at = query.value(17).toLongLong();
    record.activity_cleared = query.value(18).toLongLong() != 0;
    return record;
}

} // namespace

bool SqliteDesktopStateStore::save_transfer_queue_record_statement(const DesktopTransferQueueRecord& record,
                                                                   QString* error) {
    const QString queue_id = record.queue_id.trimmed();
    if (queue_id.isEmpty()) {
        set_error(error, QStringLiteral("Queue ID is required"));
        return false;
    }
    const std::int64_t now = current_epoch_seconds();
    QVariant payload = record.payload_json;
    if (record.product == DesktopTransferQueueProduct::relay) {
        const std::optional<QString> scrubbed = scrub_relay_payload(record.payload_json);
        payload = scrubbed ? QVariant(*scrubbed) : QVariant();
    }

    QSqlQuery query(connection());
    query.prepare(QString::fromUtf8(kUpsert));
    query.bindValue(QStringLiteral(":queue_id"), queue_id);
    query.bindValue(QStringLiteral(":product"), transfer_queue_product_text(record.product));
    query.bindValue(QStringLiteral(":direction"), transfer_queue_direction_text(record.direction));
    query.bindValue(QStringLiteral(":state"), transfer_queue_state_text(record.state));
    query.bindValue(QStringLiteral(":workspace_id"), record.workspace_id);
    query.bindValue(QStringLiteral(":transfer_id"), record.transfer_id);
    query.bindValue(QStringLiteral(":resume_id"), record.resume_id);
    query.bindValue(QStringLiteral(":display_name"), record.display_name);
    query.bindValue(QStringLiteral(":batch_id"), record.batch_id);
    query.bindValue(QStringLiteral(":secret_ref"), record.secret_ref);
    query.bindValue(QStringLiteral(":payload_json"), payload);
    query.bindValue(QStringLiteral(":user_paused"), record.user_paused ? 1 : 0);
    query.bindValue(QStringLiteral(":retry_count"), record.retry_count);
    query.bindValue(QStringLiteral(":next_attempt_at"), static_cast<qlonglong>(record.next_attempt_at));
    query.bindValue(QStringLiteral(":safe_error_message"), record.safe_error_message);
    query.bindValue(QStringLiteral(":created_at"),
                    static_cast<qlonglong>(record.created_at >= 1 ? record.created_at : now));
    query.bindValue(QStringLiteral(":updated_at"),
                    static_cast<qlonglong>(record.updated_at >= 1 ? record.updated_at : now));
    query.bindValue(QStringLiteral(":completed_at"), static_cast<qlonglong>(record.completed_at));
    query.bindValue(QStringLiteral(":activity_cleared"), record.activity_cleared ? 1 : 0);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::save_transfer_queue_record(const DesktopTransferQueueRecord& record, QString* error) {
    return save_transfer_queue_record_statement(record, error);
}

bool SqliteDesktopStateStore::save_transfer_queue_records(const QList<DesktopTransferQueueRecord>& records,
                                                          QString* error) {
    clear_error(error);
    if (records.isEmpty()) return true;
    QSqlDatabase db = connection();
    return state_store_detail::in_driver_transaction(db, error, [&] {
        for (const DesktopTransferQueueRecord& record : records) {
            if (!save_transfer_queue_record_statement(record, error)) return false;
        }
        return true;
    });
}

bool SqliteDesktopStateStore::remove_transfer_queue_record(const QString& queue_id, QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("delete from transfer_queue where queue_id = :queue_id"));
    query.bindValue(QStringLiteral(":queue_id"), queue_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

std::optional<DesktopTransferQueueRecord> SqliteDesktopStateStore::transfer_queue_record(const QString& queue_id,
                                                                                         QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("select %1 from transfer_queue where queue_id = :queue_id")
                      .arg(QString::fromLatin1(kQueueColumns)));
    query.bindValue(QStringLiteral(":queue_id"), queue_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return std::nullopt;
    }
    clear_error(error);
    if (!query.next()) return std::nullopt;
    return read_queue_row(query);
}

QList<DesktopTransferQueueRecord> SqliteDesktopStateStore::transfer_queue_records(QString* error) {
    QList<DesktopTransferQueueRecord> records;
    QSqlQuery query(connection());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("select %1 from transfer_queue order by created_at asc, queue_id asc")
                        .arg(QString::fromLatin1(kQueueColumns)))) {
        set_error(error, sqlite_query_error(query));
        return records;
    }
    while (query.next()) records.append(read_queue_row(query));
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return {};
    }
    clear_error(error);
    return records;
}

} // namespace zorvan::desktop
