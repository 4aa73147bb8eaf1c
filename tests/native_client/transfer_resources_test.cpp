#include "native_client/transfer_host_memory.h"
#include "native_client/transfer_resources.h"
#include "transfer_test_support.h"

#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace zorvan::native {
namespace {

using namespace testing;

struct Governor {
    explicit Governor(quint64 budget, TransferResourceLimits limits = {})
        : feed(sample_with_budget(budget)), resources(std::make_shared<TransferResources>(limits, feed.probe())) {}

    void set_budget(quint64 budget) {
        feed.set(sample_with_budget(budget));
        resources->memory_refresh_callback()();
    }

    ProbeFeed feed;
    std::shared_ptr<TransferResources> resources;
};

TEST(TransferResourceLimits, ValidatesRangesAndParsesOnlyWholeNumbers) {
    struct Case {
        const char* name;
        TransferResourceLimits limits;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, true},
        {"cpu 4096", {4096, 70}, true},
        {"cpu 4097", {4097, 70}, false},
        {"cpu 0 is automatic", {0, 70}, true},
        {"percent 10", {0, 10}, true},
        {"percent 90", {0, 90}, true},
        {"percent 9", {0, 9}, false},
        {"percent 91", {0, 91}, false},
        {"percent 0", {0, 0}, false},
        {"huge cpu", {std::numeric_limits<quint32>::max(), 70}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transfer_resource_limits_valid(c.limits), c.valid);
        if (c.valid) {
            const auto parsed = transfer_resource_limits_from_json(transfer_resource_limits_to_json(c.limits));
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->cpu_workers, c.limits.cpu_workers);
            EXPECT_EQ(parsed->memory_percent, c.limits.memory_percent);
        } else {
            EXPECT_THROW(TransferResources(c.limits, [] { return TransferHostMemory{}; }), std::invalid_argument);
        }
    }

    EXPECT_EQ(TransferResourceLimits{}.memory_percent, 70u);
    EXPECT_EQ(QJsonDocument(transfer_resource_limits_to_json({8, 55})).toJson(QJsonDocument::Compact),
              QByteArray(R"({"cpu_workers":8,"memory_percent":55})"));

    struct JsonCase {
        const char* name;
        const char* json;
        bool parses;
    };
    const std::vector<JsonCase> json_cases = {
        {"both whole", R"({"cpu_workers":0,"memory_percent":70})", true},
        {"whole written with a fraction part", R"({"cpu_workers":2.0,"memory_percent":70})", true},
        {"fraction", R"({"cpu_workers":2.5,"memory_percent":70})", false},
        {"string", R"({"cpu_workers":0,"memory_percent":"70"})", false},
        {"missing cpu", R"({"memory_percent":70})", false},
        {"missing percent", R"({"cpu_workers":0})", false},
        {"negative cpu", R"({"cpu_workers":-1,"memory_percent":70})", false},
        {"cpu too large", R"({"cpu_workers":4097,"memory_percent":70})", false},
        {"percent too small", R"({"cpu_workers":0,"memory_percent":9})", false},
        {"percent too large", R"({"cpu_workers":0,"memory_percent":91})", false},
        {"null", R"({"cpu_workers":null,"memory_percent":70})", false},
        {"bool", R"({"cpu_workers":true,"memory_percent":70})", false},
    };
    for (const JsonCase& c : json_cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject object = QJsonDocument::fromJson(c.json).object();
        EXPECT_EQ(transfer_resource_limits_from_json(object).has_value(), c.parses);
    }
    QJsonObject infinite;
    infinite.insert(QStringLiteral("cpu_workers"), std::numeric_limits<double>::infinity());
    infinite.insert(QStringLiteral("memory_percent"), 70);
    EXPECT_FALSE(transfer_resource_limits_from_json(infinite).has_value());
}

TEST(TransferResources, EffectiveCpuWorkersFollowTheHostAndTheLimit) {
    const qint32 host = std::max(1, QThread::idealThreadCount());
    struct Case {
        const char* name;
        quint32 cpu_workers;
        qint32 effective;
    };
    const std::vector<Case> cases = {
        {"automatic", 0, host},
        {"one", 1, 1},
        {"more than the host", static_cast<quint32>(host) * 2, host},
        {"maximum", 4096, std::min(4096, host)},
    };
    Governor governor(kGiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(governor.resources->set_limits({c.cpu_workers, 70}));
        EXPECT_EQ(governor.resources->snapshot().effective_cpu_workers, c.effective);
        EXPECT_EQ(governor.resources->snapshot().limits.cpu_workers, c.cpu_workers);
    }
    EXPECT_FALSE(governor.resources->set_limits({4097, 70}));
    EXPECT_EQ(governor.resources->snapshot().limits.cpu_workers, 4096u);
}

TEST(TransferResources, DefaultSnapshotAndFirstSampleExistAfterConstruction) {
    const TransferResourceSnapshot defaults;
    EXPECT_EQ(defaults.limits.memory_percent, 70u);
    EXPECT_EQ(defaults.effective_cpu_workers, 1);
    EXPECT_EQ(defaults.network_workers, 1);
    EXPECT_FALSE(defaults.closed);

    Governor governor(3 * kMiB);
    const TransferResourceSnapshot snapshot = governor.resources->snapshot();
    EXPECT_EQ(governor.feed.calls(), 1);
    EXPECT_EQ(snapshot.sample_generation, 1u);
    EXPECT_TRUE(snapshot.memory_probe_valid);
    EXPECT_EQ(snapshot.memory_budget_bytes, 3 * kMiB);
    EXPECT_FALSE(snapshot.windows_job_bounded);
    EXPECT_EQ(governor.resources->memory_observation().host.pressure_count, 1u);
}

TEST(TransferResources, FixedCeilingReplacesTheSampledBudget) {
    EXPECT_THROW(TransferResources(TransferManagedMemoryLimit{0}, TransferResourceLimits{}), std::invalid_argument);
    try {
        TransferResources(TransferManagedMemoryLimit{0}, TransferResourceLimits{0, 5});
        FAIL() << "invalid limits accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid transfer resource limits");
    }
    try {
        TransferResources(TransferManagedMemoryLimit{0}, TransferResourceLimits{});
        FAIL() << "zero ceiling accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid fixed managed memory ceiling");
    }

    TransferResources fixed(TransferManagedMemoryLimit{5000}, TransferResourceLimits{});
    auto snapshot = fixed.snapshot();
    EXPECT_EQ(snapshot.fixed_ceiling_bytes, 5000u);
    EXPECT_EQ(snapshot.memory_budget_bytes, 5000u);
    EXPECT_FALSE(snapshot.memory_probe_valid);
    fixed.memory_invalidation_callback()();
    EXPECT_EQ(fixed.snapshot().memory_budget_bytes, 5000u);
    QObject context;
    auto owner = fixed.register_owner(&context, 2);
    auto granted = fixed.reserve(owner, 5000);
    ASSERT_TRUE(granted);
    EXPECT_FALSE(fixed.reserve(owner, 1));
}

TEST(TransferResources, ReservationsRespectArgumentsWeightAndBudget) {
    Governor governor(10000);
    TransferResources& resources = *governor.resources;
    QObject context;
    auto owner = resources.register_owner(&context, 1);
    ASSERT_TRUE(owner);

    EXPECT_FALSE(resources.reserve(nullptr, 10));
    EXPECT_FALSE(resources.reserve(owner, 0));
    EXPECT_FALSE(resources.reserve(owner, 100, 50));
    EXPECT_EQ(resources.snapshot().memory_waiters, 0u) << "refused arguments never enter the line";

    auto first = resources.reserve(owner, 4000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->capacity(), 4000u);
    EXPECT_TRUE(owner->holds_memory());
    EXPECT_FALSE(resources.reserve(owner, 100)) << "weight 1 allows one live reservation";
    EXPECT_EQ(resources.snapshot().memory_waiters, 1u);
    first.reset();
    EXPECT_FALSE(owner->holds_memory());
    auto second = resources.reserve(owner, 100);
    ASSERT_TRUE(second);
    EXPECT_EQ(resources.snapshot().memory_waiters, 0u);

    QObject other_context;
    auto other = resources.register_owner(&other_context, 4);
    EXPECT_FALSE(resources.reserve(other, 9901)) << "more than what is left";
    resources.cancel_memory_wait(other);
    auto rest = resources.reserve(other, 9900);
    ASSERT_TRUE(rest);
    auto snapshot = resources.snapshot();
    EXPECT_EQ(snapshot.managed_reserved_bytes, 10000u);
    EXPECT_EQ(snapshot.reservation_records, 2u);

    // An owner of another governor is a stranger here.
    Governor elsewhere(10000);
    auto stranger = elsewhere.resources->register_owner(&context, 1);
    EXPECT_FALSE(resources.reserve(stranger, 1));
    EXPECT_FALSE(resources.reserve_page_aligned(stranger, 1, 1));
    EXPECT_FALSE(resources.reserve_with_companion(stranger, 10, 1, 1).first);

    second.reset();
    rest.reset();
    snapshot = resources.snapshot();
    EXPECT_EQ(snapshot.managed_reserved_bytes, 0u);
    EXPECT_EQ(snapshot.reservation_records, 0u);
}

TEST(TransferResources, WaitingLineIsFifoAndSkipsOwnersThatCanNeverFit) {
    Governor governor(1000);
    TransferResources& resources = *governor.resources;
    QObject context;
    auto holder = resources.register_owner(&context, 8);
    auto big = resources.register_owner(&context, 8);
    auto small = resources.register_owner(&context, 8);
    auto giant = resources.register_owner(&context, 8);

    auto held = resources.reserve(holder, 600);
    ASSERT_TRUE(held);
    EXPECT_FALSE(resources.reserve(giant, 2000)) << "larger than the whole budget";
    EXPECT_FALSE(resources.reserve(big, 700)) << "fits the budget, not what is left";
    EXPECT_FALSE(resources.reserve(small, 100)) << "fits now, but waits behind the older request";
    EXPECT_EQ(resources.snapshot().memory_waiters, 3u);

    EXPECT_FALSE(resources.reserve(big, 701)) << "a different request keeps the registered one";
    {
        auto passing = resources.register_owner(&context, 1);
        EXPECT_FALSE(resources.reserve(passing, 10));
        EXPECT_EQ(resources.snapshot().memory_waiters, 4u);
    }
    EXPECT_EQ(resources.snapshot().memory_waiters, 3u) << "a closed owner leaves the line";
    held.reset();
    EXPECT_FALSE(resources.reserve(small, 100)) << "the oldest eligible waiter goes first";
    auto big_grant = resources.reserve(big, 700);
    ASSERT_TRUE(big_grant);
    auto small_grant = resources.reserve(small, 100);
    ASSERT_TRUE(small_grant) << "the giant never fits and holds nobody up";
    EXPECT_EQ(resources.snapshot().memory_waiters, 1u);

    // Lowering the budget below the giant's need keeps it skipped; raising it makes it first.
    big_grant.reset();
    small_grant.reset();
    governor.set_budget(3000);
    EXPECT_FALSE(resources.reserve(small, 100)) << "the giant fits the budget now and is older";
    EXPECT_FALSE(resources.reserve_unowned(100)) << "unowned requests go only when nobody eligible waits";
    auto giant_grant = resources.reserve(giant, 2000);
    ASSERT_TRUE(giant_grant);
    EXPECT_TRUE(resources.reserve(small, 100));
    EXPECT_TRUE(resources.reserve_unowned(100));
}

TEST(TransferResources, WaiterAndRecordCapsHoldAt256) {
    Governor governor(1000000);
    TransferResources& resources = *governor.resources;
    QObject context;
    std::vector<std::shared_ptr<TransferResourceOwner>> owners;
    for (int i = 0; i < 258; ++i) {
        owners.push_back(resources.register_owner(&context, 256));
    }
    auto blocker = resources.reserve(owners[0], 1000000);
    ASSERT_TRUE(blocker);
    for (int i = 1; i <= 256; ++i) {
        EXPECT_FALSE(resources.reserve(owners[i], 10));
    }
    EXPECT_EQ(resources.snapshot().memory_waiters, 256u);
    EXPECT_FALSE(resources.reserve(owners[257], 10));
    EXPECT_EQ(resources.snapshot().memory_waiters, 256u) << "the 257th waiter is not registered";
    for (int i = 1; i <= 256; ++i) {
        resources.cancel_memory_wait(owners[i]);
    }
    blocker.reset();
    EXPECT_EQ(resources.snapshot().memory_waiters, 0u);

    std::vector<std::shared_ptr<TransferMemoryReservation>> grants;
    for (int i = 0; i < 256; ++i) {
        auto grant = resources.reserve(owners[0], 1);
        ASSERT_TRUE(grant) << i;
        grants.push_back(grant);
    }
    EXPECT_EQ(resources.snapshot().reservation_records, 256u);
    EXPECT_FALSE(resources.reserve(owners[1], 1)) << "the 257th record";
    resources.cancel_memory_wait(owners[1]);
    grants.pop_back();
    EXPECT_TRUE(resources.reserve(owners[1], 1));
}

TEST(TransferResources, PageAlignedReservationsRoundUpAndCommitOnlyUnderAJobBudget) {
    const quint64 page = transfer_system_page_size();
    ASSERT_GT(page, 0u);
    Governor governor(64 * kMiB);
    TransferResources& resources = *governor.resources;
    QObject context;
    auto owner = resources.register_owner(&context, 8);

    const quint64 odd = page + page / 4;
    const quint64 rounded = 2 * page;
    auto plain = resources.reserve_page_aligned(owner, odd, odd);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->capacity(), rounded);
    EXPECT_EQ(plain->buffer(), nullptr) << "no job budget: no committed buffer";
    EXPECT_EQ(resources.snapshot().managed_reserved_bytes, rounded);
    EXPECT_FALSE(resources.reserve_page_aligned(owner, page, odd)) << "bytes below the buffer size";
    auto no_companion = resources.reserve_with_companion(owner, odd, odd, 100);
    ASSERT_TRUE(no_companion.first);
    EXPECT_FALSE(no_companion.second) << "the companion is charged only under a job budget";
    EXPECT_FALSE(resources.reserve_with_companion(owner, odd, 0, 100).first);
    EXPECT_FALSE(resources.reserve_with_companion(owner, odd, odd, 0).first);
    plain.reset();
    no_companion = {};

    TransferHostMemory in_job = sample_with_budget(64 * kMiB);
    in_job.windows_agent_in_job_known = true;
    in_job.windows_agent_in_job = true;
    in_job.pressure[0].usage_bytes = 1000;
    in_job.pressure[0].job_usage_row = true;
    governor.feed.set(in_job);
    resources.memory_refresh_callback()();
    auto snapshot = resources.snapshot();
    ASSERT_TRUE(snapshot.windows_job_bounded);
    EXPECT_EQ(snapshot.windows_job_budget_bytes, 64 * kMiB) << "the job's own usage is not counted twice";
    EXPECT_EQ(snapshot.memory_budget_bytes, 64 * kMiB - 1000);

    auto committed = resources.reserve_page_aligned(owner, odd, odd);
    ASSERT_TRUE(committed);
    ASSERT_NE(committed->buffer(), nullptr);
    EXPECT_EQ(committed->buffer_bytes(), rounded);
    EXPECT_EQ(committed->buffer_request_bytes(), odd);
    static_cast<char*>(committed->buffer())[rounded - 1] = 1;  // really writable
    EXPECT_EQ(resources.snapshot().windows_job_committed_bytes, rounded);
    EXPECT_FALSE(committed->reduce_to(rounded - 1)) << "never below the buffer";

    auto pair = resources.reserve_with_companion(owner, odd, odd, 300);
    ASSERT_TRUE(pair.first);
    ASSERT_TRUE(pair.second);
    EXPECT_EQ(pair.second->capacity(), 300u);
    snapshot = resources.snapshot();
    EXPECT_EQ(snapshot.managed_reserved_bytes, 2 * rounded + 300);
    EXPECT_EQ(snapshot.reservation_records, 3u);
    pair.second.reset();
    EXPECT_EQ(resources.snapshot().managed_reserved_bytes, 2 * rounded);

    committed.reset();
    pair = {};
    snapshot = resources.snapshot();
    EXPECT_EQ(snapshot.windows_job_committed_bytes, 0u);
    EXPECT_EQ(snapshot.managed_reserved_bytes, 0u);
    EXPECT_EQ(snapshot.reservation_records, 0u);

    in_job.pressure[0].limit_bytes = 4 * kGiB;
    governor.feed.set(in_job);
    resources.memory_refresh_callback()();
    EXPECT_EQ(resources.snapshot().windows_job_budget_bytes, kTransferJobBudgetCapBytes);
}

TEST(TransferResources, ReduceToAndResidentBytesGuardTheirBounds) {
    Governor governor(100000);
    TransferResources& resources = *governor.resources;
    QObject context;
    auto owner = resources.register_owner(&context, 4);
    auto reservation = resources.reserve(owner, 1000);
    ASSERT_TRUE(reservation);
    ASSERT_TRUE(reservation->set_resident_bytes(400));
    EXPECT_FALSE(reservation->set_resident_bytes(1001));
    EXPECT_EQ(resources.snapshot().managed_resident_bytes, 400u);

    struct Case {
        const char* name;
        quint64 bytes;
        bool accepted;
        quint64 capacity_after;
    };
    const std::vector<Case> cases = {
        {"zero", 0, false, 1000},
        {"above the capacity", 1001, false, 1000},
        {"below the resident bytes", 399, false, 1000},
        {"the capacity itself", 1000, true, 1000},
        {"lower", 700, true, 700},
        {"down to the resident bytes", 400, true, 400},
        {"back up", 500, false, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reservation->reduce_to(c.bytes), c.accepted);
        EXPECT_EQ(reservation->capacity(), c.capacity_after);
        EXPECT_EQ(resources.snapshot().managed_reserved_bytes, c.capacity_after);
    }
    ASSERT_TRUE(reservation->set_resident_bytes(100));
    EXPECT_EQ(resources.snapshot().managed_resident_bytes, 100u);
    reservation.reset();
    EXPECT_EQ(resources.snapshot().managed_resident_bytes, 0u);
    EXPECT_EQ(resources.snapshot().managed_reserved_bytes, 0u);
}

TEST(TransferResources, RetainKeepsOneResourceAliveWithTheReservation) {
    Governor governor(100000);
    QObject context;
    auto owner = governor.resources->register_owner(&context, 4);
    auto reservation = governor.resources->reserve(owner, 10);
    auto resource = std::make_shared<int>(7);
    std::weak_ptr<int> watch = resource;
    reservation->retain(resource);
    reservation->retain(resource);
    reservation->retain(nullptr);
    try {
        reservation->retain(std::make_shared<int>(8));
        FAIL() << "a second resource was accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Transfer memory already retains a different resource");
    }
    resource.reset();
    EXPECT_FALSE(watch.expired());
    reservation->drop_retained();
    EXPECT_TRUE(watch.expired());

    auto again = std::make_shared<int>(9);
    watch = again;
    reservation->retain(std::move(again));
    reservation.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(TransferResources, IncompleteSamplesNeverLiftTheBudgetAboveWhatIsReserved) {
    Governor governor(kGiB);
    TransferResources& resources = *governor.resources;
    QObject context;
    auto owner = resources.register_owner(&context, 8);
    auto held = resources.reserve(owner, 300 * kMiB);
    ASSERT_TRUE(held);

    resources.memory_invalidation_callback()();
    auto snapshot = resources.snapshot();
    EXPECT_FALSE(snapshot.memory_probe_valid);
    EXPECT_EQ(snapshot.memory_budget_bytes, 300 * kMiB);
    EXPECT_FALSE(resources.reserve(owner, 1));
    resources.cancel_memory_wait(owner);

    struct Case {
        const char* name;
        std::function<void(TransferHostMemory&)> spoil;
    };
    const std::vector<Case> cases = {
        {"host invalid", [](TransferHostMemory& s) { s.host_valid = false; }},
        {"peers incomplete", [](TransferHostMemory& s) { s.peers_complete = false; }},
        {"pressure incomplete", [](TransferHostMemory& s) { s.pressure_complete = false; }},
        {"unknown metric", [](TransferHostMemory& s) { s.pressure[0].metric = TransferMemoryMetric{3}; }},
        {"row usage unknown", [](TransferHostMemory& s) { s.pressure[0].usage_known = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferHostMemory sample = sample_with_budget(8 * kGiB);
        c.spoil(sample);
        governor.feed.set(sample);
        resources.memory_refresh_callback()();
        snapshot = resources.snapshot();
        EXPECT_FALSE(snapshot.memory_probe_valid);
        EXPECT_LE(snapshot.memory_budget_bytes, 300 * kMiB);
    }
    held.reset();
    governor.feed.set(sample_with_budget(8 * kGiB));
    governor.feed.set_hook({});
    resources.memory_refresh_callback()();
    snapshot = resources.snapshot();
    EXPECT_TRUE(snapshot.memory_probe_valid);
    EXPECT_EQ(snapshot.memory_budget_bytes, 8 * kGiB);

    // A throwing probe counts as an invalid sample.
    governor.feed.set_hook([] { throw std::runtime_error("probe failed"); });
    resources.memory_refresh_callback()();
    EXPECT_FALSE(resources.snapshot().memory_probe_valid);
    EXPECT_EQ(resources.snapshot().memory_budget_bytes, 0u);
}

TEST(TransferResources, RefreshDuringAnotherIsDroppedAndChangesDuringAProbeMarkTheSample) {
    Governor governor(kGiB);
    TransferResources& resources = *governor.resources;
    const auto refresh = resources.memory_refresh_callback();

    Gate entered;
    Gate release;
    governor.feed.set_hook([&] {
        entered.open();
        release.wait();
    });
    std::thread slow([&] { refresh(); });
    entered.wait();
    const int calls = governor.feed.calls();
    refresh();  // returns at once while the other probe runs
    EXPECT_EQ(governor.feed.calls(), calls);
    resources.memory_invalidation_callback()();
    release.open();
    slow.join();
    governor.feed.set_hook({});
    auto observation = resources.memory_observation();
    EXPECT_EQ(observation.snapshot.sample_generation, 2u);
    EXPECT_FALSE(observation.host.peers_complete) << "invalidated while it was taken";
    EXPECT_FALSE(observation.snapshot.memory_probe_valid);
    refresh();
    EXPECT_TRUE(resources.snapshot().memory_probe_valid);
    EXPECT_EQ(resources.snapshot().sample_generation, 3u);
}

TEST(TransferResources, ManagedMemoryCountsOnlyWhenResidentBytesStayedPutAcrossTheSample) {
    // 16 GiB host, 6 GiB available, agent 1 GiB resident, no peers: the headroom binds and
    // managed memory inside the agent counts as available to transfers.
    TransferHostMemory sample;
    sample.physical_total_bytes = 16 * kGiB;
    sample.physical_available_bytes = 6 * kGiB;
    sample.agent_resident_bytes = kGiB;
    sample.host_valid = true;
    ProbeFeed feed(sample);
    TransferResources resources(TransferResourceLimits{}, feed.probe());
    const quint64 floor = (16 * kGiB) / 10;
    const quint64 without_managed = 6 * kGiB - floor;
    EXPECT_EQ(resources.snapshot().memory_budget_bytes, without_managed);

    QObject context;
    auto owner = resources.register_owner(&context, 8);
    auto reservation = resources.reserve(owner, 512 * kMiB);
    ASSERT_TRUE(reservation);
    ASSERT_TRUE(reservation->set_resident_bytes(512 * kMiB));
    resources.memory_refresh_callback()();
    EXPECT_EQ(resources.snapshot().memory_budget_bytes, without_managed + 512 * kMiB);

    feed.set_hook([&] { reservation->set_resident_bytes(256 * kMiB); });
    resources.memory_refresh_callback()();
    EXPECT_EQ(resources.snapshot().memory_budget_bytes, without_managed) << "changed during the probe";

    feed.set_hook([&] { reservation.reset(); });
    resources.memory_refresh_callback()();
    EXPECT_EQ(resources.snapshot().memory_budget_bytes, without_managed) << "released during the probe";
}

TEST(TransferResources, CapacityChangedIsCoalescedAcrossABurstOfReleases) {
    Governor governor(kGiB);
    TransferResources& resources = *governor.resources;
    drain_events();
    QObject context;
    constexpr int kThreads = 16;
    constexpr int kPerThread = 8;
    std::vector<std::shared_ptr<TransferResourceOwner>> owners;
    std::vector<std::vector<std::shared_ptr<TransferMemoryReservation>>> grants(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        owners.push_back(resources.register_owner(&context, 256));
        for (int i = 0; i < kPerThread; ++i) {
            grants[t].push_back(resources.reserve(owners[t], 1000));
            ASSERT_TRUE(grants[t].back());
        }
    }
    drain_events();
    int emissions = 0;
    QObject receiver;
    QObject::connect(&resources, &TransferResources::capacityChanged, &receiver, [&] { ++emissions; });

    // The governor thread (this one) is busy while the releases happen.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&grants, t] { grants[t].clear(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(emissions, 0) << "emitted only on the governor thread's event loop";
    drain_events();
    EXPECT_EQ(emissions, 1);
    EXPECT_EQ(resources.snapshot().managed_reserved_bytes, 0u);

    // A request made while an emission is posted gets exactly one more emission after it.
    auto late = resources.reserve(owners[0], 10);
    auto trigger = resources.reserve(owners[0], 10);
    drain_events();
    bool released_from_slot = false;
    QObject::connect(&resources, &TransferResources::capacityChanged, &receiver, [&] {
        if (!released_from_slot) {
            released_from_slot = true;
            late.reset();
        }
    });
    emissions = 0;
    trigger.reset();
    drain_events();
    EXPECT_EQ(emissions, 2);
    drain_events();
    EXPECT_EQ(emissions, 2);
}

TEST(TransferResources, ConcurrentReserveAndReleaseStayWithinTheBudget) {
    constexpr quint64 kBudget = 64 * 1000;
    Governor governor(kBudget);
    TransferResources& resources = *governor.resources;
    QObject context;
    constexpr int kThreads = 16;
    std::vector<std::shared_ptr<TransferResourceOwner>> owners;
    for (int t = 0; t < kThreads; ++t) {
        owners.push_back(resources.register_owner(&context, 4));
    }
    std::atomic<bool> over_budget{false};
    std::atomic<int> grants{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::shared_ptr<TransferMemoryReservation>> held;
            for (int i = 0; i < 2000; ++i) {
                if (auto grant = resources.reserve(owners[t], 1000 + static_cast<quint64>(t) * 100)) {
                    grants.fetch_add(1);
                    held.push_back(std::move(grant));
                }
                if (resources.snapshot().managed_reserved_bytes > kBudget) {
                    over_budget.store(true);
                }
                if (held.size() >= 3 || (i % 3) == 0) {
                    held.clear();
                }
                if (i % 50 == 0) {
                    resources.cancel_memory_wait(owners[t]);
                }
            }
        });
    }
    std::thread sampler([&] {
        for (int i = 0; i < 200; ++i) {
            governor.resources->memory_refresh_callback()();
            if (i % 7 == 0) {
                governor.resources->memory_invalidation_callback()();
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    sampler.join();
    EXPECT_FALSE(over_budget.load());
    EXPECT_GT(grants.load(), 0);
    for (auto& owner : owners) {
        resources.cancel_memory_wait(owner);
    }
    const auto snapshot = resources.snapshot();
    EXPECT_EQ(snapshot.managed_reserved_bytes, 0u);
    EXPECT_EQ(snapshot.reservation_records, 0u);
    EXPECT_EQ(snapshot.memory_waiters, 0u);
}

TEST(TransferResources, ClosedGovernorRefusesAndLateReleasesStillCount) {
    std::shared_ptr<TransferMemoryReservation> survivor;
    std::function<void()> refresh;
    std::function<void()> invalidate;
    {
        Governor governor(10000);
        QObject context;
        auto owner = governor.resources->register_owner(&context, 2);
        survivor = governor.resources->reserve(owner, 100);
        refresh = governor.resources->memory_refresh_callback();
        invalidate = governor.resources->memory_invalidation_callback();
        EXPECT_FALSE(governor.resources->reserve(owner, 20000));
        governor.resources.reset();
        EXPECT_TRUE(owner->stop_requested()) << "closing the governor stops its owners";
    }
    ASSERT_TRUE(survivor);
    refresh();
    invalidate();
    survivor.reset();  // releases into a state that outlived the governor
}

}  // namespace
}  // namespace zorvan::native
