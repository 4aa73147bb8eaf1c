#include "native_client/transfer_stages.h"
#include "native_client/transfer_host_memory.h"
#include "transfer_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zorvan::native {
namespace {

using namespace testing;

std::shared_ptr<TransferResources> make_governor(quint64 budget = kGiB, TransferResourceLimits limits = {}) {
    return std::make_shared<TransferResources>(limits, [budget] { return sample_with_budget(budget); });
}

template <typename T>
bool ready(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(TransferStages, SubmittedAndBlockingStagesDeliverValuesAndExceptions) {
    auto resources = make_governor();
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 3);
    const TransferStageContext context = scope.context();

    auto future = context.submit(TransferWorkStage::cpu, [](const std::atomic<bool>&) { return 42; });
    ASSERT_TRUE(future.has_value());
    ASSERT_TRUE(wait_until([&] { return ready(*future); }, kTransferWaitMs));
    EXPECT_EQ(future->get(), 42);

    auto failing = context.submit(TransferWorkStage::io,
                                  [](const std::atomic<bool>&) -> int { throw std::runtime_error("disk gone"); });
    ASSERT_TRUE(failing.has_value());
    ASSERT_TRUE(wait_until([&] { return ready(*failing); }, kTransferWaitMs));
    EXPECT_THROW(failing->get(), std::runtime_error);

    // On the governor's own thread the blocking form starts its own stage meanwhile.
    EXPECT_EQ(context.run(TransferWorkStage::network, [](const std::atomic<bool>&) { return std::string("ok"); }),
              "ok");
    context.run(TransferWorkStage::checkpoint, [](const std::atomic<bool>&) {});
    EXPECT_THROW(context.run(TransferWorkStage::io,
                             [](const std::atomic<bool>&) -> int { throw std::out_of_range("bad block"); }),
                 std::out_of_range);

    EXPECT_THROW(context.submit(TransferWorkStage{4}, [](const std::atomic<bool>&) {}), std::invalid_argument);
    try {
        context.run(TransferWorkStage{4}, [](const std::atomic<bool>&) {});
        FAIL() << "unknown stage accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unknown transfer stage.");
    }
    try {
        context.reserve(0, 0, std::nullopt);
        FAIL() << "zero reservation accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Transfer operation memory must be positive.");
    }
    EXPECT_FALSE(context.stop_requested());
}

TEST(TransferStages, ReserveUsesTheWorkOwnerAndItsWeight) {
    auto resources = make_governor(10000);
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 2);
    const TransferStageContext& context = scope.context();
    auto first = context.reserve(4000, 0, std::nullopt);
    ASSERT_TRUE(first);
    auto second = context.reserve(100, 0, std::int64_t{100});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->capacity(), transfer_system_page_size()) << "rounded to a whole page";
    EXPECT_FALSE(context.reserve(1, 0, std::nullopt)) << "weight 2 is used up";
    EXPECT_EQ(resources->snapshot().memory_waiters, 1u);
    context.cancel_memory_wait();
    EXPECT_EQ(resources->snapshot().memory_waiters, 0u);
    EXPECT_FALSE(context.stop_requested()) << "a refusal is not a stop";
}

TEST(TransferStages, ScopeDestructionOnTheGovernorThreadStartsAndDrainsQueuedStages) {
    auto resources = make_governor();
    std::atomic<bool> checkpoint_ran{false};
    std::atomic<bool> cpu_ran{false};
    std::optional<std::future<void>> cpu;
    {
        TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 3);
        ASSERT_TRUE(scope.context().submit(TransferWorkStage::checkpoint,
                                           [&](const std::atomic<bool>&) { checkpoint_ran = true; }));
        cpu = scope.context().submit(TransferWorkStage::cpu, [&](const std::atomic<bool>&) { cpu_ran = true; });
        ASSERT_TRUE(cpu);
        EXPECT_EQ(resources->snapshot().queued_checkpoint, 1u) << "nothing starts until the event loop turns";
    }
    EXPECT_TRUE(checkpoint_ran.load()) << "the destructor ran the pending dispatch itself";
    EXPECT_FALSE(cpu_ran.load()) << "stopping the scope dropped the queued cpu stage";
    try {
        cpu->get();
        FAIL() << "a dropped stage settled";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
    const auto snapshot = resources->snapshot();
    EXPECT_EQ(snapshot.outstanding_checkpoint + snapshot.outstanding_cpu, 0u);
}

TEST(TransferStages, StopLeavesCheckpointStagesAlone) {
    auto resources = make_governor();
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 3);
    const TransferStageContext context = scope.context();
    Gate gate;
    auto checkpoint = context.submit(TransferWorkStage::checkpoint, [&](const std::atomic<bool>& cancelled) {
        gate.wait();
        return cancelled.load();
    });
    ASSERT_TRUE(checkpoint);
    ASSERT_TRUE(wait_until([&] { return resources->snapshot().running_checkpoint == 1; }, kTransferWaitMs));
    // Queued, not started: this thread's event loop does not turn until after the stop.
    auto queued_checkpoint = context.submit(TransferWorkStage::checkpoint, [](const std::atomic<bool>&) { return 2; });
    auto network = context.submit(TransferWorkStage::network, [](const std::atomic<bool>&) { return 3; });
    ASSERT_TRUE(queued_checkpoint && network);
    context.stop();
    EXPECT_TRUE(context.stop_requested());
    EXPECT_TRUE(context.network_owner()->stop_requested());
    EXPECT_FALSE(context.checkpoint_owner()->stop_requested());
    gate.open();
    ASSERT_TRUE(wait_until([&] { return ready(*queued_checkpoint); }, kTransferWaitMs));
    EXPECT_FALSE(checkpoint->get()) << "checkpoint stages are never cancelled";
    EXPECT_EQ(queued_checkpoint->get(), 2);
    EXPECT_THROW(network->get(), std::future_error);
    EXPECT_THROW(context.submit(TransferWorkStage::checkpoint, [](const std::atomic<bool>&) {}),
                 TransferStageCancelled);
}

TEST(TransferStages, PauseStopsNewWorkAndCancelsTheAwaitedStage) {
    auto resources = make_governor();
    auto stop_block = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop_block, 3);
    const TransferStageContext context = scope.context();

    std::atomic<bool> started{false};
    std::thread pauser([&] {
        while (!started.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop_block->pause = true;
    });
    const int outcome = context.run(TransferWorkStage::cpu, [&](const std::atomic<bool>& cancelled) {
        started = true;
        while (!cancelled.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -1;
    });
    pauser.join();
    EXPECT_EQ(outcome, -1) << "the stage's own outcome comes back";
    EXPECT_TRUE(context.stop_requested());
    EXPECT_TRUE(context.work_owner()->stop_requested());

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"reserve", [&] { context.reserve(10, 0, std::nullopt); }},
        {"submit", [&] { context.submit(TransferWorkStage::checkpoint, [](const std::atomic<bool>&) {}); }},
        {"run", [&] { context.run(TransferWorkStage::checkpoint, [](const std::atomic<bool>&) {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            FAIL() << "not cancelled";
        } catch (const TransferStageCancelled& error) {
            EXPECT_STREQ(error.what(), "Transfer processing stopped.");
        }
    }
}

TEST(TransferStages, RunRetriesEveryMillisecondWhileTheGovernorIsFull) {
    auto resources = make_governor(kGiB, {1, 70});
    QObject filler_context;
    auto filler = resources->register_owner(&filler_context, 1);
    Gate gate;
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(resources->submit_cpu(filler, [&gate](const std::atomic<bool>&) { gate.wait(); }, {}));
    }
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 3);
    EXPECT_FALSE(scope.context().submit(TransferWorkStage::cpu, [](const std::atomic<bool>&) { return 1; }))
        << "the non-blocking form reports the refusal";
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open();
    });
    EXPECT_EQ(scope.context().run(TransferWorkStage::cpu, [](const std::atomic<bool>&) { return 7; }), 7);
    opener.join();
    ASSERT_TRUE(wait_until([&] { return filler->idle(); }, kTransferWaitMs));
}

TEST(TransferStages, SharedWorkersCannotWaitForStages) {
    auto resources = make_governor();
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 3);
    const TransferStageContext context = scope.context();
    auto messages = context.submit(TransferWorkStage::cpu, [&](const std::atomic<bool>&) {
        std::vector<std::string> seen;
        const std::vector<std::function<void()>> calls = {
            [&] { TransferStageScope inner(resources, std::make_shared<TransferStageStop>(), 1); },
            [&] { context.reserve(1, 0, std::nullopt); },
            [&] { context.cancel_memory_wait(); },
            [&] { context.submit(TransferWorkStage::io, [](const std::atomic<bool>&) {}); },
            [&] { context.run(TransferWorkStage::io, [](const std::atomic<bool>&) {}); },
        };
        EXPECT_TRUE(is_transfer_worker_thread());
        for (const auto& call : calls) {
            try {
                call();
                seen.push_back("returned");
            } catch (const std::logic_error& error) {
                seen.push_back(error.what());
            }
        }
        return seen;
    });
    ASSERT_TRUE(messages);
    ASSERT_TRUE(wait_until([&] { return ready(*messages); }, kTransferWaitMs));
    const std::vector<std::string> expected(5, "Shared transfer workers cannot wait for transfer stages.");
    EXPECT_EQ(messages->get(), expected);
    EXPECT_FALSE(is_transfer_worker_thread());
}

TEST(TransferStages, ScopeNeedsAGovernorAndAStopBlock) {
    auto resources = make_governor();
    EXPECT_THROW(TransferStageScope(nullptr, std::make_shared<TransferStageStop>(), 3), TransferStageCancelled);
    EXPECT_THROW(TransferStageScope(resources, nullptr, 3), TransferStageCancelled);
    EXPECT_THROW(TransferStageScope(resources, std::make_shared<TransferStageStop>(), 0), TransferStageCancelled);
}

TEST(TransferStages, OrchestrationThreadsRunStagesSideBySide) {
    auto resources = make_governor(64 * kMiB, {4, 70});
    ASSERT_TRUE(resources->set_network_workers(2));
    constexpr int kThreads = 16;
    std::atomic<int> finished{0};
    std::atomic<long long> total{0};
    const auto run_job = [&](int t) {
        TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 3);
        const TransferStageContext context = scope.context();
        for (int i = 0; i < 40; ++i) {
            std::shared_ptr<TransferMemoryReservation> memory;
            while (!(memory = context.reserve(1024 * 1024, 0, std::nullopt))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const auto stage = static_cast<TransferWorkStage>(i % 4);
            total += context.run(
                stage, [t, i](const std::atomic<bool>&) { return t * 1000 + i; },
                i % 2 ? TransferIoPolicy::concurrent : TransferIoPolicy::serialized);
        }
        if (t % 4 == 0) {
            // Leave a queued stage behind: the scope must drain it.
            context.submit(TransferWorkStage::checkpoint, [](const std::atomic<bool>&) {});
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            run_job(t);
            // Counted once the scope has drained, which needs the governor thread's loop to turn.
            finished.fetch_add(1);
        });
    }
    ASSERT_TRUE(wait_until([&] { return finished.load() == kThreads; }, 60000));
    for (auto& thread : threads) {
        thread.join();
    }
    long long expected = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < 40; ++i) {
            expected += t * 1000 + i;
        }
    }
    EXPECT_EQ(total.load(), expected);
    const auto snapshot = resources->snapshot();
    EXPECT_EQ(snapshot.managed_reserved_bytes, 0u);
    EXPECT_EQ(snapshot.outstanding_cpu + snapshot.outstanding_io + snapshot.outstanding_checkpoint +
                  snapshot.outstanding_network,
              0u);
}

} // namespace
} // namespace zorvan::native
