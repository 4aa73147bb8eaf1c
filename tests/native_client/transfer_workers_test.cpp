#include "native_client/transfer_resources.h"
#include "transfer_test_support.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvan::native {
namespace {

using namespace testing;

std::shared_ptr<TransferResources> make_governor(TransferResourceLimits limits = {}) {
    return std::make_shared<TransferResources>(limits, [] { return sample_with_budget(kGiB); });
}

// Records names in the order things happen, from any thread.
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

TransferTaskWork blocked_on(Gate& gate, Journal* journal = nullptr, std::string name = {}) {
    return [&gate, journal, name](const std::atomic<bool>&) {
        if (journal) {
            journal->add(name);
        }
        gate.wait();
    };
}

TEST(TransferWorkers, StagePoolsRunAtMostTheirLimits) {
    struct Case {
        const char* name;
        TransferWorkStage stage;
        quint64 limit;
        quint64 TransferResourceSnapshot::*running;
        quint64 TransferResourceSnapshot::*queued;
    };
    const std::vector<Case> cases = {
        {"cpu at cpu_workers 2", TransferWorkStage::cpu, 2, &TransferResourceSnapshot::running_cpu,
         &TransferResourceSnapshot::queued_cpu},
        {"io", TransferWorkStage::io, 4, &TransferResourceSnapshot::running_io, &TransferResourceSnapshot::queued_io},
        {"checkpoint", TransferWorkStage::checkpoint, 4, &TransferResourceSnapshot::running_checkpoint,
         &TransferResourceSnapshot::queued_checkpoint},
        {"network at 3", TransferWorkStage::network, 3, &TransferResourceSnapshot::running_network,
         &TransferResourceSnapshot::queued_network},
    };
    if (QThread::idealThreadCount() < 2) {
        GTEST_SKIP() << "needs two logical processors";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto resources = make_governor({2, 70});
        ASSERT_TRUE(resources->set_network_workers(3));
        Gate gate;
        std::vector<std::unique_ptr<QObject>> contexts;
        std::vector<std::shared_ptr<TransferResourceOwner>> owners;
        const quint64 submitted = c.limit + 1;
        for (quint64 i = 0; i < submitted; ++i) {
            contexts.push_back(std::make_unique<QObject>());
            owners.push_back(resources->register_owner(contexts.back().get(), 1));
            bool admitted = false;
            switch (c.stage) {
            case TransferWorkStage::cpu: admitted = resources->submit_cpu(owners.back(), blocked_on(gate), {}); break;
            case TransferWorkStage::io:
                admitted = resources->submit_io(owners.back(), nullptr, blocked_on(gate), {});
                break;
            case TransferWorkStage::checkpoint:
                admitted = resources->submit_checkpoint(owners.back(), blocked_on(gate), {});
                break;
            case TransferWorkStage::network:
                admitted = resources->submit_network(owners.back(), blocked_on(gate), {});
                break;
            }
            ASSERT_TRUE(admitted);
        }
        ASSERT_TRUE(wait_until([&] { return resources->snapshot().*c.running == c.limit; }, kTransferWaitMs));
        drain_events();
        EXPECT_EQ(resources->snapshot().*c.running, c.limit);
        EXPECT_EQ(resources->snapshot().*c.queued, 1u);
        gate.open();
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& owner : owners) {
                    if (!owner->idle()) {
                        return false;
                    }
                }
                return true;
            },
            kTransferWaitMs));
    }
}

TEST(TransferWorkers, LeastRecentlyServedOwnerGoesFirst) {
    auto resources = make_governor({1, 70});
    QObject context_a;
    QObject context_b;
    auto a = resources->register_owner(&context_a, 1);
    auto b = resources->register_owner(&context_b, 1);
    Journal journal;
    Gate first_gate;
    const auto record = [&journal](std::string name) {
        return [&journal, name](const std::atomic<bool>&) { journal.add(name); };
    };
    ASSERT_TRUE(resources->submit_cpu(a, blocked_on(first_gate, &journal, "A1"), {}));
    ASSERT_TRUE(resources->submit_cpu(a, record("A2"), {}));
    ASSERT_TRUE(resources->submit_cpu(a, record("A3"), {}));
    ASSERT_TRUE(wait_until([&] { return journal.size() == 1; }, kTransferWaitMs));
    ASSERT_TRUE(resources->submit_cpu(b, record("B1"), {}));
    first_gate.open();
    ASSERT_TRUE(wait_until([&] { return journal.size() == 4; }, kTransferWaitMs));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A1", "A2", "B1", "A3"}));
}

TEST(TransferWorkers, SerializingOwnerRunsItsTasksOneAtATimeInOrder) {
    auto resources = make_governor({2, 70});
    QObject context;
    auto owner = resources->register_owner(&context, 1);
    auto helper = resources->register_owner(&context, 1);
    Journal journal;
    Gate first_gate;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    const auto serialized = [&](std::string name, Gate* gate) {
        return [&, name, gate](const std::atomic<bool>&) {
            const int now = inside.fetch_add(1) + 1;
            most_inside.store(std::max(most_inside.load(), now));
            journal.add(name);
            if (gate) {
                gate->wait();
            }
            inside.fetch_sub(1);
        };
    };
    ASSERT_TRUE(resources->submit_io(owner, serialized("io1", &first_gate), {}));
    ASSERT_TRUE(resources->submit_io(helper, owner, serialized("io2", nullptr), {}));
    ASSERT_TRUE(resources->submit_io(owner, serialized("io3", nullptr), {}));
    Gate cpu_gate;
    ASSERT_TRUE(resources->submit_cpu(owner, blocked_on(cpu_gate, &journal, "cpu"), {}));
    // The cpu task of the same owner runs beside the serialized io task.
    ASSERT_TRUE(wait_until([&] { return journal.size() == 2; }, kTransferWaitMs));
    drain_events();
    EXPECT_EQ(resources->snapshot().running_io, 1u) << "free io workers stay unused";
    EXPECT_EQ(resources->snapshot().queued_io, 2u);
    first_gate.open();
    cpu_gate.open();
    ASSERT_TRUE(wait_until([&] { return journal.size() == 4; }, kTransferWaitMs));
    auto entries = journal.entries();
    std::erase(entries, "cpu");
    EXPECT_EQ(entries, (std::vector<std::string>{"io1", "io2", "io3"}));
    EXPECT_EQ(most_inside.load(), 1);
}

TEST(TransferWorkers, CheckpointsOfOneOwnerRunInSubmissionOrder) {
    auto resources = make_governor();
    QObject context;
    auto owner = resources->register_owner(&context, 1);
    Journal journal;
    Gate gate;
    ASSERT_TRUE(resources->submit_checkpoint(owner, blocked_on(gate, &journal, "c1"), {}));
    ASSERT_TRUE(resources->submit_checkpoint(owner, [&](const std::atomic<bool>&) { journal.add("c2"); }, {}));
    ASSERT_TRUE(wait_until([&] { return journal.size() == 1; }, kTransferWaitMs));
    drain_events();
    EXPECT_EQ(journal.size(), 1u);
    EXPECT_EQ(resources->snapshot().queued_checkpoint, 1u);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return journal.size() == 2; }, kTransferWaitMs));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"c1", "c2"}));
}

TEST(TransferWorkers, AdmittedTasksAreCappedUntilTheirCompletionIsDelivered) {
    auto resources = make_governor();
    QThread context_thread;
    context_thread.start();
    QObject context;
    context.moveToThread(&context_thread);
    std::shared_ptr<TransferResourceOwner> owner;
    QMetaObject::invokeMethod(
        &context, [&] { owner = resources->register_owner(&context, 1); }, Qt::BlockingQueuedConnection);
    ASSERT_TRUE(owner);
    // Keep the context's thread busy so that no completion can be delivered yet.
    Gate context_busy;
    QMetaObject::invokeMethod(
        &context, [&] { context_busy.wait(); }, Qt::QueuedConnection);

    std::atomic<int> completions{0};
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(resources->submit_io(
            owner, nullptr, [](const std::atomic<bool>&) {}, [&](std::exception_ptr) { completions.fetch_add(1); }))
            << i;
    }
    EXPECT_FALSE(resources->submit_cpu(owner, [](const std::atomic<bool>&) {}, {}));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto snapshot = resources->snapshot();
            return snapshot.running_io == 0 && snapshot.queued_io == 0;
        },
        kTransferWaitMs));
    EXPECT_EQ(resources->snapshot().outstanding_io, 256u) << "work ended, completions not yet run";
    EXPECT_FALSE(resources->submit_cpu(owner, [](const std::atomic<bool>&) {}, {}));

    context_busy.open();
    ASSERT_TRUE(wait_until([&] { return completions.load() == 256 && owner->idle(); }, kTransferWaitMs));
    EXPECT_TRUE(resources->submit_cpu(owner, [](const std::atomic<bool>&) {}, {}));
    ASSERT_TRUE(wait_until([&] { return owner->idle(); }, kTransferWaitMs));
    QMetaObject::invokeMethod(
        &context, [] {}, Qt::BlockingQueuedConnection);
    context_thread.quit();
    context_thread.wait();
}

TEST(TransferWorkers, CompletionsRunOnTheContextThreadOnlyWhileTheOwnerIsOpen) {
    auto resources = make_governor();
    QThread context_thread;
    context_thread.start();
    QObject context;
    context.moveToThread(&context_thread);
    std::shared_ptr<TransferResourceOwner> owner;
    QMetaObject::invokeMethod(
        &context, [&] { owner = resources->register_owner(&context, 1); }, Qt::BlockingQueuedConnection);
    ASSERT_TRUE(owner);
    EXPECT_FALSE(resources->register_owner(&context, 1)) << "registered off the context's thread";

    std::atomic<QThread*> completion_thread{nullptr};
    std::exception_ptr seen_error;
    std::atomic<bool> delivered{false};
    ASSERT_TRUE(resources->submit_cpu(
        owner, [](const std::atomic<bool>&) { throw std::runtime_error("step failed"); },
        [&](std::exception_ptr error) {
            seen_error = error;
            completion_thread.store(QThread::currentThread());
            delivered.store(true);
        }));
    ASSERT_TRUE(wait_until([&] { return delivered.load(); }, kTransferWaitMs));
    EXPECT_EQ(completion_thread.load(), &context_thread);
    ASSERT_TRUE(seen_error);
    EXPECT_THROW(std::rethrow_exception(seen_error), std::runtime_error);
    EXPECT_FALSE(owner->stop_requested()) << "a failing step leaves its owner open";

    // Closed before delivery: the completion is dropped.
    Gate gate;
    std::atomic<bool> late_delivery{false};
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> entered{false};
    ASSERT_TRUE(resources->submit_cpu(
        owner,
        [&](const std::atomic<bool>& stop) {
            entered.store(true);
            gate.wait();
            saw_stop.store(stop.load());
        },
        [&](std::exception_ptr) { late_delivery.store(true); }));
    ASSERT_TRUE(wait_until([&] { return entered.load(); }, kTransferWaitMs));
    resources->cancel_owner(owner);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return owner->idle(); }, kTransferWaitMs));
    QMetaObject::invokeMethod(
        &context, [] {}, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(saw_stop.load());
    EXPECT_FALSE(late_delivery.load());
    EXPECT_FALSE(resources->submit_cpu(owner, [](const std::atomic<bool>&) {}, {}));

    context_thread.quit();
    context_thread.wait();
}

TEST(TransferWorkers, DestroyedContextClosesItsOwnerAndDropsQueuedWork) {
    auto resources = make_governor({1, 70});
    auto context = std::make_unique<QObject>();
    auto owner = resources->register_owner(context.get(), 1);
    QObject other_context;
    auto other = resources->register_owner(&other_context, 1);
    Gate gate;
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> entered{false};
    std::atomic<int> completions{0};
    std::atomic<int> queued_runs{0};
    ASSERT_TRUE(resources->submit_cpu(
        owner,
        [&](const std::atomic<bool>& stop) {
            entered.store(true);
            gate.wait();
            saw_stop.store(stop.load());
        },
        [&](std::exception_ptr) { completions.fetch_add(1); }));
    ASSERT_TRUE(wait_until([&] { return entered.load(); }, kTransferWaitMs));
    ASSERT_TRUE(resources->submit_cpu(
        owner, [&](const std::atomic<bool>&) { queued_runs.fetch_add(1); },
        [&](std::exception_ptr) { completions.fetch_add(1); }));
    ASSERT_TRUE(resources->submit_io(
        other, owner, [&](const std::atomic<bool>&) { queued_runs.fetch_add(1); },
        [&](std::exception_ptr) { completions.fetch_add(1); }));
    context.reset();
    EXPECT_TRUE(owner->stop_requested());
    EXPECT_EQ(resources->snapshot().queued_cpu, 0u);
    EXPECT_FALSE(owner->idle()) << "the running task still counts";
    gate.open();
    ASSERT_TRUE(wait_until([&] { return owner->idle(); }, kTransferWaitMs));
    drain_events();
    EXPECT_TRUE(saw_stop.load());
    EXPECT_EQ(completions.load(), 0);
    EXPECT_EQ(queued_runs.load(), 0);
    EXPECT_EQ(resources->snapshot().outstanding_cpu, 0u);
    EXPECT_EQ(resources->snapshot().outstanding_io, 0u);
}

TEST(TransferWorkers, ThrowingCompletionClosesItsOwner) {
    auto resources = make_governor();
    QObject context;
    auto owner = resources->register_owner(&context, 1);
    static std::atomic<int> warnings{0};
    warnings = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (type == QtWarningMsg && message == QStringLiteral("Transfer completion callback failed.")) {
                warnings.fetch_add(1);
            }
        });
    std::atomic<bool> called{false};
    ASSERT_TRUE(resources->submit_cpu(
        owner, [](const std::atomic<bool>&) {},
        [&](std::exception_ptr) {
            called = true;
            throw std::runtime_error("completion failed");
        }));
    ASSERT_TRUE(wait_until([&] { return called.load() && owner->idle(); }, kTransferWaitMs));
    qInstallMessageHandler(previous);
    EXPECT_TRUE(owner->stop_requested());
    EXPECT_EQ(warnings.load(), 1);
    EXPECT_FALSE(resources->submit_cpu(owner, [](const std::atomic<bool>&) {}, {}));
}

TEST(TransferWorkers, OwnerRegistrationAndSubmissionRefusals) {
    auto resources = make_governor();
    QObject context;
    struct Case {
        const char* name;
        QObject* context;
        quint64 weight;
        bool registered;
    };
    const std::vector<Case> cases = {
        {"weight 0", &context, 0, false},     {"weight 1", &context, 1, true},   {"weight 256", &context, 256, true},
        {"weight 257", &context, 257, false}, {"no context", nullptr, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<bool>(resources->register_owner(c.context, c.weight)), c.registered);
    }
    std::shared_ptr<TransferResourceOwner> from_other_thread;
    std::thread([&] { from_other_thread = resources->register_owner(&context, 1); }).join();
    EXPECT_FALSE(from_other_thread);

    auto owner = resources->register_owner(&context, 1);
    EXPECT_FALSE(resources->submit_cpu(nullptr, [](const std::atomic<bool>&) {}, {}));
    EXPECT_FALSE(resources->submit_cpu(owner, {}, {}));
    auto foreign_governor = make_governor();
    auto foreign = foreign_governor->register_owner(&context, 1);
    EXPECT_FALSE(resources->submit_cpu(foreign, [](const std::atomic<bool>&) {}, {}));
    EXPECT_FALSE(resources->submit_io(owner, foreign, [](const std::atomic<bool>&) {}, {}));

    bool ran_pending = true;
    std::thread([&] { ran_pending = resources->run_pending_completions(); }).join();
    EXPECT_FALSE(ran_pending);
    EXPECT_TRUE(resources->run_pending_completions());
}

TEST(TransferWorkers, NetworkWorkersAreFixedOnceNetworkWorkWasSeen) {
    auto resources = make_governor();
    struct Case {
        const char* name;
        quint32 count;
        bool accepted;
    };
    const std::vector<Case> before = {
        {"zero", 0, false}, {"257", 257, false}, {"one", 1, true}, {"256", 256, true}, {"three", 3, true}};
    for (const Case& c : before) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resources->set_network_workers(c.count), c.accepted);
    }
    EXPECT_EQ(resources->snapshot().network_workers, 3);
    QObject context;
    auto owner = resources->register_owner(&context, 1);
    ASSERT_TRUE(resources->submit_network(owner, [](const std::atomic<bool>&) {}, {}));
    EXPECT_TRUE(resources->set_network_workers(3));
    EXPECT_FALSE(resources->set_network_workers(4));
    EXPECT_EQ(resources->snapshot().network_workers, 3);
}

TEST(TransferWorkers, RetirementRunsAfterQueuedSerializedWorkAndRetiresItsOwner) {
    auto resources = make_governor();
    QObject context;
    auto owner = resources->register_owner(&context, 4);
    Journal journal;
    Gate gate;
    std::atomic<bool> done{false};
    auto retirement = resources->reserve_retirement(
        owner, [&] { journal.add("retire"); }, [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(retirement);
    EXPECT_FALSE(resources->reserve_retirement(owner, [] {}, {})) << "one retirement per owner";
    auto snapshot = resources->snapshot();
    EXPECT_EQ(snapshot.retirement_records, 1u);
    EXPECT_EQ(snapshot.pending_retirements, 1u);
    EXPECT_EQ(snapshot.outstanding_io, 0u) << "a parked step is not a task yet";

    ASSERT_TRUE(resources->submit_io(owner, blocked_on(gate, &journal, "io1"), {}));
    ASSERT_TRUE(resources->submit_io(owner, [&](const std::atomic<bool>&) { journal.add("io2"); }, {}));
    ASSERT_TRUE(wait_until([&] { return journal.size() == 1; }, kTransferWaitMs));

    QObject waiter_context;
    auto blocker = resources->register_owner(&waiter_context, 1);
    auto all = resources->reserve(blocker, kGiB);
    ASSERT_TRUE(all);
    EXPECT_FALSE(resources->reserve(owner, 10));
    EXPECT_EQ(resources->snapshot().memory_waiters, 1u);

    EXPECT_TRUE(retirement->release());
    EXPECT_TRUE(retirement->release()) << "a second release changes nothing";
    EXPECT_EQ(resources->snapshot().memory_waiters, 0u) << "the owner's memory wait is withdrawn";
    EXPECT_FALSE(resources->submit_cpu(owner, [](const std::atomic<bool>&) {}, {}));
    EXPECT_FALSE(resources->submit_io(blocker, owner, [](const std::atomic<bool>&) {}, {}));
    EXPECT_FALSE(resources->reserve(owner, 10));
    EXPECT_FALSE(retirement->finished());
    gate.open();
    ASSERT_TRUE(wait_until([&] { return retirement->finished() && done.load(); }, kTransferWaitMs));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"io1", "io2", "retire"}));
    snapshot = resources->snapshot();
    EXPECT_EQ(snapshot.retirement_records, 0u);
    EXPECT_EQ(snapshot.outstanding_io, 0u);
    EXPECT_TRUE(owner->idle());
}

TEST(TransferWorkers, DestructionDropsQueuedTasksAndRunsRetirementsToTheEnd) {
    auto resources = make_governor({1, 70});
    QObject context;
    auto owner = resources->register_owner(&context, 1);
    auto retiring = resources->register_owner(&context, 1);
    Gate gate;
    std::atomic<int> queued_runs{0};
    std::atomic<int> completions{0};
    std::atomic<bool> retired{false};
    std::atomic<bool> retirement_done_called{false};
    ASSERT_TRUE(resources->submit_cpu(owner, blocked_on(gate), [&](std::exception_ptr) { completions++; }));
    ASSERT_TRUE(wait_until([&] { return resources->snapshot().running_cpu == 1; }, kTransferWaitMs));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(resources->submit_cpu(
            owner, [&](const std::atomic<bool>&) { queued_runs++; }, [&](std::exception_ptr) { completions++; }));
    }
    Gate io_gate;
    ASSERT_TRUE(resources->submit_io(retiring, blocked_on(io_gate), {}));
    ASSERT_TRUE(resources->submit_io(retiring, [&](const std::atomic<bool>&) { queued_runs++; }, {}));
    ASSERT_TRUE(wait_until([&] { return resources->snapshot().running_io == 1; }, kTransferWaitMs));
    auto retirement = resources->reserve_retirement(
        retiring, [&] { retired = true; }, [&](std::exception_ptr) { retirement_done_called = true; });
    ASSERT_TRUE(retirement);

    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open();
        io_gate.open();
    });
    resources.reset(); // closes, drains the pools and returns only when all is done
    opener.join();
    EXPECT_TRUE(retired.load()) << "the retirement runs even though the governor closed";
    EXPECT_TRUE(retirement->finished());
    EXPECT_EQ(queued_runs.load(), 0);
    drain_events();
    EXPECT_EQ(completions.load(), 0);
    EXPECT_FALSE(retirement_done_called.load()) << "its owner closed, so done is not delivered";
    EXPECT_TRUE(owner->idle());
    EXPECT_TRUE(owner->stop_requested());
}

TEST(TransferWorkers, ManyThreadsSubmitAndCancelConcurrently) {
    auto resources = make_governor({4, 70});
    ASSERT_TRUE(resources->set_network_workers(4));
    constexpr int kThreads = 16;
    std::vector<std::unique_ptr<QObject>> contexts;
    std::vector<std::shared_ptr<TransferResourceOwner>> owners;
    for (int t = 0; t < kThreads; ++t) {
        contexts.push_back(std::make_unique<QObject>());
        owners.push_back(resources->register_owner(contexts.back().get(), 4));
    }
    std::atomic<int> ran{0};
    std::atomic<int> completed{0};
    std::atomic<int> admitted{0};
    std::atomic<bool> submitting{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const auto work = [&](const std::atomic<bool>&) { ran.fetch_add(1); };
                const auto done = [&](std::exception_ptr) { completed.fetch_add(1); };
                bool ok = false;
                switch (i % 4) {
                case 0: ok = resources->submit_cpu(owners[t], work, done); break;
                case 1: ok = resources->submit_io(owners[t], owners[(t + 1) % kThreads], work, done); break;
                case 2: ok = resources->submit_checkpoint(owners[t], work, done); break;
                default: ok = resources->submit_network(owners[t], work, done); break;
                }
                if (ok) {
                    admitted.fetch_add(1);
                }
                if (t == 0 && i == 250) {
                    resources->cancel_owner(owners[5]);
                }
            }
        });
    }
    std::thread([&] {
        for (auto& thread : threads) {
            thread.join();
        }
        submitting = false;
    }).join();
    EXPECT_FALSE(submitting.load());
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& owner : owners) {
                if (!owner->idle()) {
                    return false;
                }
            }
            return true;
        },
        30000));
    drain_events();
    const auto snapshot = resources->snapshot();
    EXPECT_EQ(snapshot.outstanding_cpu + snapshot.outstanding_io + snapshot.outstanding_checkpoint +
                  snapshot.outstanding_network,
              0u);
    EXPECT_EQ(snapshot.queued_cpu + snapshot.queued_io + snapshot.queued_checkpoint + snapshot.queued_network, 0u);
    EXPECT_GT(admitted.load(), 0);
    EXPECT_LE(completed.load(), ran.load());
    EXPECT_LE(ran.load(), admitted.load());
}

} // namespace
} // namespace zorvan::native
