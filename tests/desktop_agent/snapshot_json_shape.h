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
    {"updates", O}, {"transfer_queue", O}, {"agent_diagnostics", O}, {"relay", O}, {"vault", O},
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
inline const JsonShape kRelay = {
    {"error", S},          {"receive_error", S}, {"download_metadata_busy", B}, {"download_metadata_retrying", B},
    {"product_context", O}, {"transfer_count", I}, {"active_count", I},         {"completed_count", I},
    {"failed_count", I},   {"transfers", A}};
inline const JsonShape kProductContext = {{"context_key", S}, {"workspace_id", S}, {"loading", B}, {"ready", B},
                                          {"error", S}, {"account_settings", O},
                                          {"client_side_encryption_enabled", B}};
inline const JsonShape kAccountSettings = {{"loaded", B},
                                           {"client_side_encryption_enabled", B},
                                           {"resumable_transfers_enabled", B},
                                           {"detailed_transfer_tracking_enabled", B},
                                           {"store_file_names_enabled", B}};
inline const JsonShape kVault = {
    {"loading", B}, {"action_busy", B}, {"verification_export", O}, {"share_links_loading", B},
    {"admin_loading", B}, {"delete_action_requires_mfa", B}, {"error", S}, {"unlock_error", S},
    {"admin_error", S}, {"selected_workspace_id", S}, {"workspace_count", I}, {"workspaces", A},
    {"active_workspace", N}, {"key_material_unlocked", B}, {"unlocked", B}, {"browser_loaded", B},
    {"search_active", B}, {"search_query", S}, {"search_previous_object_id", S}, {"current_object_id", S},
    {"scope_object_id", S}, {"overview_loaded", B}, {"overview", N}, {"browser", O},
    {"intake_sender_note_object_id", S}, {"intake_sender_note", S}, {"entry_count", I}, {"share_link_count", I},
    {"share_links", A}, {"activity_count", I}, {"activity_page", I}, {"activity_has_previous_page", B},
    {"activity_has_next_page", B}, {"activity", A}, {"settings_loaded", B}, {"settings", N},
    {"vault_intake_count", I}, {"vault_intakes", A}, {"public_vault_intake_loading", B},
    {"public_vault_intake_verification_pending", B}, {"public_vault_intake_url", S},
    {"public_vault_intake_api_base_url", S}, {"public_vault_intake_error", S},
    {"public_vault_intake_manifest_loaded", B}, {"public_vault_intake_manifest", N},
    {"public_vault_intake_challenge_url", S}, {"public_vault_intake_browser_open_token", I}, {"transfer_count", I},
    {"active_count", I}, {"completed_count", I}, {"failed_count", I}, {"transfers", A}, {"sync", O}};
inline const JsonShape kVaultSync = {
    {"context_workspace_id", S}, {"context_loading", B}, {"context_error", S}, {"available", B},
    {"root_loaded", B}, {"root", N}, {"enabled", B}, {"paused", B}, {"busy", B}, {"suspended", B},
    {"background_busy", B}, {"background_sync_root_id", S}, {"background_workspace_id", S}, {"read_only", B},
    {"local_path", S}, {"status_text", S}, {"error", S}, {"progress", O}, {"safety_pending", B},
    {"safety_event", N}, {"conditions", A}, {"condition_count", I}, {"failure_condition_count", I},
    {"warning_condition_count", I}, {"skipped_condition_count", I}, {"unreadable_remote_metadata_count", I},
    {"unreadable_remote_metadata_fingerprints", A}, {"trash_bytes", I}, {"trash_files", I}, {"trash_batches", I},
    {"trash_oldest_created_at", I}, {"trash_batch_list", A}, {"trash_error", S}, {"trash_auto_prune_enabled", B},
    {"trash_retention_days", I}, {"pause_on_empty_scan", B}, {"restore_local_deletes", B}};
inline const JsonShape kSyncProgress = {
    {"active", B},      {"job_id", S},      {"sync_root_id", S}, {"workspace_id", S},
    {"phase_text", S},  {"waiting_for_transfer_memory", B},      {"detail_text", S},
    {"done", I},        {"total", I},       {"progress", JsonKind::number}, {"indeterminate", B}};
inline const JsonShape kSyncRoot = {{"sync_root_id", S}, {"workspace_id", S}, {"vault_id", S},
                                    {"scope_object_id", S}, {"local_path", S}, {"enabled", B},
                                    {"paused", B}, {"read_only", B}, {"last_scan_at", I},
                                    {"updated_at", I}, {"last_error", S}};
inline const JsonShape kSafetyEvent = {
    {"pending", B},        {"sync_root_id", S},  {"workspace_id", S},   {"vault_id", S},
    {"scope_object_id", S}, {"reason", S},       {"fingerprint", S},    {"title", S},
    {"message", S},        {"local_path", S},    {"affected_count", I}, {"planned_remote_deletions", I},
    {"tracked_file_items", I}, {"local_files", I}, {"local_dirs", I},   {"remote_items", I},
    {"created_at", JsonKind::digits}, {"affected_paths", A}};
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
        {"relay", &kRelay},            {"vault", &kVault},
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
    const QJsonObject product_context = snapshot.value("relay").toObject().value("product_context").toObject();
    expect_shape(product_context, kProductContext);
    expect_shape(product_context.value("account_settings").toObject(), kAccountSettings);
    const QJsonObject sync = snapshot.value("vault").toObject().value("sync").toObject();
    expect_shape(sync, kVaultSync);
    expect_shape(sync.value("progress").toObject(), kSyncProgress);
    if (sync.value("root").isObject()) {
        expect_shape(sync.value("root").toObject(), kSyncRoot);
    }
    if (sync.value("safety_event").isObject()) {
        expect_shape(sync.value("safety_event").toObject(), kSafetyEvent);
    }
}

} // namespace snapshot_shapes

} // namespace zorvan::desktop::agent_test
