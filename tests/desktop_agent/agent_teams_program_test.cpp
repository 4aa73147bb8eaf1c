#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_test {
namespace {

// The teams methods of the running agent, signed out: each check answers at once with the teams
// snapshot answer and its text in the snapshot.
TEST(AgentTeamsProgramTest, SignedOutTeamsMethodsAnswerWithTheirTexts) {
    AgentHome home;
    AgentProcess agent(home, {"--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
    {
        AgentIpcClient client(home, "t1");
        struct Case {
            const char* name;
            QString method;
            QJsonObject params;
            QString section; // "" for the top of `teams`
            QString key;
            QString text;
        };
        const std::vector<Case> cases = {
            {"refresh", "teams.refreshWorkspaces", {}, "", "error", "Sign in to load team workspaces."},
            {"members", "teams.refreshMembers", {}, "members", "error", "Sign in to load team members."},
            {"vault access", "teams.refreshVaultAccess", {}, "vault_access", "error",
             "Sign in to load team Vault access."},
            {"delete unconfirmed", "teams.deleteTeam", {{"confirmation", "delete"}}, "action", "message",
             "Type DELETE to confirm team deletion."},
            {"delete confirmed", "teams.deleteTeam", {{"confirmation", " DELETE "}}, "action", "message",
             "Sign in to manage teams."},
            {"create", "teams.createTeam", {{"team_name", "X"}}, "action", "message", "Sign in to manage teams."},
            {"invite", "teams.inviteMember", {{"email", "a@example.com"}, {"role", "Relay"}}, "action", "message",
             "Sign in to manage teams."},
            {"select unknown", "teams.selectWorkspace", {{"workspace_id", "team-x"}}, "", "error",
             "That workspace is no longer available."},
        };
        for (const Case& test : cases) {
            SCOPED_TRACE(test.name);
            const ipc::RpcResponse response = client.call(test.method, test.params);
            ASSERT_TRUE(response.ok) << response.error_code.toStdString();
            EXPECT_FALSE(response.result.value("ok").toBool(true));
            const QJsonObject teams =
                response.result.value("snapshot").toObject().value("teams").toObject();
            const QJsonObject section = test.section.isEmpty() ? teams : teams.value(test.section).toObject();
            EXPECT_EQ(section.value(test.key).toString(), test.text);
            EXPECT_TRUE(response.result.value("snapshot").toObject().contains("session"));
        }
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0);
}

} // namespace
} // namespace zorvan::desktop::agent_test
