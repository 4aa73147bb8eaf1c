#include "native_relay/cloud_transfer_resource_budget.h"

#include "../native_client/transfer_test_support.h"
#include "native_client/transfer_resources.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvan::native {
namespace {

using testing::drain_events;
using testing::kTransferWaitMs;
using testing::sample_with_budget;
using testing::wait_until;

// Collects grant handles in arrival order.
struct Grants {
    std::vector<std::pair<int, std::shared_ptr<void>>> handles;

    std::function<void(std::shared_ptr<void>)> callback(int id) {
        return [this, id](std::shared_ptr<void> handle) { handles.emplace_back(id, std::move(handle)); };
    }
    std::vector<int> ids() const {
        std::vector<int> result;
        for (const auto& [id, handle] : handles) {
            result.push_back(id);
        }
        return result;
    }
    void release(int id) {
        std::erase_if(handles, [id](const auto& entry) { return entry.first == id; });
    }
};

TEST(CloudTransferResourceBudget, ClampsItsConstructionValues) {
    struct Case {
        const char* name;
        int max_outstanding;
        qint64 capacity;
        int expected_max;
        qint64 expected_capacity;
    };
    const std::vector<Case> cases = {
        {"zero outstanding", 0, 100, 1, 100}, {"negative outstanding", -5, 100, 1, 100},
        {"too many", 1000, 100, 256, 100},    {"exactly 256", 256, 100, 256, 100},
        {"zero capacity", 2, 0, 2, 1},        {"negative capacity", 2, -3, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudTransferResourceBudget budget(c.max_outstanding, c.capacity);
        EXPECT_EQ(budget.max_outstanding(), c.expected_max);
        EXPECT_EQ(budget.capacity_bytes(), c.expected_capacity);
    }
    CloudTransferResourceBudget one_byte(1, 0);
    QObject context;
    Grants grants;
    EXPECT_FALSE(one_byte.acquire(&context, 2, grants.callback(1)));
    EXPECT_TRUE(one_byte.acquire(&context, 1, grants.callback(1)));
}

TEST(CloudTransferResourceBudget, GrantsFirstComeFirstServedWithinCountAndBytes) {
    CloudTransferResourceBudget budget(2, 100);
    QObject context;
    Grants grants;
    EXPECT_FALSE(budget.acquire(nullptr, 10, grants.callback(0)));
    EXPECT_FALSE(budget.acquire(&context, 10, {}));
    EXPECT_FALSE(budget.acquire(&context, 0, grants.callback(0)));
    EXPECT_FALSE(budget.acquire(&context, -1, grants.callback(0)));
    EXPECT_FALSE(budget.acquire(&context, 101, grants.callback(0)));

    ASSERT_TRUE(budget.acquire(&context, 40, grants.callback(1)));
    ASSERT_TRUE(budget.acquire(&context, 40, grants.callback(2)));
    ASSERT_TRUE(budget.acquire(&context, 40, grants.callback(3)));
    EXPECT_TRUE(grants.handles.empty()) << "grants never arrive inside acquire";
    drain_events();
    EXPECT_EQ(grants.ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(budget.outstanding(), 2);
    EXPECT_EQ(budget.reserved_bytes(), 80);
    grants.release(1);
    drain_events();
    EXPECT_EQ(grants.ids(), (std::vector<int>{2, 3}));
    grants.handles.clear();
    EXPECT_EQ(budget.outstanding(), 0);
    EXPECT_EQ(budget.reserved_bytes(), 0);

    ASSERT_TRUE(budget.acquire(&context, 100, grants.callback(4)));
    drain_events();
    EXPECT_EQ(grants.ids(), (std::vector<int>{4}));
}

TEST(CloudTransferResourceBudget, LargeRequestAtTheFrontHoldsBackSmallerOnes) {
    CloudTransferResourceBudget budget(8, 100);
    QObject context;
    Grants grants;
    ASSERT_TRUE(budget.acquire(&context, 60, grants.callback(1)));
    drain_events();
    ASSERT_TRUE(budget.acquire(&context, 50, grants.callback(2)));
    ASSERT_TRUE(budget.acquire(&context, 10, grants.callback(3)));
    drain_events();
    EXPECT_EQ(grants.ids(), (std::vector<int>{1})) << "10 bytes would fit, but 50 are first";
    grants.release(1);
    drain_events();
    EXPECT_EQ(grants.ids(), (std::vector<int>{2, 3}));
}

TEST(CloudTransferResourceBudget, GrantsArriveOnTheContextThread) {
    CloudTransferResourceBudget budget(1, 100);
    QThread thread;
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    std::atomic<QThread*> seen{nullptr};
    std::shared_ptr<void> handle;
    std::mutex mutex;
    ASSERT_TRUE(budget.acquire(&context, 10, [&](std::shared_ptr<void> h) {
        std::lock_guard lock(mutex);
        handle = std::move(h);
        seen = QThread::currentThread();
    }));
    ASSERT_TRUE(wait_until([&] { return seen.load() != nullptr; }, kTransferWaitMs));
    EXPECT_EQ(seen.load(), &thread);
    {
        std::lock_guard lock(mutex);
        handle.reset(); // released on another thread than the grant's
    }
    EXPECT_EQ(budget.reserved_bytes(), 0);
    thread.quit();
    thread.wait();
}

TEST(CloudTransferResourceBudget, DestroyedAndCancelledContextsLeaveTheLine) {
    CloudTransferResourceBudget budget(8, 100);
    QObject holder;
    Grants grants;
    ASSERT_TRUE(budget.acquire(&holder, 100, grants.callback(0)));
    drain_events();
    ASSERT_EQ(grants.ids(), (std::vector<int>{0}));

    auto doomed = std::make_unique<QObject>();
    QObject cancelled;
    QObject patient;
    ASSERT_TRUE(budget.acquire(doomed.get(), 30, grants.callback(1)));
    ASSERT_TRUE(budget.acquire(&cancelled, 30, grants.callback(2)));
    ASSERT_TRUE(budget.acquire(&patient, 30, grants.callback(3)));
    ASSERT_TRUE(budget.acquire(&cancelled, 30, grants.callback(4)));
    ASSERT_TRUE(budget.acquire(&patient, 30, grants.callback(5)));
    doomed.reset();
    budget.cancel_waiting(&cancelled);
    grants.release(0);
    drain_events();
    EXPECT_EQ(grants.ids(), (std::vector<int>{3, 5}));

    // A grant posted to a context that dies before delivery returns its bytes.
    grants.handles.clear();
    auto short_lived = std::make_unique<QObject>();
    ASSERT_TRUE(budget.acquire(short_lived.get(), 70, grants.callback(6)));
    EXPECT_EQ(budget.reserved_bytes(), 70);
    EXPECT_EQ(budget.outstanding(), 1);
    short_lived.reset();
    drain_events();
    EXPECT_TRUE(grants.handles.empty());
    EXPECT_EQ(budget.reserved_bytes(), 0);
    EXPECT_EQ(budget.outstanding(), 0);
}

TEST(CloudTransferResourceBudget, OutstandingGrantsOutliveTheBudgetObject) {
    Grants grants;
    QObject context;
    {
        CloudTransferResourceBudget budget(1, 10);
        ASSERT_TRUE(budget.acquire(&context, 10, grants.callback(1)));
        ASSERT_TRUE(budget.acquire(&context, 10, grants.callback(2)));
        drain_events();
    }
    EXPECT_EQ(grants.ids(), (std::vector<int>{1}));
    grants.release(1); // the state lives on and still grants the queued request
    drain_events();
    EXPECT_EQ(grants.ids(), (std::vector<int>{2}));
}

TEST(CloudTransferResourceBudget, ManagedAcquisitionTakesGovernorMemoryAndReturnsBoth) {
    auto resources =
        std::make_shared<TransferResources>(TransferResourceLimits{}, [] { return sample_with_budget(1000); });
    CloudTransferResourceBudget budget(4, 500);
    QObject context;
    Grants grants;
    EXPECT_FALSE(budget.acquire_managed(&context, 100, nullptr, {}, grants.callback(0)));
    EXPECT_FALSE(budget.acquire_managed(&context, 100, resources, {}, {}));
    EXPECT_FALSE(budget.acquire_managed(&context, 600, resources, {}, grants.callback(0)));
    EXPECT_EQ(budget.outstanding(), 0);

    ASSERT_TRUE(budget.acquire_managed(&context, 300, resources, {}, grants.callback(1)));
    ASSERT_TRUE(wait_until([&] { return !grants.handles.empty(); }, kTransferWaitMs));
    EXPECT_EQ(resources->snapshot().managed_reserved_bytes, 300u);
    EXPECT_EQ(budget.reserved_bytes(), 300);
    grants.handles.clear();
    EXPECT_EQ(resources->snapshot().managed_reserved_bytes, 0u);
    EXPECT_EQ(budget.reserved_bytes(), 0);
    EXPECT_EQ(budget.outstanding(), 0);
}

TEST(CloudTransferResourceBudget, ManagedWaitRetriesUntilMemoryOrAStop) {
    auto resources =
        std::make_shared<TransferResources>(TransferResourceLimits{}, [] { return sample_with_budget(1000); });
    QObject hog_context;
    auto hog = resources->register_owner(&hog_context, 1);
    auto all = resources->reserve(hog, 1000);
    ASSERT_TRUE(all);

    CloudTransferResourceBudget budget(4, 500);
    QObject context;
    Grants grants;
    ASSERT_TRUE(budget.acquire_managed(&context, 200, resources, {}, grants.callback(1)));
    std::atomic<bool> stop{false};
    std::atomic<int> stop_checks{0};
    ASSERT_TRUE(budget.acquire_managed(
        &context, 100, resources,
        [&] {
            stop_checks.fetch_add(1);
            return stop.load();
        },
        grants.callback(2)));
    ASSERT_TRUE(wait_until([&] { return stop_checks.load() >= 2; }, kTransferWaitMs)) << "retried every 10 ms";
    EXPECT_EQ(budget.reserved_bytes(), 300) << "budget bytes held while the governor is awaited";
    stop = true;
    ASSERT_TRUE(wait_until([&] { return budget.reserved_bytes() == 200; }, kTransferWaitMs))
        << "the stopped wait gave its bytes back";
    all.reset();
    ASSERT_TRUE(wait_until([&] { return grants.handles.size() == 1; }, kTransferWaitMs));
    EXPECT_EQ(grants.ids(), (std::vector<int>{1}));
    drain_events();
    EXPECT_EQ(grants.ids(), (std::vector<int>{1})) << "the abandoned wait is never granted";
}

TEST(CloudTransferResourceBudget, ManyThreadsAcquireAndReleaseConcurrently) {
    CloudTransferResourceBudget budget(16, 1000);
    QObject context;
    std::atomic<int> granted{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<void>> handles;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                budget.acquire(&context, 1 + i % 100, [&](std::shared_ptr<void> handle) {
                    granted.fetch_add(1);
                    std::lock_guard lock(mutex);
                    handles.push_back(std::move(handle));
                });
                std::lock_guard lock(mutex);
                if (handles.size() > 4) {
                    handles.clear();
                }
            }
        });
    }
    ASSERT_TRUE(wait_until(
        [&] {
            {
                std::lock_guard lock(mutex);
                handles.clear();
            }
            return granted.load() == 16 * 50;
        },
        30000));
    for (auto& thread : threads) {
        thread.join();
    }
    {
        std::lock_guard lock(mutex);
        handles.clear();
    }
    EXPECT_EQ(budget.outstanding(), 0);
    EXPECT_EQ(budget.reserved_bytes(), 0);
}

} // namespace
} // namespace zorvan::native
