#include "desktop_agent/ipc/control_plane.h"
#include "desktop_agent/ipc/core_ipc_service.h"
#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/ipc/method_registry.h"
#include "desktop_agent/snapshot/ipc_snapshot_store.h"

#include "agent_test_log.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_detail {
namespace {

QJsonObject request(const QString& method, const QString& id = "req-1") {
    return ipc::make_request(id, method, {});
}

TEST(IpcMethodRegistryTest, AllAndFeatureSetsHoldExactlyTheirLists) {
    EXPECT_EQ(agent_ipc_all_methods().size(), 114);
    EXPECT_EQ(agent_ipc_feature_methods().size(), 87);
    EXPECT_EQ(agent_vault_ipc_methods().size(), 52);

    qsizetype listed = 0;
    for (const QStringList* list :
         {&agent_ipc_core_methods(), &agent_auth_ipc_methods(), &agent_cloud_transfer_ipc_methods(),
          &agent_power_ipc_methods(), &agent_transfer_resource_ipc_methods(), &agent_teams_ipc_methods(),
          &agent_relay_ipc_methods(), &agent_transfer_queue_ipc_methods(), &agent_vault_ipc_methods()}) {
        listed += list->size();
    }
    EXPECT_EQ(listed, 114) << "no name is in two lists";

    for (const QStringList* list :
         {&agent_ipc_core_methods(), &agent_auth_ipc_methods(), &agent_cloud_transfer_ipc_methods()}) {
        for (const QString& name : *list) {
            EXPECT_FALSE(agent_ipc_feature_methods().contains(name)) << name.toStdString();
        }
    }
    EXPECT_TRUE(agent_ipc_feature_methods().contains("vault.sync.settings.setRestoreLocalDeletes"));
    EXPECT_TRUE(agent_ipc_feature_methods().contains("cloudLinks.forget"));
    EXPECT_EQ(agent_vault_ipc_methods().first(), "vault.sync.enable");
    EXPECT_EQ(agent_vault_ipc_methods().last(), "vault.cancelVerificationExport");
}

TEST(IpcFeatureRouterTest, LaterRegistrationWinsAndUnroutedRequestsKeepTheirRespond) {
    AgentIpcFeatureRouter router;
    AgentIpcFeatureRouter::Respond respond = [](QJsonObject) {};
    EXPECT_FALSE(router.route(request("vault.unlock"), respond)) << "empty table";
    EXPECT_TRUE(static_cast<bool>(respond));

    QStringList calls;
    router.add_routes({"vault.unlock", ""},
                      [&](const QJsonObject&, AgentIpcFeatureRouter::Respond) { calls << "first"; });
    router.add_routes({"vault.unlock"}, [&](const QJsonObject&, AgentIpcFeatureRouter::Respond r) {
        calls << "second";
        r(QJsonObject{{"answered", true}});
    });

    QJsonObject answer;
    AgentIpcFeatureRouter::Respond unrouted = [&](QJsonObject reply) { answer = reply; };
    EXPECT_FALSE(router.route(request("vault.lock"), unrouted));
    EXPECT_FALSE(router.route(QJsonObject{{"id", "x"}}, unrouted)) << "no method is the empty name";
    ASSERT_TRUE(static_cast<bool>(unrouted));
    unrouted(QJsonObject{{"kept", true}});
    EXPECT_EQ(answer.value("kept").toBool(), true);

    AgentIpcFeatureRouter::Respond routed = [&](QJsonObject reply) { answer = reply; };
    EXPECT_TRUE(router.route(request("vault.unlock"), routed));
    EXPECT_EQ(calls, QStringList{"second"});
    EXPECT_EQ(answer.value("answered").toBool(), true);
}

TEST(IpcSnapshotStoreTest, ReplacesWholeRecordsWhileOldReadersKeepTheirs) {
    AgentIpcSnapshotStore store;
    EXPECT_EQ(store.load(), nullptr);
    store.store(6, QJsonObject{{"n", 6}});
    const auto earlier = store.load();
    store.store(7, QJsonObject{{"n", 7}});
    ASSERT_NE(store.load(), nullptr);
    EXPECT_EQ(store.load()->sequence, 7);
    EXPECT_EQ(store.load()->snapshot.value("n").toInt(), 7);
    EXPECT_EQ(earlier->sequence, 6);
    EXPECT_EQ(earlier->snapshot.value("n").toInt(), 6);
}

class IpcControlPlaneTest : public ::testing::Test {
protected:
    AgentIpcControlPlane make_plane() {
        AgentIpcControlPlane::State state;
        state.profile_id = "t1";
        state.endpoint = "cloud.zorvanta.desktop.agent.t1";
        state.version = "2.3.4";
        state.version_code = 404;
        state.executable_path = "/opt/zorvanta/zorvanta-agent";
        state.executable_sha256 = QString(64, 'a');
        state.pid = 4242;
        state.uptime.start();
        state.snapshot_store = store_;
        state.methods = agent_ipc_all_methods();
        return AgentIpcControlPlane(std::move(state));
    }

    std::shared_ptr<AgentIpcSnapshotStore> store_ = std::make_shared<AgentIpcSnapshotStore>();
};

TEST_F(IpcControlPlaneTest, AnswersOnlyWhatItMayAnswerWithoutTheRuntime) {
    agent_test::test_log_path();
    const AgentIpcControlPlane plane = make_plane();

    for (const char* method : {"agent.status", "agent.snapshot", "agent.subscribe"}) {
        SCOPED_TRACE(method);
        EXPECT_FALSE(plane.handle(request(method)).has_value()) << "no snapshot yet: the runtime answers";
    }
    store_->store(9, QJsonObject{{"state", "ready"}, {"sequence", 9}});

    const ipc::RpcResponse status = ipc::parse_response(*plane.handle(request("agent.status", "s1")));
    EXPECT_EQ(status.id, "s1");
    EXPECT_EQ(status.result, (QJsonObject{{"state", "ready"}, {"sequence", 9}}));
    for (const char* method : {"agent.snapshot", "agent.subscribe"}) {
        SCOPED_TRACE(method);
        const ipc::RpcResponse response = ipc::parse_response(*plane.handle(request(method)));
        EXPECT_EQ(response.result.value("sequence").toInteger(), 9);
        EXPECT_EQ(response.result.value("snapshot").toObject().value("state").toString(), "ready");
    }

    const ipc::RpcResponse hello = ipc::parse_response(*plane.handle(request("agent.hello", "h1")));
    EXPECT_EQ(hello.id, "h1");
    EXPECT_EQ(hello.result.keys(),
              (QStringList{"agent", "endpoint", "executable_path", "executable_sha256", "pid", "profile_id", "protocol",
                           "ready", "uptime_ms", "version", "version_code"}));
    EXPECT_EQ(hello.result.value("pid").toInteger(), 4242);

    agent_test::take_log_lines();
    const ipc::RpcResponse shutdown = ipc::parse_response(*plane.handle(request("agent.shutdownForUpdate")));
    EXPECT_EQ(shutdown.result, (QJsonObject{{"ok", true}, {"accepted", true}}));
    EXPECT_EQ(agent_test::lines_containing(agent_test::take_log_lines(),
                                           "desktop_agent shutdown_for_update accepted_by_ipc_thread")
                  .size(),
              1);

    EXPECT_FALSE(plane.handle(request("vault.unlock")).has_value()) << "agent methods go on to the runtime";
    EXPECT_FALSE(plane.handle(request("auth.cancel")).has_value());
    const ipc::RpcResponse unknown = ipc::parse_response(*plane.handle(request("AGENT.HELLO", "u1")));
    EXPECT_EQ(unknown.id, "u1");
    EXPECT_EQ(unknown.error_code, "method_not_found");
    EXPECT_EQ(unknown.error_message, "Unknown agent method");
    EXPECT_FALSE(unknown.retryable);
}

TEST(UpdateGateTest, ExactlyEightMethodsAreExempt) {
    const QStringList exempt = {"agent.hello",   "agent.status",     "agent.snapshot",  "agent.subscribe",
                                "updates.check", "updates.download", "updates.install", "agent.shutdownForUpdate"};
    for (const QString& method : agent_ipc_all_methods()) {
        EXPECT_EQ(is_update_gate_exempt(method), exempt.contains(method)) << method.toStdString();
    }
}

} // namespace
} // namespace zorvan::desktop::agent_detail
