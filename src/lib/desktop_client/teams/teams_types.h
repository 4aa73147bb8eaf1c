#pragma once

// Team records as the agent's snapshot carries them: the workspaces the user can open, the
// members of the selected team and the team Vault access lists, with their JSON codecs, the
// role and permission normalisers and the display labels. Plain values and pure functions;
// safe on any thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

#include "desktop_client/state/desktop_state_records.h"

namespace zorvan::desktop::teams {

struct TeamWorkspace {
    QString workspace_id;
    QString name;
    QString owner_email;
    QString role;
    QString home_vertical;
    QString home_vertical_display_name;
    QString home_app_host;
    QString current_vertical;
    QUrl open_url;
    bool private_workspace = false;
    bool is_owner = false;
    bool can_leave_team = false;
    bool can_manage_team = false;
    bool can_manage_team_members = false;
    bool can_delete_team = false;
    bool can_create_team = false;
    bool can_create_team_vault = false;
    bool can_request_team_migration = false;
    bool require_same_region_members = false;
    bool remote_access = false;
    bool access_ready = true;
};

struct TeamMember {
    QString member_id;
    QString email;
    QString role;
    QString status;
    bool is_team_owner = false;
    bool is_self = false;
    bool can_edit_role = false;
    bool can_remove = false;
};

struct TeamVaultAccessVault {
    QString vault_id;
    QString name;
    QString authorization_generation;
};

struct TeamVaultAccessMember {
    QString member_id;
    QString email;
    QString status;
    QString team_role;
    QString access_key_algorithm;
    QString access_public_key_b64;
    bool is_team_owner = false;
    bool has_vault_key_material = false;
};

struct TeamVaultAccessEntry {
    QString vault_id;
    QString vault_name;
    QString member_id;
    QString member_email;
    QString member_status;
    QString team_role;
    QString permission;
    QString permission_label;
    bool has_tmk_grant = false;
    bool can_modify = true;
};

// Trimmed and lower-cased first: "manage" for manage/admin, "write" for write/read_write,
// "read" for anything else.
QString normalize_vault_permission(const QString& permission);
// "Manage access", "Read and write" or "Read only".
QString vault_permission_label(const QString& permission);
// The canonical role of a trimmed role or its display name; empty for anything else.
QString normalize_team_role(const QString& role);
QString member_status_label(const QString& status);
QString team_role_label(const QString& role, bool is_owner, bool private_workspace);
QString team_role_label(const TeamWorkspace& workspace);
QString workspace_access_label(const TeamWorkspace& workspace);
QString private_workspace_id();

// One to nineteen digits, the first 1 to 9, at most the largest signed 64-bit value; untrimmed.
bool is_valid_authorization_generation(const QString& text);

// The trimmed string under `key` when not empty, else `fallback` unchanged.
QString json_string_or(const QJsonObject& object, const QString& key, const QString& fallback);
// Trimmed; empty gives an empty URL, anything else is parsed tolerantly.
QUrl url_from_text(const QString& text);

// The owner's grants read "manage" and cannot be changed; grants of members that are not in the
// member list cannot be changed either; every other grant can.
void reconcile_team_vault_access_entries(std::vector<TeamVaultAccessEntry>& entries,
                                         const std::vector<TeamVaultAccessMember>& members);

DesktopWorkspaceContextRecord make_workspace_persist_record(const QString& global_account_guid,
                                                            const TeamWorkspace& workspace);

// Decoders: no record when the identifier is missing (and, for a team Vault, without a valid
// authorization generation); list decoders skip non-objects and rejected elements.
std::optional<TeamWorkspace> team_workspace_from_json(const QJsonObject& object);
std::vector<TeamWorkspace> team_workspaces_from_json(const QJsonArray& array);
std::optional<TeamMember> team_member_from_json(const QJsonObject& object);
std::vector<TeamMember> team_members_from_json(const QJsonArray& array);
std::optional<TeamVaultAccessVault> team_vault_access_vault_from_json(const QJsonObject& object);
std::vector<TeamVaultAccessVault> team_vault_access_vaults_from_json(const QJsonArray& array);
std::optional<TeamVaultAccessMember> team_vault_access_member_from_json(const QJsonObject& object);
std::vector<TeamVaultAccessMember> team_vault_access_members_from_json(const QJsonArray& array);
std::optional<TeamVaultAccessEntry> team_vault_access_entry_from_json(const QJsonObject& object);
std::vector<TeamVaultAccessEntry> team_vault_access_entries_from_json(const QJsonArray& array);

QJsonObject team_workspace_to_json(const TeamWorkspace& workspace);
QJsonArray team_workspaces_to_json(const std::vector<TeamWorkspace>& workspaces);
QJsonObject team_member_to_json(const TeamMember& member);
QJsonArray team_members_to_json(const std::vector<TeamMember>& members);
QJsonObject team_vault_access_vault_to_json(const TeamVaultAccessVault& vault);
QJsonArray team_vault_access_vaults_to_json(const std::vector<TeamVaultAccessVault>& vaults);
QJsonObject team_vault_access_member_to_json(const TeamVaultAccessMember& member);
QJsonArray team_vault_access_members_to_json(const std::vector<TeamVaultAccessMember>& members);
QJsonObject team_vault_access_entry_to_json(const TeamVaultAccessEntry& entry);
QJsonArray team_vault_access_entries_to_json(const std::vector<TeamVaultAccessEntry>& entries);

} // namespace zorvan::desktop::teams
