#include "desktop_agent/desktop_agent_power_service.h"

namespace zorvan::desktop::agent_detail {

QString prevent_sleep_setting_key() {
    return QStringLiteral("app.power.prevent_sleep.v1");
}

bool parse_prevent_sleep_setting(const std::optional<QString>& text) {
    if (!text) {
        return true;
    }
    const QString value = text->trimmed().toLower();
    for (const char* off : {"false", "0", "no", "off"}) {
        if (value == QLatin1String(off)) {
            return false;
        }
    }
    return true;
}

} // namespace zorvan::desktop::agent_detail
