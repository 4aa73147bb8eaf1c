// The team endpoint group: lists a signed-in account's workspaces, the members and the Vault
// access of one team, and carries out the team, member and Vault access changes. Every request
// needs a live session; every change checks the caller's rights (403 with a message); Vault
// access changes check the Vault's authorization generation header (428 missing, 409 stale).

#include "service/session_state.h"
#include "service/teams_state.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace zorvan::test_support {

namespace {

using Sessions = std::shared_ptr<SessionServiceState>;
using Teams = std::shared_ptr<TeamsServiceState>;

const QStringList kRoles = {QString::fromLatin1(kRoleManageTeams), QString::fromLatin1(kRoleManageMembers),
                            QString::fromLatin1(kRoleRelay)};

CannedReply error_reply(int status, const QString& code, const QString& message) {
    return json_reply(status, {{"error", code}, {"message", message}});
}

CannedReply message_reply(const QString& message, QJsonObject extra = {}) {
    if (!message.isEmpty()) extra.insert("message", message);
    return json_reply(200, extra);
}

CannedReply array_reply(const QJsonArray& array) {
    return CannedReply{200, "application/json", QJsonDocument(array).toJson(QJsonDocument::Compact), {}};
}

QJsonObject body_of(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

QString role_of(const TeamStandInMember& member) {
    return member.is_owner ? QString::fromLatin1(kRoleManageTeams) : member.role;
}

QString owner_email(const TeamStandInTeam& team) {
    for (const TeamStandInMember& member : team.members) {
        if (member.is_owner) return member.email;
    }
    return {};
}

QJsonObject workspace_json(const TeamStandInTeam& team, const TeamStandInMember& self, const QString& current) {
    return QJsonObject{{"id", team.team_id},
                       {"name", team.name},
                       {"owner_email", owner_email(team)},
                       {"role", role_of(self)},
                       {"home_vertical", team.home_vertical},
                       {"home_vertical_display_name", team.home_vertical_display_name},
                       {"home_app_host", team.home_app_host},
                       {"current_vertical", current},
                       {"is_owner", self.is_owner},
                       {"can_leave_team", !self.is_owner},
                       {"can_manage_team", can_manage_team(self)},
                       {"can_manage_team_members", can_manage_members(self)},
                       {"can_delete_team", self.is_owner},
                       {"can_create_team", can_create_team_in(self)},
                       {"can_create_team_vault", can_manage_team(self)},
                       {"require_same_region_members", team.require_same_region_members},
                       {"access_ready", team.access_ready}};
}

QJsonObject member_json(const TeamStandInMember& member, const TeamStandInMember& self) {
    const bool is_self = member.member_id == self.member_id;
    const bool changeable = can_manage_members(self) && !member.is_owner && !is_self;
    return QJsonObject{{"id", member.member_id},    {"email", member.email},
                       {"role", role_of(member)},   {"status", member.status},
                       {"is_team_owner", member.is_owner}, {"is_self", is_self},
                       {"can_edit_role", changeable}, {"can_remove", changeable}};
}

QJsonObject vault_access_json(const TeamStandInTeam& team) {
    QJsonArray vaults;
    QJsonArray members;
    QJsonArray access;
    for (const TeamStandInMember& member : team.members) {
        members.append(QJsonObject{{"member_id", member.member_id},
                                   {"email", member.email},
                                   {"status", member.status},
                                   {"team_role", role_of(member)},
                                   {"access_key_algorithm", member.access_key_algorithm},
                                   {"access_public_key_b64", member.access_public_key_b64},
                                   {"is_team_owner", member.is_owner},
                                   {"has_vault_key_material", member.has_vault_key_material}});
    }
    for (const TeamStandInVault& vault : team.vaults) {
        vaults.append(QJsonObject{{"vault_id", vault.vault_id},
                                  {"name", vault.name},
                                  {"authorization_generation", QString::number(vault.authorization_generation)}});
        for (const TeamStandInGrant& grant : vault.grants) {
            const TeamStandInMember* member = const_cast<TeamStandInTeam&>(team).member_by_id(grant.member_id);
            access.append(QJsonObject{{"vault_id", vault.vault_id},
                                      {"vault_name", vault.name},
                                      {"member_id", grant.member_id},
                                      {"member_email", member != nullptr ? member->email : QString()},
                                      {"member_status", member != nullptr ? member->status : QString()},
                                      {"team_role", member != nullptr ? role_of(*member) : QString()},
                                      {"permission", grant.permission},
                                      {"has_tmk_grant", !grant.sealed_tmk_b64.isEmpty()}});
        }
    }
    return QJsonObject{{"team_id", team.team_id}, {"vaults", vaults}, {"members", members}, {"access", access}};
}

// The caller's active membership of the team named in the request, or the failure to answer.
struct Caller {
    TeamStandInTeam* team = nullptr;
    TeamStandInMember* self = nullptr;
    std::optional<CannedReply> refusal;
};

Caller caller_in(TeamsServiceState& teams, const QString& team_id, const StandInAccount& account) {
    Caller caller;
    caller.team = teams.team(team_id.trimmed());
    if (caller.team == nullptr) {
        caller.refusal = error_reply(404, "team_not_found", "That team no longer exists.");
        return caller;
    }
    caller.self = caller.team->member_by_email(account.email);
    if (caller.self == nullptr || caller.self->status != QLatin1String("active")) {
        caller.refusal = error_reply(403, "not_a_member", "You are not a member of this team.");
    }
    return caller;
}

TeamStandInMember new_member(TeamsServiceState& teams, const QString& email, const QString& role) {
    TeamStandInMember member;
    member.member_id = teams.new_id(QStringLiteral("member"));
    member.email = email;
    member.role = role;
    member.access_public_key_b64 = teams.account_access_keys.value(email.toLower());
    member.has_vault_key_material = !member.access_public_key_b64.isEmpty();
    return member;
}

// Drops a member's grants; each Vault whose access changed moves to a new generation.
void drop_grants(TeamStandInTeam& team, const QString& member_id) {
    for (TeamStandInVault& vault : team.vaults) {
        const auto removed = vault.grants.removeIf([&](const TeamStandInGrant& g) { return g.member_id == member_id; });
        if (removed > 0) ++vault.authorization_generation;
    }
}

using TeamHandler = std::function<CannedReply(const RecordedRequest&, TeamsServiceState&, StandInAccount&)>;

EndpointHandler signed_in(const Sessions& sessions, const Teams& teams, TeamHandler handler) {
    return [sessions, teams, handler](const RecordedRequest& request, ServiceState&) {
        return with_session(request, *sessions, [&](StandInAccount& account, StandInSession&) {
            std::lock_guard lock(teams->mutex);
            return handler(request, *teams, account);
        });
    };
}

CannedReply get_teams(const RecordedRequest&, TeamsServiceState& teams, StandInAccount& account) {
    QJsonArray list;
    list.append(QJsonObject{{"id", "private_workspace"},
                            {"name", ""},
                            {"home_vertical", account.home_vertical},
                            {"home_vertical_display_name", account.home_vertical_display_name},
                            {"current_vertical", teams.current_vertical},
                            {"can_create_team", true}});
    for (const TeamStandInTeam& team : teams.teams) {
        for (const TeamStandInMember& member : team.members) {
            if (member.email.compare(account.email, Qt::CaseInsensitive) == 0 &&
                member.status == QLatin1String("active")) {
                list.append(workspace_json(team, member, teams.current_vertical));
            }
        }
    }
    return array_reply(list);
}

CannedReply get_team_members(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    Caller caller = caller_in(teams, request.query.queryItemValue("team_id", QUrl::FullyDecoded), account);
    if (caller.refusal) return *caller.refusal;
    QJsonArray list;
    for (const TeamStandInMember& member : caller.team->members) list.append(member_json(member, *caller.self));
    return array_reply(list);
}

CannedReply get_vault_access(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    Caller caller = caller_in(teams, request.query.queryItemValue("team_id", QUrl::FullyDecoded), account);
    if (caller.refusal) return *caller.refusal;
    return json_reply(200, vault_access_json(*caller.team));
}

CannedReply create_team(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    const QJsonObject body = body_of(request);
    const QString name = body.value("team_name").toString().trimmed();
    if (name.isEmpty()) return error_reply(400, "team_name_required", "Enter a team name.");
    TeamStandInTeam team;
    if (body.contains("team_id")) {
        Caller caller = caller_in(teams, body.value("team_id").toString(), account);
        if (caller.refusal) return *caller.refusal;
        if (!can_create_team_in(*caller.self)) {
            return error_reply(403, "forbidden", "You do not have permission to create teams here.");
        }
        team.parent_team_id = caller.team->team_id;
        team.home_vertical = caller.team->home_vertical;
        team.home_vertical_display_name = caller.team->home_vertical_display_name;
        team.home_app_host = caller.team->home_app_host;
    } else {
        team.home_vertical = account.home_vertical.toUpper();
        team.home_vertical_display_name = account.home_vertical_display_name;
    }
    team.team_id = teams.new_id(QStringLiteral("team"));
    team.name = name;
    team.require_same_region_members = body.value("require_same_region_members").toBool();
    TeamStandInMember owner = new_member(teams, account.email, QString::fromLatin1(kRoleManageTeams));
    owner.is_owner = true;
    team.members.append(owner);
    teams.teams.append(team);
    return message_reply(QStringLiteral("Team created."), {{"id", team.team_id}});
}

CannedReply rename_team(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    const QJsonObject body = body_of(request);
    Caller caller = caller_in(teams, body.value("team_id").toString(), account);
    if (caller.refusal) return *caller.refusal;
    if (!can_manage_team(*caller.self)) {
        return error_reply(403, "forbidden", "You do not have permission to change this team.");
    }
    if (body.contains("team_name")) {
        const QString name = body.value("team_name").toString().trimmed();
        if (name.isEmpty()) return error_reply(400, "team_name_required", "Enter a team name.");
        caller.team->name = name;
    }
    if (body.contains("require_same_region_members")) {
        caller.team->require_same_region_members = body.value("require_same_region_members").toBool();
    }
    return message_reply(QStringLiteral("Team updated."));
}

CannedReply delete_team(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    Caller caller = caller_in(teams, body_of(request).value("team_id").toString(), account);
    if (caller.refusal) return *caller.refusal;
    if (!caller.self->is_owner) return error_reply(403, "forbidden", "Only the team owner can delete this team.");
    const QString team_id = caller.team->team_id;
    teams.teams.removeIf([&](const TeamStandInTeam& team) { return team.team_id == team_id; });
    return message_reply(QStringLiteral("Team deleted."));
}

CannedReply leave_team(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    Caller caller = caller_in(teams, body_of(request).value("team_id").toString(), account);
    if (caller.refusal) return *caller.refusal;
    if (caller.self->is_owner) return error_reply(403, "forbidden", "The team owner cannot leave the team.");
    const QString member_id = caller.self->member_id;
    drop_grants(*caller.team, member_id);
    caller.team->members.removeIf([&](const TeamStandInMember& m) { return m.member_id == member_id; });
    return message_reply(QStringLiteral("You left the team."));
}

CannedReply invite_member(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    const QJsonObject body = body_of(request);
    Caller caller = caller_in(teams, body.value("team_id").toString(), account);
    if (caller.refusal) return *caller.refusal;
    if (!can_manage_members(*caller.self)) {
        return error_reply(403, "forbidden", "You do not have permission to manage team members.");
    }
    const QString email = body.value("email").toString().trimmed();
    const QString role = body.value("role").toString();
    if (!email.contains('@')) return error_reply(400, "invalid_email", "Enter a valid e-mail address.");
    if (!kRoles.contains(role)) return error_reply(400, "invalid_role", "Choose a valid team role.");
    if (caller.team->member_by_email(email) != nullptr) {
        return error_reply(409, "already_member", "That person is already a member of this team.");
    }
    TeamStandInMember member = new_member(teams, email, role);
    member.status = QStringLiteral("invited");
    caller.team->members.append(member);
    return message_reply(teams.invite_message);
}

CannedReply update_member_role(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    const QJsonObject body = body_of(request);
    Caller caller = caller_in(teams, body.value("team_id").toString(), account);
    if (caller.refusal) return *caller.refusal;
    if (!can_manage_members(*caller.self)) {
        return error_reply(403, "forbidden", "You do not have permission to manage team members.");
    }
    TeamStandInMember* member = caller.team->member_by_id(body.value("member_guid").toString());
    if (member == nullptr) return error_reply(404, "member_not_found", "That member is no longer in the team.");
    if (member->is_owner) return error_reply(403, "forbidden", "The team owner's role cannot be changed.");
    const QString role = body.value("new_role").toString();
    if (!kRoles.contains(role)) return error_reply(400, "invalid_role", "Choose a valid team role.");
    member->role = role;
    return message_reply(QStringLiteral("Member updated."));
}

CannedReply remove_member(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    const QJsonObject body = body_of(request);
    Caller caller = caller_in(teams, body.value("team_id").toString(), account);
    if (caller.refusal) return *caller.refusal;
    if (!can_manage_members(*caller.self)) {
        return error_reply(403, "forbidden", "You do not have permission to manage team members.");
    }
    const QString member_id = body.value("member_guid").toString();
    TeamStandInMember* member = caller.team->member_by_id(member_id);
    if (member == nullptr) return error_reply(404, "member_not_found", "That member is no longer in the team.");
    if (member->is_owner) return error_reply(403, "forbidden", "The team owner cannot be removed.");
    drop_grants(*caller.team, member_id);
    caller.team->members.removeIf([&](const TeamStandInMember& m) { return m.member_id == member_id; });
    return message_reply(QStringLiteral("Member removed."));
}

// The checks both Vault access changes share; the target Vault and member when they pass.
struct AccessTarget {
    TeamStandInTeam* team = nullptr;
    TeamStandInVault* vault = nullptr;
    TeamStandInMember* member = nullptr;
    std::optional<CannedReply> refusal;
};

AccessTarget access_target(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    const QJsonObject body = body_of(request);
    AccessTarget target;
    Caller caller = caller_in(teams, body.value("team_id").toString(), account);
    if (caller.refusal) {
        target.refusal = caller.refusal;
        return target;
    }
    if (!can_manage_members(*caller.self)) {
        target.refusal = error_reply(403, "forbidden", "You do not have permission to manage team Vault access.");
        return target;
    }
    target.team = caller.team;
    target.vault = caller.team->vault(body.value("vault_id").toString());
    if (target.vault == nullptr) {
        target.refusal = error_reply(404, "vault_not_found", "That team Vault no longer exists.");
        return target;
    }
    const QByteArray generation = request.header("X-Zorvanta-Vault-Authorization-Generation");
    if (generation.isEmpty()) {
        target.refusal = error_reply(428, "vault_authorization_generation_required",
                                     "A current Vault authorization generation is required.");
        return target;
    }
    if (generation != QByteArray::number(static_cast<qlonglong>(target.vault->authorization_generation))) {
        target.refusal = error_reply(409, "vault_authorization_generation_stale",
                                     "Team Vault access changed since it was loaded. Refresh and try again.");
        return target;
    }
    target.member = caller.team->member_by_id(body.value("member_id").toString());
    if (target.member == nullptr) {
        target.refusal = error_reply(404, "member_not_found", "That member is no longer in the team.");
    } else if (target.member->is_owner) {
        target.refusal = error_reply(403, "forbidden", "The team owner's Vault access cannot be changed.");
    }
    return target;
}

TeamStandInGrant* grant_of(TeamStandInVault& vault, const QString& member_id) {
    for (TeamStandInGrant& grant : vault.grants) {
        if (grant.member_id == member_id) return &grant;
    }
    return nullptr;
}

CannedReply update_vault_access(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    AccessTarget target = access_target(request, teams, account);
    if (target.refusal) return *target.refusal;
    const QJsonObject body = body_of(request);
    const QString permission = body.value("permission").toString();
    if (permission != QLatin1String("manage") && permission != QLatin1String("write") &&
        permission != QLatin1String("read")) {
        return error_reply(400, "invalid_permission", "Choose a valid Vault permission.");
    }
    const QString sealed = body.value("sealed_tmk_b64").toString();
    TeamStandInGrant* grant = grant_of(*target.vault, target.member->member_id);
    if (!sealed.isEmpty() && !target.member->has_vault_key_material) {
        return error_reply(409, "member_key_material_missing", "That member has not set up Vault keys yet.");
    }
    if (sealed.isEmpty() && (grant == nullptr || grant->sealed_tmk_b64.isEmpty())) {
        return error_reply(400, "tmk_grant_required", "New Vault access needs the sealed team Vault key.");
    }
    if (grant == nullptr) {
        target.vault->grants.append(TeamStandInGrant{target.member->member_id, {}, {}, 0, 0});
        grant = &target.vault->grants.last();
    }
    grant->permission = permission;
    if (!sealed.isEmpty()) {
        grant->sealed_tmk_b64 = sealed;
        grant->tmk_version = body.value("tmk_version").toInt();
        grant->tmk_wrap_algorithm = body.value("tmk_wrap_algorithm").toInt();
    }
    ++target.vault->authorization_generation;
    return message_reply(QStringLiteral("Team Vault access updated."));
}

CannedReply delete_vault_access(const RecordedRequest& request, TeamsServiceState& teams, StandInAccount& account) {
    AccessTarget target = access_target(request, teams, account);
    if (target.refusal) return *target.refusal;
    const QString member_id = target.member->member_id;
    if (target.vault->grants.removeIf([&](const TeamStandInGrant& g) { return g.member_id == member_id; }) == 0) {
        return error_reply(404, "grant_not_found", "That member has no access to this Vault.");
    }
    ++target.vault->authorization_generation;
    return message_reply(QStringLiteral("Team Vault access removed."));
}

} // namespace

void install_team_endpoints(ServiceRoutes& routes, const Sessions& sessions, const Teams& teams) {
    routes.add("GET", "/api/v1/get-teams", signed_in(sessions, teams, get_teams));
    routes.add("GET", "/api/v1/get-team-members", signed_in(sessions, teams, get_team_members));
    routes.add("GET", "/api/v1/team-vault-access", signed_in(sessions, teams, get_vault_access));
    routes.add("POST", "/api/v1/team-vault-access", signed_in(sessions, teams, update_vault_access));
    routes.add("DELETE", "/api/v1/team-vault-access", signed_in(sessions, teams, delete_vault_access));
    routes.add("POST", "/api/v1/create-team", signed_in(sessions, teams, create_team));
    routes.add("POST", "/api/v1/rename-team", signed_in(sessions, teams, rename_team));
    routes.add("DELETE", "/api/v1/delete-team", signed_in(sessions, teams, delete_team));
    routes.add("DELETE", "/api/v1/leave-team", signed_in(sessions, teams, leave_team));
    routes.add("POST", "/api/v1/create-team-member", signed_in(sessions, teams, invite_member));
    routes.add("POST", "/api/v1/update-team-member-permissions", signed_in(sessions, teams, update_member_role));
    routes.add("DELETE", "/api/v1/remove-team-member", signed_in(sessions, teams, remove_member));
}

} // namespace zorvan::test_support
