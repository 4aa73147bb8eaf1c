#pragma once

// Checks a snapshot object key by key against the document's table: the exact key set and each
// value's JSON type.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <cmath>
#include <utility>
#include <vector>

namespace zorvan::desktop::agent_test {

enum class JsonKind { boolean, integer, number, string, object, array, object_or_null, digits };

inline const char* json_kind_name(JsonKind kind) {
    switch (kind) {
    case JsonKind::boolean: return "bool";
    case JsonKind::integer: return "integer";
    case JsonKind::number: return "number";
    case JsonKind::string: return "string";
    case JsonKind::object: return "object";
    case JsonKind::array: return "array";
    case JsonKind::object_or_null: return "object or null";
    case JsonKind::digits: return "decimal digits in a string";
    }
    return "?";
}

inline bool has_kind(const QJsonValue& value, JsonKind kind) {
    switch (kind) {
    case JsonKind::boolean: return value.isBool();
    case JsonKind::integer: return value.isDouble() && std::trunc(value.toDouble()) == value.toDouble();
    case JsonKind::number: return value.isDouble();
    case JsonKind::string: return value.isString();
    case JsonKind::object: return value.isObject();
    case JsonKind::array: return value.isArray();
    case JsonKind::object_or_null: return value.isObject() || value.isNull();
    case JsonKind::digits: {
        bool ok = false;
        value.toString().toLongLong(&ok, 10);
        return value.isString() && ok;
    }
    }
    return false;
}

using JsonShape = std::vector<std::pair<const char*, JsonKind>>;

inline void expect_shape(const QJsonObject& object, const JsonShape& shape) {
    QStringList expected;
    for (const auto& [key, kind] : shape) {
        expected << QString::fromLatin1(key);
        EXPECT_TRUE(has_kind(object.value(QLatin1String(key)), kind))
            << key << " should be " << json_kind_name(kind);
    }
    QStringList actual = object.keys();
    expected.sort();
    actual.sort();
    EXPECT_EQ(actual, expected);
}

// The agent snapshot document, section by section.
namespace snapshot_shapes {

inline constexpr JsonKind B = JsonKind::boolean;
inline constexpr JsonKind I = JsonKind::integer;
inline constexpr JsonKind S = JsonKind::string;
inline constexpr JsonKind O = JsonKind::object;
inline constexpr JsonKind A = JsonKind::array;
inline constexpr JsonKind N = JsonKind::object_or_null;

inline const JsonShape kTopLevel = {
    {"ready", B},   {"state", S},       {"profile_id", S},  {"endpoint", S},      {"version", S},
    {"pid", I},     {"uptime_ms", I},   {"connected_clients", I}, {"sequence", I}, {"state_store", O},
    {"secure_store", O}, {"session", O}, {"auth", O},       {"power", O},         {"teams", O},
    {"updates", O}, {"transfer_queue", O}, {"agent_diagnostics", O},
};
inline const JsonShape kStateStore = {{"open", B}, {"path", S}, {"error", S}};
inline const JsonShape kSecureStore = {{"available", B}, {"service", S}};
inline const JsonShape kSession = {{"restore_checked", B}, {"signed_in", B},          {"auth_stale", B},
                            {"account_email", S},   {"error", S},              {"has_active_session", B},
                            {"active", N}};
inline const JsonShape kAuth = {{"state", S},
                         {"busy", B},
                         {"error", S},
                         {"status_text", S},
                         {"browser_verification_pending", B},
                         {"verification_fallback_visible", B},
                         {"challenge_url", S},
                         {"browser_open_token", I},
                         {"mfa_required", B},
                         {"mfa_methods", A}};
inline const JsonShape kPower = {{"prevent_sleep_enabled", B}, {"inhibited", B}, {"system_suspended", B}};
inline const JsonShape kTeams = {{"loading", B},  {"error", S},        {"selected_workspace_id", S}, {"workspace_count", I},
                          {"team_count", I}, {"workspaces", A}, {"members", O},              {"vault_access", O},
                          {"action", O},   {"active_workspace", N}};
inline const JsonShape kTeamsMembers = {{"loading", B}, {"error", S}, {"team_id", S}, {"count", I}, {"members", A}};
inline const JsonShape kTeamsVaultAccess = {{"loading", B},          {"error", S},          {"team_id", S},
                                     {"vault_count", I},      {"member_count", I},   {"entry_count", I},
                                     {"vaults", A},           {"members", A},        {"access", A},
                                     {"unlocked", B},         {"unlocked_team_id", S}, {"unlocked_vault_id", S},
                                     {"unlocked_vault_name", S}};
inline const JsonShape kTeamsAction = {{"busy", B}, {"message", S}, {"error", B}};
inline const JsonShape kUpdates = {
    {"supported", B},      {"checking", B},        {"downloading", B},     {"available", B},
    {"mandatory", B},      {"hard_gate_active", B}, {"required_version_code", I}, {"ready_to_install", B},
    {"windows_msi_install", B}, {"waiting_for_idle", B}, {"installing", B}, {"bytes_received", I},
    {"bytes_total", I},    {"latest_version", S},  {"release_notes_url", S}, {"status_text", S},
    {"error", S},          {"staged_file_path", S}, {"staged_filename", S}, {"install_method", S},
    {"package_manager", S}, {"upgrade_command", S}, {"setup_command", S},   {"can_launch_package_manager", B}};
inline const JsonShape kTransferQueue = {{"relay_records", A}, {"vault_records", A}, {"relay_count", I}, {"vault_count", I}};
inline const JsonShape kDiagnostics = {
    {"main_loop_lag_ms", I}, {"max_main_loop_lag_ms", I}, {"maintenance", O}, {"vault_transfer_lanes", O}};
inline const JsonShape kLanes = {{"capacity", I}, {"busy", I}, {"available", I}};

// Every section and nested object of a built snapshot; `transfer_resources` only as an extra object.
inline void expect_snapshot_document(const QJsonObject& snapshot) {
    QJsonObject top = snapshot;
    if (top.contains("transfer_resources")) {
        EXPECT_TRUE(top.value("transfer_resources").isObject());
        top.remove("transfer_resources");
    }
    expect_shape(top, kTopLevel);
    const std::vector<std::pair<const char*, const JsonShape*>> sections = {
        {"state_store", &kStateStore}, {"secure_store", &kSecureStore}, {"session", &kSession},
        {"auth", &kAuth},              {"power", &kPower},              {"teams", &kTeams},
        {"updates", &kUpdates},        {"transfer_queue", &kTransferQueue}, {"agent_diagnostics", &kDiagnostics},
    };
    for (const auto& [name, shape] : sections) {
        SCOPED_TRACE(name);
        expect_shape(snapshot.value(QLatin1String(name)).toObject(), *shape);
    }
    const QJsonObject teams = snapshot.value("teams").toObject();
    expect_shape(teams.value("members").toObject(), kTeamsMembers);
    expect_shape(teams.value("vault_access").toObject(), kTeamsVaultAccess);
    expect_shape(teams.value("action").toObject(), kTeamsAction);
    expect_shape(snapshot.value("agent_diagnostics").toObject().value("vault_transfer_lanes").toObject(), kLanes);
}

} // namespace snapshot_shapes

} // namespace zorvan::desktop::agent_test
