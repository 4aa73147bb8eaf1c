// Peer enrollment through the real agent, whose IPC server counts peer processes, so every fresh blocking
// connection enrolls first.

#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

namespace zorvan::desktop::agent_test {
namespace {

TEST(AgentIpcEnrollmentProgramTest, FreshConnectionsInATightLoopAllEnroll) {
    AgentHome home;
    AgentProcess agent(home, {"--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
    {
        AgentIpcClient client(home, "t1");
        ASSERT_EQ(client.key().size(), 32);
        // Three times the 32 live enrollment tickets, well inside the capture life of the first one;
        // fewer than the 128 enrollment nonces that one run remembers.
        constexpr int kCalls = 96;
        QElapsedTimer elapsed;
        elapsed.start();
        for (int i = 0; i < kCalls; ++i) {
            const ipc::RpcResponse hello = client.call("agent.hello");
            ASSERT_TRUE(hello.ok) << "call " << i << " after " << elapsed.elapsed() << " ms: "
                                  << hello.parse_error.toStdString() << hello.error_message.toStdString();
        }
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0) << agent.standard_error().toStdString();
}

}  // namespace
}  // namespace zorvan::desktop::agent_test
