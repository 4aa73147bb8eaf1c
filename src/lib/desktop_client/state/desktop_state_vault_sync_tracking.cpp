#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"
#include "desktop_client/state/desktop_state_vault_sync_detail.h"

#include <QDir>
#include <QHash>
#include <QSet>
#include <QSqlError>

// Checks of a sync root's tracking state against a snapshot the caller took earlier, and the removal of
// tracked items that applies only when nothing changed in between. Both hold the write lock throughout.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;
using vault_sync_detail::kItemColumns;

// Trim, "\" as "/" without a long-path prefix, Qt's clean path. The same on every platform: the paths
// compared here come from both the Vault side and the local side.
QString separators_and_clean(const QString& path) {
    QString text = path.trimmed();
    if (text.startsWith(QLatin1String("\\\\?\\UNC\\"), Qt::CaseInsensitive)) {
        text = QStringLiteral("\\\\") + text.mid(8);
    } else if (text.startsWith(QLatin1String("\\\\?\\"))) {
        text = text.mid(4);
    }
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(text);
}

QString normalize_tracked_path(const QString& path, bool fold) {
    QString text = separators_and_clean(path);
    if (text == QLatin1String(".")) text.clear();
    return fold ? text.toCaseFolded() : text;
}

QString tracked_local_path_key(const QString& path) {
    return separators_and_clean(path).toCaseFolded();
}

bool same_tracked_item(const DesktopVaultSyncItem& a, const DesktopVaultSyncItem& b) {
    return a.sync_root_id.trimmed() == b.sync_root_id.trimmed() &&
           normalize_tracked_path(a.relative_path, false) == normalize_tracked_path(b.relative_path, false) &&
           normalize_tracked_path(a.local_relative_path, true) == normalize_tracked_path(b.local_relative_path, true) &&
           a.object_id.trimmed() == b.object_id.trimmed() &&
           a.parent_object_id.trimmed() == b.parent_object_id.trimmed() &&
           a.object_kind.trimmed().toLower() == b.object_kind.trimmed().toLower() &&
           a.local_fingerprint == b.local_fingerprint && a.local_native_identity == b.local_native_identity &&
           a.local_size == b.local_size && a.local_last_modified_ms == b.local_last_modified_ms &&
           a.local_missing_since_ms == b.local_missing_since_ms && a.object_version == b.object_version &&
           a.metadata_generation == b.metadata_generation && a.deleted == b.deleted && a.conflict == b.conflict &&
           a.updated_at == b.updated_at;
}

bool tracked_path_within(const QString& path, const QString& base, bool fold) {
    const QString p = normalize_tracked_path(path, fold);
    const QString b = normalize_tracked_path(base, fold);
    if (p.isEmpty() || b.isEmpty()) return false;
    return p == b || p.startsWith(b + QLatin1Char('/'));
}

bool vault_sync_item_selected_by(const DesktopVaultSyncItem& item, const DesktopVaultSyncTrackingTarget& target) {
    const QString target_object = target.object_id.trimmed();
    if (!target_object.isEmpty() && target_object == item.object_id.trimmed()) return true;
    if (target.is_folder) {
        return tracked_path_within(item.relative_path, target.relative_path, false) ||
               tracked_path_within(item.local_relative_path, target.local_relative_path, true);
    }
    return normalize_tracked_path(item.relative_path, false) == normalize_tracked_path(target.relative_path, false) ||
           normalize_tracked_path(item.local_relative_path, true) ==
               normalize_tracked_path(target.local_relative_path, true);
}

bool normalize_tracked_items(const QString& root_id, const std::vector<DesktopVaultSyncItem>& items,
                             std::vector<DesktopVaultSyncItem>& out) {
    out.clear();
    QSet<QString> seen;
    for (const DesktopVaultSyncItem& item : items) {
        DesktopVaultSyncItem copy = item;
        copy.sync_root_id = item.sync_root_id.trimmed();
        copy.relative_path = normalize_tracked_path(item.relative_path, false);
        copy.local_relative_path = normalize_tracked_path(
            item.local_relative_path.trimmed().isEmpty() ? copy.relative_path : item.local_relative_path, false);
        if (copy.sync_root_id != root_id || copy.relative_path.isEmpty() || copy.local_relative_path.isEmpty() ||
            seen.contains(copy.relative_path)) {
            out.clear();
            return false;
        }
        seen.insert(copy.relative_path);
        out.push_back(std::move(copy));
    }
    return true;
}

bool normalize_tracked_removal(const QString& root_id, const std::vector<DesktopVaultSyncItem>& expected,
                               const std::vector<DesktopVaultSyncItem>& selected,
                               const std::vector<DesktopVaultSyncTrackingTarget>& targets,
                               std::vector<DesktopVaultSyncItem>& selected_out,
                               std::vector<DesktopVaultSyncTrackingTarget>& targets_out) {
    targets_out.clear();
    if (!normalize_tracked_items(root_id, selected, selected_out)) return false;
    QHash<QString, const DesktopVaultSyncItem*> index;
    for (const DesktopVaultSyncItem& item : expected) index.insert(item.relative_path, &item);
    for (const DesktopVaultSyncItem& item : selected_out) {
        const auto found = index.constFind(item.relative_path);
        if (found == index.cend() || !same_tracked_item(**found, item)) {
            selected_out.clear();
            return false;
        }
    }
    for (const DesktopVaultSyncTrackingTarget& target : targets) {
        DesktopVaultSyncTrackingTarget copy = target;
        copy.object_id = target.object_id.trimmed();
        copy.relative_path = normalize_tracked_path(target.relative_path, false);
        copy.local_relative_path = normalize_tracked_path(
            target.local_relative_path.trimmed().isEmpty() ? copy.relative_path : target.local_relative_path, false);
        if (copy.relative_path.isEmpty() || copy.local_relative_path.isEmpty()) {
            targets_out.clear();
            return false;
        }
        targets_out.push_back(std::move(copy));
    }
    return selected_out.empty() == targets_out.empty();
}

bool tracking_root_matches(const DesktopVaultSyncRoot& expected, const DesktopVaultSyncRoot& stored) {
    return stored.enabled && stored.sync_root_id.trimmed() == expected.sync_root_id.trimmed() &&
           stored.workspace_id.trimmed() == expected.workspace_id.trimmed() &&
           stored.vault_id.trimmed() == expected.vault_id.trimmed() &&
           stored.scope_object_id.trimmed() == expected.scope_object_id.trimmed() &&
           tracked_local_path_key(stored.local_path) == tracked_local_path_key(expected.local_path);
}

bool capture_vault_sync_tracking_state(const QSqlDatabase& db, const DesktopVaultSyncRoot& root,
                                       const std::vector<DesktopVaultSyncItem>& expected,
                                       std::vector<DesktopVaultSyncItem>* captured, bool* matches, QString* error) {
    *matches = false;
    if (captured == nullptr) {
        set_error(error, QStringLiteral("Could not capture Vault Sync tracking state"));
        return false;
    }
    captured->clear();
    QString read_error;
    const std::optional<DesktopVaultSyncRoot> stored =
        vault_sync_detail::select_root(db, root.sync_root_id.trimmed(), &read_error);
    if (!read_error.isEmpty()) {
        set_error(error, read_error);
        return false;
    }
    if (!stored || !tracking_root_matches(root, *stored)) return true;

    QString columns = QString::fromLatin1(kItemColumns);
    columns.replace(QLatin1String(", local_relative_path,"),
                    QLatin1String(", case when trim(coalesce(local_relative_path, '')) = '' then relative_path "
                                  "else local_relative_path end,"));
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select %1 from vault_sync_items where sync_root_id = :sync_root_id").arg(columns));
    query.bindValue(QStringLiteral(":sync_root_id"), root.sync_root_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    QHash<QString, std::size_t> index;
    bool well_formed = true;
    while (query.next()) {
        DesktopVaultSyncItem item = vault_sync_detail::read_item_row(query);
        const QString key = normalize_tracked_path(item.relative_path, false);
        if (key.isEmpty() || index.contains(key)) well_formed = false;
        if (!well_formed) continue;
        index.insert(key, captured->size());
        captured->push_back(std::move(item));
    }
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    if (!well_formed) return true;
    for (const DesktopVaultSyncItem& item : expected) {
        const auto found = index.constFind(item.relative_path);
        if (found == index.cend() || !same_tracked_item((*captured)[*found], item)) return true;
    }
    *matches = true;
    return true;
}

bool tracking_selection_matches(const std::vector<DesktopVaultSyncItem>& captured,
                                const std::vector<DesktopVaultSyncItem>& selected,
                                const std::vector<DesktopVaultSyncTrackingTarget>& targets) {
    QSet<QString> wanted;
    for (const DesktopVaultSyncItem& item : selected) wanted.insert(normalize_tracked_path(item.relative_path, false));
    if (targets.empty()) return wanted.isEmpty();
    QSet<QString> found;
    std::size_t count = 0;
    for (const DesktopVaultSyncItem& item : captured) {
        for (const DesktopVaultSyncTrackingTarget& target : targets) {
            if (vault_sync_item_selected_by(item, target)) {
                found.insert(normalize_tracked_path(item.relative_path, false));
                ++count;
                break;
            }
        }
    }
    return count == selected.size() && found == wanted;
}

enum class TrackingCheck { failed, mismatch, matched };

// Steps shared by both operations; on `matched` the immediate transaction is still open.
TrackingCheck check_tracking_state(SqliteDesktopStateStore& store, const DesktopVaultSyncRoot& root,
                                   const std::vector<DesktopVaultSyncItem>& expected_items,
                                   const std::vector<DesktopVaultSyncItem>& selected_items,
                                   const std::vector<DesktopVaultSyncTrackingTarget>& targets,
                                   std::vector<DesktopVaultSyncItem>& selected, QString* error) {
    const QString root_id = root.sync_root_id.trimmed();
    if (root_id.isEmpty()) {
        set_error(error, QStringLiteral("Sync root metadata is incomplete"));
        return TrackingCheck::failed;
    }
    std::vector<DesktopVaultSyncItem> expected;
    std::vector<DesktopVaultSyncTrackingTarget> normalized_targets;
    if (!normalize_tracked_items(root_id, expected_items, expected) ||
        !normalize_tracked_removal(root_id, expected, selected_items, targets, selected, normalized_targets)) {
        clear_error(error);
        return TrackingCheck::mismatch;
    }
    if (!store.exec_statement(QStringLiteral("begin immediate transaction"), error)) return TrackingCheck::failed;
    const QSqlDatabase db = store.connection();
    std::vector<DesktopVaultSyncItem> captured;
    bool matches = false;
    if (!capture_vault_sync_tracking_state(db, root, expected, &captured, &matches, error)) {
        rollback_transaction(db);
        return TrackingCheck::failed;
    }
    if (!matches || !tracking_selection_matches(captured, selected, normalized_targets)) {
        rollback_transaction(db);
        clear_error(error);
        return TrackingCheck::mismatch;
    }
    return TrackingCheck::matched;
}

bool commit_tracking_transaction(SqliteDesktopStateStore& store, QString* error) {
    if (!store.exec_statement(QStringLiteral("commit"), error)) {
        rollback_transaction(store.connection());
        return false;
    }
    clear_error(error);
    return true;
}

} // namespace

bool SqliteDesktopStateStore::verify_vault_sync_tracking_state(
    const DesktopVaultSyncRoot& root, const std::vector<DesktopVaultSyncItem>& expected_items,
    const std::vector<DesktopVaultSyncItem>& selected_items, const std::vector<DesktopVaultSyncTrackingTarget>& targets,
    bool* matches, QString* error) {
    if (matches) *matches = false;
    std::vector<DesktopVaultSyncItem> selected;
    switch (check_tracking_state(*this, root, expected_items, selected_items, targets, selected, error)) {
    case TrackingCheck::failed: return false;
    case TrackingCheck::mismatch: return true;
    case TrackingCheck::matched: break;
    }
    if (!commit_tracking_transaction(*this, error)) return false;
    if (matches) *matches = true;
    return true;
}

bool SqliteDesktopStateStore::remove_tracked_vault_sync_items(
    const DesktopVaultSyncRoot& root, const std::vector<DesktopVaultSyncItem>& expected_items,
    const std::vector<DesktopVaultSyncItem>& selected_items, const std::vector<DesktopVaultSyncTrackingTarget>& targets,
    bool* removed, QString* error) {
    if (removed) *removed = false;
    std::vector<DesktopVaultSyncItem> selected;
    switch (check_tracking_state(*this, root, expected_items, selected_items, targets, selected, error)) {
    case TrackingCheck::failed: return false;
    case TrackingCheck::mismatch: return true;
    case TrackingCheck::matched: break;
    }
    const QSqlDatabase db = connection();
    if (!selected.empty()) {
        QStringList paths;
        for (const DesktopVaultSyncItem& item : selected) paths << item.relative_path;
        bool all_deleted = true;
        if (!vault_sync_detail::delete_item_paths(db, root.sync_root_id.trimmed(), paths,
                                                  QStringLiteral("relative_path"), QStringLiteral(","), true,
                                                  &all_deleted, error)) {
            rollback_transaction(db);
            return false;
        }
        // A row stored under another path form is not found: the removal as a whole does not apply.
        if (!all_deleted) {
            rollback_transaction(db);
            clear_error(error);
            return true;
        }
    }
    if (!commit_tracking_transaction(*this, error)) return false;
    if (removed) *removed = true;
    return true;
}

} // namespace zorvan::desktop
