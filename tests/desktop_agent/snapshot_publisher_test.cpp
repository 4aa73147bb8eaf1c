#include "desktop_agent/snapshot/snapshot_publisher.h"

#include "agent_test_log.h"
#include "agent_test_threads.h"
#include "desktop_agent/auth/auth_state.h"
#include "desktop_agent/ipc/core_ipc_service.h"
#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/runtime/join.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/snapshot/ipc_snapshot_store.h"
#include "desktop_agent/teams/teams_state.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace zorvan::desktop::agent_detail {
namespace {

// The publisher on the test's own thread, with a short spacing so coalescing shows quickly.
class SnapshotPublisherTest : public ::testing::Test {
protected:
    static constexpr int kIntervalMs = 200;

    void SetUp() override { uptime_.start(); }

    AgentSnapshotPublisher make_publisher() {
        return AgentSnapshotPublisher(
            &sequence_, &server_, &context_parent_, &uptime_, &store_,
            [this](std::int64_t number) {
                builds_.push_back(number);
                return QJsonObject{{"sequence", static_cast<qint64>(number)}};
            },
            kIntervalMs);
    }

    // Processes events until the store holds `sequence` or the limit passes; the elapsed ms.
    qint64 wait_for_sequence(std::int64_t sequence, int limit_ms = 5000) {
        QElapsedTimer timer;
        timer.start();
        test_support::wait_until(
            [&] {
                const auto record = store_.load();
                return record && record->sequence >= sequence;
            },
            limit_ms);
        return timer.elapsed();
    }

    std::atomic<std::int64_t> sequence_{0};
    ipc::LocalRpcServer server_;
    QObject context_parent_;
    QElapsedTimer uptime_;
    AgentIpcSnapshotStore store_;
    std::vector<std::int64_t> builds_;
};

TEST_F(SnapshotPublisherTest, RequestsCoalesceAndKeepTheSpacingAfterAPublish) {
    AgentSnapshotPublisher publisher = make_publisher();
    publisher.request_publish(); // the first request is not delayed
    EXPECT_LT(wait_for_sequence(1), kIntervalMs / 2);
    EXPECT_EQ(builds_, std::vector<std::int64_t>{1});

    for (int i = 0; i < 10; ++i) {
        publisher.request_publish();
    }
    const qint64 waited = wait_for_sequence(2);
    EXPECT_GE(waited, kIntervalMs / 2) << "spaced after the previous publish";
    QCoreApplication::processEvents();
    EXPECT_EQ(builds_, (std::vector<std::int64_t>{1, 2})) << "ten requests, one publish";
}

TEST_F(SnapshotPublisherTest, AnImmediatePublishDoesNotCancelAPendingOne) {
    AgentSnapshotPublisher publisher = make_publisher();
    publisher.publish_now();
    publisher.request_publish();
    publisher.publish_now();
    EXPECT_EQ(store_.load()->sequence, 2);
    wait_for_sequence(3);
    EXPECT_EQ(builds_, (std::vector<std::int64_t>{1, 2, 3})) << "the coalesced one carries the higher number";
}

TEST_F(SnapshotPublisherTest, PublishingNowReturnsTheStoredSnapshot) {
    AgentSnapshotPublisher publisher = make_publisher();
    const QJsonObject first = publisher.publish_now();
    const QJsonObject second = publisher.publish_now();
    EXPECT_EQ(first.value("sequence").toInteger(), 1);
    EXPECT_EQ(second.value("sequence").toInteger(), 2);
    EXPECT_EQ(second, store_.load()->snapshot);
}

TEST_F(SnapshotPublisherTest, BuildAndCacheStoresWithoutTakingANumber) {
    AgentSnapshotPublisher publisher = make_publisher();
    EXPECT_EQ(publisher.next_sequence(), 1);
    EXPECT_EQ(publisher.build_and_cache(1).value("sequence").toInt(), 1);
    EXPECT_EQ(store_.load()->sequence, 1);
    EXPECT_EQ(sequence_.load(), 1);
}

// The core service on a real runtime thread, answering through the command service.
class CoreIpcServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        uptime_.start();
        runtime_.thread.start();
    }
    void TearDown() override {
        service_.reset();
        native::TransferResources* none = nullptr;
        call_on_runtime_thread(
            runtime_.command_service, [this] { runtime_.command_service.moveToThread(qApp->thread()); }, none);
    }

    void install() {
        AgentRuntimeCoreIpcService::Dependencies d;
        d.server = &runtime_.server;
        d.command_service = &runtime_.command_service;
        d.feature_router = &router_;
        d.snapshot_publisher = &publisher_;
        d.update_gate = [this] { return gates_; };
        d.sequence = &sequence_;
        d.uptime = &uptime_;
        d.priority_depth = runtime_.priority_depth;
        d.core_state = &session_;
        d.auth_state = &auth_;
        d.cancel_sign_in = [this] { ++sign_in_cancels_; };
        d.teams_state = &teams_;
        d.select_team_workspace = [this](const QString& id) {
            selected_.push_back(id);
            return !id.isEmpty();
        };
        d.clear_vault_access_unlock = [this] { ++unlock_clears_; };
        d.mark_installer_started = [this] { ++installer_notes_; };
        service_ = std::make_unique<AgentRuntimeCoreIpcService>(std::move(d));
        service_->install();
        runtime_.command_service.moveToThread(&runtime_.thread);
    }

    ipc::RpcResponse call(const QString& method, const QJsonObject& params = {}) {
        ipc::RpcResponse response;
        native::TransferResources* none = nullptr;
        call_on_runtime_thread(
            runtime_.command_service,
            [&] {
                runtime_.command_service.dispatch(ipc::make_request("r1", method, params),
                                                  [&](QJsonObject reply) { response = ipc::parse_response(reply); });
            },
            none);
        return response;
    }

    struct Runtime {
        QThread thread;
        AgentIpcRuntimeCommandService command_service;
        ipc::LocalRpcServer server;
        std::shared_ptr<std::atomic<int>> priority_depth = std::make_shared<std::atomic<int>>(0);
        ~Runtime() {
            thread.quit();
            thread.wait();
        }
    } runtime_;
    std::atomic<std::int64_t> sequence_{0};
    QElapsedTimer uptime_;
    AgentIpcSnapshotStore store_;
    AgentSnapshotPublisher publisher_{
        &sequence_, &runtime_.server, &runtime_.command_service,
        &uptime_,   &store_,          [](std::int64_t n) { return QJsonObject{{"sequence", static_cast<qint64>(n)}}; },
        1000};
    AgentIpcFeatureRouter router_;
    AgentUpdateGateState gates_;
    AgentSessionState session_;
    AgentAuthState auth_;
    AgentTeamsState teams_;
    int sign_in_cancels_ = 0;
    int unlock_clears_ = 0;
    int installer_notes_ = 0;
    std::vector<QString> selected_;
    std::unique_ptr<AgentRuntimeCoreIpcService> service_;
};

TEST_F(CoreIpcServiceTest, UpdateGatesHoldBackAllButTheExemptMethods) {
    router_.add_routes({"teams.refreshWorkspaces"},
                       [](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
                           respond(ipc::make_success_response(ipc::request_id(request), {{"routed", true}}));
                       });
    install();
    struct Case {
        const char* name;
        bool hard_gate;
        bool installing;
        QString method;
        QString error_code; // empty: answered
        bool retryable;
    };
    const std::vector<Case> cases = {
        {"required update holds a feature", true, false, "vault.refresh", "client_update_required", false},
        {"required update lets a check pass", true, false, "updates.check", "method_not_found", false},
        {"required update holds dismiss", true, false, "updates.dismiss", "client_update_required", false},
        {"both gates: the required one answers", true, true, "auth.cancel", "client_update_required", false},
        {"installing holds a routed feature", false, true, "teams.refreshWorkspaces", "update_in_progress", true},
        {"installing lets status pass", false, true, "agent.status", "", false},
        {"no gate: routed", false, false, "teams.refreshWorkspaces", "", false},
        {"no gate: feature without a route", false, false, "vault.refresh", "async_dispatch_required", true},
        {"no gate: unknown", false, false, "agent.unknown", "method_not_found", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gates_.hard_gate_active = c.hard_gate;
        gates_.installing = c.installing;
        const ipc::RpcResponse response = call(c.method);
        EXPECT_TRUE(response.valid);
        EXPECT_EQ(response.ok, c.error_code.isEmpty());
        EXPECT_EQ(response.error_code, c.error_code);
        EXPECT_EQ(response.retryable, c.retryable);
    }
}

TEST_F(CoreIpcServiceTest, StatusRebuildsWithoutANumberAndSubscribeTakesTheNext) {
    install();
    sequence_ = 5;
    const ipc::RpcResponse status = call("agent.status");
    EXPECT_EQ(status.result.value("sequence").toInteger(), 5);
    EXPECT_EQ(sequence_.load(), 5);
    EXPECT_EQ(store_.load()->sequence, 5);

    const ipc::RpcResponse snapshot = call("agent.snapshot");
    EXPECT_EQ(snapshot.result.value("sequence").toInteger(), 5);

    const ipc::RpcResponse subscribe = call("agent.subscribe");
    EXPECT_EQ(subscribe.result.value("sequence").toInteger(), 6);
    EXPECT_EQ(subscribe.result.value("snapshot").toObject().value("sequence").toInteger(), 6);
    EXPECT_EQ(store_.load()->sequence, 6);
}

TEST_F(CoreIpcServiceTest, BusyTeamActionsAreRefusedWithAFreshSnapshotWhileRefreshesPass) {
    router_.add_routes({"teams.createTeam", "teams.refreshMembers"},
                       [](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
                           respond(ipc::make_success_response(ipc::request_id(request), {{"routed", true}}));
                       });
    install();
    teams_.action_busy = true;
    sequence_ = 3;

    const ipc::RpcResponse refused = call("teams.createTeam");
    ASSERT_TRUE(refused.ok);
    EXPECT_FALSE(refused.result.value("ok").toBool());
    EXPECT_EQ(refused.result.value("sequence").toInteger(), 4) << "a snapshot was published for the refusal";
    EXPECT_EQ(refused.result.value("teams").toObject(), QJsonObject());
    EXPECT_TRUE(refused.result.contains("session"));
    EXPECT_EQ(call("teams.refreshMembers").result.value("routed").toBool(), true);

    teams_.action_busy = false;
    EXPECT_EQ(call("teams.createTeam").result.value("routed").toBool(), true);
}

TEST_F(CoreIpcServiceTest, SignInCancelTeamSelectionAndShutdownAnswerWithPublishedSnapshots) {
    install();
    struct Case {
        const char* name;
        bool signed_in;
        const char* state;
        const char* status_text;
    };
    for (const Case& c : std::vector<Case>{{"signed in", true, "signed_in", "Signed in"},
                                           {"signed out", false, "signed_out", "Signed out"}}) {
        SCOPED_TRACE(c.name);
        session_.signed_in = c.signed_in;
        auth_.state = "browser_verification";
        auth_.error = "Browser verification expired.";
        const std::int64_t before = sequence_.load();
        const ipc::RpcResponse response = call("auth.cancel");
        ASSERT_TRUE(response.ok);
        EXPECT_TRUE(response.result.value("ok").toBool());
        EXPECT_EQ(response.result.value("sequence").toInteger(), before + 1);
        EXPECT_TRUE(response.result.contains("auth"));
        EXPECT_EQ(auth_.state, c.state);
        EXPECT_EQ(auth_.status_text, c.status_text);
        EXPECT_TRUE(auth_.error.isEmpty());
    }
    EXPECT_EQ(sign_in_cancels_, 2);

    struct Selection {
        const char* name;
        QJsonObject params;
        QString passed;
        bool ok;
    };
    for (const Selection& c : std::vector<Selection>{{"a workspace", {{"workspace_id", "w-7"}}, "w-7", true},
                                                     {"not a string", {{"workspace_id", 7}}, "", false},
                                                     {"missing", {}, "", false}}) {
        SCOPED_TRACE(c.name);
        selected_.clear();
        const ipc::RpcResponse response = call("teams.selectWorkspace", c.params);
        ASSERT_TRUE(response.ok);
        EXPECT_EQ(response.result.value("ok").toBool(), c.ok);
        EXPECT_EQ(selected_, std::vector<QString>{c.passed});
        EXPECT_TRUE(response.result.contains("teams"));
    }
    agent_test::test_log_path();
    agent_test::take_log_lines();
    const ipc::RpcResponse shutdown = call("agent.shutdownForUpdate");
    EXPECT_TRUE(shutdown.result.value("ok").toBool());
    EXPECT_TRUE(shutdown.result.contains("updates"));
    EXPECT_EQ(installer_notes_, 1);
    EXPECT_EQ(agent_test::lines_containing(agent_test::take_log_lines(), "desktop_agent shutdown_for_update requested")
                  .size(),
              1);

    const ipc::RpcResponse cleared = call("teams.clearVaultAccessUnlock");
    EXPECT_TRUE(cleared.result.value("ok").toBool());
    EXPECT_EQ(unlock_clears_, 1);
    EXPECT_EQ(store_.load()->sequence, sequence_.load()) << "every answer was published and stored";
}

} // namespace
} // namespace zorvan::desktop::agent_detail
