#include "native_client/transfer_memory_sampler.h"
#include "native_client/transfer_resources.h"
#include "transfer_test_support.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zorvan::native {
namespace {

using namespace testing;

constexpr int kHourMs = 3600 * 1000;

class TransferMemorySamplerTest : public ::testing::Test {
protected:
    TransferMemorySamplerTest() : feed(sample_with_budget(kGiB)), resources(TransferResourceLimits{}, probe()) {}

    TransferHostMemoryProbe probe() {
        return [this] {
            {
                std::lock_guard lock(mutex);
                thread_name = QThread::currentThread()->objectName();
            }
            return feed.probe()();
        };
    }
    QString last_thread_name() {
        std::lock_guard lock(mutex);
        return thread_name;
    }
    bool governor_timer_active() {
        const auto timers = resources.findChildren<QTimer*>();
        return !timers.isEmpty() && timers.front()->isActive();
    }

    ProbeFeed feed;
    std::mutex mutex;
    QString thread_name;
    TransferResources resources;
};

TEST_F(TransferMemorySamplerTest, ConstructionRefusesBadArgumentsAndLeavesTheGovernorTimerOn) {
    struct Case {
        const char* name;
        TransferResources* owner;
        int interval_ms;
    };
    const std::vector<Case> cases = {
        {"zero interval", &resources, 0},
        {"negative interval", &resources, -5},
        {"no owner", nullptr, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TransferMemorySampler sampler(c.owner, nullptr, c.interval_ms);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid transfer memory sampler owner or interval.");
        }
        EXPECT_TRUE(governor_timer_active());
    }
    bool refused_off_thread = false;
    std::thread([&] {
        try {
            TransferMemorySampler sampler(&resources, nullptr, 1000);
        } catch (const std::invalid_argument&) {
            refused_off_thread = true;
        }
    }).join();
    EXPECT_TRUE(refused_off_thread);
    EXPECT_TRUE(governor_timer_active());

    TransferMemorySampler sampler(&resources, nullptr, 1000);
    EXPECT_FALSE(governor_timer_active()) << "the sampler takes the refresh over";
}

TEST_F(TransferMemorySamplerTest, StartRefreshesAtOnceOnItsOwnThread) {
    auto stop_flag = std::make_shared<std::atomic<bool>>(true);
    TransferMemorySampler sampler(&resources, stop_flag, kHourMs);
    const int before = feed.calls();
    ASSERT_TRUE(sampler.start());
    EXPECT_FALSE(stop_flag->load()) << "start clears the shared stop flag";
    ASSERT_TRUE(wait_until([&] { return feed.calls() > before; }, 5000)) << "no refresh before the first interval";
    EXPECT_EQ(last_thread_name(), QStringLiteral("NativeTransferMemory"));
    EXPECT_TRUE(resources.snapshot().memory_probe_valid);
    EXPECT_FALSE(governor_timer_active());

    // Starting again replaces the thread, invalidating once, and refreshes at once again.
    const int running_calls = feed.calls();
    ASSERT_TRUE(sampler.start());
    ASSERT_TRUE(wait_until([&] { return feed.calls() > running_calls; }, 5000));
}

TEST_F(TransferMemorySamplerTest, StartOffTheOwnerThreadIsRefusedWithoutStoppingTheSampler) {
    TransferMemorySampler sampler(&resources, nullptr, 2);
    ASSERT_TRUE(sampler.start());
    bool started_elsewhere = true;
    std::thread([&] { started_elsewhere = sampler.start(); }).join();
    EXPECT_FALSE(started_elsewhere);
    const int calls = feed.calls();
    ASSERT_TRUE(wait_until([&] { return feed.calls() >= calls + 3; }, 5000)) << "still sampling";
    EXPECT_TRUE(sampler.stop());
}

TEST_F(TransferMemorySamplerTest, StopInvalidatesAndNothingRefreshesAfterIt) {
    TransferMemorySampler never_started(&resources, nullptr, 1000);
    ASSERT_TRUE(resources.snapshot().memory_probe_valid);
    EXPECT_TRUE(never_started.stop());
    EXPECT_FALSE(resources.snapshot().memory_probe_valid) << "a stop without start still invalidates";

    TransferMemorySampler sampler(&resources, nullptr, 1);
    ASSERT_TRUE(sampler.start());
    ASSERT_TRUE(wait_until([&] { return resources.snapshot().memory_probe_valid; }, 5000));
    EXPECT_TRUE(sampler.stop());
    EXPECT_FALSE(resources.snapshot().memory_probe_valid);
    const int calls = feed.calls();
    const auto generation = resources.snapshot().sample_generation;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    drain_events();
    EXPECT_EQ(feed.calls(), calls);
    EXPECT_EQ(resources.snapshot().sample_generation, generation);
    EXPECT_FALSE(governor_timer_active()) << "the governor's own timer stays off";
}

TEST_F(TransferMemorySamplerTest, SharedStopFlagSilencesTicksWithoutEndingTheThread) {
    TransferMemorySampler own_flag(&resources, nullptr, 1);
    ASSERT_TRUE(own_flag.start());
    ASSERT_TRUE(own_flag.stop());

    auto flag = std::make_shared<std::atomic<bool>>(false);
    TransferMemorySampler sampler(&resources, flag, 1);
    ASSERT_TRUE(sampler.start());
    ASSERT_TRUE(wait_until([&] { return feed.calls() > 2; }, 5000));
    flag->store(true);
    // A tick that passed its check just before the flag was set may still refresh once.
    int calls = feed.calls();
    for (int settled = 0; settled < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = feed.calls();
        settled = now == calls ? settled + 1 : 0;
        calls = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(feed.calls(), calls);
    EXPECT_TRUE(sampler.stop()) << "the thread was still there to join";
}

TEST_F(TransferMemorySamplerTest, StopFromInsideARefreshOnlyAsksTheThreadToQuit) {
    TransferMemorySampler sampler(&resources, nullptr, kHourMs);
    std::atomic<int> inner_result{-1};
    feed.set_hook([&] {
        if (inner_result.load() == -1) {
            inner_result.store(sampler.stop() ? 1 : 0);
        }
    });
    ASSERT_TRUE(sampler.start());
    ASSERT_TRUE(wait_until([&] { return inner_result.load() != -1; }, 5000));
    EXPECT_EQ(inner_result.load(), 0);
    feed.set_hook({});
    EXPECT_TRUE(sampler.stop()) << "joins the thread that quit itself";
    EXPECT_FALSE(resources.snapshot().memory_probe_valid);
    ASSERT_TRUE(sampler.start()) << "a stopped sampler starts again";
}

}  // namespace
}  // namespace zorvan::native
