#include "desktop_client/state/vault_sync_worker.h"

#include <QJsonArray>

namespace zorvan::desktop {

QJsonObject vault_sync_safety_pending_to_json(const VaultSyncSafetyPending& pending) {
    return QJsonObject{
        {"pending", pending.pending},
        {"sync_root_id", pending.sync_root_id},
        {"workspace_id", pending.workspace_id},
        {"vault_id", pending.vault_id},
        {"scope_object_id", pending.scope_object_id},
        {"reason", pending.reason},
        {"fingerprint", pending.fingerprint},
        {"title", pending.title},
        {"message", pending.message},
        {"local_path", pending.local_path},
        {"affected_count", pending.affected_count},
        {"planned_remote_deletions", pending.planned_remote_deletions},
        {"tracked_file_items", pending.tracked_file_items},
        {"local_files", pending.local_files},
        {"local_dirs", pending.local_dirs},
        {"remote_items", pending.remote_items},
        {"created_at", QString::number(pending.created_at)},
        {"affected_paths", QJsonArray::fromStringList(pending.affected_paths)},
    };
}

} // namespace zorvan::desktop
