#pragma once

// Row readers and the chunked item delete shared by the Vault Sync topic files of the store.

#include "desktop_client/state/desktop_state_store.h"

#include <QSqlQuery>

namespace zorvan::desktop::vault_sync_detail {

// Deletions that name tracked items bind at most this many paths per statement.
inline constexpr qsizetype kMaxPathsPerStatement = 400;

extern const char* const kItemColumns;

DesktopVaultSyncRoot read_root_row(const QSqlQuery& query);
DesktopVaultSyncItem read_item_row(const QSqlQuery& query);
std::optional<DesktopVaultSyncRoot> select_root(const QSqlDatabase& db, const QString& sync_root_id, QString* error);

// Deletes the root's items at `paths` in statements of at most kMaxPathsPerStatement placeholders
// (":<stem>_0", ":<stem>_1", ... joined by `separator`). With `require_all_deleted`, the first chunk
// that deletes fewer or more rows than it names stops the walk and sets *all_deleted false.
bool delete_item_paths(const QSqlDatabase& db, const QString& sync_root_id, const QStringList& paths,
                       const QString& placeholder_stem, const QString& separator, bool require_all_deleted,
                       bool* all_deleted, QString* error);

} // namespace zorvan::desktop::vault_sync_detail
