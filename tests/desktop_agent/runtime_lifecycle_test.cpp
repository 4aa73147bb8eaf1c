#include "desktop_agent/runtime/lifecycle.h"

#include "agent_test_log.h"
#include "agent_test_threads.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QThread>
#include <QTimer>

#include <mutex>

namespace zorvan::desktop::agent_detail {
namespace {

using agent_test::lines_containing;
using agent_test::take_log_lines;

constexpr int kShortStopLimitMs = 100;
constexpr int kWorkerOverrunMs = 300;
// Still running when the refresh thread's turn comes, after the blocking workers' wait.
constexpr int kRefreshOverrunMs = 700;

// What the hooks saw: their names in call order and the threads they ran on.
struct HookLog {
    std::mutex mutex;
    QStringList names;
    QList<QThread*> threads;

    std::function<void()> hook(const QString& name) {
        return [this, name] { note(name); };
    }
    std::function<void(QThread*)> move_hook(const QString& name) {
        return [this, name](QThread* target) {
            note(name + (target == QCoreApplication::instance()->thread() ? " main" : " runtime"));
        };
    }
    void note(const QString& name) {
        std::lock_guard guard(mutex);
        names << name;
        threads << QThread::currentThread();
    }
    QStringList taken() {
        std::lock_guard guard(mutex);
        return names;
    }
};

// One runtime with everything the lifecycle moves, starts and stops, listening on a private
// runtime folder.
class RuntimeLifecycleRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent_test::test_log_path();
        ASSERT_TRUE(runtime_dir_.valid());
        runtime_.server.set_auth_secret(QByteArray(32, 'k'));
        refresh_thread_.setObjectName("VaultTransferRefresh");
        uptime_.start();
        take_log_lines();
    }
    AgentRuntimeLifecycle::Dependencies dependencies() {
        AgentRuntimeLifecycle::Dependencies d;
        d.application = QCoreApplication::instance();
        d.runtime_thread = &runtime_;
        d.profile_id = "t1";
        d.endpoint = "cloud.zorvanta.desktop.agent.lifecycle-test";
        d.lag = &lag_;
        d.snapshot_publisher = &publisher_;
        d.state_store_open = &store_open_;
        d.state_store = &store_;
        d.network_access_manager = &network_;
        d.session_client = &session_client_;
        d.move_auth_timers_to_thread = hooks_.move_hook("auth timers");
        d.stop_auth_timers = hooks_.hook("stop auth timers");
        d.move_relay_to_thread = hooks_.move_hook("relay");
        d.process_relay_queue = hooks_.hook("process relay queue");
        d.stop_relay_runtime_work = hooks_.hook("stop relay work");
        d.cancel_runtime_jobs = hooks_.hook("cancel runtime jobs");
        d.move_runtime_timers_to_thread = hooks_.move_hook("runtime timers");
        d.stop_runtime_timers = hooks_.hook("stop runtime timers");
        d.blocking_workers = &workers_;
        d.start_maintenance_queue = hooks_.hook("start maintenance");
        d.stop_maintenance_queue = [this](int limit_ms) { hooks_.note(QString("stop maintenance %1").arg(limit_ms)); };
        d.transfer_lanes = &lanes_;
        d.refresh_thread = &refresh_thread_;
        d.refresh_worker = &refresh_worker_;
        d.move_vault_sync_to_thread = hooks_.move_hook("vault sync");
        d.initialize_vault_sync_watcher = hooks_.hook("vault sync watcher");
        d.stop_vault_sync = hooks_.hook("stop vault sync");
        d.prepare_vault_sync_hand_back = hooks_.hook("vault sync hand-back");
        d.clear_activation_observers = hooks_.hook("clear activation observers");
        d.stop_presentation_refresh = hooks_.hook("stop presentation refresh");
        d.update_stop_hook = hooks_.hook("stop update worker");
        d.runtime_reset_hook = hooks_.hook("reset runtime");
        d.post_ready_delay_ms = 10;
        d.stop_limit_ms = kShortStopLimitMs;
        return d;
    }

    test_support::ScopedRuntimeFolder runtime_dir_;
    HookLog hooks_;
    AgentRuntimeThread runtime_;
    AgentMainLoopLag lag_;
    std::atomic<std::int64_t> sequence_{0};
    QElapsedTimer uptime_;
    AgentSnapshotPublisher publisher_{&sequence_,
                                      &runtime_.server,
                                      &runtime_.command_service,
                                      &uptime_,
                                      runtime_.snapshot_store.get(),
                                      [](std::int64_t number) {
                                          return QJsonObject{{"sequence", static_cast<qint64>(number)}};
                                      },
                                      kSnapshotPublishMinimumIntervalMs};
    bool store_open_ = false;
    SqliteDesktopStateStore store_{QString()};
    QNetworkAccessManager network_;
    QObject session_client_;
    AgentIpcBlockingWorkers workers_;
    AgentVaultTransferLanes lanes_{1};
    QThread refresh_thread_;
    QObject refresh_worker_;
};

TEST_F(RuntimeLifecycleRunTest, QuitStopsEverythingOnceOnTheRuntimeThreadAndHandsItBack) {
    std::atomic<int> overruns_started{0};
    std::atomic<bool> refresh_overrun_done{false};
    std::atomic<bool> worker_overrun_done{false};
    QThread* post_ready_thread = nullptr;
    AgentRuntimeLifecycle::Dependencies d = dependencies();
    d.post_ready_hook = [&] {
        post_ready_thread = QThread::currentThread();
        // A refresh task and a blocking job that ignore the stop for longer than its limit.
        QMetaObject::invokeMethod(&refresh_worker_, [&] {
            ++overruns_started;
            QThread::msleep(kRefreshOverrunMs);
            refresh_overrun_done = true;
        });
        workers_.submit([&] {
            ++overruns_started;
            QThread::msleep(kWorkerOverrunMs);
            worker_overrun_done = true;
        });
        while (overruns_started < 2) {
            QThread::msleep(1);
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(7); }, Qt::QueuedConnection);
    };
    AgentRuntimeLifecycle lifecycle(std::move(d));

    EXPECT_EQ(lifecycle.run(), 7);

    EXPECT_TRUE(refresh_overrun_done);
    EXPECT_TRUE(worker_overrun_done);
    EXPECT_EQ(post_ready_thread, &runtime_.thread);
    EXPECT_FALSE(runtime_.thread.isRunning());
    EXPECT_FALSE(refresh_thread_.isRunning());
    QThread* const main_thread = QCoreApplication::instance()->thread();
    for (const QObject* object :
         {static_cast<const QObject*>(&runtime_.command_service), static_cast<const QObject*>(&network_),
          static_cast<const QObject*>(&session_client_), static_cast<const QObject*>(&refresh_worker_)}) {
        EXPECT_EQ(object->thread(), main_thread) << object->metaObject()->className();
    }

    const QStringList expected = {
        "auth timers runtime", "relay runtime", "runtime timers runtime", "vault sync runtime", "vault sync watcher",
        "process relay queue", "start maintenance",
        // the stop routine, once
        "cancel runtime jobs", "clear activation observers", "stop presentation refresh", "stop update worker",
        "stop auth timers", "reset runtime", "stop vault sync", QString("stop maintenance %1").arg(kShortStopLimitMs),
        // the rest of the hand-back
        "stop relay work", "stop runtime timers", "vault sync hand-back", "auth timers main", "relay main",
        "runtime timers main", "vault sync main"};
    EXPECT_EQ(hooks_.taken(), expected) << hooks_.taken().join(" | ").toStdString();
    std::lock_guard guard(hooks_.mutex);
    for (qsizetype i = 0; i < hooks_.names.size(); ++i) {
        const bool on_main = i < 4 || hooks_.names[i] == "start maintenance";
        EXPECT_EQ(hooks_.threads[i], on_main ? main_thread : &runtime_.thread) << hooks_.names[i].toStdString();
    }

    const QStringList lines = take_log_lines();
    EXPECT_EQ(lines_containing(lines, "desktop_agent vault_transfer_refresh_stop_timeout").size(), 1);
    EXPECT_EQ(lines_containing(lines, "desktop_agent ipc_blocking_workers_stop_timeout").size(), 1);
    EXPECT_EQ(lines_containing(lines, "desktop_agent ready profile_id=t1 endpoint=").size(), 1);
    EXPECT_TRUE(lines_containing(lines, "cleanup_incomplete").isEmpty());
    EXPECT_TRUE(lines_containing(lines, "stopped_before_cleanup").isEmpty());
    EXPECT_FALSE(ipc::LocalRpcServer::endpoint_has_live_server("cloud.zorvanta.desktop.agent.lifecycle-test", 250));
}

TEST_F(RuntimeLifecycleRunTest, TheFirstLagTickReportsASlowStart) {
    constexpr int kSlowStartMs = 800;
    AgentRuntimeLifecycle::Dependencies d = dependencies();
    d.initialize_vault_sync_watcher = [] { QThread::msleep(kSlowStartMs); };
    d.post_ready_delay_ms = 400;
    d.post_ready_hook = [] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    };
    AgentRuntimeLifecycle lifecycle(std::move(d));

    EXPECT_EQ(lifecycle.run(), 0);

    EXPECT_GE(lag_.max_ms.load(), kSlowStartMs - 250);
    const QStringList warnings = lines_containing(take_log_lines(), "desktop_agent main_loop_lag elapsed_ms=");
    ASSERT_GE(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].endsWith(" threshold_ms=500")) << warnings[0].toStdString();
    const qsizetype at = warnings[0].indexOf("elapsed_ms=") + 11;
    EXPECT_GE(warnings[0].mid(at, warnings[0].indexOf(' ', at) - at).toLongLong(), kSlowStartMs - 250);
}

TEST_F(RuntimeLifecycleRunTest, ASamplerThatCannotStartEndsWithTwoAndAClosedServer) {
    bool sampler_stopped = false;
    AgentRuntimeLifecycle::Dependencies d = dependencies();
    d.sampler_start_hook = [] { return false; };
    d.sampler_stop_hook = [&] { sampler_stopped = true; };
    AgentRuntimeLifecycle lifecycle(std::move(d));

    EXPECT_EQ(lifecycle.run(), 2);

    EXPECT_FALSE(sampler_stopped);
    EXPECT_FALSE(runtime_.thread.isRunning());
    EXPECT_EQ(runtime_.command_service.thread(), QCoreApplication::instance()->thread());
    EXPECT_FALSE(ipc::LocalRpcServer::endpoint_has_live_server("cloud.zorvanta.desktop.agent.lifecycle-test", 250));
    const QStringList lines = take_log_lines();
    EXPECT_EQ(lines_containing(lines, "desktop_agent transfer_memory_sampler_initialization_failed").size(), 1);
    EXPECT_TRUE(lines_containing(lines, "desktop_agent ready").isEmpty());
    EXPECT_FALSE(hooks_.taken().contains("process relay queue"));
    EXPECT_TRUE(hooks_.taken().contains("reset runtime")) << "the hand-back still runs the stop routine";
}

} // namespace
} // namespace zorvan::desktop::agent_detail
