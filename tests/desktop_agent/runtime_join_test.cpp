#include "desktop_agent/runtime/join.h"
#include "desktop_agent/runtime/thread_exit_custody.h"

#include "agent_test_threads.h"
#include "native_client/transfer_resources.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace zorvan::desktop::agent_detail {
namespace {

using native::TransferManagedMemoryLimit;
using native::TransferResourceLimits;
using native::TransferResources;

using agent_test::RuntimeThread;

std::unique_ptr<TransferResources> make_governor() {
    return std::make_unique<TransferResources>(TransferManagedMemoryLimit{64ull << 20}, TransferResourceLimits{});
}

TEST(RuntimeCallTest, EmptyWorkReturnsFalseBeforeAnyThreadCheck) {
    auto governor = make_governor();
    TransferResources* slot = governor.get();
    QObject context;
    std::async(std::launch::async, [&] {
        // From a thread that does not own the governor, which would otherwise be refused.
        EXPECT_FALSE(call_on_runtime_thread(context, {}, slot));
    }).get();
}

TEST(RuntimeCallTest, CallFromTheRuntimeThreadRunsInline) {
    QObject context;
    TransferResources* none = nullptr;
    bool ran = false;
    EXPECT_TRUE(call_on_runtime_thread(
        context, [&] { ran = true; }, none));
    EXPECT_TRUE(ran);
    EXPECT_THROW(call_on_runtime_thread(
                     context, [] { throw std::out_of_range("inline"); }, none),
                 std::out_of_range);
}

TEST(RuntimeCallTest, ContextWithoutThreadDestroysTheWorkUnrun) {
    QObject context;
    context.moveToThread(nullptr);
    TransferResources* none = nullptr;
    auto token = std::make_shared<int>(1);
    bool ran = false;
    EXPECT_FALSE(call_on_runtime_thread(
        context, [&ran, token] { ran = true; }, none));
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1) << "the work was destroyed";
}

TEST(RuntimeCallTest, RunsOnTheRuntimeThreadAndRethrowsItsException) {
    RuntimeThread runtime;
    runtime.thread.start();
    auto governor = make_governor();
    TransferResources* slot = governor.get();

    QThread* ran_on = nullptr;
    EXPECT_TRUE(call_on_runtime_thread(
        *runtime.context, [&] { ran_on = QThread::currentThread(); }, slot));
    EXPECT_EQ(ran_on, &runtime.thread);

    try {
        call_on_runtime_thread(
            *runtime.context, [] { throw std::invalid_argument("from runtime"); }, slot);
        FAIL() << "expected the work's exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "from runtime");
    }
    EXPECT_TRUE(runtime.thread.isRunning()) << "the runtime thread goes on";
    EXPECT_TRUE(call_on_runtime_thread(
        *runtime.context, [] {}, slot));
}

TEST(RuntimeCallTest, CallToAStoppedThreadIsAbandonedAndNeverRuns) {
    RuntimeThread runtime; // not started
    TransferResources* none = nullptr;
    std::atomic<bool> ran{false};
    EXPECT_FALSE(call_on_runtime_thread(
        *runtime.context, [&] { ran = true; }, none));

    // The queued functor runs once the thread starts, and finds the call abandoned.
    runtime.thread.start();
    TransferResources* slot = nullptr;
    EXPECT_TRUE(call_on_runtime_thread(
        *runtime.context, [] {}, slot));
    EXPECT_FALSE(ran.load());
}

TEST(RuntimeCallTest, RefusesWaitsFromTheWrongThreads) {
    auto governor = make_governor();
    TransferResources* slot = governor.get();
    RuntimeThread runtime;
    runtime.thread.start();

    std::async(std::launch::async, [&] {
        try {
            call_on_runtime_thread(
                *runtime.context, [] {}, slot);
            ADD_FAILURE() << "expected a refusal";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "Agent runtime joins require the transfer governor's owning thread.");
        }
    }).get();

    QObject owner_context;
    auto owner = governor->register_owner(&owner_context, 1);
    std::string call_refusal;
    std::string exit_refusal;
    AgentRuntimeThreadExit custody(*new QThread(&owner_context));
    std::atomic<bool> done{false};
    ASSERT_TRUE(governor->submit_cpu(
        owner,
        [&](const std::atomic<bool>&) {
            TransferResources* none = nullptr;
            try {
                call_on_runtime_thread(
                    *runtime.context, [] {}, none);
            } catch (const std::logic_error& error) {
                call_refusal = error.what();
            }
            try {
                custody.wait_for_exit(none);
            } catch (const std::logic_error& error) {
                exit_refusal = error.what();
            }
        },
        [&](std::exception_ptr) { done = true; }));
    test_support::wait_until(
        [&] {
            governor->run_pending_completions();
            return done.load();
        },
        10000);
    ASSERT_TRUE(done.load());
    EXPECT_EQ(call_refusal, "Shared transfer workers cannot wait for the Agent runtime.");
    EXPECT_EQ(exit_refusal, "Runtime thread joins require the waiting governor owner.");
}

TEST(RuntimeCallTest, GovernorTasksStillStartWhileTheWaiterBlocks) {
    auto governor = make_governor();
    TransferResources* slot = governor.get();
    RuntimeThread runtime;
    runtime.thread.start();

    // Work on the runtime thread waits for a stage task; only the blocked main thread can start it.
    std::atomic<bool> task_ran{false};
    EXPECT_TRUE(call_on_runtime_thread(
        *runtime.context,
        [&] {
            auto owner = governor->register_owner(runtime.context, 1);
            ASSERT_TRUE(governor->submit_cpu(
                owner, [&](const std::atomic<bool>&) { task_ran = true; }, [](std::exception_ptr) {}));
            // A plain sleep, not a wait that turns this thread's events: only the blocked main
            // thread may start the task.
            QElapsedTimer timer;
            timer.start();
            while (!task_ran && timer.elapsed() < 10000) {
                QThread::msleep(1);
            }
        },
        slot));
    EXPECT_TRUE(task_ran.load());
}

TEST(RuntimeThreadExitTest, WaitReturnsAtOnceForAThreadNeverStarted) {
    QThread thread;
    AgentRuntimeThreadExit custody(thread);
    TransferResources* none = nullptr;
    custody.wait_for_exit(none);
    EXPECT_FALSE(thread.isRunning());
}

TEST(RuntimeThreadExitTest, WaitReturnsAfterTheNativeThreadHasEnded) {
    QThread thread;
    AgentRuntimeThreadExit custody(thread);
    std::atomic<bool> release{false};
    QObject::connect(
        &thread, &QThread::started, &thread,
        [&] {
            while (!release) {
                QThread::msleep(1);
            }
        },
        Qt::DirectConnection);
    thread.start();
    auto governor = make_governor();
    TransferResources* slot = governor.get();
    auto waiter_done = std::make_shared<std::atomic<bool>>(false);
    std::thread releaser([&] {
        QThread::msleep(20);
        EXPECT_FALSE(waiter_done->load()) << "the wait must last while the thread runs";
        release = true;
    });
    thread.quit(); // queued quit only ends the loop once the started slot returns
    custody.wait_for_exit(slot);
    *waiter_done = true;
    releaser.join();
    EXPECT_TRUE(thread.isFinished());
}

TEST(RuntimeThreadExitTest, InstallingOnARunningThreadIsRefused) {
    QThread thread;
    thread.start();
    try {
        AgentRuntimeThreadExit custody(thread);
        FAIL() << "expected a refusal";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Native thread custody must be installed before its original start.");
    }
    thread.quit();
    thread.wait();
    EXPECT_THROW(AgentRuntimeThreadExit{thread}, std::logic_error) << "a finished thread is refused too";
}

TEST(RuntimeThreadExitTest, AThreadStartedTwiceHasNoCustody) {
    QThread thread;
    AgentRuntimeThreadExit custody(thread);
    std::atomic<int> starts{0};
    QObject::connect(
        &thread, &QThread::started, &thread, [&] { ++starts; }, Qt::DirectConnection);
    thread.start();
    thread.quit();
    thread.wait();
    thread.start();
    while (starts.load() < 2) { // the custody slot runs before this one
        QThread::msleep(1);
    }
    TransferResources* none = nullptr;
    try {
        custody.wait_for_exit(none);
        FAIL() << "expected custody to be unavailable";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Original native thread custody is unavailable.");
    }
    thread.quit();
    thread.wait();
}

TEST(RuntimeThreadExitTest, TheObservedThreadCannotWaitForItself) {
    QThread thread;
    AgentRuntimeThreadExit custody(thread);
    std::string refusal;
    QObject::connect(
        &thread, &QThread::started, &thread,
        [&] {
            TransferResources* none = nullptr;
            try {
                custody.wait_for_exit(none);
            } catch (const std::logic_error& error) {
                refusal = error.what();
            }
            thread.quit();
        },
        Qt::DirectConnection);
    thread.start();
    TransferResources* none = nullptr;
    custody.wait_for_exit(none);
    EXPECT_EQ(refusal, "Runtime thread joins require the waiting governor owner.");
}

} // namespace
} // namespace zorvan::desktop::agent_detail
