#include "desktop_app/desktop_app_settings.h"

#include "core/logging.h"
#include "desktop_client/state/desktop_state_store.h"

#include <algorithm>

namespace {

constexpr int kMaximumTrashRetentionDays = 3650;

} // namespace

bool parse_bool_setting(const std::optional<QString>& text, bool default_value) {
    if (!text) {
        return default_value;
    }
    const QString value = text->trimmed().toLower();
    if (value == QLatin1String("true") || value == QLatin1String("1") || value == QLatin1String("yes") ||
        value == QLatin1String("on")) {
        return true;
    }
    if (value == QLatin1String("false") || value == QLatin1String("0") || value == QLatin1String("no") ||
        value == QLatin1String("off")) {
        return false;
    }
    return default_value;
}

QString bool_setting_text(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

DesktopAppSettings load_app_settings(zorvan::desktop::SqliteDesktopStateStore* store) {
    DesktopAppSettings settings;
    if (store == nullptr || !store->is_open()) {
        return settings;
    }
    // Every read reports into one text; a successful read clears it, so only the last counts.
    QString error;
    const std::optional<QString> theme = store->setting(QStringLiteral("app.appearance.theme"), &error);
    if (theme && (*theme == QLatin1String("system") || *theme == QLatin1String("light") ||
                  *theme == QLatin1String("dark"))) {
        settings.theme = *theme;
    }
    const auto read_bool = [&](const char* key, bool default_value) {
        return parse_bool_setting(store->setting(QLatin1String(key), &error), default_value);
    };
    settings.sidebar_collapsed = read_bool("sidebar_collapsed", false);
    settings.verification_exports_enabled = read_bool("verification_exports_enabled", false);
    settings.vault_sync_pause_on_empty_scan = read_bool("app.vault_sync.pause_on_empty_scan.v1", true);
    settings.prevent_sleep_during_transfers = read_bool("app.power.prevent_sleep.v1", true);
    settings.vault_sync_restore_local_deletes = read_bool("app.vault_sync.restore_local_deletes.v1", false);
    settings.vault_sync_trash_auto_prune = read_bool("app.vault_sync.trash.auto_prune.v1", true);
    const std::optional<QString> days = store->setting(QStringLiteral("app.vault_sync.trash.retention_days.v1"), &error);
    if (days) {
        bool ok = false;
        const int parsed = days->trimmed().toInt(&ok, 10);
        if (ok) {
            settings.vault_sync_trash_retention_days = std::clamp(parsed, 0, kMaximumTrashRetentionDays);
        }
    }
    if (!error.isEmpty()) {
        ZV_LOG_WARNING("desktop_app_settings read_failed key={} error={}", QStringLiteral("vault_sync_settings"), error);
    }
    return settings;
}
