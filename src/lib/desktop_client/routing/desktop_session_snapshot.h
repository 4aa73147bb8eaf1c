#pragma once

#include "desktop_client/state/desktop_state_records.h"

#include <QJsonObject>

#include <optional>

namespace zorvan::desktop {

// The JSON form of the active session that the agent publishes and the desktop mirrors.
// The credential-store key of the session cookie never travels in it.
class DesktopSessionSnapshot {
public:
    // Always the ten members, values as held.
    static QJsonObject to_json(const DesktopActiveSessionRecord& record);
    // None for an empty object or when vertical, both URLs and account GUID are all empty.
    static std::optional<DesktopActiveSessionRecord> from_json(const QJsonObject& object);
};

} // namespace zorvan::desktop
