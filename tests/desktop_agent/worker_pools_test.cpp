#include "desktop_agent/runtime/worker_pools.h"

#include "agent_test_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>

namespace zorvan::desktop::agent_detail {
namespace {

// A stand-in transfer worker: records where `start` ran and honours cancel.
class LaneTestWorker : public QObject {
    Q_OBJECT

public:
    std::atomic<QThread*> started_on{nullptr};
    std::atomic<bool> cancelled{false};
    std::atomic<bool>* destroyed = nullptr;
    int run_ms = 0; // how long start keeps the lane
    bool ignores_cancel = false;

    ~LaneTestWorker() override {
        if (destroyed != nullptr) {
            *destroyed = true;
        }
    }

public slots:
    void start() {
        started_on = QThread::currentThread();
        for (int waited = 0; waited < run_ms && (ignores_cancel || !cancelled); ++waited) {
            QThread::msleep(1);
        }
    }
    void cancel() { cancelled = true; }
};

using agent_test::lines_containing;
using agent_test::take_log_lines;

using zorvan::test_support::wait_until;

TEST(IpcBlockingWorkersTest, StopRefusesNewJobsAndWaitsForRunningOnes) {
    agent_test::test_log_path();
    take_log_lines();
    AgentIpcBlockingWorkers workers;
    EXPECT_FALSE(workers.submit({}));
    std::atomic<int> ran{0};
    std::atomic<bool> release{false};
    ASSERT_TRUE(workers.submit([&] {
        while (!release) {
            QThread::msleep(1);
        }
        ++ran;
    }));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(workers.submit([&] { ++ran; })) << "jobs beyond four wait in the queue";
    }
    ASSERT_TRUE(wait_until([&] { return ran.load() == 6; }));

    std::thread releaser([&] {
        QThread::msleep(60);
        release = true;
    });
    QElapsedTimer timer;
    timer.start();
    workers.stop(20);
    EXPECT_GE(timer.elapsed(), 50) << "the stop waits for the running job";
    EXPECT_EQ(ran.load(), 7);
    releaser.join();

    bool late_ran = false;
    EXPECT_FALSE(workers.submit([&] { late_ran = true; }));
    workers.stop(20);
    EXPECT_FALSE(late_ran);
    EXPECT_EQ(lines_containing(take_log_lines(), "desktop_agent ipc_blocking_workers_stop_timeout").size(), 1);
}

TEST(VaultTransferLanesTest, ConfiguredLimitIsClampedToOneOrTwoLanes) {
    struct Case {
        int limit;
        int capacity;
    };
    for (const Case& c : std::vector<Case>{{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {5, 2}}) {
        SCOPED_TRACE(c.limit);
        AgentVaultTransferLanes lanes(c.limit);
        EXPECT_EQ(lanes.capacity(), c.capacity);
        EXPECT_EQ(lanes.snapshot(), (QJsonObject{{"capacity", c.capacity}, {"busy", 0}, {"available", c.capacity}}));
    }
}

TEST(VaultTransferLanesTest, WorkersTakeFreeLanesInOrderAndGiveThemBack) {
    AgentVaultTransferLanes lanes(2);
    auto* first = new LaneTestWorker;
    auto* second = new LaneTestWorker;
    auto* third = new LaneTestWorker;
    auto* fourth = new LaneTestWorker;
    ASSERT_TRUE(lanes.start(first));
    ASSERT_TRUE(lanes.start(second));
    EXPECT_FALSE(lanes.start(third)) << "no free lane";
    EXPECT_FALSE(lanes.has_free_lane());
    ASSERT_TRUE(wait_until([&] { return first->started_on.load() && second->started_on.load(); }));
    EXPECT_EQ(first->started_on.load()->objectName(), "VaultTransferLane-1");
    EXPECT_EQ(second->started_on.load()->objectName(), "VaultTransferLane-2");

    lanes.release(third); // never started: nothing changes
    EXPECT_EQ(lanes.busy_count(), 2);
    lanes.release(first);
    EXPECT_EQ(lanes.snapshot(), (QJsonObject{{"capacity", 2}, {"busy", 1}, {"available", 1}}));
    ASSERT_TRUE(lanes.start(fourth));
    ASSERT_TRUE(wait_until([&] { return fourth->started_on.load() != nullptr; }));
    EXPECT_EQ(fourth->started_on.load()->objectName(), "VaultTransferLane-1");
    delete third;
    // `first` lives on lane 1 and is deleted when that lane ends.
}

TEST(VaultTransferLanesTest, StopCancelsWorkersWarnsOncePerSlowLaneAndWaits) {
    agent_test::test_log_path();
    take_log_lines();
    std::atomic<bool> destroyed{false};
    {
        AgentVaultTransferLanes lanes(1);
        auto* stubborn = new LaneTestWorker;
        stubborn->destroyed = &destroyed;
        stubborn->run_ms = 80;
        stubborn->ignores_cancel = true;
        ASSERT_TRUE(lanes.start(stubborn));
        ASSERT_TRUE(wait_until([&] { return stubborn->started_on.load() != nullptr; }));
        QElapsedTimer timer;
        timer.start();
        lanes.stop(10);
        EXPECT_GE(timer.elapsed(), 40) << "the stop waits past its limit for the lane to end";
        EXPECT_TRUE(destroyed.load()) << "a worker still alive when its lane ends is deleted";
        EXPECT_EQ(lanes.capacity(), 0);
        LaneTestWorker unstarted;
        EXPECT_FALSE(lanes.start(&unstarted)) << "no lane after stop";
        lanes.stop(0);
    }
    EXPECT_EQ(
        lines_containing(take_log_lines(), "desktop_agent vault_transfer_lane_stop_timeout lane=VaultTransferLane-1")
            .size(),
        1);
}

TEST(VaultTransferLanesTest, CooperativeWorkersAreCancelledByTheStop) {
    agent_test::test_log_path();
    take_log_lines();
    std::atomic<bool> destroyed{false};
    AgentVaultTransferLanes lanes(2);
    auto* worker = new LaneTestWorker;
    worker->destroyed = &destroyed;
    worker->run_ms = 100000;
    ASSERT_TRUE(lanes.start(worker));
    ASSERT_TRUE(wait_until([&] { return worker->started_on.load() != nullptr; }));
    lanes.stop(5000);
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(lines_containing(take_log_lines(), "vault_transfer_lane_stop_timeout").isEmpty());
}

} // namespace
} // namespace zorvan::desktop::agent_detail

#include "worker_pools_test.moc"
