#include "service/teams_state.h"

namespace zorvan::test_support {

TeamStandInMember* TeamStandInTeam::member_by_email(const QString& email) {
    for (TeamStandInMember& member : members) {
        if (member.email.compare(email.trimmed(), Qt::CaseInsensitive) == 0) return &member;
    }
    return nullptr;
}

TeamStandInMember* TeamStandInTeam::member_by_id(const QString& member_id) {
    for (TeamStandInMember& member : members) {
        if (member.member_id == member_id) return &member;
    }
    return nullptr;
}

TeamStandInVault* TeamStandInTeam::vault(const QString& vault_id) {
    for (TeamStandInVault& vault : vaults) {
        if (vault.vault_id == vault_id) return &vault;
    }
    return nullptr;
}

TeamStandInTeam* TeamsServiceState::team(const QString& team_id) {
    for (TeamStandInTeam& team : teams) {
        if (team.team_id == team_id) return &team;
    }
    return nullptr;
}

QString TeamsServiceState::new_id(const QString& prefix) {
    return QStringLiteral("%1-%2").arg(prefix).arg(next_id++);
}

std::optional<TeamStandInTeam> TeamsServiceState::team_copy(const QString& team_id) const {
    std::lock_guard lock(mutex);
    for (const TeamStandInTeam& team : teams) {
        if (team.team_id == team_id) return team;
    }
    return std::nullopt;
}

bool can_manage_team(const TeamStandInMember& member) {
    return member.is_owner || member.role == QLatin1String(kRoleManageTeams);
}

bool can_manage_members(const TeamStandInMember& member) {
    return can_manage_team(member) || member.role == QLatin1String(kRoleManageMembers);
}

bool can_create_team_in(const TeamStandInMember& member) {
    return can_manage_team(member);
}

} // namespace zorvan::test_support
