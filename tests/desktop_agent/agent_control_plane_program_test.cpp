#include "desktop_agent/ipc/method_registry.h"
#include "desktop_client/state/desktop_state_store.h"
#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>
#include <algorithm>

namespace zorvan::desktop::agent_test {
namespace {

using zorvan::test_support::spin_for;
using zorvan::test_support::wait_until;

class AgentControlPlaneProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = std::make_unique<AgentProcess>(home_, QStringList{"--profile", "t1"});
        ASSERT_TRUE(wait_for_text(home_.log_path("t1"), "desktop_agent ready"));
        client_ = std::make_unique<AgentIpcClient>(home_, "t1");
        ASSERT_EQ(client_->key().size(), 32);
    }
    void TearDown() override {
        client_.reset();
        if (agent_ && agent_->running()) {
            agent_->signal(SIGTERM);
            EXPECT_EQ(agent_->wait_for_exit(), 0) << agent_->standard_error().toStdString();
        }
    }

    AgentHome home_;
    std::unique_ptr<AgentProcess> agent_;
    std::unique_ptr<AgentIpcClient> client_;
};

TEST_F(AgentControlPlaneProgramTest, HelloNamesTheRunningAgent) {
    const ipc::RpcResponse first = client_->call("agent.hello");
    ASSERT_TRUE(first.ok) << first.error_code.toStdString() << " " << first.error_message.toStdString();
    const QJsonObject hello = first.result;
    EXPECT_EQ(hello.size(), 11);
    EXPECT_EQ(hello.value("ready").toBool(), true);
    EXPECT_EQ(hello.value("agent").toString(), "zorvanta-agent");
    EXPECT_EQ(hello.value("protocol").toInt(), 1);
    EXPECT_EQ(hello.value("profile_id").toString(), "t1");
    EXPECT_EQ(hello.value("endpoint").toString(), "cloud.zorvanta.desktop.agent.t1");
    EXPECT_EQ(hello.value("version").toString(), "2.3.4");
    EXPECT_EQ(hello.value("version_code").toInteger(), 404);
    EXPECT_EQ(hello.value("executable_path").toString(), QFileInfo(agent_program_path()).canonicalFilePath());
    EXPECT_EQ(hello.value("executable_sha256").toString(), expected_agent_identity(agent_program_path()).sha256);
    EXPECT_GT(hello.value("pid").toInteger(), 0);
    QThread::msleep(20);
    const ipc::RpcResponse second = client_->call("agent.hello");
    EXPECT_GT(second.result.value("uptime_ms").toInteger(), hello.value("uptime_ms").toInteger());
}

TEST_F(AgentControlPlaneProgramTest, MethodNamesGetTheAnswersOfTheirKind) {
    struct Case {
        const char* name;
        QString method;
        QString error_code;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {"letter case differs", "agent.Hello", "method_not_found", false},
        {"unknown name", "agent.teleport", "method_not_found", false},
        {"feature without a route", "vault.unlock", "async_dispatch_required", true},
        {"another feature", "transferQueue.clearFailed", "async_dispatch_required", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ipc::RpcResponse response = client_->call(c.method);
        EXPECT_TRUE(response.valid);
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.error_code, c.error_code);
        EXPECT_EQ(response.retryable, c.retryable);
    }
}

TEST_F(AgentControlPlaneProgramTest, FeatureAndCoreNamesReachTheRuntimeAndUnroutedFeaturesAskForDispatch) {
    // One connection for every request: the server admits at most 32 new clients per 3 s.
    ipc::LocalRpcAsyncClient client;
    client.set_auth_secret(client_->key());
    QHash<QString, ipc::RpcResponse> responses;
    QObject::connect(&client, &ipc::LocalRpcAsyncClient::request_finished,
                     [&](const ipc::RpcResponse& response) { responses.insert(response.id, response); });
    client.connect_to_endpoint(client_->endpoint());
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }, 10000));

    // Left out: the one that ends the agent and the three that may reach the update site.
    const QStringList skipped = {"agent.shutdownForUpdate", "updates.check", "updates.download", "updates.install"};
    int features = 0;
    for (const QStringList* list :
         {&agent_detail::agent_ipc_core_methods(), &agent_detail::agent_power_ipc_methods(),
          &agent_detail::agent_transfer_resource_ipc_methods(), &agent_detail::agent_teams_ipc_methods(),
          &agent_detail::agent_relay_ipc_methods(), &agent_detail::agent_transfer_queue_ipc_methods(),
          &agent_detail::agent_vault_ipc_methods()}) {
        for (const QString& method : *list) {
            if (skipped.contains(method)) {
                continue;
            }
            SCOPED_TRACE(method.toStdString());
            const QString id = client.send_request(method, {});
            ASSERT_TRUE(wait_until([&] { return responses.contains(id); }, 10000));
            const ipc::RpcResponse response = responses.value(id);
            EXPECT_NE(response.error_code, "method_not_found");
            const bool feature = agent_detail::agent_ipc_feature_methods().contains(method);
            features += feature ? 1 : 0;
            if (response.error_code == "async_dispatch_required") {
                EXPECT_TRUE(feature) << "only a feature without a route asks for dispatch";
                EXPECT_TRUE(response.retryable);
            }
        }
    }
    EXPECT_EQ(features, 87);
    client.stop();
}

TEST_F(AgentControlPlaneProgramTest, SnapshotRequestsReturnTheStoredDocument) {
    const ipc::RpcResponse status = client_->call("agent.status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.result.value("state").toString(), "ready");
    EXPECT_EQ(status.result.value("profile_id").toString(), "t1");
    EXPECT_EQ(status.result.value("state_store").toObject().value("open").toBool(), true);

    const QJsonObject document = status.result;
    for (const char* key :
         {"ready", "state", "profile_id", "endpoint", "version", "pid", "uptime_ms", "connected_clients", "sequence",
          "state_store", "secure_store", "power", "transfer_queue", "agent_diagnostics"}) {
        EXPECT_TRUE(document.contains(key)) << key;
    }
    EXPECT_EQ(document.value("secure_store").toObject(),
              (QJsonObject{{"available", true}, {"service", "ZorvantaDesktop.t1"}}));
    EXPECT_EQ(document.value("power").toObject().value("prevent_sleep_enabled").toBool(), true);
    EXPECT_EQ(document.value("transfer_queue").toObject().value("relay_count").toInt(), 0);
    const QJsonObject diagnostics = document.value("agent_diagnostics").toObject();
    EXPECT_EQ(diagnostics.value("vault_transfer_lanes").toObject(),
              (QJsonObject{{"capacity", 2}, {"busy", 0}, {"available", 2}}));
    EXPECT_EQ(diagnostics.value("maintenance").toObject().size(), 13);
    EXPECT_TRUE(diagnostics.contains("main_loop_lag_ms"));
    EXPECT_TRUE(diagnostics.contains("max_main_loop_lag_ms"));

    const ipc::RpcResponse snapshot = client_->call("agent.snapshot");
    ASSERT_TRUE(snapshot.ok);
    const qint64 sequence = snapshot.result.value("sequence").toInteger();
    EXPECT_GE(sequence, 1);
    EXPECT_EQ(snapshot.result.value("snapshot").toObject().value("sequence").toInteger(), sequence);
}

TEST_F(AgentControlPlaneProgramTest, SubscribersReceiveLaterSnapshotsWithLargerSequences) {
    ipc::LocalRpcAsyncClient client;
    client.set_auth_secret(client_->key());
    std::vector<ipc::RpcResponse> responses;
    std::vector<ipc::RpcEvent> events;
    QObject::connect(&client, &ipc::LocalRpcAsyncClient::request_finished,
                     [&](const ipc::RpcResponse& response) { responses.push_back(response); });
    QObject::connect(&client, &ipc::LocalRpcAsyncClient::event_received,
                     [&](const ipc::RpcEvent& event) { events.push_back(event); });
    client.connect_to_endpoint(client_->endpoint());
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }, 10000));
    client.send_request("agent.subscribe", {});
    const auto newer_event_seen = [&] {
        if (responses.empty()) {
            return false;
        }
        const qint64 subscribed_at = responses[0].result.value("sequence").toInteger();
        return std::any_of(events.begin(), events.end(),
                           [&](const ipc::RpcEvent& event) { return event.sequence > subscribed_at; });
    };
    // The post-ready publish comes about a second after the ready line at the latest.
    wait_until(newer_event_seen, static_cast<int>(15000 - timer.elapsed()));
    ASSERT_EQ(responses.size(), 1u);
    ASSERT_TRUE(responses[0].ok);
    EXPECT_TRUE(newer_event_seen());
    // A publish already on its way when the reply was read may carry the subscribed sequence itself.
    const qint64 subscribed_at = responses[0].result.value("sequence").toInteger();
    qint64 previous = 0;
    for (const ipc::RpcEvent& event : events) {
        EXPECT_EQ(event.event, "agent.snapshotChanged");
        EXPECT_GE(event.sequence, subscribed_at);
        EXPECT_GT(event.sequence, previous);
        EXPECT_EQ(event.payload.value("sequence").toInteger(), event.sequence);
        previous = event.sequence;
    }
    client.stop();
}

TEST_F(AgentControlPlaneProgramTest, CoalescedPublishesAreASecondApartWhileImmediateOnesGoOutAtOnce) {
    ipc::LocalRpcAsyncClient subscriber;
    subscriber.set_auth_secret(client_->key());
    std::vector<ipc::RpcResponse> responses;
    // Each event's sequence and the agent's uptime when it built the snapshot, which the publisher
    // broadcasts at once: spacing measured on the agent's own clock, free of delivery delays.
    std::vector<std::pair<qint64, qint64>> events; // sequence, built at (ms)
    QObject::connect(&subscriber, &ipc::LocalRpcAsyncClient::request_finished,
                     [&](const ipc::RpcResponse& response) { responses.push_back(response); });
    QObject::connect(&subscriber, &ipc::LocalRpcAsyncClient::event_received, [&](const ipc::RpcEvent& event) {
        events.emplace_back(event.sequence, event.payload.value("uptime_ms").toInteger());
    });
    subscriber.connect_to_endpoint(client_->endpoint());
    ASSERT_TRUE(wait_until([&] { return subscriber.is_connected(); }, 10000));
    subscriber.send_request("agent.subscribe", {});
    ASSERT_TRUE(wait_until([&] { return !responses.empty(); }, 10000));
    // Past the publishes of the start (the post-ready one, the update check's). Coalesced
    // publishes of other causes (the memory sampler's capacity changes) may go on throughout.
    spin_for(1500);

    // Every connect and disconnect asks for a publish; the requests of a busy 2.5 s coalesce. (A
    // client every 200 ms keeps within the server's 32 new clients per 3 s.)
    const std::size_t before = events.size();
    QElapsedTimer burst_clock;
    burst_clock.start();
    while (burst_clock.elapsed() < 2500) {
        EXPECT_TRUE(client_->call("agent.hello").ok);
        spin_for(200);
    }
    spin_for(1200);

    const std::vector<std::pair<qint64, qint64>> burst(events.begin() + static_cast<std::ptrdiff_t>(before),
                                                       events.end());
    ASSERT_GE(burst.size(), 2u) << "the burst's requests were published";
    EXPECT_LE(burst.size(), 4u);
    for (std::size_t i = 1; i < burst.size(); ++i) {
        EXPECT_GT(burst[i].first, burst[i - 1].first);
        EXPECT_GE(burst[i].second - burst[i - 1].second, 995) << "publish " << i;
    }

    // Right after a coalesced publish, an immediate one (auth.cancel publishes before it replies)
    // goes out at once.
    const std::size_t seen = events.size();
    EXPECT_TRUE(client_->call("agent.hello").ok);
    ASSERT_TRUE(wait_until([&] { return events.size() > seen; }, 3000));
    const qint64 coalesced_at = events.back().second;
    const ipc::RpcResponse cancelled = client_->call("auth.cancel");
    ASSERT_TRUE(cancelled.ok);
    const qint64 immediate_sequence = cancelled.result.value("sequence").toInteger();
    const auto built_at = [&](qint64 sequence) -> qint64 {
        for (const auto& [number, at] : events) {
            if (number == sequence) {
                return at;
            }
        }
        return -1;
    };
    ASSERT_TRUE(wait_until([&] { return built_at(immediate_sequence) >= 0; }, 3000));
    EXPECT_LT(built_at(immediate_sequence) - coalesced_at, 900) << "not held to the spacing";
    subscriber.stop();
}

TEST_F(AgentControlPlaneProgramTest, ShutdownForUpdateQuitsAfterItsReply) {
    const ipc::RpcResponse response = client_->call("agent.shutdownForUpdate");
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.result, (QJsonObject{{"ok", true}, {"accepted", true}}));
    EXPECT_EQ(agent_->wait_for_exit(), 0);
    const QStringList events = agent_events(home_.log_path("t1"));
    const qsizetype accepted = events.indexOf("desktop_agent shutdown_for_update accepted_by_ipc_thread");
    const qsizetype written = events.indexOf("desktop_agent shutdown_for_update response_written");
    EXPECT_GE(accepted, 0);
    EXPECT_GT(written, accepted);
    EXPECT_FALSE(read_text(home_.log_path("t1")).contains("runtime_cleanup_incomplete"));
}

TEST(AgentStartSettingsTest, AStoredPreventSleepChoiceReachesTheSnapshot) {
    AgentHome home;
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(home.database_path("t1")).path()));
        SqliteDesktopStateStore store(home.database_path("t1"));
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.set_setting("app.power.prevent_sleep.v1", "off"));
    }
    AgentProcess agent(home, {"--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
    {
        AgentIpcClient client(home, "t1");
        const ipc::RpcResponse status = client.call("agent.status");
        ASSERT_TRUE(status.ok);
        EXPECT_EQ(status.result.value("power").toObject().value("prevent_sleep_enabled").toBool(), false);
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0) << agent.standard_error().toStdString();
}

} // namespace
} // namespace zorvan::desktop::agent_test
