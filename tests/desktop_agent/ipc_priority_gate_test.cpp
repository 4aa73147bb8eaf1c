#include "desktop_agent/ipc/priority_gate.h"

#include "agent_test_log.h"
#include "agent_test_threads.h"
#include "desktop_agent/runtime/join.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMutex>
#include <QStringList>

#include <atomic>

namespace zorvan::desktop::agent_detail {
namespace {

using agent_test::lines_containing;
using agent_test::take_log_lines;

class IpcPriorityGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent_test::test_log_path();
        runtime_.thread.start();
        gate_.server = &server_;
        gate_.context = runtime_.context;
        gate_.priority_depth = depth_;
        gate_.stopping = stopping_;
        gate_.on_client_count_changed = [this] { record("client_count"); };
        gate_.resume_vault_queue = [this] { record("vault"); };
        gate_.resume_relay_queue = [this] { record("relay"); };
        gate_.install();
        take_log_lines();
    }

    void record(const QString& what) {
        QMutexLocker lock(&mutex_);
        calls_ << QString("%1@%2").arg(what, QThread::currentThread() == &runtime_.thread ? "runtime" : "other");
    }

    // Runs everything queued on the runtime thread so far.
    QStringList drain_runtime() {
        native::TransferResources* none = nullptr;
        call_on_runtime_thread(
            *runtime_.context, [] {}, none);
        QMutexLocker lock(&mutex_);
        return std::exchange(calls_, {});
    }

    agent_test::RuntimeThread runtime_;
    ipc::LocalRpcServer server_;
    std::shared_ptr<std::atomic<int>> depth_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    AgentIpcPriorityGate gate_;
    QMutex mutex_;
    QStringList calls_;
};

TEST_F(IpcPriorityGateTest, OverlappingRequestsResumeOnceAfterTheLastRelease) {
    EXPECT_EQ(gate_.connections.size(), 6);
    gate_.install();
    EXPECT_EQ(gate_.connections.size(), 6) << "a second install does nothing";

    std::vector<int> depths{depth_->load()};
    emit server_.request_started("vault.list", "r1");
    depths.push_back(depth_->load());
    emit server_.request_started("vault.list", "r2");
    depths.push_back(depth_->load());
    emit server_.request_admission_released("vault.list", "r1");
    depths.push_back(depth_->load());
    EXPECT_TRUE(drain_runtime().isEmpty()) << "one request is still in flight";
    emit server_.request_admission_released("vault.list", "r2");
    depths.push_back(depth_->load());
    EXPECT_EQ(depths, (std::vector<int>{0, 1, 2, 1, 0}));
    EXPECT_EQ(drain_runtime(), (QStringList{"vault@runtime", "relay@runtime"}));
    EXPECT_TRUE(take_log_lines().filter("unbalanced").isEmpty());
}

TEST_F(IpcPriorityGateTest, ReleaseWithoutStartResetsToZeroAndWarnsOnce) {
    emit server_.request_admission_released("agent.status", "r1");
    EXPECT_EQ(depth_->load(), 0);
    const QStringList lines = lines_containing(take_log_lines(), "ipc_priority_gate_unbalanced");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("WARNING"));
    EXPECT_TRUE(lines[0].endsWith("desktop_agent ipc_priority_gate_unbalanced previous=0")) << lines[0].toStdString();
    EXPECT_TRUE(drain_runtime().isEmpty());

    emit server_.request_started("agent.status", "r2");
    emit server_.request_admission_released("agent.status", "r2");
    EXPECT_EQ(depth_->load(), 0) << "counting starts again from zero";
    EXPECT_EQ(drain_runtime(), (QStringList{"vault@runtime", "relay@runtime"}));
}

TEST_F(IpcPriorityGateTest, NoResumeWhileStopping) {
    emit server_.request_started("agent.status", "r1");
    stopping_->store(true);
    emit server_.request_admission_released("agent.status", "r1");
    EXPECT_EQ(depth_->load(), 0);
    EXPECT_TRUE(drain_runtime().isEmpty());
}

TEST_F(IpcPriorityGateTest, AResumePostedBeforeTheStopDoesNothing) {
    std::atomic<bool> release{false};
    QMetaObject::invokeMethod(runtime_.context, [&] {
        while (!release) {
            QThread::msleep(1);
        }
    });
    emit server_.request_started("agent.status", "r1");
    emit server_.request_admission_released("agent.status", "r1");
    stopping_->store(true);
    release = true;
    EXPECT_TRUE(drain_runtime().isEmpty());
}

TEST_F(IpcPriorityGateTest, AnUnsetCallableIsSkipped) {
    agent_test::RuntimeThread runtime;
    runtime.thread.start();
    ipc::LocalRpcServer server;
    AgentIpcPriorityGate gate;
    gate.server = &server;
    gate.context = runtime.context;
    gate.priority_depth = std::make_shared<std::atomic<int>>(0);
    gate.stopping = std::make_shared<std::atomic<bool>>(false);
    gate.resume_relay_queue = [this] { record("relay"); };
    gate.install();
    emit server.request_started("agent.status", "r1");
    emit server.connected_client_count_changed(1);
    emit server.request_admission_released("agent.status", "r1");
    native::TransferResources* none = nullptr;
    call_on_runtime_thread(
        *runtime.context, [] {}, none);
    QMutexLocker lock(&mutex_);
    EXPECT_EQ(calls_, (QStringList{"relay@other"}));
}

TEST_F(IpcPriorityGateTest, ClientCountChangesReachThePublisherOnTheRuntimeThread) {
    emit server_.connected_client_count_changed(1);
    emit server_.connected_client_count_changed(0);
    EXPECT_EQ(drain_runtime(), (QStringList{"client_count@runtime", "client_count@runtime"}));
}

TEST_F(IpcPriorityGateTest, TimingLinesFollowTheirThresholds) {
    const QString fp = log_fingerprint("req-7", 12);
    struct Case {
        const char* name;
        std::function<void(ipc::LocalRpcServer&)> emit_signal;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"queue wait under the limit", [](auto& s) { emit s.request_dispatched("vault.list", "req-7", 49999, 3); },
         QString("DEBUG") + "|desktop_agent ipc_control_dispatch method=vault.list request_fp=" + fp +
             " wait_us=49999 pending=3"},
        {"queue wait at the limit", [](auto& s) { emit s.request_dispatched("vault.list", "req-7", 50000, 3); },
         QString("WARNING") + "|desktop_agent ipc_control_queue_slow method=vault.list request_fp=" + fp +
             " wait_us=50000 pending=3"},
        {"accepted at the limit",
         [](auto& s) { emit s.request_stage_timing("vault.upload", "req-7", "accepted", 250000); },
         QString("WARNING") + "|desktop_agent ipc_accept_slow method=vault.upload request_fp=" + fp +
             " elapsed_us=250000"},
        {"accepted under the limit",
         [](auto& s) { emit s.request_stage_timing("vault.upload", "req-7", "accepted", 249999); },
         QString("DEBUG") + "|desktop_agent ipc_stage method=vault.upload request_fp=" + fp +
             " stage=accepted elapsed_us=249999"},
        {"final stage is never slow",
         [](auto& s) { emit s.request_stage_timing("vault.upload", "req-7", "final", 9000000); },
         QString("DEBUG") + "|desktop_agent ipc_stage method=vault.upload request_fp=" + fp +
             " stage=final elapsed_us=9000000"},
        {"stage name is case-sensitive",
         [](auto& s) { emit s.request_stage_timing("vault.upload", "req-7", "Accepted", 9000000); },
         QString("DEBUG") + "|desktop_agent ipc_stage method=vault.upload request_fp=" + fp +
             " stage=Accepted elapsed_us=9000000"},
        {"handler time", [](auto& s) { emit s.request_handler_timing("vault.list", "req-7", 123456789); },
         QString("DEBUG") + "|desktop_agent ipc_handler_timing method=vault.list request_fp=" + fp +
             " elapsed_us=123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.emit_signal(server_);
        const QStringList lines = lines_containing(take_log_lines(), "desktop_agent ipc_");
        ASSERT_EQ(lines.size(), 1);
        const QStringList expected = c.expected.split('|');
        EXPECT_TRUE(lines[0].contains(expected[0])) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith(expected[1])) << lines[0].toStdString();
    }
}

} // namespace
} // namespace zorvan::desktop::agent_detail
