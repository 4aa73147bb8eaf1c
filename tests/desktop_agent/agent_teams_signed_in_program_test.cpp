// The real agent's team workspaces with a signed-in session: the teams calls carry the session
// the sign-in service holds, a cookie rotated in a teams reply goes back to the sign-in side, and
// a rejected session ends it.

#include "agent_teams_signed_in.h"

namespace zorvan::desktop::agent_test {
namespace {

const QString kProfile = kTeamsProfile;
const QString kTeamId = kHarbourId;

using AgentTeamsSignedInProgramTest = AgentTeamsSignedInFixture;

TEST_F(AgentTeamsSignedInProgramTest, RefreshListsTheTeamsAndTheSelectionSurvivesARestart) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_bo(client));

        const ipc::RpcResponse refreshed = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(refreshed.ok) << refreshed.error_message.toStdString();
        QJsonObject teams = teams_of(refreshed);
        EXPECT_TRUE(refreshed.result.value("ok").toBool()) << QJsonDocument(teams).toJson().toStdString();
        EXPECT_EQ(teams.value("error").toString(), "");
        EXPECT_EQ(workspace_ids(teams), (QStringList{"private_workspace", kTeamId}));
        EXPECT_EQ(teams.value("selected_workspace_id").toString(), "private_workspace");

        const ipc::RpcResponse selected = client.call("teams.selectWorkspace", {{"workspace_id", kTeamId}});
        ASSERT_TRUE(selected.ok);
        EXPECT_TRUE(selected.result.value("ok").toBool());
        EXPECT_EQ(teams_of(selected).value("selected_workspace_id").toString(), kTeamId);
    }
    stop_agent(*agent);

    agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        const ipc::RpcResponse refreshed = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(refreshed.ok);
        const QJsonObject teams = teams_of(refreshed);
        EXPECT_TRUE(refreshed.result.value("ok").toBool()) << QJsonDocument(teams).toJson().toStdString();
        EXPECT_EQ(workspace_ids(teams), (QStringList{"private_workspace", kTeamId}));
        EXPECT_EQ(teams.value("selected_workspace_id").toString(), kTeamId);
    }
    stop_agent(*agent);
}

// The stand-in drops the old cookie when it rotates one, so the second refresh succeeds only
// with the cookie adopted from the first teams reply.
TEST_F(AgentTeamsSignedInProgramTest, CookieRotatedInATeamsReplyIsAdoptedAndWritten) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_bo(client));
        const QString first = service.sessions().session_cookies().value(0);
        EXPECT_EQ(stored_cookie(home), first);

        service.sessions().rotate_cookie_on_next_reply();
        const ipc::RpcResponse rotated = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(rotated.ok);
        EXPECT_TRUE(rotated.result.value("ok").toBool());
        const QStringList cookies = service.sessions().session_cookies();
        ASSERT_EQ(cookies.size(), 1);
        ASSERT_NE(cookies.first(), first);

        const ipc::RpcResponse again = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(again.ok);
        EXPECT_TRUE(again.result.value("ok").toBool()) << QJsonDocument(teams_of(again)).toJson().toStdString();
        EXPECT_TRUE(again.result.value("snapshot").toObject().value("session").toObject().value("signed_in").toBool());
        EXPECT_TRUE(test_support::wait_until([&] { return stored_cookie(home) == cookies.first(); }, 10000, 20));
    }
    stop_agent(*agent);
}

TEST_F(AgentTeamsSignedInProgramTest, SessionEndedByTheServiceGivesSignInRequiredAndSignsOut) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_bo(client));
        ASSERT_TRUE(client.call("teams.refreshWorkspaces").result.value("ok").toBool());
        service.sessions().end_session(service.sessions().session_cookies().value(0));

        const ipc::RpcResponse refused = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(refused.ok);
        EXPECT_FALSE(refused.result.value("ok").toBool());
        EXPECT_EQ(teams_of(refused).value("error").toString(), "Sign in required");

        const QJsonObject status = wait_for_status(client, [](const QJsonObject& s) {
            return !s.value("session").toObject().value("signed_in").toBool(true);
        });
        EXPECT_EQ(status.value("auth").toObject().value("status_text").toString(), "Sign in required");
        // The session's end emptied the team workspaces.
        EXPECT_TRUE(status.value("teams").toObject().value("workspaces").toArray().isEmpty());
    }
    stop_agent(*agent);
}

} // namespace
} // namespace zorvan::desktop::agent_test
