#pragma once

// A Vault Sync condition (a problem or notice shown for a sync root), its derived identity and the
// JSON form in which the agent hands open conditions to the desktop application.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorvan::desktop {

struct DesktopVaultSyncCondition {
    QString condition_id;
    QString sync_root_id;
    QString workspace_id;
    QString vault_id;
    QString severity; // "failure", "warning" or "skipped"
    QString category;
    QString reason;
    QString relative_path;
    QString local_relative_path;
    QString local_path;
    QString display_name;
    QString message;
    QString queue_id;
    QString transfer_id;
    QString object_fingerprint;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t resolved_at = 0; // 0 while open
};

// Lower-case hex SHA-256 of the identifying fields; empty when a required one is blank.
QString make_vault_sync_condition_id(const DesktopVaultSyncCondition& condition);

QJsonObject vault_sync_condition_to_json(const DesktopVaultSyncCondition& condition);
std::optional<DesktopVaultSyncCondition> vault_sync_condition_from_json(const QJsonObject& object);
QJsonArray vault_sync_conditions_to_json(const std::vector<DesktopVaultSyncCondition>& conditions);
std::vector<DesktopVaultSyncCondition> vault_sync_conditions_from_json(const QJsonArray& array);

} // namespace zorvan::desktop
