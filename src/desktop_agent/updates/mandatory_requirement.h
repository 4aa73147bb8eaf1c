#pragma once

// The persisted mandatory update requirement: one compact JSON text in the settings table of the
// state database, under a key scoped to the running build's update component and channel, so that
// a required update stays enforced across restarts before the next check succeeds.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace zorvan::desktop {
class SqliteDesktopStateStore;
} // namespace zorvan::desktop

namespace zorvan::desktop::agent_detail {

struct AgentMandatoryUpdateRequirement {
    std::int64_t required_version_code = 0;
    QString latest_version;
    QString release_notes_url;
    QString component_code;
    QString distribution_channel;
    std::int64_t observed_at_ms = 0;

    friend bool operator==(const AgentMandatoryUpdateRequirement&, const AgentMandatoryUpdateRequirement&) = default;
};

inline constexpr const char* kMandatoryRequirementSettingPrefix = "updates.mandatory_requirement.v1";

// "updates.mandatory_requirement.v1.<component code>.<channel>"; empty parts leave their dots.
QString mandatory_requirement_setting_key(const QString& component_code, const QString& distribution_channel);

// Compact JSON, members in ascending key order, 64-bit values as decimal strings.
QString mandatory_requirement_json(const AgentMandatoryUpdateRequirement& requirement);
std::optional<AgentMandatoryUpdateRequirement> parse_mandatory_requirement(const QString& text);

// What the three store operations share. `database_open` is the first field of the state-store
// status record, which outlives the update service that holds these operations.
struct MandatoryRequirementStoreAccess {
    const bool* database_open = nullptr;
    SqliteDesktopStateStore* store = nullptr;
    QString key;
};

std::optional<AgentMandatoryUpdateRequirement> load_mandatory_requirement(
    const MandatoryRequirementStoreAccess& access);
bool save_mandatory_requirement(const MandatoryRequirementStoreAccess& access,
                                const AgentMandatoryUpdateRequirement& requirement);
bool clear_mandatory_requirement(const MandatoryRequirementStoreAccess& access);

// The callbacks handed to the update service.
struct MandatoryRequirementCallbacks {
    std::function<std::optional<AgentMandatoryUpdateRequirement>()> load;
    std::function<bool(const AgentMandatoryUpdateRequirement&)> save;
    std::function<bool()> clear;
};
MandatoryRequirementCallbacks make_mandatory_requirement_callbacks(MandatoryRequirementStoreAccess access);

} // namespace zorvan::desktop::agent_detail
