#include "desktop_agent/teams/teams_service.h"
#include "desktop_client/state/desktop_state_store.h"
#include "service/session_service_fixture.h"
#include "service/teams_state.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <tuple>

namespace agent = zorvan::desktop::agent_detail;
namespace teams = zorvan::desktop::teams;
using zorvan::test_support::Fault;
using zorvan::test_support::RecordedRequest;
using zorvan::test_support::TeamStandInMember;
using zorvan::test_support::TeamStandInTeam;
using zorvan::test_support::TeamsServiceState;

namespace {

const QString kGuid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000a001");

struct Answer {
    bool arrived = false;
    QJsonObject response;
    bool ok() const { return response.value("result").toObject().value("ok").toBool(); }
    QJsonObject teams() const {
        return response.value("result").toObject().value("snapshot").toObject().value("teams").toObject();
    }
};

// The service with a context on the test thread, a real worker pool (or a queue the test runs by
// hand), the stand-in over TLS and a real state database.
class TeamsServiceTest : public zorvan::test_support::SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        cookie_ = signed_in_cookie("ann");
        session_.store_open = true;
        session_.store_path = folder.filePath("state.db");
        {
            zorvan::desktop::SqliteDesktopStateStore store(session_.store_path);
            ASSERT_TRUE(store.open());
        }
        zorvan::desktop::DesktopActiveSessionRecord record;
        record.global_account_guid = kGuid;
        session_.active_session = record;
        session_.has_active_session = true;
        pool_.setMaxThreadCount(4);
        seed_team("team-a", "Alpha", true, QString::fromLatin1(zorvan::test_support::kRoleManageTeams));
        seed_team("team-b", "Beta", false, QString::fromLatin1(zorvan::test_support::kRoleRelay));
        make_service();
    }

    void TearDown() override {
        service_.reset();
        pool_.waitForDone(10000);
        SessionServiceFixture::TearDown();
    }

    // Ann owns the team, or is a member in `role`.
    void seed_team(const QString& id, const QString& name, bool owner, const QString& role) {
        TeamsServiceState& state = service.teams();
        std::lock_guard lock(state.mutex);
        TeamStandInTeam team;
        team.team_id = id;
        team.name = name;
        team.home_vertical = "EU";
        TeamStandInMember boss;
        boss.member_id = id + "-boss";
        boss.email = owner ? "ann@example.com" : "boss@example.com";
        boss.is_owner = true;
        team.members.append(boss);
        if (!owner) {
            TeamStandInMember ann;
            ann.member_id = id + "-ann";
            ann.email = "ann@example.com";
            ann.role = role;
            team.members.append(ann);
        }
        state.teams.append(team);
    }

    void make_service() {
        service_ = std::make_unique<agent::AgentTeamsRuntimeService>();
        agent::AgentTeamsRuntimeService::Dependencies deps;
        deps.session_state = [this]() -> const agent::AgentSessionState& { return session_; };
        deps.session_cookie = [this] { return cookie_; };
        deps.request_context = &context_;
        deps.submit = [this](std::function<void()> job) {
            if (refuse_jobs_) return false;
            if (hold_jobs_) {
                held_.push_back(std::move(job));
                return true;
            }
            pool_.start(std::move(job));
            return true;
        };
        deps.handle_request = [this](const QJsonObject& request, agent::AgentTeamsRuntimeService::Reply reply) {
            follow_ups_.append(request.value("method").toString());
            if (agent::AgentTeamsRuntimeService::ipc_methods().contains(request.value("method").toString())) {
                service_->handle_ipc(request, std::move(reply));
            }
        };
        const auto config = [this] {
            teams::TeamsClientConfig config;
            config.base_url = service.base_url();
            config.session_cookie = cookie_;
            config.timeout_ms = 5000;
            return config;
        };
        deps.teams_client_config = config;
        deps.teams_client_config_for = [config](const teams::TeamWorkspace&) { return config(); };
        deps.report_http_status = [this](int status) { reported_.append(status); };
        deps.publish_snapshot = [this] {
            return QJsonObject{{"sequence", ++sequence_}, {"teams", teams_json()}, {"session", QJsonObject{}}};
        };
        deps.workspace_selection_changed = [this] { ++selection_changes_; };
        service_->configure(std::move(deps));
    }

    QJsonObject teams_json() const {
        const agent::AgentTeamsState& state = service_->state();
        return QJsonObject{{"loading", state.loading},
                           {"error", state.error},
                           {"selected_workspace_id", state.selected_workspace_id},
                           {"workspace_count", static_cast<int>(state.workspaces.size())},
                           {"action", QJsonObject{{"busy", state.action_busy},
                                                  {"message", state.action_message},
                                                  {"error", state.action_error}}}};
    }

    std::shared_ptr<Answer> call(const QString& method, const QJsonObject& params = {}) {
        auto answer = std::make_shared<Answer>();
        service_->handle_ipc(QJsonObject{{"id", "r-" + method}, {"method", method}, {"params", params}},
                             [answer](QJsonObject response) {
                                 answer->arrived = true;
                                 answer->response = std::move(response);
                             });
        return answer;
    }

    // Runs the test thread's events until `done` holds (the replies are posted to the context).
    bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
        QDeadlineTimer deadline(timeout_ms);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    std::shared_ptr<Answer> call_and_wait(const QString& method, const QJsonObject& params = {}) {
        auto answer = call(method, params);
        EXPECT_TRUE(wait_until([&] { return answer->arrived; })) << method.toStdString();
        return answer;
    }

    QString remembered() {
        zorvan::desktop::SqliteDesktopStateStore store(session_.store_path);
        if (!store.open()) return "<closed>";
        const auto row = store.active_workspace(kGuid);
        return row ? row->workspace_id : QString();
    }

    void idle() { wait_until([this] { return pool_.activeThreadCount() == 0; }); QCoreApplication::processEvents(); }

    QString cookie_;
    agent::AgentSessionState session_;
    QObject context_;
    QThreadPool pool_;
    bool refuse_jobs_ = false;
    bool hold_jobs_ = false;
    std::deque<std::function<void()>> held_;
    QStringList follow_ups_;
    QList<int> reported_;
    int sequence_ = 0;
    int selection_changes_ = 0;
    std::unique_ptr<agent::AgentTeamsRuntimeService> service_;
};

TEST_F(TeamsServiceTest, BeforeConfigureRequestsGetTheUnavailableError) {
    agent::AgentTeamsRuntimeService bare;
    QJsonObject response;
    bare.handle_ipc(QJsonObject{{"id", "x"}, {"method", "teams.refreshWorkspaces"}},
                    [&](QJsonObject r) { response = std::move(r); });
    EXPECT_FALSE(response.value("ok").toBool());
    EXPECT_EQ(response.value("error").toObject().value("code").toString(), "ipc_unavailable");
    EXPECT_EQ(response.value("error").toObject().value("message").toString(), "Teams runtime is unavailable");
    EXPECT_TRUE(response.value("error").toObject().value("retryable").toBool());
}

TEST_F(TeamsServiceTest, RefreshSelectsThePrivateWorkspaceAndWritesTheRows) {
    const auto answer = call_and_wait("teams.refreshWorkspaces");
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(answer->teams().value("selected_workspace_id").toString(), "private_workspace");
    EXPECT_EQ(answer->teams().value("workspace_count").toInt(), 3);
    EXPECT_FALSE(service_->state().loading);
    idle();
    zorvan::desktop::SqliteDesktopStateStore store(session_.store_path);
    ASSERT_TRUE(store.open());
    EXPECT_TRUE(wait_until([&] { return store.workspace_contexts(kGuid).size() == 3; }));
    EXPECT_EQ(remembered(), "private_workspace");
}

TEST_F(TeamsServiceTest, SelectionIsWrittenFirstAndComesBackAfterARestart) {
    ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
    idle();
    EXPECT_FALSE(service_->select_workspace("unknown"));
    EXPECT_EQ(service_->state().error, "That workspace is no longer available.");
    EXPECT_EQ(service_->state().selected_workspace_id, "private_workspace");

    // The write cannot be queued: the selection stays where it was.
    refuse_jobs_ = true;
    EXPECT_FALSE(service_->select_workspace("team-a"));
    EXPECT_EQ(service_->state().error, "Could not save the selected workspace.");
    EXPECT_EQ(service_->state().selected_workspace_id, "private_workspace");
    refuse_jobs_ = false;

    EXPECT_TRUE(service_->select_workspace(" team-a "));
    EXPECT_TRUE(service_->state().error.isEmpty());
    EXPECT_EQ(service_->state().selected_workspace_id, "team-a");
    EXPECT_TRUE(wait_until([&] { return remembered() == "team-a"; }));

    // A new service (the agent restarted) comes back to it.
    make_service();
    const auto answer = call_and_wait("teams.refreshWorkspaces");
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(service_->state().selected_workspace_id, "team-a");
}

TEST_F(TeamsServiceTest, OfQuickSelectionsOnlyTheLastIsWritten) {
    ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
    idle();
    ASSERT_TRUE(wait_until([&] { return remembered() == "private_workspace"; }));
    hold_jobs_ = true;
    EXPECT_TRUE(service_->select_workspace("team-a"));
    EXPECT_TRUE(service_->select_workspace("team-b"));
    EXPECT_TRUE(service_->select_workspace("team-a"));
    ASSERT_EQ(held_.size(), 3u);
    held_[0]();
    held_[1]();
    EXPECT_EQ(remembered(), "private_workspace"); // the superseded writes did nothing
    held_[2]();
    EXPECT_EQ(remembered(), "team-a");
}

TEST_F(TeamsServiceTest, OfTwoRefreshesOnlyTheSecondIsApplied) {
    service.set_fault("/api/v1/get-teams", Fault{300, false, std::nullopt});
    const auto first = call("teams.refreshWorkspaces");
    const auto second = call("teams.refreshWorkspaces");
    ASSERT_TRUE(wait_until([&] { return first->arrived; }));
    if (!second->arrived) {
        EXPECT_TRUE(service_->state().loading);
    }
    ASSERT_TRUE(wait_until([&] { return second->arrived; }));
    EXPECT_FALSE(first->ok());
    EXPECT_TRUE(second->ok());
    EXPECT_FALSE(service_->state().loading);
}

TEST_F(TeamsServiceTest, ASignedOutRefreshAndAnExpiredSessionShowTheirTexts) {
    const QString cookie = cookie_;
    cookie_.clear();
    auto answer = call_and_wait("teams.refreshWorkspaces");
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(service_->state().error, "Sign in to load team workspaces.");

    cookie_ = cookie;
    service.sessions().end_session(cookie);
    answer = call_and_wait("teams.refreshWorkspaces");
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(service_->state().error, "Sign in required");
    EXPECT_EQ(reported_, QList<int>{401});
}

TEST_F(TeamsServiceTest, ChecksFailTheActionWithTheirTexts) {
    struct Case {
        const char* name;
        QString select; // empty: nothing selected
        bool signed_in;
        QString method;
        QJsonObject params;
        QString message;
    };
    const std::vector<Case> cases = {
        {"delete without DELETE, even signed out", "team-a", false, "teams.deleteTeam",
         {{"confirmation", "delete"}}, "Type DELETE to confirm team deletion."},
        {"delete signed out", "team-a", false, "teams.deleteTeam", {{"confirmation", " DELETE "}},
         "Sign in to manage teams."},
        {"nothing selected", "", true, "teams.createTeam", {{"team_name", "X"}},
         "Select a workspace before managing teams."},
        {"settings on the private workspace", "private_workspace", true, "teams.saveTeamSettings",
         {{"team_name", "X"}}, "Select a team workspace first."},
        {"settings without the right", "team-b", true, "teams.saveTeamSettings", {{"team_name", "X"}},
         "You do not have permission to manage this team."},
        {"settings with a blank name", "team-a", true, "teams.saveTeamSettings", {{"team_name", "  "}},
         "Enter a team name."},
        {"create where creating is not allowed", "team-b", true, "teams.createTeam", {{"team_name", "X"}},
         "This workspace cannot create teams."},
        {"delete without the right", "team-b", true, "teams.deleteTeam", {{"confirmation", "DELETE"}},
         "You do not have permission to delete this team."},
        {"the owner leaving", "team-a", true, "teams.leaveTeam", {}, "You cannot leave this team from the current account."},
    };
    ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
    idle();
    const QString cookie = cookie_;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        if (!test.select.isEmpty()) {
            ASSERT_TRUE(service_->select_workspace(test.select));
        } else {
            service_->reset();
        }
        cookie_ = test.signed_in ? cookie : QString();
        const qsizetype before = service.requests().size();
        const auto answer = call(test.method, test.params);
        ASSERT_TRUE(answer->arrived); // answered at once, nothing submitted
        EXPECT_FALSE(answer->ok());
        EXPECT_EQ(answer->teams().value("action").toObject().value("message").toString(), test.message);
        EXPECT_TRUE(answer->teams().value("action").toObject().value("error").toBool());
        EXPECT_EQ(service.requests().size(), before);
        if (test.select.isEmpty()) {
            ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
        }
        idle();
    }
}

TEST_F(TeamsServiceTest, ACreatedTeamIsSelectedByTheFollowUpRefresh) {
    ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
    const auto answer = call_and_wait("teams.createTeam", {{"team_name", " Gamma "}});
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(answer->teams().value("action").toObject().value("message").toString(), "Team created.");
    EXPECT_FALSE(answer->teams().value("action").toObject().value("error").toBool());
    const QJsonObject body = QJsonDocument::fromJson(service.requests_to("/api/v1/create-team").last().body).object();
    EXPECT_FALSE(body.contains("team_id"));
    EXPECT_TRUE(follow_ups_.contains("teams.refreshWorkspaces"));
    ASSERT_TRUE(wait_until([&] { return service_->state().workspaces.size() == 4; }));
    ASSERT_TRUE(wait_until([&] { return service_->state().selected_workspace_id.startsWith("team-"); }));
    EXPECT_EQ(service_->state().workspaces.back().name, "Gamma");
    EXPECT_EQ(service_->state().selected_workspace_id, service_->state().workspaces.back().workspace_id);
}

TEST_F(TeamsServiceTest, SettingsSavedDeleteAndLeaveFinishWithTheirMessages) {
    ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
    ASSERT_TRUE(service_->select_workspace("team-a"));
    auto answer = call_and_wait("teams.saveTeamSettings", {{"team_name", " Alpha 2 "}});
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Team settings saved.");
    EXPECT_EQ(service.requests_to("/api/v1/rename-team").last().body,
              R"({"require_same_region_members":false,"team_id":"team-a","team_name":"Alpha 2"})");
    ASSERT_TRUE(wait_until([&] { return !service_->state().loading && service_->state().workspaces.size() == 3 &&
                                        service_->state().workspaces[1].name == "Alpha 2"; }));

    ASSERT_TRUE(service_->select_workspace("team-b"));
    // Until its write lands, a refresh would fall back to the remembered team-a.
    ASSERT_TRUE(wait_until([&] { return remembered() == "team-b"; }));
    answer = call_and_wait("teams.leaveTeam");
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Team left.");
    ASSERT_TRUE(wait_until([&] { return service_->state().workspaces.size() == 2; }));
    EXPECT_EQ(service_->state().selected_workspace_id, "private_workspace");

    ASSERT_TRUE(service_->select_workspace("team-a"));
    answer = call_and_wait("teams.deleteTeam", {{"confirmation", " DELETE "}});
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Team deleted.");
    ASSERT_TRUE(wait_until([&] { return service_->state().workspaces.size() == 1; }));
    EXPECT_FALSE(service.teams().team_copy("team-a").has_value());
}

TEST_F(TeamsServiceTest, AResultAfterTheSelectionChangedIsNotApplied) {
    ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
    ASSERT_TRUE(service_->select_workspace("team-a"));
    service.set_fault("/api/v1/rename-team", Fault{300, false, std::nullopt});
    const auto answer = call("teams.saveTeamSettings", {{"team_name", "Renamed"}});
    EXPECT_TRUE(service_->state().action_busy);
    ASSERT_TRUE(service_->select_workspace("private_workspace"));
    ASSERT_TRUE(wait_until([&] { return answer->arrived; }));
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Workspace changed while saving team settings.");
    EXPECT_TRUE(service_->state().action_error);
    EXPECT_TRUE(follow_ups_.contains("teams.refreshWorkspaces")); // the call itself succeeded
}

TEST_F(TeamsServiceTest, AResetDuringAMutationDropsItsResult) {
    ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
    ASSERT_TRUE(service_->select_workspace("team-a"));
    idle();
    follow_ups_.clear();
    service.set_fault("/api/v1/rename-team", Fault{300, false, std::nullopt});
    const auto answer = call("teams.saveTeamSettings", {{"team_name", "Renamed"}});
    service_->reset();
    ASSERT_TRUE(wait_until([&] { return answer->arrived; }));
    EXPECT_FALSE(answer->ok());
    EXPECT_FALSE(service_->state().action_busy);
    EXPECT_TRUE(service_->state().action_message.isEmpty());
    EXPECT_TRUE(service_->state().workspaces.empty());
    EXPECT_TRUE(follow_ups_.isEmpty());
}

TEST_F(TeamsServiceTest, FailedCallsShowTheServiceTextOrTheFallback) {
    ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
    ASSERT_TRUE(service_->select_workspace("team-b"));
    // The stand-in enforces the owner's right to delete; the workspace flag is forged here.
    const_cast<agent::AgentTeamsState&>(service_->state()).workspaces[2].can_delete_team = true;
    auto answer = call_and_wait("teams.deleteTeam", {{"confirmation", "DELETE"}});
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Only the team owner can delete this team.");
    EXPECT_EQ(reported_.last(), 403);

    service.set_fault("/api/v1/delete-team",
                      Fault{0, false, zorvan::test_support::CannedReply{500, "application/json", R"({"message":"  "})", {}}});
    answer = call_and_wait("teams.deleteTeam", {{"confirmation", "DELETE"}});
    EXPECT_EQ(service_->state().action_message, "Failed to delete team.");
}

} // namespace

namespace {

class TeamsMemberMethodsTest : public TeamsServiceTest {
protected:
    void SetUp() override {
        TeamsServiceTest::SetUp();
        {
            TeamsServiceState& state = service.teams();
            std::lock_guard lock(state.mutex);
            TeamStandInMember bob;
            bob.member_id = "m-bob";
            bob.email = "bob@example.com";
            state.team("team-a")->members.append(bob);
        }
        ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
        idle();
        ASSERT_TRUE(service_->select_workspace("team-a"));
        // The selection asks for the member list.
        ASSERT_TRUE(wait_until([&] { return service_->state().members.size() == 2; }));
        idle();
    }
};

TEST_F(TeamsMemberMethodsTest, SelectingATeamLoadsItsMembersAndThePrivateWorkspaceRefusesThem) {
    EXPECT_EQ(service_->state().members_team_id, "team-a");
    EXPECT_EQ(service_->state().members[1].member_id, "m-bob");
    ASSERT_TRUE(service_->select_workspace("private_workspace"));
    EXPECT_TRUE(service_->state().members.empty()); // dropped with the selection
    const auto answer = call_and_wait("teams.refreshMembers");
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(service_->state().members_error, "Select a team workspace first.");
}

TEST_F(TeamsMemberMethodsTest, InviteSendsTheCanonicalRoleAndShowsTheServiceText) {
    struct Case {
        const char* name;
        QString email;
        QString role;
        QString service_message; // what the stand-in answers
        bool ok;
        QString action_message;
        QByteArray body; // empty: nothing sent
    };
    const std::vector<Case> cases = {
        {"blank e-mail", "   ", "Relay", "", false, "Enter an email address to invite.", ""},
        {"lower-case admin", "carol@example.com", "admin", "", false, "Choose a valid team role.", ""},
        {"display name with blanks", " carol@example.com ", " Admin ", "Invitation sent to carol.", true,
         "Invitation sent to carol.", R"({"email":"carol@example.com","role":"Manage Members","team_id":"team-a"})"},
        {"no service text", "dave@example.com", "Relay only", "", true, "Team invite sent.",
         R"({"email":"dave@example.com","role":"Relay","team_id":"team-a"})"},
        {"service refusal", "dave@example.com", "Relay", "", false, "That person is already a member of this team.",
         R"({"email":"dave@example.com","role":"Relay","team_id":"team-a"})"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        {
            std::lock_guard lock(service.teams().mutex);
            service.teams().invite_message = test.service_message;
        }
        const qsizetype before = service.requests_to("/api/v1/create-team-member").size();
        follow_ups_.clear();
        const auto answer = call_and_wait("teams.inviteMember", {{"email", test.email}, {"role", test.role}});
        EXPECT_EQ(answer->ok(), test.ok);
        EXPECT_EQ(service_->state().action_message, test.action_message);
        EXPECT_EQ(service_->state().action_error, !test.ok);
        const QList<RecordedRequest> sent = service.requests_to("/api/v1/create-team-member");
        if (test.body.isEmpty()) {
            EXPECT_EQ(sent.size(), before);
        } else {
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.last().body, test.body);
        }
        EXPECT_EQ(follow_ups_.contains("teams.refreshMembers"), test.ok);
        idle();
    }
}

TEST_F(TeamsMemberMethodsTest, RoleChangesAndRemovalsNeedALoadedMember) {
    auto answer = call_and_wait("teams.updateMemberRole", {{"member_id", "m-ghost"}, {"role", "Relay"}});
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Select a valid team member.");

    answer = call_and_wait("teams.updateMemberRole", {{"member_id", " m-bob "}, {"role", "Org Admin"}});
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Team member updated.");
    EXPECT_EQ(service.requests_to("/api/v1/update-team-member-permissions").last().body,
              R"({"member_guid":"m-bob","new_role":"Manage Teams","team_id":"team-a"})");
    idle();

    // Hold the follow-up refresh back: the member is gone from the state before it answers.
    hold_jobs_ = true;
    answer = call("teams.removeMember", {{"member_id", "m-bob"}});
    ASSERT_EQ(held_.size(), 1u);
    hold_jobs_ = false;
    pool_.start(std::move(held_.front()));
    held_.clear();
    hold_jobs_ = true;
    ASSERT_TRUE(wait_until([&] { return answer->arrived; }));
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Team member removed.");
    ASSERT_EQ(service_->state().members.size(), 1u);
    EXPECT_EQ(service_->state().members[0].member_id, "team-a-boss");
    EXPECT_EQ(service.requests_to("/api/v1/remove-team-member").last().method, "DELETE");
    hold_jobs_ = false;
}

TEST_F(TeamsMemberMethodsTest, AMemberWithoutTheRightsGetsThePermissionTexts) {
    ASSERT_TRUE(service_->select_workspace("team-b"));
    idle();
    struct Case {
        const char* method;
        QJsonObject params;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"teams.inviteMember", {{"email", "x@example.com"}, {"role", "Relay"}},
         "You do not have permission to invite team members."},
        {"teams.updateMemberRole", {{"member_id", "m-bob"}, {"role", "Relay"}},
         "You do not have permission to update team members."},
        {"teams.removeMember", {{"member_id", "m-bob"}}, "You do not have permission to remove team members."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.method);
        const auto answer = call(test.method, test.params);
        ASSERT_TRUE(answer->arrived);
        EXPECT_FALSE(answer->ok());
        EXPECT_EQ(service_->state().action_message, test.message);
    }
    const auto refresh = call_and_wait("teams.refreshMembers");
    EXPECT_FALSE(refresh->ok());
    EXPECT_EQ(service_->state().members_error, "You do not have permission to view team members.");
}

} // namespace

namespace {

using zorvan::test_support::TeamStandInGrant;
using zorvan::test_support::TeamStandInVault;

class TeamsVaultAccessTest : public TeamsServiceTest {
protected:
    void SetUp() override {
        TeamsServiceTest::SetUp();
        {
            TeamsServiceState& state = service.teams();
            std::lock_guard lock(state.mutex);
            TeamStandInTeam* team = state.team("team-a");
            for (const auto& [id, email, key] : std::vector<std::tuple<QString, QString, QString>>{
                     {"m-bob", "bob@example.com", "cHVi"}, {"m-carol", "carol@example.com", ""},
                     {"m-dave", "dave@example.com", "ZGF2ZQ=="}}) {
                TeamStandInMember member;
                member.member_id = id;
                member.email = email;
                member.access_public_key_b64 = key;
                member.has_vault_key_material = !key.isEmpty();
                team->members.append(member);
            }
            TeamStandInVault vault;
            vault.vault_id = "v1";
            vault.name = "Shared";
            vault.authorization_generation = 3;
            // The service lists the owner with a lesser permission; the agent shows "manage".
            vault.grants = {TeamStandInGrant{"team-a-boss", "read", "b3duZXI=", 1, 2},
                            TeamStandInGrant{"m-bob", "read", "Ym9i", 1, 2}};
            team->vaults = {vault};
        }
        ASSERT_TRUE(call_and_wait("teams.refreshWorkspaces")->ok());
        idle();
        ASSERT_TRUE(service_->select_workspace("team-a"));
        ASSERT_TRUE(wait_until([&] { return service_->state().vault_access_entries.size() == 2; }));
        idle();
    }

    const teams::TeamVaultAccessEntry* entry(const QString& member_id) const {
        for (const teams::TeamVaultAccessEntry& row : service_->state().vault_access_entries) {
            if (row.member_id == member_id) return &row;
        }
        return nullptr;
    }
};

TEST_F(TeamsVaultAccessTest, RefreshReconcilesTheOwnersGrant) {
    ASSERT_NE(entry("team-a-boss"), nullptr);
    EXPECT_EQ(entry("team-a-boss")->permission, "manage");
    EXPECT_FALSE(entry("team-a-boss")->can_modify);
    EXPECT_TRUE(entry("m-bob")->can_modify);
    EXPECT_EQ(service_->state().vault_access_vaults.at(0).authorization_generation, "3");
    EXPECT_EQ(service_->state().vault_access_team_id, "team-a");
}

TEST_F(TeamsVaultAccessTest, APermissionChangeCarriesTheGenerationAndShowsAtOnce) {
    hold_jobs_ = true;
    const auto answer = call("teams.saveVaultAccess", {{"vault_id", "v1"}, {"member_id", "m-bob"},
                                                       {"permission", " Read_Write "}});
    ASSERT_EQ(held_.size(), 1u);
    pool_.start(std::move(held_.front()));
    held_.clear();
    ASSERT_TRUE(wait_until([&] { return answer->arrived; }));
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Team Vault access updated.");
    EXPECT_EQ(entry("m-bob")->permission, "write"); // before the follow-up refresh ran
    EXPECT_EQ(entry("m-bob")->permission_label, "Read and write");
    ASSERT_EQ(held_.size(), 1u); // the follow-up refresh
    const RecordedRequest sent = service.requests_to("/api/v1/team-vault-access").last();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("X-Zorvanta-Vault-Authorization-Generation"), "3");
    EXPECT_EQ(sent.body, R"({"member_id":"m-bob","permission":"write","team_id":"team-a","vault_id":"v1"})");
    hold_jobs_ = false;
    pool_.start(std::move(held_.front()));
    held_.clear();
    ASSERT_TRUE(wait_until([&] { return service_->state().vault_access_vaults.at(0).authorization_generation == "4"; }));
}

TEST_F(TeamsVaultAccessTest, ChangesThatCannotGoOutFailWithTheirTexts) {
    struct Case {
        const char* name;
        QString method;
        QJsonObject params;
        QString message;
    };
    const std::vector<Case> cases = {
        {"member without key material", "teams.saveVaultAccess", {{"vault_id", "v1"}, {"member_id", "m-carol"}},
         "This member must configure Vault unlock material before access can be granted."},
        {"a new grant without the team key", "teams.saveVaultAccess", {{"vault_id", "v1"}, {"member_id", "m-dave"}},
         "Unlock the selected team Vault before granting new access."},
        {"the owner", "teams.saveVaultAccess", {{"vault_id", "v1"}, {"member_id", "team-a-boss"}},
         "Team owner Vault access cannot be modified."},
        {"the owner's removal", "teams.removeVaultAccess", {{"vault_id", "v1"}, {"member_id", "team-a-boss"}},
         "Team owner Vault access cannot be removed."},
        {"an unknown Vault", "teams.saveVaultAccess", {{"vault_id", "v2"}, {"member_id", "m-bob"}},
         "Select a team Vault and member."},
        {"an untrimmed member id", "teams.removeVaultAccess", {{"vault_id", "v1"}, {"member_id", " m-bob"}},
         "Select existing team Vault access to remove."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const qsizetype before = service.requests().size();
        const auto answer = call(test.method, test.params);
        ASSERT_TRUE(answer->arrived);
        EXPECT_FALSE(answer->ok());
        EXPECT_EQ(service_->state().action_message, test.message);
        EXPECT_EQ(service.requests().size(), before);
    }
}

TEST_F(TeamsVaultAccessTest, RemovalAndAStaleGeneration) {
    {
        std::lock_guard lock(service.teams().mutex);
        service.teams().team("team-a")->vaults[0].authorization_generation = 9; // changed elsewhere
    }
    auto answer = call_and_wait("teams.saveVaultAccess", {{"vault_id", "v1"}, {"member_id", "m-bob"},
                                                          {"permission", "manage"}});
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(service_->state().action_message,
              "Team Vault access changed since it was loaded. Refresh and try again.");
    EXPECT_EQ(reported_.last(), 409);

    ASSERT_TRUE(call_and_wait("teams.refreshVaultAccess")->ok());
    answer = call_and_wait("teams.removeVaultAccess", {{"vault_id", "v1"}, {"member_id", "m-bob"}});
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(service_->state().action_message, "Team Vault access removed.");
    EXPECT_EQ(service.requests_to("/api/v1/team-vault-access").last().method, "DELETE");
    EXPECT_EQ(service.requests_to("/api/v1/team-vault-access").last().header("X-Zorvanta-Vault-Authorization-Generation"),
              "9");
    EXPECT_TRUE(wait_until([&] { return entry("m-bob") == nullptr; }));
}

} // namespace
