#pragma once

// Records of a Vault Sync pass that outlive it. Plain values; safe on any thread.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>

namespace zorvan::desktop {

// The safety review a pass leaves when it pauses a root instead of deleting remotely.
struct VaultSyncSafetyPending {
    bool pending = false;
    QString sync_root_id;
    QString workspace_id;
    QString vault_id;
    QString scope_object_id;
    QString reason;
    QString fingerprint;
    QString title;
    QString message;
    QString local_path;
    std::int32_t affected_count = 0;
    std::int32_t planned_remote_deletions = 0;
    std::int32_t tracked_file_items = 0;
    std::int32_t local_files = 0;
    std::int32_t local_dirs = 0;
    std::int32_t remote_items = 0;
    QList<QString> affected_paths;
    std::int64_t created_at = 0;
};

// All eighteen keys; `created_at` as base-10 digits in a string, the same form everywhere the
// review travels (settings, snapshot).
QJsonObject vault_sync_safety_pending_to_json(const VaultSyncSafetyPending& pending);

} // namespace zorvan::desktop
