#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"

#include <QSet>
#include <QSqlError>

// Vault Sync conditions: saved with a derived identity, listed while open, resolved once.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;

const char* const kConditionColumns =
    "condition_id, sync_root_id, workspace_id, vault_id, severity, category, reason, relative_path, "
    "local_relative_path, local_path, display_name, message, queue_id, transfer_id, object_fingerprint, created_at, "
    "updated_at, resolved_at";

DesktopVaultSyncCondition read_condition_row(const QSqlQuery& q) {
    DesktopVaultSyncCondition c;
    c.condition_id = q.value(0).toString();
    c.sync_root_id = q.value(1).toString();
    c.workspace_id = q.value(2).toString();
    c.vault_id = q.value(3).toString();
    c.severity = q.value(4).toString();
    c.category = q.value(5).toString();
    c.reason = q.value(6).toString();
    c.relative_path = q.value(7).toString();
    c.local_relative_path = q.value(8).toString();
    c.local_path = q.value(9).toString();
    c.display_name = q.value(10).toString();
    c.message = q.value(11).toString();
    c.queue_id = q.value(12).toString();
    c.transfer_id = q.value(13).toString();
    c.object_fingerprint = q.value(14).toString();
    c.created_at = q.value(15).toLongLong();
    c.updated_at = q.value(16).toLongLong();
    c.resolved_at = q.value(17).toLongLong();
    return c;
}

std::int64_t time_or_now(std::int64_t value) {
    return value > 0 ? value : current_epoch_seconds();
}

} // namespace

bool SqliteDesktopStateStore::save_vault_sync_condition(const DesktopVaultSyncCondition& condition, QString* error) {
    DesktopVaultSyncCondition c = condition;
    c.condition_id = c.condition_id.trimmed();
    if (c.condition_id.isEmpty()) c.condition_id = make_vault_sync_condition_id(c);
    c.sync_root_id = c.sync_root_id.trimmed();
    c.workspace_id = c.workspace_id.trimmed();
    c.vault_id = c.vault_id.trimmed();
    c.severity = c.severity.trimmed().toLower();
    c.category = c.category.trimmed().toLower();
    c.reason = c.reason.trimmed();
    c.relative_path = c.relative_path.trimmed();
    c.local_relative_path = c.local_relative_path.trimmed();
    c.queue_id = c.queue_id.trimmed();
    c.transfer_id = c.transfer_id.trimmed();
    c.object_fingerprint = c.object_fingerprint.trimmed();
    if (c.condition_id.isEmpty() || c.sync_root_id.isEmpty() || c.severity.isEmpty() || c.category.isEmpty()) {
        set_error(error, QStringLiteral("Vault Sync condition metadata is incomplete"));
        return false;
    }
    const std::int64_t now = current_epoch_seconds();
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral(
            "insert into vault_sync_conditions(%1) values(:condition_id, :sync_root_id, :workspace_id, :vault_id, "
            ":severity, :category, :reason, :relative_path, :local_relative_path, :local_path, :display_name, "
            ":message, "
            ":queue_id, :transfer_id, :object_fingerprint, :created_at, :updated_at, :resolved_at) "
            "on conflict(condition_id) do update set sync_root_id = excluded.sync_root_id, "
            "workspace_id = excluded.workspace_id, vault_id = excluded.vault_id, severity = excluded.severity, "
            "category = excluded.category, reason = excluded.reason, relative_path = excluded.relative_path, "
            "local_relative_path = excluded.local_relative_path, local_path = excluded.local_path, "
            "display_name = excluded.display_name, message = excluded.message, queue_id = excluded.queue_id, "
            "transfer_id = excluded.transfer_id, object_fingerprint = excluded.object_fingerprint, "
            "updated_at = excluded.updated_at, resolved_at = excluded.resolved_at")
            .arg(QString::fromLatin1(kConditionColumns)));
    query.bindValue(QStringLiteral(":condition_id"), c.condition_id);
    query.bindValue(QStringLiteral(":sync_root_id"), c.sync_root_id);
    query.bindValue(QStringLiteral(":workspace_id"), c.workspace_id);
    query.bindValue(QStringLiteral(":vault_id"), c.vault_id);
    query.bindValue(QStringLiteral(":severity"), c.severity);
    query.bindValue(QStringLiteral(":category"), c.category);
    query.bindValue(QStringLiteral(":reason"), c.reason);
    query.bindValue(QStringLiteral(":relative_path"), c.relative_path);
    query.bindValue(QStringLiteral(":local_relative_path"), c.local_relative_path);
    query.bindValue(QStringLiteral(":local_path"), c.local_path);
    query.bindValue(QStringLiteral(":display_name"), c.display_name);
    query.bindValue(QStringLiteral(":message"), c.message);
    query.bindValue(QStringLiteral(":queue_id"), c.queue_id);
    query.bindValue(QStringLiteral(":transfer_id"), c.transfer_id);
    query.bindValue(QStringLiteral(":object_fingerprint"), c.object_fingerprint);
    query.bindValue(QStringLiteral(":created_at"), static_cast<qlonglong>(c.created_at > 0 ? c.created_at : now));
    query.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(c.updated_at > 0 ? c.updated_at : now));
    query.bindValue(QStringLiteral(":resolved_at"), static_cast<qlonglong>(c.resolved_at));
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::save_vault_sync_conditions(const std::vector<DesktopVaultSyncCondition>& conditions,
                                                         QString* error) {
    clear_error(error);
    if (conditions.empty()) return true;
    QSqlDatabase db = connection();
    return state_store_detail::in_driver_transaction(db, error, [&] {
        for (const DesktopVaultSyncCondition& condition : conditions) {
            if (!save_vault_sync_condition(condition, error)) return false;
        }
        return true;
    });
}

std::vector<DesktopVaultSyncCondition> SqliteDesktopStateStore::vault_sync_conditions(const QString& sync_root_id,
                                                                                      QString* error) {
    std::vector<DesktopVaultSyncCondition> conditions;
    clear_error(error);
    const QString root_id = sync_root_id.trimmed();
    if (root_id.isEmpty()) return conditions;
    QSqlQuery query(connection());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select %1 from vault_sync_conditions where sync_root_id = :sync_root_id and "
                                 "resolved_at = 0 order by case severity when 'failure' then 0 when 'warning' then 1 "
                                 "else 2 end, updated_at desc, relative_path collate nocase asc")
                      .arg(QString::fromLatin1(kConditionColumns)));
    query.bindValue(QStringLiteral(":sync_root_id"), root_id);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return conditions;
    }
    while (query.next()) conditions.push_back(read_condition_row(query));
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return {};
    }
    return conditions;
}

bool SqliteDesktopStateStore::resolve_vault_sync_condition(const QString& condition_id, std::int64_t resolved_at,
                                                           QString* error) {
    return resolve_vault_sync_condition(QStringList{condition_id}, resolved_at, error);
}

bool SqliteDesktopStateStore::resolve_vault_sync_condition(const QStringList& condition_ids, std::int64_t resolved_at,
                                                           QString* error) {
    clear_error(error);
    QSet<QString> ids;
    for (const QString& id : condition_ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty()) ids.insert(trimmed);
    }
    if (ids.isEmpty()) return true;
    QSqlDatabase db = connection();
    const std::int64_t at = time_or_now(resolved_at);
    return state_store_detail::in_driver_transaction(db, error, [&] {
        for (const QString& id : ids) {
            QSqlQuery query(db);
            query.prepare(
                QStringLiteral("update vault_sync_conditions set resolved_at = :at, updated_at = :at "
                               "where condition_id = :condition_id and resolved_at = 0"));
            query.bindValue(QStringLiteral(":at"), static_cast<qlonglong>(at));
            query.bindValue(QStringLiteral(":condition_id"), id);
            if (!query.exec()) {
                set_error(error, sqlite_query_error(query));
                return false;
            }
        }
        return true;
    });
}

bool SqliteDesktopStateStore::resolve_vault_sync_conditions(const QString& sync_root_id, std::int64_t resolved_at,
                                                            QString* error) {
    clear_error(error);
    const QString root_id = sync_root_id.trimmed();
    if (root_id.isEmpty()) return true;
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral("update vault_sync_conditions set resolved_at = :at, updated_at = :at "
                       "where sync_root_id = :sync_root_id and resolved_at = 0"));
    query.bindValue(QStringLiteral(":at"), static_cast<qlonglong>(time_or_now(resolved_at)));
    query.bindValue(QStringLiteral(":sync_root_id"), root_id);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    return true;
}

} // namespace zorvan::desktop
