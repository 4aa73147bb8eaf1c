#include "desktop_agent/vault/vault_sync_settings.h"

namespace zorvan::desktop::agent_detail {

QString vault_sync_pause_on_empty_scan_key() { return QStringLiteral("app.vault_sync.pause_on_empty_scan.v1"); }
QString vault_sync_restore_local_deletes_key() { return QStringLiteral("app.vault_sync.restore_local_deletes.v1"); }
QString vault_sync_trash_auto_prune_key() { return QStringLiteral("app.vault_sync.trash.auto_prune.v1"); }
QString vault_sync_trash_retention_days_key() { return QStringLiteral("app.vault_sync.trash.retention_days.v1"); }

QString vault_sync_bool_setting_text(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

bool parse_vault_sync_bool_setting(const std::optional<QString>& stored, bool fallback) {
    if (!stored) return fallback;
    const QString value = stored->trimmed().toLower();
    if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
    if (value == "false" || value == "0" || value == "no" || value == "off") return false;
    return fallback;
}

std::int32_t parse_vault_sync_int_setting(const std::optional<QString>& stored, std::int32_t fallback,
                                          std::int32_t minimum, std::int32_t maximum) {
    if (!stored) return fallback;
    bool ok = false;
    const int value = stored->trimmed().toInt(&ok, 10);
    if (!ok) return fallback;
    if (value > maximum) return maximum;
    if (value < minimum) return minimum;
    return value;
}

} // namespace zorvan::desktop::agent_detail
