// The real agent's team management with a signed-in session against the stand-in: creating,
// selecting, renaming, deleting and leaving teams, inviting and changing members, and changing
// members' access to team Vaults, each shown through the teams snapshot the application reads.

#include "agent_teams_signed_in.h"

#include <QJsonArray>

#include <thread>

namespace zorvan::desktop::agent_test {
namespace {

using test_support::Fault;
using test_support::TeamStandInGrant;
using test_support::TeamStandInTeam;
using test_support::TeamStandInVault;

const QString kReefId = QStringLiteral("team-reef");
const QString kLedgerId = QStringLiteral("vault-ledger");
const char kGenerationHeader[] = "X-Zorvanta-Vault-Authorization-Generation";
// An ML-KEM-768 public key is 1184 bytes; nothing is sealed to it here.
const QString kAccessKey = QString::fromLatin1(QByteArray(1184, '\x07').toBase64());

class AgentTeamsManagementProgramTest : public AgentTeamsSignedInFixture {
protected:
    void SetUp() override {
        AgentTeamsSignedInFixture::SetUp();
        test_support::TeamsServiceState& teams = service.teams();
        std::lock_guard lock(teams.mutex);
        TeamStandInTeam& harbour = *teams.team(kHarbourId);
        harbour.members.append(with_key(member("member-cy", "cy@example.com", test_support::kRoleRelay)));
        harbour.members.append(member("member-di", "di@example.com", test_support::kRoleRelay));
        harbour.members.append(with_key(member("member-eve", "eve@example.com", test_support::kRoleRelay)));
        harbour.members.first().access_public_key_b64 = kAccessKey;
        harbour.members.first().has_vault_key_material = true;
        TeamStandInVault ledger;
        ledger.vault_id = kLedgerId;
        ledger.name = QStringLiteral("Ledger");
        // The owner's grant is stored as "write"; the agent shows it as "manage".
        ledger.grants.append(TeamStandInGrant{"member-bo", "write", "c2VhbGVk", 1, 2});
        ledger.grants.append(TeamStandInGrant{"member-cy", "read", "c2VhbGVk", 1, 2});
        harbour.vaults.append(ledger);

        TeamStandInTeam reef;
        reef.team_id = kReefId;
        reef.name = QStringLiteral("Reef");
        reef.home_vertical = QStringLiteral("eu");
        reef.members.append(member("member-ola", "ola@example.com", test_support::kRoleManageTeams, true));
        reef.members.append(member("member-bo-reef", kBoEmail, test_support::kRoleRelay));
        teams.teams.append(reef);
    }

    static test_support::TeamStandInMember with_key(test_support::TeamStandInMember m) {
        m.access_public_key_b64 = kAccessKey;
        m.has_vault_key_material = true;
        return m;
    }

    std::optional<TeamStandInTeam> stand_in_team(const QString& team_id) {
        return service.teams().team_copy(team_id);
    }

    static QStringList member_ids(const QJsonObject& teams) {
        QStringList ids;
        for (const QJsonValue& m : teams.value("members").toObject().value("members").toArray()) {
            ids << m.toObject().value("member_id").toString();
        }
        return ids;
    }

    static QJsonObject access_entry(const QJsonObject& teams, const QString& member_id) {
        for (const QJsonValue& entry : teams.value("vault_access").toObject().value("access").toArray()) {
            if (entry.toObject().value("member_id").toString() == member_id) return entry.toObject();
        }
        return {};
    }

    static QString ledger_generation(const QJsonObject& teams) {
        for (const QJsonValue& vault : teams.value("vault_access").toObject().value("vaults").toArray()) {
            if (vault.toObject().value("vault_id").toString() == kLedgerId) {
                return vault.toObject().value("authorization_generation").toVariant().toString();
            }
        }
        return {};
    }

    static QJsonObject body_of(const test_support::RecordedRequest& request) {
        return QJsonDocument::fromJson(request.body).object();
    }
};

struct ActionCase {
    const char* name;
    const char* method;
    QJsonObject params;
    const char* message;
};

// Requests that change teams, members or Vault access (the reads are GETs).
qsizetype change_requests(const test_support::TestService& service) {
    static const QStringList paths = {"/api/v1/create-team",          "/api/v1/rename-team",
                                      "/api/v1/delete-team",          "/api/v1/leave-team",
                                      "/api/v1/create-team-member",   "/api/v1/update-team-member-permissions",
                                      "/api/v1/remove-team-member",   "/api/v1/team-vault-access"};
    qsizetype count = 0;
    for (const test_support::RecordedRequest& request : service.requests()) {
        if (request.method != "GET" && paths.contains(request.path)) ++count;
    }
    return count;
}

// Runs each case as a refused action: its text with the error flag, and no change request.
void expect_refused_actions(AgentIpcClient& client, const test_support::TestService& service,
                            const std::vector<ActionCase>& cases) {
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = change_requests(service);
        const ipc::RpcResponse reply = client.call(QString::fromLatin1(c.method), c.params);
        ASSERT_TRUE(reply.ok) << reply.error_message.toStdString();
        EXPECT_FALSE(reply.result.value("ok").toBool());
        const QJsonObject action =
            reply.result.value("snapshot").toObject().value("teams").toObject().value("action").toObject();
        EXPECT_EQ(action.value("message").toString(), QString::fromUtf8(c.message));
        EXPECT_TRUE(action.value("error").toBool());
        EXPECT_FALSE(action.value("busy").toBool());
        EXPECT_EQ(change_requests(service), before);
    }
}

TEST_F(AgentTeamsManagementProgramTest, CreatedTeamIsSelectedAndSelectionsAndSettingsAreWritten) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kTeamsProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_bo(client));
        const ipc::RpcResponse refreshed = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(refreshed.result.value("ok").toBool());
        EXPECT_EQ(teams_of(refreshed).value("selected_workspace_id").toString(), "private_workspace");
        // Every listed workspace is remembered for the account.
        EXPECT_TRUE(test_support::wait_until(
            [&] {
                QStringList ids = stored_workspace_ids(home);
                ids.sort();
                return ids == QStringList{"private_workspace", kHarbourId, kReefId};
            },
            10000, 20))
            << stored_workspace_ids(home).join(',').toStdString();

        // Created from the private workspace: no parent team; the follow-up refresh selects it.
        const ipc::RpcResponse created =
            client.call("teams.createTeam", {{"team_name", " Lighthouse "}, {"require_same_region_members", true}});
        ASSERT_TRUE(created.ok);
        EXPECT_TRUE(created.result.value("ok").toBool());
        EXPECT_EQ(action_of(created).value("message").toString(), "Team created.");
        EXPECT_FALSE(action_of(created).value("error").toBool());
        const QList<test_support::RecordedRequest> creates = service.requests_to("/api/v1/create-team");
        ASSERT_EQ(creates.size(), 1);
        EXPECT_FALSE(body_of(creates.first()).contains("team_id"));
        QString lighthouse;
        {
            std::lock_guard lock(service.teams().mutex);
            for (const TeamStandInTeam& team : service.teams().teams) {
                if (team.name == "Lighthouse") lighthouse = team.team_id;
            }
        }
        ASSERT_FALSE(lighthouse.isEmpty());
        EXPECT_TRUE(stand_in_team(lighthouse)->require_same_region_members);
        const QJsonObject after_create = wait_for_teams(
            client, [&](const QJsonObject& t) { return t.value("selected_workspace_id").toString() == lighthouse; });
        EXPECT_TRUE(workspace_ids(after_create).contains(lighthouse));
        EXPECT_TRUE(test_support::wait_until([&] { return stored_active_workspace(home) == lighthouse; }, 10000, 20));

        const ipc::RpcResponse unknown = client.call("teams.selectWorkspace", {{"workspace_id", "team-gone"}});
        ASSERT_TRUE(unknown.ok);
        EXPECT_FALSE(unknown.result.value("ok").toBool());
        EXPECT_EQ(teams_of(unknown).value("error").toString(), "That workspace is no longer available.");
        EXPECT_EQ(teams_of(unknown).value("selected_workspace_id").toString(), lighthouse);

        const ipc::RpcResponse selected = client.call("teams.selectWorkspace", {{"workspace_id", kHarbourId}});
        ASSERT_TRUE(selected.result.value("ok").toBool());
        EXPECT_EQ(teams_of(selected).value("selected_workspace_id").toString(), kHarbourId);
        EXPECT_EQ(teams_of(selected).value("error").toString(), "");
        EXPECT_TRUE(test_support::wait_until([&] { return stored_active_workspace(home) == kHarbourId; }, 10000, 20));

        expect_refused_actions(client, service,
                               {{"blank name", "teams.saveTeamSettings", {{"team_name", "  "}}, "Enter a team name."}});
        const ipc::RpcResponse saved = client.call(
            "teams.saveTeamSettings", {{"team_name", " Harbour North "}, {"require_same_region_members", true}});
        ASSERT_TRUE(saved.ok);
        EXPECT_TRUE(saved.result.value("ok").toBool());
        EXPECT_EQ(action_of(saved).value("message").toString(), "Team settings saved.");
        EXPECT_EQ(stand_in_team(kHarbourId)->name, "Harbour North");
        EXPECT_TRUE(stand_in_team(kHarbourId)->require_same_region_members);
        const QJsonObject after_save = wait_for_teams(client, [](const QJsonObject& t) {
            return workspace_in(t, kHarbourId).value("name").toString() == "Harbour North";
        });
        EXPECT_TRUE(workspace_in(after_save, kHarbourId).value("require_same_region_members").toBool());
    }
    stop_agent(*agent);
}

// bo is a plain member of Reef: every change the role does not allow is refused with its text
// before any request, and bo can still leave. Harbour, which bo owns, is deleted.
TEST_F(AgentTeamsManagementProgramTest, PermissionTextsDeleteAndLeave) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kTeamsProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_and_select(client, kReefId));

        expect_refused_actions(
            client, service,
            {{"settings", "teams.saveTeamSettings", {{"team_name", "Mine"}},
              "You do not have permission to manage this team."},
             {"create", "teams.createTeam", {{"team_name", "Sub"}}, "This workspace cannot create teams."},
             {"invite", "teams.inviteMember", {{"email", "x@example.com"}, {"role", "Relay"}},
              "You do not have permission to invite team members."},
             {"role", "teams.updateMemberRole", {{"member_id", "member-ola"}, {"role", "Relay"}},
              "You do not have permission to update team members."},
             {"remove", "teams.removeMember", {{"member_id", "member-ola"}},
              "You do not have permission to remove team members."},
             {"delete", "teams.deleteTeam", {{"confirmation", "DELETE"}},
              "You do not have permission to delete this team."},
             {"vault access", "teams.saveVaultAccess",
              {{"vault_id", kLedgerId}, {"member_id", "member-ola"}, {"permission", "read"}},
              "Select a team Vault and member."}});
        const ipc::RpcResponse members = client.call("teams.refreshMembers");
        EXPECT_FALSE(members.result.value("ok").toBool());
        EXPECT_EQ(teams_of(members).value("members").toObject().value("error").toString(),
                  "You do not have permission to view team members.");
        const ipc::RpcResponse access = client.call("teams.refreshVaultAccess");
        EXPECT_FALSE(access.result.value("ok").toBool());
        EXPECT_EQ(teams_of(access).value("vault_access").toObject().value("error").toString(),
                  "You do not have permission to manage team Vault access.");
        EXPECT_TRUE(service.requests_to("/api/v1/get-team-members").isEmpty());
        EXPECT_TRUE(service.requests_to("/api/v1/team-vault-access").isEmpty());

        const ipc::RpcResponse left = client.call("teams.leaveTeam");
        ASSERT_TRUE(left.ok);
        EXPECT_TRUE(left.result.value("ok").toBool());
        EXPECT_EQ(action_of(left).value("message").toString(), "Team left.");
        EXPECT_EQ(stand_in_team(kReefId)->members.size(), 1);
        const QJsonObject after_leave =
            wait_for_teams(client, [](const QJsonObject& t) { return !workspace_ids(t).contains(kReefId); });
        EXPECT_EQ(after_leave.value("selected_workspace_id").toString(), "private_workspace");

        ASSERT_TRUE(
            client.call("teams.selectWorkspace", {{"workspace_id", kHarbourId}}).result.value("ok").toBool());
        expect_refused_actions(client, service,
                               {{"lower case", "teams.deleteTeam", {{"confirmation", "delete"}},
                                 "Type DELETE to confirm team deletion."}});
        const ipc::RpcResponse deleted = client.call("teams.deleteTeam", {{"confirmation", " DELETE "}});
        ASSERT_TRUE(deleted.ok);
        EXPECT_TRUE(deleted.result.value("ok").toBool());
        EXPECT_EQ(action_of(deleted).value("message").toString(), "Team deleted.");
        EXPECT_FALSE(stand_in_team(kHarbourId).has_value());
        const QJsonObject after_delete =
            wait_for_teams(client, [](const QJsonObject& t) { return !workspace_ids(t).contains(kHarbourId); });
        EXPECT_EQ(workspace_ids(after_delete), QStringList{"private_workspace"});
        EXPECT_EQ(after_delete.value("selected_workspace_id").toString(), "private_workspace");
        EXPECT_TRUE(
            test_support::wait_until([&] { return stored_active_workspace(home) == "private_workspace"; }, 10000, 20));
    }
    stop_agent(*agent);
}

TEST_F(AgentTeamsManagementProgramTest, InvitesRoleChangesAndRemovals) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kTeamsProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_and_select(client, kHarbourId));
        const ipc::RpcResponse loaded = client.call("teams.refreshMembers");
        ASSERT_TRUE(loaded.result.value("ok").toBool());
        EXPECT_EQ(member_ids(teams_of(loaded)), (QStringList{"member-bo", "member-cy", "member-di", "member-eve"}));

        struct InviteCase {
            const char* name;
            const char* email;
            const char* role;
            const char* service_message;
            const char* shown;
            const char* sent_role; // empty: refused before any request
        };
        const std::vector<InviteCase> invites = {
            {"service message, Admin", "fay@example.com", " Admin ", "Invitation sent.", "Invitation sent.",
             "Manage Members"},
            {"no service message, Relay only", "gus@example.com", "Relay only", "", "Team invite sent.", "Relay"},
            {"lower-case admin", "hal@example.com", "admin", "", "Choose a valid team role.", ""},
            {"blank address", "   ", "Relay", "", "Enter an email address to invite.", ""},
        };
        for (const InviteCase& c : invites) {
            SCOPED_TRACE(c.name);
            {
                std::lock_guard lock(service.teams().mutex);
                service.teams().invite_message = QString::fromLatin1(c.service_message);
            }
            const qsizetype before = service.requests_to("/api/v1/create-team-member").size();
            const ipc::RpcResponse reply = client.call("teams.inviteMember", {{"email", c.email}, {"role", c.role}});
            ASSERT_TRUE(reply.ok);
            const bool sent = *c.sent_role != '\0';
            EXPECT_EQ(reply.result.value("ok").toBool(), sent);
            EXPECT_EQ(action_of(reply).value("message").toString(), QString::fromLatin1(c.shown));
            EXPECT_EQ(action_of(reply).value("error").toBool(), !sent);
            const QList<test_support::RecordedRequest> requests = service.requests_to("/api/v1/create-team-member");
            ASSERT_EQ(requests.size(), before + (sent ? 1 : 0));
            if (sent) {
                EXPECT_EQ(body_of(requests.last()).value("role").toString(), QString::fromLatin1(c.sent_role));
                EXPECT_EQ(body_of(requests.last()).value("email").toString(), QString::fromLatin1(c.email));
            }
        }
        // The invitees show once the member list is loaded again.
        const ipc::RpcResponse invited = client.call("teams.refreshMembers");
        ASSERT_TRUE(invited.result.value("ok").toBool());
        bool fay_listed = false;
        for (const QJsonValue& m : teams_of(invited).value("members").toObject().value("members").toArray()) {
            if (m.toObject().value("email").toString() != "fay@example.com") continue;
            fay_listed = true;
            EXPECT_EQ(m.toObject().value("status").toString(), "invited");
            EXPECT_EQ(m.toObject().value("role").toString(), "Manage Members");
        }
        EXPECT_TRUE(fay_listed);
        EXPECT_EQ(member_ids(teams_of(invited)).size(), 6);

        const ipc::RpcResponse changed =
            client.call("teams.updateMemberRole", {{"member_id", "member-cy"}, {"role", "Manage Members"}});
        ASSERT_TRUE(changed.ok);
        EXPECT_TRUE(changed.result.value("ok").toBool());
        EXPECT_EQ(action_of(changed).value("message").toString(), "Team member updated.");
        EXPECT_EQ(stand_in_team(kHarbourId)->member_by_id("member-cy")->role, "Manage Members");
        const QList<test_support::RecordedRequest> role_requests =
            service.requests_to("/api/v1/update-team-member-permissions");
        ASSERT_EQ(role_requests.size(), 1);
        EXPECT_EQ(body_of(role_requests.first()).value("member_guid").toString(), "member-cy");

        expect_refused_actions(
            client, service,
            {{"unknown member", "teams.removeMember", {{"member_id", "member-zed"}}, "Select a valid team member."},
             {"blank member", "teams.removeMember", {{"member_id", " "}}, "Select a valid team member."}});

        const ipc::RpcResponse removed = client.call("teams.removeMember", {{"member_id", "member-di"}});
        ASSERT_TRUE(removed.ok);
        EXPECT_TRUE(removed.result.value("ok").toBool());
        EXPECT_EQ(action_of(removed).value("message").toString(), "Team member removed.");
        // Gone from the answer's snapshot itself, before any follow-up refresh.
        EXPECT_FALSE(member_ids(teams_of(removed)).contains("member-di"));
        EXPECT_TRUE(member_ids(teams_of(removed)).contains("member-cy"));
        EXPECT_EQ(stand_in_team(kHarbourId)->member_by_id("member-di"), nullptr);
    }
    stop_agent(*agent);
}

TEST_F(AgentTeamsManagementProgramTest, VaultAccessIsReconciledSavedAndRemovedWithItsGeneration) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kTeamsProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_and_select(client, kHarbourId));
        const ipc::RpcResponse loaded = client.call("teams.refreshVaultAccess");
        ASSERT_TRUE(loaded.result.value("ok").toBool())
            << QJsonDocument(teams_of(loaded)).toJson().toStdString();
        QJsonObject teams = teams_of(loaded);
        EXPECT_EQ(ledger_generation(teams), "1");
        EXPECT_EQ(access_entry(teams, "member-bo").value("permission").toString(), "manage");
        EXPECT_FALSE(access_entry(teams, "member-bo").value("can_modify").toBool());
        EXPECT_EQ(access_entry(teams, "member-cy").value("permission").toString(), "read");
        EXPECT_TRUE(access_entry(teams, "member-cy").value("can_modify").toBool());

        // A permission change of an existing grant: the generation header, no key fields.
        const ipc::RpcResponse saved = client.call(
            "teams.saveVaultAccess", {{"vault_id", kLedgerId}, {"member_id", "member-cy"}, {"permission", " Write "}});
        ASSERT_TRUE(saved.ok);
        EXPECT_TRUE(saved.result.value("ok").toBool());
        EXPECT_EQ(action_of(saved).value("message").toString(), "Team Vault access updated.");
        EXPECT_EQ(access_entry(teams_of(saved), "member-cy").value("permission").toString(), "write");
        QList<test_support::RecordedRequest> posts;
        for (const test_support::RecordedRequest& request : service.requests_to("/api/v1/team-vault-access")) {
            if (request.method == "POST") posts << request;
        }
        ASSERT_EQ(posts.size(), 1);
        EXPECT_EQ(posts.first().header(kGenerationHeader), "1");
        const QJsonObject body = body_of(posts.first());
        EXPECT_EQ(body.value("permission").toString(), "write");
        for (const char* key : {"sealed_tmk_b64", "tmk_version", "tmk_wrap_algorithm"}) {
            EXPECT_FALSE(body.contains(QLatin1String(key))) << key;
        }
        EXPECT_EQ(stand_in_team(kHarbourId)->vault(kLedgerId)->grants.value(1).permission, "write");

        const ipc::RpcResponse reloaded = client.call("teams.refreshVaultAccess");
        ASSERT_TRUE(reloaded.result.value("ok").toBool());
        EXPECT_EQ(ledger_generation(teams_of(reloaded)), "2");

        expect_refused_actions(
            client, service,
            {{"member without key material", "teams.saveVaultAccess",
              {{"vault_id", kLedgerId}, {"member_id", "member-di"}, {"permission", "read"}},
              "This member must configure Vault unlock material before access can be granted."},
             {"the owner", "teams.saveVaultAccess",
              {{"vault_id", kLedgerId}, {"member_id", "member-bo"}, {"permission", "read"}},
              "Team owner Vault access cannot be modified."},
             {"a new grant", "teams.saveVaultAccess",
              {{"vault_id", kLedgerId}, {"member_id", "member-eve"}, {"permission", "read"}},
              "Unlock the selected team Vault before granting new access."},
             {"unknown Vault", "teams.saveVaultAccess",
              {{"vault_id", "vault-gone"}, {"member_id", "member-cy"}, {"permission", "read"}},
              "Select a team Vault and member."},
             {"remove the owner", "teams.removeVaultAccess", {{"vault_id", kLedgerId}, {"member_id", "member-bo"}},
              "Team owner Vault access cannot be removed."},
             {"remove unknown member", "teams.removeVaultAccess",
              {{"vault_id", kLedgerId}, {"member_id", "member-zed"}},
              "Select existing team Vault access to remove."}});

        // Another change on the service since the load: the service's own sentence.
        {
            std::lock_guard lock(service.teams().mutex);
            ++service.teams().team(kHarbourId)->vault(kLedgerId)->authorization_generation;
        }
        const ipc::RpcResponse stale = client.call(
            "teams.saveVaultAccess", {{"vault_id", kLedgerId}, {"member_id", "member-cy"}, {"permission", "read"}});
        ASSERT_TRUE(stale.ok);
        EXPECT_FALSE(stale.result.value("ok").toBool());
        EXPECT_EQ(action_of(stale).value("message").toString(),
                  "Team Vault access changed since it was loaded. Refresh and try again.");
        EXPECT_TRUE(action_of(stale).value("error").toBool());
        EXPECT_EQ(stand_in_team(kHarbourId)->vault(kLedgerId)->grants.value(1).permission, "write");

        ASSERT_TRUE(client.call("teams.refreshVaultAccess").result.value("ok").toBool());
        const ipc::RpcResponse removed =
            client.call("teams.removeVaultAccess", {{"vault_id", kLedgerId}, {"member_id", "member-cy"}});
        ASSERT_TRUE(removed.ok);
        EXPECT_TRUE(removed.result.value("ok").toBool());
        EXPECT_EQ(action_of(removed).value("message").toString(), "Team Vault access removed.");
        EXPECT_TRUE(access_entry(teams_of(removed), "member-cy").isEmpty());
        EXPECT_FALSE(access_entry(teams_of(removed), "member-bo").isEmpty());
        QList<test_support::RecordedRequest> deletes;
        for (const test_support::RecordedRequest& request : service.requests_to("/api/v1/team-vault-access")) {
            if (request.method == "DELETE") deletes << request;
        }
        ASSERT_EQ(deletes.size(), 1);
        EXPECT_EQ(deletes.first().header(kGenerationHeader), "3");
        EXPECT_EQ(body_of(deletes.first()).value("member_id").toString(), "member-cy");
        EXPECT_EQ(stand_in_team(kHarbourId)->vault(kLedgerId)->grants.size(), 1);
    }
    stop_agent(*agent);
}

// While a change waits on a slow service, another change is refused at once and the snapshot's
// action stays the running one's.
TEST_F(AgentTeamsManagementProgramTest, ChangeWhileAnActionRunsIsRefusedWithTheUnchangedSnapshot) {
    // Long enough that the refused call is answered while the first one still waits.
    constexpr int kSlowReplyMs = 12000;
    constexpr int kSlowCallTimeoutMs = 90000;
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kTeamsProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_and_select(client, kHarbourId));
        // Loaded now, so no earlier follow-up changes the sections while the action runs.
        ASSERT_TRUE(client.call("teams.refreshMembers").result.value("ok").toBool());
        ASSERT_TRUE(client.call("teams.refreshVaultAccess").result.value("ok").toBool());
        service.set_fault("/api/v1/rename-team", Fault{kSlowReplyMs, false, std::nullopt});

        ipc::RpcResponse slow;
        std::thread first([&] {
            slow = ipc::call_blocking_once(client.endpoint(), "teams.saveTeamSettings", {{"team_name", "Harbour II"}},
                                           5000, kSlowCallTimeoutMs, client.key());
        });
        // No early return while the thread runs: its join comes first.
        EXPECT_TRUE(service.wait_for_requests("/api/v1/rename-team", 1, 30000));
        // The last published snapshot (nothing is published when an action starts).
        const QJsonObject before = client.call("agent.status").result.value("teams").toObject();
        const ipc::RpcResponse refused =
            client.call("teams.inviteMember", {{"email", "x@example.com"}, {"role", "Relay"}});
        const ipc::RpcResponse refused_again =
            client.call("teams.removeVaultAccess", {{"vault_id", kLedgerId}, {"member_id", "member-cy"}});
        first.join();

        for (const ipc::RpcResponse* reply : {&refused, &refused_again}) {
            ASSERT_TRUE(reply->ok);
            EXPECT_FALSE(reply->result.value("ok").toBool());
            const QJsonObject during = teams_of(*reply);
            EXPECT_TRUE(during.value("action").toObject().value("busy").toBool());
            EXPECT_EQ(during.value("action").toObject().value("message").toString(), "");
            EXPECT_EQ(during.value("workspaces"), before.value("workspaces"));
            EXPECT_EQ(during.value("selected_workspace_id"), before.value("selected_workspace_id"));
        }
        EXPECT_EQ(teams_of(refused), teams_of(refused_again));
        EXPECT_EQ(change_requests(service), 1);

        ASSERT_TRUE(slow.ok) << slow.error_message.toStdString();
        EXPECT_TRUE(slow.result.value("ok").toBool());
        EXPECT_EQ(action_of(slow).value("message").toString(), "Team settings saved.");
    }
    stop_agent(*agent);
}

// A team homed on a second instance: its member calls go to that instance's API base, while the
// workspace list still comes from the account's own.
TEST_F(AgentTeamsManagementProgramTest, TeamHomedOnAnotherInstanceIsManagedThere) {
    test_support::TestService far_home;
    ASSERT_TRUE(far_home.start());
    const QString kFarId = QStringLiteral("team-far");
    for (test_support::TestService* instance : {&service, &far_home}) {
        std::lock_guard lock(instance->teams().mutex);
        TeamStandInTeam far;
        far.team_id = kFarId;
        far.name = QStringLiteral("Far");
        far.home_vertical = QStringLiteral("US");
        far.home_app_host = far_home.base_url().toString();
        far.members.append(member("member-bo-far", kBoEmail, test_support::kRoleManageTeams, true));
        far.members.append(member("member-kai", "kai@example.com", test_support::kRoleRelay));
        instance->teams().teams.append(far);
    }
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kTeamsProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_bo(client));
        // The far instance knows the same session.
        far_home.sessions().add_account(bo());
        {
            std::lock_guard lock(far_home.sessions().mutex);
            far_home.sessions().sessions.insert(service.sessions().session_cookies().value(0),
                                                test_support::StandInSession{"bo", false, 0, 0});
        }
        ASSERT_TRUE(client.call("teams.refreshWorkspaces").result.value("ok").toBool());
        ASSERT_TRUE(client.call("teams.selectWorkspace", {{"workspace_id", kFarId}}).result.value("ok").toBool());

        const ipc::RpcResponse members = client.call("teams.refreshMembers");
        ASSERT_TRUE(members.result.value("ok").toBool()) << QJsonDocument(teams_of(members)).toJson().toStdString();
        EXPECT_EQ(member_ids(teams_of(members)), (QStringList{"member-bo-far", "member-kai"}));
        const ipc::RpcResponse invited =
            client.call("teams.inviteMember", {{"email", "lu@example.com"}, {"role", "Relay"}});
        EXPECT_TRUE(invited.result.value("ok").toBool());
        EXPECT_EQ(far_home.requests_to("/api/v1/create-team-member").size(), 1);
        EXPECT_NE(far_home.teams().team_copy(kFarId)->member_by_email("lu@example.com"), nullptr);
        EXPECT_FALSE(far_home.requests_to("/api/v1/get-team-members").isEmpty());
        for (const char* path : {"/api/v1/get-team-members", "/api/v1/create-team-member"}) {
            EXPECT_TRUE(service.requests_to(QLatin1String(path)).isEmpty()) << path;
        }
        EXPECT_TRUE(far_home.requests_to("/api/v1/get-teams").isEmpty());

        // Listed as not reachable from here: it must be opened in its home region first.
        {
            std::lock_guard lock(service.teams().mutex);
            service.teams().team(kFarId)->access_ready = false;
        }
        const ipc::RpcResponse relisted = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(relisted.result.value("ok").toBool());
        EXPECT_EQ(teams_of(relisted).value("selected_workspace_id").toString(), kFarId);
        EXPECT_FALSE(workspace_in(teams_of(relisted), kFarId).value("access_ready").toBool(true));
        const QString home_region = QStringLiteral("Open this workspace in its home region before managing it.");
        expect_refused_actions(client, far_home,
                               {{"invite", "teams.inviteMember", {{"email", "mo@example.com"}, {"role", "Relay"}},
                                 "Open this workspace in its home region before managing it."}});
        const ipc::RpcResponse refused_members = client.call("teams.refreshMembers");
        EXPECT_FALSE(refused_members.result.value("ok").toBool());
        EXPECT_EQ(teams_of(refused_members).value("members").toObject().value("error").toString(), home_region);
    }
    stop_agent(*agent);
}

} // namespace
} // namespace zorvan::desktop::agent_test
