#include "desktop_client/teams/teams_types.h"

#include "desktop_client/json_writing.h"

namespace zorvan::desktop::teams {

QString normalize_vault_permission(const QString& permission) {
    const QString lowered = permission.toLower();
    if (lowered == QLatin1String("manage") || lowered == QLatin1String("admin")) {
        return QStringLiteral("manage");
    }
    if (lowered == QLatin1String("write") || lowered == QLatin1String("read_write")) {
        return QStringLiteral("write");
    }
    return QStringLiteral("read");
}

QJsonObject team_workspace_to_json(const TeamWorkspace& workspace) {
    return QJsonObject{
        {"workspace_id", workspace.workspace_id},
        {"name", workspace.name},
        {"owner_email", workspace.owner_email},
        {"role", workspace.role},
        {"home_vertical", workspace.home_vertical},
        {"home_vertical_display_name", workspace.home_vertical_display_name},
        {"home_app_host", workspace.home_app_host},
        {"current_vertical", workspace.current_vertical},
        {"open_url", url_json_text(workspace.open_url)},
        {"private_workspace", workspace.private_workspace},
        {"is_owner", workspace.is_owner},
        {"can_leave_team", workspace.can_leave_team},
        {"can_manage_team", workspace.can_manage_team},
        {"can_manage_team_members", workspace.can_manage_team_members},
        {"can_delete_team", workspace.can_delete_team},
        {"can_create_team", workspace.can_create_team},
        {"can_create_team_vault", workspace.can_create_team_vault},
        {"can_request_team_migration", workspace.can_request_team_migration},
        {"require_same_region_members", workspace.require_same_region_members},
        {"remote_access", workspace.remote_access},
        {"access_ready", workspace.access_ready},
    };
}

QJsonArray team_workspaces_to_json(const std::vector<TeamWorkspace>& workspaces) {
    return records_to_json(workspaces, team_workspace_to_json);
}

QJsonObject team_member_to_json(const TeamMember& member) {
    return QJsonObject{
        {"member_id", member.member_id},       {"email", member.email},
        {"role", member.role},                 {"status", member.status},
        {"is_team_owner", member.is_team_owner}, {"is_self", member.is_self},
        {"can_edit_role", member.can_edit_role}, {"can_remove", member.can_remove},
    };
}

QJsonArray team_members_to_json(const std::vector<TeamMember>& members) {
    return records_to_json(members, team_member_to_json);
}

QJsonObject team_vault_access_vault_to_json(const TeamVaultAccessVault& vault) {
    return QJsonObject{{"vault_id", vault.vault_id},
                       {"name", vault.name},
                       {"authorization_generation", vault.authorization_generation}};
}

QJsonArray team_vault_access_vaults_to_json(const std::vector<TeamVaultAccessVault>& vaults) {
    return records_to_json(vaults, team_vault_access_vault_to_json);
}

QJsonObject team_vault_access_member_to_json(const TeamVaultAccessMember& member) {
    return QJsonObject{
        {"member_id", member.member_id},
        {"email", member.email},
        {"status", member.status},
        {"team_role", member.team_role},
        {"access_key_algorithm", member.access_key_algorithm},
        {"access_public_key_b64", member.access_public_key_b64},
        {"is_team_owner", member.is_team_owner},
        {"has_vault_key_material", member.has_vault_key_material},
    };
}

QJsonArray team_vault_access_members_to_json(const std::vector<TeamVaultAccessMember>& members) {
    return records_to_json(members, team_vault_access_member_to_json);
}

QJsonObject team_vault_access_entry_to_json(const TeamVaultAccessEntry& entry) {
    return QJsonObject{
        {"vault_id", entry.vault_id},
        {"vault_name", entry.vault_name},
        {"member_id", entry.member_id},
        {"member_email", entry.member_email},
        {"member_status", entry.member_status},
        {"team_role", entry.team_role},
        {"permission", normalize_vault_permission(entry.permission)},
        {"permission_label", entry.permission_label},
        {"has_tmk_grant", entry.has_tmk_grant},
        {"can_modify", entry.can_modify},
    };
}

QJsonArray team_vault_access_entries_to_json(const std::vector<TeamVaultAccessEntry>& entries) {
    return records_to_json(entries, team_vault_access_entry_to_json);
}

} // namespace zorvan::desktop::teams
