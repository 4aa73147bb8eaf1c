#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/teams/teams_wiring.h"
#include "service/session_service_fixture.h"
#include "service/teams_state.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace agent = zorvan::desktop::agent_detail;

namespace {

using TeamsWiringTest = zorvan::test_support::SessionServiceFixture;

// A rotated cookie in a teams reply reaches the sign-in service's handler, made for the label
// "teams" and the account's GUID (a handler bound to a cookie would drop every rotation).
TEST_F(TeamsWiringTest, ARotatedCookieGoesToTheHandlerMadeForTheAccount) {
    QString cookie = signed_in_cookie("ann");
    agent::AgentSessionState session;
    zorvan::desktop::DesktopActiveSessionRecord record;
    record.global_account_guid = ann().global_account_guid;
    record.api_base_url = service.base_url();
    session.active_session = record;
    agent::AgentIpcRuntimeCommandService context;
    agent::AgentIpcBlockingWorkers workers;
    QStringList made_for;
    QStringList adopted;
    agent::AgentTeamsWiring wiring(agent::AgentTeamsWiring::Inputs{
        .session = &session,
        .session_cookie = [&] { return cookie; },
        .make_rotation_handler =
            [&](const QString& label, const QString& account) {
                made_for.append(label + "/" + account);
                return std::function<void(const QString&)>([&adopted](const QString& value) { adopted.append(value); });
            },
        .report_http_status = {},
        .context = &context,
        .workers = &workers,
        .publisher = {},
        .timeout_ms = 5000,
        .endpoint_config = {},
    });
    agent::AgentIpcFeatureRouter router;
    wiring.add_routes(router);

    service.sessions().rotate_cookie_on_next_reply();
    bool answered = false;
    agent::AgentIpcFeatureRouter::Respond respond = [&](QJsonObject) { answered = true; };
    ASSERT_TRUE(router.route(QJsonObject{{"id", "1"}, {"method", "teams.refreshWorkspaces"}}, respond));
    QDeadlineTimer deadline(10000);
    while (!answered && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(answered);
    EXPECT_EQ(made_for, QStringList{"teams/" + ann().global_account_guid});
    const QStringList live = service.sessions().session_cookies();
    ASSERT_EQ(live.size(), 1);
    EXPECT_EQ(adopted, live);
    EXPECT_EQ(wiring.state().selected_workspace_id, "private_workspace");
    workers.stop(1500);
}

// A team homed on another instance: its member calls go to that instance's API, the account's
// own list still comes from the account's region.
TEST_F(TeamsWiringTest, MemberCallsOfATeamGoToItsHomeInstance) {
    zorvan::test_support::TestService home;
    zorvan::test_support::TestServiceOptions options;
    options.tls = certificates->server_configuration();
    ASSERT_TRUE(home.start(options));
    const QString cookie = signed_in_cookie("ann");
    home.sessions().add_account(ann());
    {
        std::lock_guard lock(home.sessions().mutex);
        home.sessions().sessions.insert(cookie, zorvan::test_support::StandInSession{"ann", false, 0, 0});
    }
    for (zorvan::test_support::TestService* instance : {&service, &home}) {
        zorvan::test_support::TeamsServiceState& state = instance->teams();
        std::lock_guard lock(state.mutex);
        zorvan::test_support::TeamStandInTeam team;
        team.team_id = "team-far";
        team.name = "Far";
        team.home_vertical = "US";
        team.home_app_host = home.base_url().toString();
        zorvan::test_support::TeamStandInMember owner;
        owner.member_id = "m-ann";
        owner.email = "ann@example.com";
        owner.is_owner = true;
        team.members = {owner};
        state.teams = {team};
    }

    agent::AgentSessionState session;
    zorvan::desktop::DesktopActiveSessionRecord record;
    record.global_account_guid = ann().global_account_guid;
    record.api_base_url = service.base_url();
    session.active_session = record;
    // A selection is written before it takes effect.
    session.store_open = true;
    session.store_path = folder.filePath("state.db");
    agent::AgentIpcRuntimeCommandService context;
    agent::AgentIpcBlockingWorkers workers;
    agent::AgentTeamsWiring wiring(agent::AgentTeamsWiring::Inputs{
        .session = &session,
        .session_cookie = [&] { return cookie; },
        .make_rotation_handler = {},
        .report_http_status = {},
        .context = &context,
        .workers = &workers,
        .publisher = {},
        .timeout_ms = 5000,
        .endpoint_config = {},
    });
    agent::AgentIpcFeatureRouter router;
    wiring.add_routes(router);
    const auto call = [&](const QString& method) {
        bool answered = false;
        agent::AgentIpcFeatureRouter::Respond respond = [&](QJsonObject) { answered = true; };
        EXPECT_TRUE(router.route(QJsonObject{{"id", "1"}, {"method", method}}, respond));
        QDeadlineTimer deadline(10000);
        while (!answered && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_TRUE(answered) << method.toStdString();
    };
    call("teams.refreshWorkspaces");
    ASSERT_EQ(wiring.state().workspaces.size(), 2u);
    ASSERT_TRUE(wiring.service().select_workspace("team-far"));
    call("teams.refreshMembers");
    EXPECT_EQ(wiring.state().members_team_id, "team-far");
    EXPECT_EQ(home.requests_to("/api/v1/get-team-members").size(), 1);
    EXPECT_TRUE(service.requests_to("/api/v1/get-team-members").isEmpty());
    EXPECT_EQ(home.requests_to("/api/v1/get-teams").size(), 0);

    // Listed as not yet reachable from here: it must be opened in its home region first.
    {
        std::lock_guard lock(service.teams().mutex);
        service.teams().team("team-far")->access_ready = false;
    }
    call("teams.refreshWorkspaces");
    ASSERT_EQ(wiring.state().selected_workspace_id, "team-far");
    EXPECT_FALSE(wiring.state().workspaces.back().access_ready);
    EXPECT_TRUE(wiring.state().members.empty()); // dropped: the team may not be managed from here
    const qsizetype sent = home.requests().size();
    call("teams.removeMember");
    EXPECT_EQ(wiring.state().action_message, "Open this workspace in its home region before managing it.");
    EXPECT_EQ(home.requests().size(), sent);
    workers.stop(1500);
}

} // namespace
