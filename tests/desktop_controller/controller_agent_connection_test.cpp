#include "controller_test_support.h"

#include "desktop_app/agent_launch_scene.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include <QElapsedTimer>

#include <csignal>

namespace {

using zorvan::desktop::agent_test::AgentHome;
using zorvan::desktop::agent_test::AgentProcess;
using zorvan::test_support::wait_until;

constexpr int kLongWaitMs = 30000;

class ControllerAgentConnectionTest : public ::testing::Test {
protected:
    AgentHome home;
    zorvan::desktop::launch_test::ScopedEnvironment environment{home.environment()};
    zorvan::desktop::launch_test::ScopedApplicationNames names;
    QString profile = QStringLiteral("controller");
    QString endpoint = zorvan::desktop::ipc::endpoint_name_for_scope(profile);
    std::unique_ptr<zorvan::desktop::SecureStore> store =
        zorvan::desktop::make_secure_store(zorvan::desktop::secure_store_service_name(profile), 3500);

    std::unique_ptr<AgentProcess> start_agent() {
        auto agent = std::make_unique<AgentProcess>(home, QStringList{"--profile", profile});
        EXPECT_TRUE(wait_until(
            [&] { return zorvan::desktop::ipc::LocalRpcServer::endpoint_has_live_server(endpoint, 100); }, kLongWaitMs,
            20))
            << agent->standard_error().toStdString();
        return agent;
    }

    std::unique_ptr<DesktopAppController> make(zorvan::desktop::SecureStore* key_store) {
        return std::make_unique<DesktopAppController>(nullptr, key_store, QUrl("https://web.zorvanta.example"), false,
                                                      nullptr, nullptr, pending_outcome(endpoint));
    }

    static bool ready(const DesktopAppController& c) {
        return c.agentReady() && !c.agentReconnecting() && c.agentLastSequence() > 0;
    }
};

TEST_F(ControllerAgentConnectionTest, ConnectsSubscribesAndFollowsTheAgent) {
    auto agent = start_agent();
    auto controller = make(store.get());
    EXPECT_EQ(controller->statusText(), "Agent starting");
    AgentStateTrail trail(*controller);
    ASSERT_TRUE(wait_until([&] { return ready(*controller); }, kLongWaitMs)) << trail.entries.join('\n').toStdString();
    EXPECT_TRUE(trail.entries.contains("Agent connected|connected|-|-")) << trail.entries.join('\n').toStdString();
    EXPECT_EQ(controller->agentStatusText(), "Agent ready");
    EXPECT_EQ(controller->agentVersion(), QString::fromLatin1(zorvan::desktop::kDesktopBuildVersion));
    EXPECT_EQ(controller->agentPid(), agent->pid());
    EXPECT_EQ(controller->agentEndpointName(), endpoint);
    EXPECT_FALSE(controller->agentIssueVisible());

    // Another client of the agent changes a setting: the pushed snapshot raises the sequence.
    const qlonglong before = controller->agentLastSequence();
    {
        zorvan::desktop::agent_test::AgentIpcClient other(home, profile);
        const auto answer = other.call("power.setPreventSleep", QJsonObject{{"enabled", false}});
        ASSERT_TRUE(answer.valid && answer.ok) << answer.parse_error.toStdString() << answer.error_message.toStdString();
    }
    EXPECT_TRUE(wait_until([&] { return controller->agentLastSequence() > before; }, kLongWaitMs));

    // One account command through the real agent: its answer reaches the model as it was sent.
    DesktopAppControllerProbe probe(*controller);
    zorvan::native::AccountModel* model = qobject_cast<zorvan::native::AccountModel*>(controller->account());
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(model->request("profile"));
    EXPECT_EQ(probe.pending_account().size(), 1);
    ASSERT_TRUE(wait_until([&] { return !model->busy(); }, kLongWaitMs));
    EXPECT_EQ(model->message(), "Sign in to manage your account.");
    EXPECT_TRUE(probe.pending_account().isEmpty());
}

TEST_F(ControllerAgentConnectionTest, ReconnectsToARestartedAgentUntilTheSubscribeAnswer) {
    auto agent = start_agent();
    auto controller = make(store.get());
    DesktopAppControllerProbe probe(*controller);
    // The restart below may take long on a loaded machine; the slow-reconnect text is tested apart.
    probe.slow_timer().setInterval(10 * 60 * 1000);
    ASSERT_TRUE(wait_until([&] { return ready(*controller); }, kLongWaitMs));
    const qlonglong first_pid = controller->agentPid();

    AgentStateTrail trail(*controller);
    agent->signal(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }, kLongWaitMs));
    EXPECT_EQ(controller->agentStatusText(), "Reconnecting to agent");
    EXPECT_FALSE(controller->agentIssueVisible());
    EXPECT_FALSE(controller->agentReady());
    agent->wait_for_exit();
    agent.reset();

    auto restarted = start_agent();
    ASSERT_TRUE(wait_until([&] { return ready(*controller) && controller->agentPid() != first_pid; }, kLongWaitMs))
        << trail.entries.join('\n').toStdString();
    // The agent's start can race the client's attempts (a handshake cut short), so only the ends of
    // the path are fixed here; the resynchronising step itself is checked with the scripted agent.
    EXPECT_TRUE(trail.entries.first().startsWith("Reconnecting to agent|-|reconnecting|-"))
        << trail.entries.join('\n').toStdString();
    EXPECT_EQ(controller->agentStatusText(), "Agent ready");
    EXPECT_TRUE(controller->agentErrorText().isEmpty());
    EXPECT_FALSE(probe.slow_timer().isActive());
}

TEST_F(ControllerAgentConnectionTest, ASlowReconnectEndsUnavailableAndALaterAgentIsReachedWithoutARetry) {
    auto agent = start_agent();
    auto controller = make(store.get());
    ASSERT_TRUE(wait_until([&] { return ready(*controller); }, kLongWaitMs));
    agent->signal(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }, kLongWaitMs));
    QElapsedTimer waited;
    waited.start();
    agent->wait_for_exit();
    agent.reset();
    ASSERT_TRUE(wait_until([&] { return !controller->agentReconnecting(); }, kLongWaitMs));
    EXPECT_GE(waited.elapsed(), 4000) << "the reconnect is given 5000 ms";
    EXPECT_EQ(controller->agentErrorText(), "The Zorvanta Agent is taking longer than expected to reconnect.");
    EXPECT_EQ(controller->agentStatusText(), "Agent unavailable");
    EXPECT_TRUE(controller->agentIssueVisible());

    auto later = start_agent();
    EXPECT_TRUE(wait_until([&] { return ready(*controller); }, kLongWaitMs)) << "the client keeps trying on its own";
    EXPECT_TRUE(controller->agentErrorText().isEmpty());
}

TEST_F(ControllerAgentConnectionTest, AnotherKeyIsRefusedAndTheControllerDoesNotReconnect) {
    auto agent = start_agent();
    SwitchableSecureStore other_key;
    QString error;
    ASSERT_TRUE(other_key.write(QString::fromLatin1(zorvan::desktop::kIpcAuthKeyEntry),
                                QString::fromLatin1(QByteArray(32, '\x5a').toBase64(QByteArray::Base64UrlEncoding |
                                                                                     QByteArray::OmitTrailingEquals)),
                                &error));
    // Start-up's probe already fails with the other key; the controller starts from its outcome.
    const zorvan::desktop::AgentLaunchOutcome probed =
        zorvan::desktop::probe_agent_hello(endpoint, QByteArray(32, '\x5a'), 5000, 10000);
    ASSERT_FALSE(probed.connected);
    auto controller = std::make_unique<DesktopAppController>(nullptr, &other_key, QUrl("https://web.zorvanta.example"),
                                                             false, nullptr, nullptr, probed);
    AgentStateTrail trail(*controller);

    // On Linux the key already guards the peer enrollment, so the channel refuses the other key
    // there, with texts ("IPC peer identity enrollment failed.", a closed socket) that name neither
    // authentication nor encryption: the agent stays unavailable with whichever the client saw last.
    EXPECT_EQ(controller->agentStatusText(), "Agent unavailable");
    zorvan::test_support::spin_for(4000);
    EXPECT_EQ(controller->agentStatusText(), "Agent unavailable");
    EXPECT_FALSE(controller->agentErrorText().isEmpty());
    EXPECT_TRUE(controller->agentIssueVisible());
    EXPECT_FALSE(controller->agentConnected());
    for (const QString& entry : trail.entries) {
        EXPECT_FALSE(entry.contains("reconnecting")) << entry.toStdString();
    }
}

TEST_F(ControllerAgentConnectionTest, RetryStartsTheClientOnceAKeyCanBeHad) {
    auto agent = start_agent();
    SwitchableSecureStore locked(zorvan::desktop::make_secure_store(zorvan::desktop::secure_store_service_name(profile), 3500));
    locked.failing = true;
    auto controller = make(&locked);
    DesktopAppControllerProbe probe(*controller);
    EXPECT_EQ(probe.client(), nullptr);
    EXPECT_EQ(controller->agentStatusText(), "Agent unavailable");
    EXPECT_EQ(controller->agentErrorText(), "store locked");

    locked.failing = false;
    controller->retryAgentConnection();
    EXPECT_NE(probe.client(), nullptr);
    EXPECT_EQ(controller->agentStatusText(), "Reconnecting to agent");
    EXPECT_TRUE(wait_until([&] { return ready(*controller); }, kLongWaitMs));
}

} // namespace
