#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"
#include "snapshot_json_shape.h"

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_test {
namespace {

TEST(AgentSnapshotProgramTest, SnapshotOfTheRunningAgentHasTheWholeDocument) {
    AgentHome home;
    AgentProcess agent(home, {"--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
    {
        AgentIpcClient client(home, "t1");
        const ipc::RpcResponse response = client.call("agent.snapshot");
        ASSERT_TRUE(response.ok) << response.error_code.toStdString();
        const QJsonObject snapshot = response.result.value("snapshot").toObject();
        snapshot_shapes::expect_snapshot_document(snapshot);
        EXPECT_EQ(snapshot.value("sequence").toInteger(), response.result.value("sequence").toInteger());
        EXPECT_EQ(snapshot.value("profile_id").toString(), "t1");
        EXPECT_EQ(snapshot.value("state_store").toObject().value("path").toString(), home.database_path("t1"));

        // A fresh agent: nobody signed in, no teams, no transfers.
        const QJsonObject session = snapshot.value("session").toObject();
        EXPECT_FALSE(session.value("signed_in").toBool(true));
        EXPECT_TRUE(session.value("active").isNull());
        EXPECT_EQ(snapshot.value("auth").toObject().value("state").toString(), "idle");
        EXPECT_FALSE(snapshot.value("auth").toObject().contains("flow_id"));
        EXPECT_TRUE(snapshot.value("teams").toObject().value("active_workspace").isNull());
        EXPECT_EQ(snapshot.value("teams").toObject().value("workspace_count").toInt(-1), 0);

        const ipc::RpcResponse status = client.call("agent.status");
        ASSERT_TRUE(status.ok);
        snapshot_shapes::expect_snapshot_document(status.result);
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0);
}

} // namespace
} // namespace zorvan::desktop::agent_test
