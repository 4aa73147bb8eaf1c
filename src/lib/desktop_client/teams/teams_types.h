#pragma once

// Team records as the agent's snapshot carries them: the workspaces the user can open, the
// members of the selected team and the team Vault access lists. Plain values; safe on any
// thread. Only the writers that the snapshot uses are declared here.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <vector>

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

// "manage" for manage/admin, "write" for write/read_write, "read" for anything else (lower-cased).
QString normalize_vault_permission(const QString& permission);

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
