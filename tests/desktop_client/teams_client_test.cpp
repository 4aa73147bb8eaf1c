#include "desktop_client/teams/teams_client.h"
#include "service/child_log_capture.h"
#include "service/session_service_fixture.h"
#include "service/teams_state.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <functional>

namespace teams = zorvan::desktop::teams;
using zorvan::test_support::CannedReply;
using zorvan::test_support::Fault;
using zorvan::test_support::RecordedRequest;
using zorvan::test_support::TeamStandInGrant;
using zorvan::test_support::TeamStandInMember;
using zorvan::test_support::TeamStandInTeam;
using zorvan::test_support::TeamStandInVault;
using zorvan::test_support::TeamsServiceState;

namespace {

// The team id holds a slash, a plus and a space, so the query shows its escaping.
const QString kTeamId = QStringLiteral("t/1+x y");
const QString kEncodedTeamId = QStringLiteral("t%2F1%2Bx%20y");

CannedReply raw_reply(int status, const QByteArray& body, zorvan::test_support::HeaderList headers = {}) {
    return CannedReply{status, "application/json", body, std::move(headers)};
}

class TeamsClientTest : public zorvan::test_support::SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        cookie_ = signed_in_cookie("ann");
        TeamsServiceState& state = service.teams();
        std::lock_guard lock(state.mutex);
        TeamStandInTeam team;
        team.team_id = kTeamId;
        team.name = "Design";
        team.home_vertical = "EU";
        TeamStandInMember owner;
        owner.member_id = "m-ann";
        owner.email = "ann@example.com";
        owner.is_owner = true;
        TeamStandInMember bob;
        bob.member_id = "m-bob";
        bob.email = "bob@example.com";
        bob.access_public_key_b64 = "cHVi";
        bob.has_vault_key_material = true;
        team.members = {owner, bob};
        TeamStandInVault vault;
        vault.vault_id = "v1";
        vault.name = "Shared";
        vault.authorization_generation = 5;
        vault.grants = {TeamStandInGrant{"m-bob", "read", "c2VhbGVk", 1, 2}};
        team.vaults = {vault};
        state.teams = {team};
    }

    teams::TeamsClientConfig config() const {
        teams::TeamsClientConfig config;
        config.base_url = service.url("/ignored/base/path");
        config.session_cookie = cookie_;
        config.timeout_ms = 5000;
        return config;
    }

    RecordedRequest last_request() const { return service.requests().last(); }

    QString cookie_;
};

// One mutation of the client, run in sequence against the stand-in's changing memory.
struct WireCase {
    const char* name;
    std::function<teams::TeamMutationResult(teams::TeamsClient&)> call;
    QByteArray method;
    QString path;
    QByteArray body;
    QByteArray generation; // the header expected, empty for none
    bool ok;
};

TEST_F(TeamsClientTest, MutationsSendSortedCompactBodiesWithTheirMethodsAndKeys) {
    teams::TeamsClient client(config());
    const std::vector<WireCase> cases = {
        {"create from the private workspace sends no team id",
         [](auto& c) { return c.create_team({" New ", " private_workspace ", false}); }, "POST",
         "/api/v1/create-team", R"({"require_same_region_members":false,"team_name":"New"})", "", true},
        {"create inside a team names the parent",
         [](auto& c) { return c.create_team({"Sub", " " + kTeamId + " ", true}); }, "POST", "/api/v1/create-team",
         R"({"require_same_region_members":true,"team_id":"t/1+x y","team_name":"Sub"})", "", true},
        {"settings without optional fields send the team id alone",
         [](auto& c) { return c.rename_team({kTeamId, std::nullopt, std::nullopt}); }, "POST", "/api/v1/rename-team",
         R"({"team_id":"t/1+x y"})", "", true},
        {"settings with both fields",
         [](auto& c) { return c.rename_team({kTeamId, QString(" Renamed "), true}); }, "POST",
         "/api/v1/rename-team", R"({"require_same_region_members":true,"team_id":"t/1+x y","team_name":"Renamed"})",
         "", true},
        {"invite", [](auto& c) { return c.invite_member({kTeamId, " carol@example.com ", " Manage Members "}); },
         "POST", "/api/v1/create-team-member",
         R"({"email":"carol@example.com","role":"Manage Members","team_id":"t/1+x y"})", "", true},
        {"role change sends member_guid",
         [](auto& c) { return c.update_member_role({kTeamId, " m-bob ", "Manage Members"}); }, "POST",
         "/api/v1/update-team-member-permissions",
         R"({"member_guid":"m-bob","new_role":"Manage Members","team_id":"t/1+x y"})", "", true},
        {"grant with a sealed key sends member_id and the key fields",
         [](auto& c) {
             return c.update_team_vault_access({kTeamId, " v1 ", "5", " m-bob ", "read_write", " c2VhbGVk ", 1, 2});
         },
         "POST", "/api/v1/team-vault-access",
         R"({"member_id":"m-bob","permission":"write","sealed_tmk_b64":"c2VhbGVk","team_id":"t/1+x y","tmk_version":1,"tmk_wrap_algorithm":2,"vault_id":"v1"})",
         "5", true},
        {"permission-only change sends no key fields",
         [](auto& c) { return c.update_team_vault_access({kTeamId, "v1", "6", "m-bob", "admin", "  ", 1, 2}); },
         "POST", "/api/v1/team-vault-access",
         R"({"member_id":"m-bob","permission":"manage","team_id":"t/1+x y","vault_id":"v1"})", "6", true},
        {"access removal is a DELETE with a body",
         [](auto& c) { return c.delete_team_vault_access({kTeamId, "v1", "7", "m-bob"}); }, "DELETE",
         "/api/v1/team-vault-access", R"({"member_id":"m-bob","team_id":"t/1+x y","vault_id":"v1"})", "7", true},
        {"member removal is a DELETE with member_guid",
         [](auto& c) { return c.remove_member({kTeamId, "m-bob"}); }, "DELETE", "/api/v1/remove-team-member",
         R"({"member_guid":"m-bob","team_id":"t/1+x y"})", "", true},
        {"the owner cannot leave", [](auto& c) { return c.leave_team(" " + kTeamId); }, "DELETE",
         "/api/v1/leave-team", R"({"team_id":"t/1+x y"})", "", false},
        {"delete", [](auto& c) { return c.delete_team(kTeamId + " "); }, "DELETE", "/api/v1/delete-team",
         R"({"team_id":"t/1+x y"})", "", true},
    };
    for (const WireCase& test : cases) {
        SCOPED_TRACE(test.name);
        const teams::TeamMutationResult result = test.call(client);
        EXPECT_EQ(result.ok, test.ok) << result.error_message.toStdString();
        const RecordedRequest request = last_request();
        EXPECT_EQ(request.method, test.method);
        EXPECT_EQ(request.path, test.path);
        EXPECT_TRUE(request.query.isEmpty());
        EXPECT_EQ(request.body, test.body);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("Cookie"), "zv_sid=" + cookie_.toUtf8());
        EXPECT_EQ(request.header("X-Zorvanta-Vault-Authorization-Generation"), test.generation);
        EXPECT_EQ(request.has_header("X-Zorvanta-Vault-Authorization-Generation"), !test.generation.isEmpty());
    }
}

TEST_F(TeamsClientTest, MutationResultsCarryTheServiceTexts) {
    teams::TeamsClient client(config());
    const teams::TeamMutationResult created = client.create_team({"New", "", false});
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(created.http_status, 200);
    EXPECT_EQ(created.message, "Team created.");
    ASSERT_FALSE(created.team_id.isEmpty());
    EXPECT_TRUE(service.teams().team_copy(created.team_id).has_value());

    // An invitation reads "message" whether or not it succeeded.
    const teams::TeamMutationResult refused = client.invite_member({kTeamId, "carol@example.com", "admin"});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.http_status, 400);
    EXPECT_EQ(refused.error_code, "invalid_role");
    EXPECT_EQ(refused.message, "Choose a valid team role.");
    EXPECT_EQ(refused.error_message, "Choose a valid team role.");

    // Other mutations do not read it, and fall back to their own sentence.
    service.set_fault("/api/v1/rename-team", Fault{0, false, raw_reply(500, "{}")});
    const teams::TeamMutationResult failed = client.rename_team({kTeamId, QString("X"), std::nullopt});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.http_status, 500);
    EXPECT_TRUE(failed.message.isEmpty());
    EXPECT_EQ(failed.error_message, "Failed to save team settings.");

    const teams::TeamMutationResult stale = client.update_team_vault_access({kTeamId, "v1", "4", "m-bob", "read", "", 0, 0});
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.http_status, 409);
    EXPECT_EQ(stale.error_code, "vault_authorization_generation_stale");
    EXPECT_EQ(stale.error_message, "Team Vault access changed since it was loaded. Refresh and try again.");
    EXPECT_TRUE(stale.message.isEmpty());
}

TEST_F(TeamsClientTest, AuthorizationGenerationIsSentOnlyWhenValid) {
    struct Case {
        const char* name;
        QString generation;
        int refused_status; // 0: sent
        const char* error_code;
    };
    const std::vector<Case> cases = {
        {"empty", "", 428, "vault_authorization_generation_required"},
        {"zero", "0", 400, "vault_authorization_generation_malformed"},
        {"leading zero", "05", 400, "vault_authorization_generation_malformed"},
        {"letter", "5a", 400, "vault_authorization_generation_malformed"},
        {"sign", "+5", 400, "vault_authorization_generation_malformed"},
        {"blank inside", "5 ", 400, "vault_authorization_generation_malformed"},
        {"twenty digits", "12345678901234567890", 400, "vault_authorization_generation_malformed"},
        {"one above the largest", "9223372036854775808", 400, "vault_authorization_generation_malformed"},
        {"largest", "9223372036854775807", 0, ""},
        {"one", "1", 0, ""},
    };
    teams::TeamsClient client(config());
    for (const Case& test : cases) {
        for (const bool removal : {false, true}) {
            SCOPED_TRACE(std::string(test.name) + (removal ? " (removal)" : " (update)"));
            const qsizetype before = service.requests().size();
            const teams::TeamMutationResult result =
                removal ? client.delete_team_vault_access({kTeamId, "v1", test.generation, "m-bob"})
                        : client.update_team_vault_access({kTeamId, "v1", test.generation, "m-bob", "read", "", 0, 0});
            EXPECT_FALSE(result.ok);
            if (test.refused_status != 0) {
                EXPECT_EQ(service.requests().size(), before);
                EXPECT_EQ(result.http_status, test.refused_status);
                EXPECT_EQ(result.error_code, test.error_code);
                EXPECT_EQ(result.error_message, test.refused_status == 428
                                                    ? "A current Vault authorization generation is required."
                                                    : "The Vault authorization generation is malformed.");
            } else {
                ASSERT_EQ(service.requests().size(), before + 1);
                EXPECT_EQ(last_request().header("X-Zorvanta-Vault-Authorization-Generation"), test.generation.toUtf8());
                EXPECT_EQ(result.http_status, 409); // the Vault is at generation 5
            }
        }
    }
}

TEST_F(TeamsClientTest, ReadsSendTheTeamQueryAndFillTheirLists) {
    teams::TeamsClient client(config());
    const teams::TeamWorkspaceListResult workspaces = client.get_teams();
    ASSERT_TRUE(workspaces.ok) << workspaces.error_message.toStdString();
    EXPECT_EQ(last_request().method, "GET");
    EXPECT_EQ(last_request().path, "/api/v1/get-teams");
    EXPECT_FALSE(last_request().has_header("Content-Type"));
    ASSERT_EQ(workspaces.workspaces.size(), 2u);
    EXPECT_TRUE(workspaces.workspaces[0].private_workspace);
    EXPECT_EQ(workspaces.workspaces[0].workspace_id, "private_workspace");
    EXPECT_EQ(workspaces.workspaces[0].name, "Private Workspace");
    EXPECT_EQ(workspaces.workspaces[1].workspace_id, kTeamId);
    EXPECT_TRUE(workspaces.workspaces[1].is_owner);
    EXPECT_TRUE(workspaces.workspaces[1].can_delete_team);

    const teams::TeamMemberListResult members = client.get_team_members(" " + kTeamId + " ");
    ASSERT_TRUE(members.ok) << members.error_message.toStdString();
    EXPECT_EQ(last_request().path, "/api/v1/get-team-members");
    EXPECT_EQ(last_request().encoded_path.isEmpty(), false);
    EXPECT_EQ(last_request().query.query(QUrl::FullyEncoded), "team_id=" + kEncodedTeamId);
    ASSERT_EQ(members.members.size(), 2u);
    EXPECT_EQ(members.members[0].member_id, "m-ann");
    EXPECT_TRUE(members.members[0].is_self);
    EXPECT_TRUE(members.members[1].can_remove);

    const teams::TeamVaultAccessResult access = client.get_team_vault_access(kTeamId);
    ASSERT_TRUE(access.ok) << access.error_message.toStdString();
    EXPECT_EQ(last_request().path, "/api/v1/team-vault-access");
    EXPECT_EQ(last_request().query.query(QUrl::FullyEncoded), "team_id=" + kEncodedTeamId);
    EXPECT_EQ(access.team_id, kTeamId);
    ASSERT_EQ(access.vaults.size(), 1u);
    EXPECT_EQ(access.vaults[0].authorization_generation, "5");
    ASSERT_EQ(access.members.size(), 2u);
    EXPECT_EQ(access.members[1].access_public_key_b64, "cHVi");
    ASSERT_EQ(access.access.size(), 1u);
    EXPECT_EQ(access.access[0].member_id, "m-bob");
    EXPECT_TRUE(access.access[0].has_tmk_grant);
}

TEST_F(TeamsClientTest, ListReadsRefuseBodiesOfTheWrongShape) {
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        std::function<std::pair<bool, QString>(teams::TeamsClient&)> call;
        bool ok;
        QString message;
        size_t count;
    };
    const auto teams_call = [](teams::TeamsClient& c) {
        const auto r = c.get_teams();
        return std::make_pair(r.ok, r.ok ? QString::number(r.workspaces.size()) : r.error_message);
    };
    const auto members_call = [](teams::TeamsClient& c) {
        const auto r = c.get_team_members("t");
        return std::make_pair(r.ok, r.ok ? QString::number(r.members.size()) : r.error_message);
    };
    const auto access_call = [](teams::TeamsClient& c) {
        const auto r = c.get_team_vault_access("t");
        return std::make_pair(r.ok, r.ok ? QString::number(r.vaults.size() + r.members.size() + r.access.size())
                                         : r.error_message);
    };
    const std::vector<Case> cases = {
        {"team list as an object", "/api/v1/get-teams", R"({"teams":[]})", teams_call, false,
         "Could not load team workspaces.", 0},
        {"team list not JSON", "/api/v1/get-teams", "[", teams_call, false, "Could not load team workspaces.", 0},
        {"team list skips non-objects", "/api/v1/get-teams", R"([1,"x",null,{"id":"a"},[],{}])", teams_call, true,
         "2", 0},
        {"member list as an object", "/api/v1/get-team-members", R"({})", members_call, false,
         "Could not load team members.", 0},
        {"member list drops members without an id", "/api/v1/get-team-members",
         R"([{"member_id":"m1","email":"a"},{"id":"m2"},5,{"id":""}])", members_call, true, "1", 0},
        {"access as an empty object", "/api/v1/team-vault-access", R"({})", access_call, false,
         "Could not load team Vault access.", 0},
        {"access as an array", "/api/v1/team-vault-access", R"([1])", access_call, false,
         "Could not load team Vault access.", 0},
        {"access drops rejected records", "/api/v1/team-vault-access",
         R"({"team_id":"t","vaults":[{"vault_id":"v","authorization_generation":"01"},{"vault_id":"w","authorization_generation":"2"},3],"members":[{"member_id":"m"},{}],"access":[{"vault_id":"v","member_id":"m"},{"vault_id":"v"}]})",
         access_call, true, "3", 0},
    };
    teams::TeamsClient client(config());
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        service.set_fault(test.path, Fault{0, false, raw_reply(200, test.body)});
        const auto [ok, text] = test.call(client);
        EXPECT_EQ(ok, test.ok);
        EXPECT_EQ(text, test.message);
        service.clear_faults();
    }
}

TEST_F(TeamsClientTest, WithoutACookieNoCookieHeaderIsSent) {
    teams::TeamsClientConfig cfg = config();
    cfg.session_cookie.clear();
    teams::TeamsClient client(cfg);
    const teams::TeamWorkspaceListResult result = client.get_teams();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, 401);
    EXPECT_FALSE(result.error_message.isEmpty());
    EXPECT_FALSE(last_request().has_header("Cookie"));
}

TEST_F(TeamsClientTest, ARotatedCookieIsAdoptedOnceAndSentNext) {
    QStringList handed;
    teams::TeamsClientConfig cfg = config();
    cfg.session_cookie_rotation_handler = [&](const QString& cookie) { handed.append(cookie); };
    teams::TeamsClient client(cfg);

    // The same value again changes nothing.
    service.set_fault("/api/v1/get-teams",
                      Fault{0, false, raw_reply(200, "[]", {{"Set-Cookie", "zv_sid=" + cookie_.toUtf8() + "; Path=/"}})});
    ASSERT_TRUE(client.get_teams().ok);
    EXPECT_TRUE(handed.isEmpty());
    EXPECT_EQ(client.session_cookie(), cookie_);
    service.clear_faults();

    service.sessions().rotate_cookie_on_next_reply();
    ASSERT_TRUE(client.get_teams().ok);
    const QStringList live = service.sessions().session_cookies();
    ASSERT_EQ(live.size(), 1);
    ASSERT_NE(live.first(), cookie_);
    EXPECT_EQ(handed, QStringList{live.first()});
    EXPECT_EQ(client.session_cookie(), live.first());

    ASSERT_TRUE(client.get_team_members(kTeamId).ok);
    EXPECT_EQ(last_request().header("Cookie"), "zv_sid=" + live.first().toUtf8());
    EXPECT_EQ(handed.size(), 1);
}

TEST_F(TeamsClientTest, AHungReplyEndsWithStatusZeroAtTheTimeOut) {
    teams::TeamsClientConfig cfg = config();
    cfg.timeout_ms = 300;
    teams::TeamsClient client(cfg);
    service.set_fault("/api/v1/get-teams", Fault{3000, false, std::nullopt});
    QElapsedTimer elapsed;
    elapsed.start();
    const teams::TeamWorkspaceListResult result = client.get_teams();
    EXPECT_LT(elapsed.elapsed(), 2500);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, 0);
    EXPECT_TRUE(result.error_code.isEmpty());
    EXPECT_EQ(result.error_message, "Operation canceled");
    EXPECT_TRUE(result.workspaces.empty());
}

TEST_F(TeamsClientTest, ChildLogsOneLinePerSentRequest) {
    if (!zorvan::test_support::start_child_logger()) {
        GTEST_SKIP() << "runs as a child of another test";
    }
    teams::TeamsClientConfig cfg = config();
    teams::TeamsClient client(cfg);
    client.get_team_members(kTeamId);
    client.rename_team({kTeamId, QString("Renamed"), std::nullopt});
    client.update_team_vault_access({kTeamId, "v1", "", "m-bob", "read", "", 0, 0}); // refused: no line
    cfg.timeout_ms = 200;
    teams::TeamsClient hung(cfg);
    service.set_fault("/api/v1/get-teams", Fault{2000, false, std::nullopt});
    hung.get_teams();
}

TEST_F(TeamsClientTest, LogsOneLinePerSentRequestWithTheEndpointOnly) {
    const QString log = zorvan::test_support::capture_child_log("TeamsClientTest.ChildLogsOneLinePerSentRequest");
    EXPECT_EQ(log.count("desktop_teams http op="), 3) << log.toStdString();
    const std::vector<QString> patterns = {
        R"(desktop_teams http op=get_team_members endpoint=https://127\.0\.0\.1:\d+ status=200 network_error=0 elapsed_ms=\d+\s*$)",
        R"(desktop_teams http op=rename_team endpoint=https://127\.0\.0\.1:\d+ status=200 network_error=0\s*$)",
        R"(desktop_teams http op=get_teams endpoint=https://127\.0\.0\.1:\d+ status=0 network_error=5 elapsed_ms=\d+\s*$)",
    };
    for (const QString& pattern : patterns) {
        SCOPED_TRACE(pattern.toStdString());
        EXPECT_TRUE(log.contains(QRegularExpression(pattern, QRegularExpression::MultilineOption))) << log.toStdString();
    }
    EXPECT_FALSE(log.contains("/api/v1")) << log.toStdString();
    EXPECT_FALSE(log.contains("t%2F1")) << log.toStdString();
    EXPECT_FALSE(log.contains("team_id")) << log.toStdString();
}

} // namespace

namespace {

TEST(TeamsServerListTest, WorkspaceElementsReadIdentityRegionsAndFlags) {
    struct Case {
        const char* name;
        const char* element;
        QString workspace_id;
        bool private_workspace;
        QString name_text;
        QString home;
        QString current;
        bool remote;
        bool access_ready;
        QString open_url;
    };
    const std::vector<Case> cases = {
        {"no id at all is the private workspace", R"({})", "private_workspace", true, "Private Workspace", "", "",
         false, true, ""},
        {"the private id keeps a given name", R"({"id":"private_workspace","team_name":"Mine"})", "private_workspace",
         true, "Mine", "", "", false, true, ""},
        // The fallback of json_string_or is taken as received.
        {"team_id stands in for id, team_name for name", R"({"team_id":" t1 ","team_name":"Team"})", " t1 ", false,
         "Team", "", "", false, true, ""},
        {"a remote personal workspace", R"({"id":"p-9","remote_personal_workspace":true})", "private_workspace", true,
         "Private Workspace", "", "", true, true, ""},
        {"regions compare without case or blanks",
         R"({"id":"t","home_vertical":" eu ","current_vertical":"EU"})", "t", false, "", "EU", "EU", false, true, ""},
        {"current_dc stands in for current_vertical", R"({"id":"t","home_vertical":"eu","current_dc":"us"})", "t",
         false, "", "EU", "US", true, true, ""},
        {"an unknown home is local", R"({"id":"t","current_vertical":"US"})", "t", false, "", "", "US", false, true,
         ""},
        {"remote_team_access", R"({"id":"t","remote_team_access":true})", "t", false, "", "", "", true, true, ""},
        {"remote_workspace_access", R"({"id":"t","remote_workspace_access":true})", "t", false, "", "", "", true,
         true, ""},
        {"a flag as text is no flag", R"({"id":"t","remote_team_access":"true"})", "t", false, "", "", "", false,
         true, ""},
        {"access_ready null", R"({"id":"t","access_ready":null})", "t", false, "", "", "", false, true, ""},
        {"access_ready false", R"({"id":"t","access_ready":false})", "t", false, "", "", "", false, false, ""},
        {"open_url without a scheme", R"({"id":"t","open_url":" eu.example.com/w/1 "})", "t", false, "", "", "",
         false, true, "https://eu.example.com/w/1"},
        {"open_url of blanks", R"({"id":"t","open_url":"   "})", "t", false, "", "", "", false, true, ""},
        {"open_url with a scheme", R"({"id":"t","open_url":"https://x.example/a"})", "t", false, "", "", "", false,
         true, "https://x.example/a"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const teams::TeamWorkspace workspace =
            teams::team_workspace_from_server_json(QJsonDocument::fromJson(test.element).object());
        EXPECT_EQ(workspace.workspace_id, test.workspace_id);
        EXPECT_EQ(workspace.private_workspace, test.private_workspace);
        EXPECT_EQ(workspace.name, test.name_text);
        EXPECT_EQ(workspace.home_vertical, test.home);
        EXPECT_EQ(workspace.current_vertical, test.current);
        EXPECT_EQ(workspace.remote_access, test.remote);
        EXPECT_EQ(workspace.access_ready, test.access_ready);
        EXPECT_EQ(workspace.open_url.toString(), test.open_url);
    }
}

TEST(TeamsServerListTest, MemberElementsNeedAnIdAndKeepTheirTexts) {
    struct Case {
        const char* name;
        const char* element;
        bool kept;
        QString email;
    };
    const std::vector<Case> cases = {
        {"member_id without id is dropped", R"({"member_id":"m1","email":"a"})", false, ""},
        {"an empty id is dropped", R"({"id":""})", false, ""},
        {"texts are kept untrimmed", R"({"id":" m1 ","email":" a@example.com ","role":"Relay"})", true,
         " a@example.com "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto member = teams::team_member_from_server_json(QJsonDocument::fromJson(test.element).object());
        ASSERT_EQ(member.has_value(), test.kept);
        if (member) {
            EXPECT_EQ(member->member_id, " m1 ");
            EXPECT_EQ(member->email, test.email);
        }
    }
    const auto flags = teams::team_member_from_server_json(
        QJsonDocument::fromJson(R"({"id":"m","is_team_owner":true,"is_self":true,"can_edit_role":1,"can_remove":true})")
            .object());
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->is_team_owner);
    EXPECT_TRUE(flags->is_self);
    EXPECT_FALSE(flags->can_edit_role);
    EXPECT_TRUE(flags->can_remove);
}

} // namespace
