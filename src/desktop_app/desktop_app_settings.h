#pragma once

// The application settings as stored in the state database: read once at start into the
// controller's record; a missing or unreadable key keeps its default.

#include "desktop_app/desktop_controller_records.h"

#include <QString>

#include <optional>

namespace zorvan::desktop {
class SqliteDesktopStateStore;
} // namespace zorvan::desktop

// No value gives the default; "true", "1", "yes", "on" and "false", "0", "no", "off" (trimmed, any
// case) give their meaning; anything else the default.
bool parse_bool_setting(const std::optional<QString>& text, bool default_value);
QString bool_setting_text(bool value);

// The stored settings, or the defaults without a store. A failed read is logged once at WARNING.
DesktopAppSettings load_app_settings(zorvan::desktop::SqliteDesktopStateStore* store);
