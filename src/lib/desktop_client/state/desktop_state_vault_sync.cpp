#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"
#include "desktop_client/state/desktop_state_vault_sync_detail.h"

#include <QSqlError>

// Vault Sync roots, their tracked items, and the mutation intents that make a reconcile pass resumable.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;

const char* const kRootColumns =
    "sync_root_id, workspace_id, vault_id, scope_object_id, local_path, enabled, paused, "
    "read_only, last_scan_at, last_error, updated_at";

const char* const kIntentColumns =
    "intent_id, sync_root_id, mutation_kind, mutation_state, object_id, source_relative_path, "
    "source_local_relative_path, destination_relative_path, destination_local_relative_path, "
    "destination_native_identity, source_replacement_native_identity, request_payload_version, request_payload_json, "
    "expected_parent_object_id, expected_object_version, expected_metadata_generation, authorization_generation, "
    "created_at, updated_at";

std::int64_t stamp_or_now(std::int64_t value) {
    return value >= 1 ? value : current_epoch_seconds();
}

DesktopVaultSyncMutationIntent read_intent_row(const QSqlQuery& q) {
    DesktopVaultSyncMutationIntent i;
    i.intent_id = q.value(0).toString();
    i.sync_root_id = q.value(1).toString();
    i.mutation_kind = q.value(2).toString();
    i.mutation_state = q.value(3).toString();
    i.object_id = q.value(4).toString();
    i.source_relative_path = q.value(5).toString();
    i.source_local_relative_path = q.value(6).toString();
    i.destination_relative_path = q.value(7).toString();
    i.destination_local_relative_path = q.value(8).toString();
    i.destination_native_identity = q.value(9).toString();
    i.source_replacement_native_identity = q.value(10).toString();
    i.request_payload_version = q.value(11).toInt();
    i.request_payload_json = q.value(12).toString();
    i.expected_parent_object_id = q.value(13).toString();
    i.expected_object_version = q.value(14).toInt();
    i.expected_metadata_generation = q.value(15).toInt();
    i.authorization_generation = q.value(16).toString();
    i.created_at = q.value(17).toLongLong();
    i.updated_at = q.value(18).toLongLong();
    return i;
}

bool same_intent(const DesktopVaultSyncMutationIntent& a, const DesktopVaultSyncMutationIntent& b) {
    return a.intent_id.trimmed() == b.intent_id.trimmed() && a.sync_root_id.trimmed() == b.sync_root_id.trimmed() &&
           a.mutation_kind.trimmed() == b.mutation_kind.trimmed() &&
           a.mutation_state.trimmed() == b.mutation_state.trimmed() && a.object_id.trimmed() == b.object_id.trimmed() &&
           a.expected_parent_object_id.trimmed() == b.expected_parent_object_id.trimmed() &&
           a.source_relative_path == b.source_relative_path &&
           a.source_local_relative_path == b.source_local_relative_path &&
           a.destination_relative_path == b.destination_relative_path &&
           a.destination_local_relative_path == b.destination_local_relative_path &&
           a.destination_native_identity == b.destination_native_identity &&
           a.source_replacement_native_identity == b.source_replacement_native_identity &&
           a.request_payload_json == b.request_payload_json &&
           a.authorization_generation == b.authorization_generation &&
           a.request_payload_version == b.request_payload_version &&
           a.expected_object_version == b.expected_object_version &&
           a.expected_metadata_generation == b.expected_metadata_generation;
}

// Drops empty texts and repeats (exact comparison), keeping the first occurrence and the order.
QStringList unique_non_empty(const QStringList& paths) {
    QStringList out;
    for (const QString& path : paths) {
        if (!path.isEmpty() && !out.contains(path, Qt::CaseSensitive)) out.append(path);
    }
    return out;
}

} // namespace

namespace vault_sync_detail {

const char* const kItemColumns =
    "sync_root_id, relative_path, object_id, parent_object_id, object_kind, local_fingerprint, local_relative_path, "
    "local_native_identity, local_size, local_last_modified_ms, local_missing_since_ms, object_version, "
    "metadata_generation, deleted, conflict, updated_at";

DesktopVaultSyncRoot read_root_row(const QSqlQuery& q) {
    DesktopVaultSyncRoot root;
    root.sync_root_id = q.value(0).toString();
    root.workspace_id = q.value(1).toString();
    root.vault_id = q.value(2).toString();
    root.scope_object_id = q.value(3).toString();
    root.local_path = q.value(4).toString();
    root.enabled = q.value(5).toLongLong() != 0;
    root.paused = q.value(6).toLongLong() != 0;
    root.read_only = q.value(7).toLongLong() != 0;
    root.last_scan_at = q.value(8).toLongLong();
    root.last_error = q.value(9).toString();
    root.updated_at = q.value(10).toLongLong();
    return root;
}

DesktopVaultSyncItem read_item_row(const QSqlQuery& q) {
    DesktopVaultSyncItem item;
    item.sync_root_id = q.value(0).toString();
    item.relative_path = q.value(1).toString();
    item.object_id = q.value(2).toString();
    item.parent_object_id = q.value(3).toString();
    item.object_kind = q.value(4).toString();
    item.local_fingerprint = q.value(5).toString();
    item.local_relative_path = q.value(6).toString();
    if (item.local_relative_path.trimmed().isEmpty()) item.local_relative_path = item.relative_path;
    item.local_native_identity = q.value(7).toString();
    item.local_size = q.value(8).toLongLong();
    item.local_last_modified_ms = q.value(9).toLongLong();
    item.local_missing_since_ms = q.value(10).toLongLong();
    item.object_version = q.value(11).toInt();
    item.metadata_generation = q.value(12).toInt();
    item.deleted = q.value(13).toLongLong() != 0;
    item.conflict = q.value(14).toLongLong() != 0;
    item.updated_at = q.value(15).toLongLong();
    return item;
}

std::optional<DesktopVaultSyncRoot> select_root(const QSqlDatabase& db, const QString& sync_root_id, QString* error) {
    QSqlQuery query(db);
    query.prepare(QStringLiteral("select %1 from vault_sync_roots where sync_root_id = :sync_root_id")
                      .arg(QString::fromLatin1(kRootColumns)));
    query.bindValue(QStringLiteral(":sync_root_id"), sync_root_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return std::nullopt;
    }
    clear_error(error);
    if (!query.next()) return std::nullopt;
    return read_root_row(query);
}

bool delete_item_paths(const QSqlDatabase& db, const QString& sync_root_id, const QStringList& paths,
                       const QString& placeholder_stem, const QString& separator, bool require_all_deleted,
                       bool* all_deleted, QString* error) {
    if (all_deleted) *all_deleted = true;
    for (qsizetype start = 0; start < paths.size(); start += kMaxPathsPerStatement) {
        const QStringList chunk = paths.mid(start, kMaxPathsPerStatement);
        QStringList placeholders;
        for (qsizetype i = 0; i < chunk.size(); ++i)
            placeholders << QStringLiteral(":%1_%2").arg(placeholder_stem).arg(i);
        QSqlQuery query(db);
        query.prepare(QStringLiteral("delete from vault_sync_items where sync_root_id = :sync_root_id and "
                                     "relative_path in (%1)")
                          .arg(placeholders.join(separator)));
        query.bindValue(QStringLiteral(":sync_root_id"), sync_root_id);
        for (qsizetype i = 0; i < chunk.size(); ++i) query.bindValue(placeholders[i], chunk[i]);
        if (!query.exec()) {
            set_error(error, sqlite_query_error(query));
            return false;
        }
        if (require_all_deleted && query.numRowsAffected() != chunk.size()) {
            query.finish();
            if (all_deleted) *all_deleted = false;
            return true;
        }
    }
    return true;
}

} // namespace vault_sync_detail

using namespace vault_sync_detail;

bool SqliteDesktopStateStore::save_vault_sync_root(const DesktopVaultSyncRoot& root, QString* error) {
    const QString id = root.sync_root_id.trimmed();
    const QString workspace = root.workspace_id.trimmed();
    const QString vault_id = root.vault_id.trimmed();
    if (id.isEmpty() || workspace.isEmpty() || vault_id.isEmpty() || root.local_path.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Sync root metadata is incomplete"));
        return false;
    }
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral(
            "insert into vault_sync_roots(%1) values(:sync_root_id, :workspace_id, :vault_id, :scope_object_id, "
            ":local_path, :enabled, :paused, :read_only, :last_scan_at, :last_error, :updated_at) "
            "on conflict(sync_root_id) do update set workspace_id = excluded.workspace_id, vault_id = "
            "excluded.vault_id, "
            "scope_object_id = excluded.scope_object_id, local_path = excluded.local_path, enabled = excluded.enabled, "
            "paused = excluded.paused, read_only = excluded.read_only, last_scan_at = excluded.last_scan_at, "
            "last_error = excluded.last_error, updated_at = excluded.updated_at")
            .arg(QString::fromLatin1(kRootColumns)));
    query.bindValue(QStringLiteral(":sync_root_id"), id);
    query.bindValue(QStringLiteral(":workspace_id"), workspace);
    query.bindValue(QStringLiteral(":vault_id"), vault_id);
    query.bindValue(QStringLiteral(":scope_object_id"), root.scope_object_id.trimmed());
    query.bindValue(QStringLiteral(":local_path"), root.local_path);
    query.bindValue(QStringLiteral(":enabled"), root.enabled ? 1 : 0);
    query.bindValue(QStringLiteral(":paused"), root.paused ? 1 : 0);
    query.bindValue(QStringLiteral(":read_only"), root.read_only ? 1 : 0);
    query.bindValue(QStringLiteral(":last_scan_at"), static_cast<qlonglong>(root.last_scan_at));
    query.bindValue(QStringLiteral(":last_error"), root.last_error);
    query.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(stamp_or_now(root.updated_at)));
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

std::optional<DesktopVaultSyncRoot> SqliteDesktopStateStore::vault_sync_root(const QString& sync_root_id,
                                                                             QString* error) {
    return select_root(connection(), sync_root_id, error);
}

std::optional<DesktopVaultSyncRoot> SqliteDesktopStateStore::vault_sync_root_for_workspace(const QString& workspace_id,
                                                                                           QString* error) {
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral("select sync_root_id from vault_sync_roots where workspace_id = :workspace_id "
                       "order by updated_at desc limit 1"));
    query.bindValue(QStringLiteral(":workspace_id"), workspace_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return std::nullopt;
    }
    if (!query.next()) {
        clear_error(error);
        return std::nullopt;
    }
    const QString id = query.value(0).toString();
    query.finish();
    return vault_sync_root(id, error);
}

std::vector<DesktopVaultSyncRoot> SqliteDesktopStateStore::vault_sync_roots(QString* error) {
    std::vector<DesktopVaultSyncRoot> roots;
    QSqlQuery query(connection());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("select %1 from vault_sync_roots order by updated_at desc")
                        .arg(QString::fromLatin1(kRootColumns)))) {
        set_error(error, sqlite_query_error(query));
        return roots;
    }
    while (query.next()) roots.push_back(read_root_row(query));
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return {};
    }
    clear_error(error);
    return roots;
}

bool SqliteDesktopStateStore::remove_vault_sync_root(const QString& sync_root_id, QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("delete from vault_sync_roots where sync_root_id = :sync_root_id"));
    query.bindValue(QStringLiteral(":sync_root_id"), sync_root_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::clear_vault_sync_root_state(const QString& sync_root_id, QString* error) {
    const QString id = sync_root_id.trimmed();
    clear_error(error);
    if (id.isEmpty()) return true;
    if (!exec_statement(QStringLiteral("begin immediate transaction"), error)) return false;
    QSqlDatabase db = connection();
    static const char* const kDeletes[] = {
        "delete from vault_sync_items where sync_root_id = :sync_root_id",
        "delete from vault_sync_mutation_intents where sync_root_id = :sync_root_id",
    };
    if (!state_store_detail::exec_each_bound(db, kDeletes, QStringLiteral(":sync_root_id"), id, error)) {
        rollback_transaction(db);
        return false;
    }
    if (!exec_statement(QStringLiteral("commit"), error)) {
        rollback_transaction(db);
        return false;
    }
    return true;
}

bool SqliteDesktopStateStore::save_vault_sync_item(const DesktopVaultSyncItem& item, QString* error) {
    const QString root_id = item.sync_root_id.trimmed();
    if (root_id.isEmpty() || item.relative_path.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Sync item metadata is incomplete"));
        return false;
    }
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral(
            "insert into vault_sync_items(%1) values(:sync_root_id, :relative_path, :object_id, :parent_object_id, "
            ":object_kind, :local_fingerprint, :local_relative_path, :local_native_identity, :local_size, "
            ":local_last_modified_ms, :local_missing_since_ms, :object_version, :metadata_generation, :deleted, "
            ":conflict, "
            ":updated_at) on conflict(sync_root_id, relative_path) do update set object_id = excluded.object_id, "
            "parent_object_id = excluded.parent_object_id, object_kind = excluded.object_kind, "
            "local_fingerprint = excluded.local_fingerprint, local_relative_path = excluded.local_relative_path, "
            "local_native_identity = excluded.local_native_identity, local_size = excluded.local_size, "
            "local_last_modified_ms = excluded.local_last_modified_ms, "
            "local_missing_since_ms = excluded.local_missing_since_ms, object_version = excluded.object_version, "
            "metadata_generation = excluded.metadata_generation, deleted = excluded.deleted, "
            "conflict = excluded.conflict, updated_at = excluded.updated_at")
            .arg(QString::fromLatin1(kItemColumns)));
    query.bindValue(QStringLiteral(":sync_root_id"), root_id);
    query.bindValue(QStringLiteral(":relative_path"), item.relative_path);
    query.bindValue(QStringLiteral(":object_id"), item.object_id.trimmed());
    query.bindValue(QStringLiteral(":parent_object_id"), item.parent_object_id.trimmed());
    query.bindValue(QStringLiteral(":object_kind"), item.object_kind);
    query.bindValue(QStringLiteral(":local_fingerprint"), item.local_fingerprint);
    query.bindValue(QStringLiteral(":local_relative_path"),
                    item.local_relative_path.trimmed().isEmpty() ? item.relative_path : item.local_relative_path);
    query.bindValue(QStringLiteral(":local_native_identity"), item.local_native_identity.trimmed());
    query.bindValue(QStringLiteral(":local_size"), static_cast<qlonglong>(item.local_size));
    query.bindValue(QStringLiteral(":local_last_modified_ms"), static_cast<qlonglong>(item.local_last_modified_ms));
    query.bindValue(QStringLiteral(":local_missing_since_ms"), static_cast<qlonglong>(item.local_missing_since_ms));
    query.bindValue(QStringLiteral(":object_version"), item.object_version);
    query.bindValue(QStringLiteral(":metadata_generation"), item.metadata_generation);
    query.bindValue(QStringLiteral(":deleted"), item.deleted ? 1 : 0);
    query.bindValue(QStringLiteral(":conflict"), item.conflict ? 1 : 0);
    query.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(stamp_or_now(item.updated_at)));
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::save_vault_sync_items(const std::vector<DesktopVaultSyncItem>& items, QString* error) {
    clear_error(error);
    if (items.empty()) return true;
    QSqlDatabase db = connection();
    return state_store_detail::in_driver_transaction(db, error, [&] {
        for (const DesktopVaultSyncItem& item : items) {
            if (!save_vault_sync_item(item, error)) return false;
        }
        return true;
    });
}

std::optional<DesktopVaultSyncItem> SqliteDesktopStateStore::vault_sync_item(const QString& sync_root_id,
                                                                             const QString& relative_path,
                                                                             QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("select %1 from vault_sync_items where sync_root_id = :sync_root_id and "
                                 "relative_path = :relative_path")
                      .arg(QString::fromLatin1(kItemColumns)));
    query.bindValue(QStringLiteral(":sync_root_id"), sync_root_id.trimmed());
    query.bindValue(QStringLiteral(":relative_path"), relative_path);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return std::nullopt;
    }
    clear_error(error);
    if (!query.next()) return std::nullopt;
    return read_item_row(query);
}

std::vector<DesktopVaultSyncItem> SqliteDesktopStateStore::vault_sync_items(const QString& sync_root_id,
                                                                            QString* error) {
    std::vector<DesktopVaultSyncItem> items;
    QSqlQuery query(connection());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select %1 from vault_sync_items where sync_root_id = :sync_root_id "
                                 "order by relative_path asc")
                      .arg(QString::fromLatin1(kItemColumns)));
    query.bindValue(QStringLiteral(":sync_root_id"), sync_root_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return items;
    }
    while (query.next()) items.push_back(read_item_row(query));
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return {};
    }
    clear_error(error);
    return items;
}

bool SqliteDesktopStateStore::remove_vault_sync_item(const QString& sync_root_id, const QString& relative_path,
                                                     QString* error) {
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral("delete from vault_sync_items where sync_root_id = :sync_root_id and relative_path = :path"));
    query.bindValue(QStringLiteral(":sync_root_id"), sync_root_id.trimmed());
    query.bindValue(QStringLiteral(":path"), relative_path);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::remove_vault_sync_items(const QString& sync_root_id, const QStringList& relative_paths,
                                                      QString* error) {
    clear_error(error);
    const QString root_id = sync_root_id.trimmed();
    QStringList trimmed;
    for (const QString& path : relative_paths) trimmed << path.trimmed();
    const QStringList paths = unique_non_empty(trimmed);
    if (root_id.isEmpty() || paths.isEmpty()) return true;
    QSqlDatabase db = connection();
    return state_store_detail::in_driver_transaction(db, error, [&] {
        return delete_item_paths(db, root_id, paths, QStringLiteral("path"), QStringLiteral(", "), false, nullptr,
                                 error);
    });
}

bool SqliteDesktopStateStore::save_vault_sync_mutation_intent(const DesktopVaultSyncMutationIntent& intent,
                                                              QString* error) {
    const QString id = intent.intent_id.trimmed();
    const QString root_id = intent.sync_root_id.trimmed();
    const QString kind = intent.mutation_kind.trimmed();
    const QString state = intent.mutation_state.trimmed();
    const QString object_id = intent.object_id.trimmed();
    if (id.isEmpty() || root_id.isEmpty() || kind.isEmpty() || state.isEmpty() || object_id.isEmpty()) {
        set_error(error, QStringLiteral("Vault Sync mutation intent is incomplete"));
        return false;
    }
    const std::int64_t now = current_epoch_seconds();
    QSqlQuery query(connection());
    query.prepare(
        QStringLiteral(
            "insert into vault_sync_mutation_intents(%1) values(:intent_id, :sync_root_id, :mutation_kind, "
            ":mutation_state, :object_id, :source_relative_path, :source_local_relative_path, "
            ":destination_relative_path, "
            ":destination_local_relative_path, :destination_native_identity, :source_replacement_native_identity, "
            ":request_payload_version, :request_payload_json, :expected_parent_object_id, :expected_object_version, "
            ":expected_metadata_generation, :authorization_generation, :created_at, :updated_at) "
            "on conflict(intent_id) do update set sync_root_id = excluded.sync_root_id, "
            "mutation_kind = excluded.mutation_kind, mutation_state = excluded.mutation_state, "
            "object_id = excluded.object_id, source_relative_path = excluded.source_relative_path, "
            "source_local_relative_path = excluded.source_local_relative_path, "
            "destination_relative_path = excluded.destination_relative_path, "
            "destination_local_relative_path = excluded.destination_local_relative_path, "
            "destination_native_identity = excluded.destination_native_identity, "
            "source_replacement_native_identity = excluded.source_replacement_native_identity, "
            "request_payload_version = excluded.request_payload_version, "
            "request_payload_json = excluded.request_payload_json, "
            "expected_parent_object_id = excluded.expected_parent_object_id, "
            "expected_object_version = excluded.expected_object_version, "
            "expected_metadata_generation = excluded.expected_metadata_generation, "
            "authorization_generation = excluded.authorization_generation, updated_at = excluded.updated_at")
            .arg(QString::fromLatin1(kIntentColumns)));
    query.bindValue(QStringLiteral(":intent_id"), id);
    query.bindValue(QStringLiteral(":sync_root_id"), root_id);
    query.bindValue(QStringLiteral(":mutation_kind"), kind);
    query.bindValue(QStringLiteral(":mutation_state"), state);
    query.bindValue(QStringLiteral(":object_id"), object_id);
    query.bindValue(QStringLiteral(":source_relative_path"), intent.source_relative_path);
    query.bindValue(QStringLiteral(":source_local_relative_path"), intent.source_local_relative_path);
    query.bindValue(QStringLiteral(":destination_relative_path"), intent.destination_relative_path);
    query.bindValue(QStringLiteral(":destination_local_relative_path"), intent.destination_local_relative_path);
    query.bindValue(QStringLiteral(":destination_native_identity"), intent.destination_native_identity.trimmed());
    query.bindValue(QStringLiteral(":source_replacement_native_identity"),
                    intent.source_replacement_native_identity.trimmed());
    query.bindValue(QStringLiteral(":request_payload_version"), intent.request_payload_version);
    query.bindValue(QStringLiteral(":request_payload_json"), intent.request_payload_json);
    query.bindValue(QStringLiteral(":expected_parent_object_id"), intent.expected_parent_object_id.trimmed());
    query.bindValue(QStringLiteral(":expected_object_version"), intent.expected_object_version);
    query.bindValue(QStringLiteral(":expected_metadata_generation"), intent.expected_metadata_generation);
    query.bindValue(QStringLiteral(":authorization_generation"), intent.authorization_generation);
    query.bindValue(QStringLiteral(":created_at"),
                    static_cast<qlonglong>(intent.created_at > 0 ? intent.created_at : now));
    query.bindValue(QStringLiteral(":updated_at"),
                    static_cast<qlonglong>(intent.updated_at > 0 ? intent.updated_at : now));
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

std::optional<DesktopVaultSyncMutationIntent> SqliteDesktopStateStore::vault_sync_mutation_intent(
    const QString& intent_id, QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("select %1 from vault_sync_mutation_intents where intent_id = :intent_id")
                      .arg(QString::fromLatin1(kIntentColumns)));
    query.bindValue(QStringLiteral(":intent_id"), intent_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return std::nullopt;
    }
    clear_error(error);
    if (!query.next()) return std::nullopt;
    return read_intent_row(query);
}

std::vector<DesktopVaultSyncMutationIntent> SqliteDesktopStateStore::vault_sync_mutation_intents(
    const QString& sync_root_id, QString* error) {
    std::vector<DesktopVaultSyncMutationIntent> intents;
    QSqlQuery query(connection());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select %1 from vault_sync_mutation_intents where sync_root_id = :sync_root_id "
                                 "order by updated_at asc, intent_id asc")
                      .arg(QString::fromLatin1(kIntentColumns)));
    query.bindValue(QStringLiteral(":sync_root_id"), sync_root_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return intents;
    }
    while (query.next()) intents.push_back(read_intent_row(query));
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return {};
    }
    clear_error(error);
    return intents;
}

bool SqliteDesktopStateStore::remove_vault_sync_mutation_intent(const QString& intent_id, QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("delete from vault_sync_mutation_intents where intent_id = :intent_id"));
    query.bindValue(QStringLiteral(":intent_id"), intent_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::commit_vault_sync_relocation_intent(const DesktopVaultSyncMutationIntent& intent,
                                                                  const QStringList& removed_relative_paths,
                                                                  const std::vector<DesktopVaultSyncItem>& items,
                                                                  QString* error) {
    const QString id = intent.intent_id.trimmed();
    const QString root_id = intent.sync_root_id.trimmed();
    if (id.isEmpty() || root_id.isEmpty() || removed_relative_paths.isEmpty() || items.empty()) {
        set_error(error, QStringLiteral("Vault Sync relocation commit is incomplete"));
        return false;
    }
    if (!exec_statement(QStringLiteral("begin immediate transaction"), error)) return false;
    QSqlDatabase db = connection();
    const auto fail = [&db] {
        rollback_transaction(db);
        return false;
    };

    QString read_error;
    const std::optional<DesktopVaultSyncMutationIntent> stored = vault_sync_mutation_intent(id, &read_error);
    if (!read_error.isEmpty()) {
        set_error(error, read_error);
        return fail();
    }
    if (!stored || !same_intent(*stored, intent)) {
        set_error(error, QStringLiteral("Vault Sync relocation intent changed before commit"));
        return fail();
    }
    const QStringList paths = unique_non_empty(removed_relative_paths);
    for (const DesktopVaultSyncItem& item : items) {
        if (item.sync_root_id.trimmed() != root_id || item.relative_path.isEmpty()) {
            set_error(error, QStringLiteral("Vault Sync relocation destination is outside the prepared root"));
            return fail();
        }
    }
    if (!delete_item_paths(db, root_id, paths, QStringLiteral("path"), QStringLiteral(", "), false, nullptr, error)) {
        return fail();
    }
    for (const DesktopVaultSyncItem& item : items) {
        if (!save_vault_sync_item(item, error)) return fail();
    }
    QSqlQuery remove(db);
    remove.prepare(QStringLiteral("delete from vault_sync_mutation_intents where intent_id = :intent_id"));
    remove.bindValue(QStringLiteral(":intent_id"), id);
    if (!remove.exec()) {
        set_error(error, sqlite_query_error(remove));
        return fail();
    }
    if (remove.numRowsAffected() != 1) {
        set_error(error, QStringLiteral("Vault Sync relocation intent disappeared before commit"));
        return fail();
    }
    if (!exec_statement(QStringLiteral("commit"), error)) return fail();
    clear_error(error);
    return true;
}

} // namespace zorvan::desktop
