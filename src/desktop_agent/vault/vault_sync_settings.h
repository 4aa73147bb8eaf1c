#pragma once

// The four persisted Vault Sync settings: their keys in the state database's settings table, their
// text form there, and how a stored text reads back (defaults for absent or unreadable values,
// retention clamped to its range). Any thread.

#include <QString>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::agent_detail {

inline constexpr bool kVaultSyncPauseOnEmptyScanDefault = true;
inline constexpr bool kVaultSyncRestoreLocalDeletesDefault = false;
inline constexpr bool kVaultSyncTrashAutoPruneDefault = true;
inline constexpr std::int32_t kVaultSyncTrashRetentionDaysDefault = 14;
inline constexpr std::int32_t kVaultSyncTrashRetentionDaysMin = 0;
inline constexpr std::int32_t kVaultSyncTrashRetentionDaysMax = 3650;

QString vault_sync_pause_on_empty_scan_key();
QString vault_sync_restore_local_deletes_key();
QString vault_sync_trash_auto_prune_key();
QString vault_sync_trash_retention_days_key();

// "true" or "false".
QString vault_sync_bool_setting_text(bool value);
// Absent: the default. Trimmed and lower-cased, "true"/"1"/"yes"/"on" and "false"/"0"/"no"/"off";
// anything else the default.
bool parse_vault_sync_bool_setting(const std::optional<QString>& stored, bool fallback);
// Absent or not a decimal 32-bit integer: the default; otherwise clamped to [minimum, maximum].
std::int32_t parse_vault_sync_int_setting(const std::optional<QString>& stored, std::int32_t fallback,
                                          std::int32_t minimum, std::int32_t maximum);

} // namespace zorvan::desktop::agent_detail
