#pragma once

// The agent's power state and its persisted prevent-sleep setting.

#include <QString>

#include <optional>

namespace zorvan::desktop::agent_detail {

struct AgentPowerState {
    bool prevent_sleep_enabled = true;
    bool inhibited = false;
    bool system_suspended = false;
};

QString prevent_sleep_setting_key();
// No value or an unknown text keeps sleep prevention on.
bool parse_prevent_sleep_setting(const std::optional<QString>& text);

} // namespace zorvan::desktop::agent_detail
