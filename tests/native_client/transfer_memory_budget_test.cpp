#include "native_client/transfer_memory_budget.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace zorvan::native {
namespace {

constexpr quint64 kGiB = 1024ull * 1024 * 1024;
constexpr quint64 kMiB = 1024ull * 1024;
constexpr quint64 kMax = std::numeric_limits<quint64>::max();

TransferHostMemory host(quint64 total, quint64 available, quint64 resident, quint64 peers = 0) {
    TransferHostMemory sample;
    sample.physical_total_bytes = total;
    sample.physical_available_bytes = available;
    sample.agent_resident_bytes = resident;
    sample.peer_resident_bytes = peers;
    sample.host_valid = true;
    return sample;
}

TransferMemoryPressureRow row(TransferMemoryMetric metric, quint64 limit, quint64 usage, quint64 reserve = 0) {
    TransferMemoryPressureRow r;
    r.metric = metric;
    r.limit_bytes = limit;
    r.usage_bytes = usage;
    r.reserve_bytes = reserve;
    r.limit_known = true;
    r.usage_known = true;
    return r;
}

TEST(TransferMemoryBudget, WorkedExampleComputedByHand) {
    // 16 GiB total, 6 GiB available, 1 GiB resident of which 512 MiB managed, 1 GiB peers, 70 %.
    //   share    = (17179869184 / 100) * 70          = 171798691 * 70 = 12025908370
    //   other    = (1073741824 - 536870912) + 1073741824                 =  1610612736
    //   share - other                                                    = 10415295634
    //   floor    = max(17179869184 / 10, 268435456)                      =  1717986918
    //   headroom = (6442450944 - 1717986918) + 536870912                 =  5261334938
    //   budget   = min(10415295634, 5261334938)                          =  5261334938
    const auto result = compute_transfer_memory_budget(host(16 * kGiB, 6 * kGiB, kGiB, kGiB), 70, 512 * kMiB);
    EXPECT_EQ(result.budget_bytes, 5261334938ull);
    EXPECT_EQ(result.limit_bytes, 17179869184ull);
    EXPECT_EQ(result.counted_managed_bytes, 536870912ull);
    EXPECT_TRUE(result.complete);

    // 64 GiB total, 60 GiB available, 2 GiB resident, nothing managed, 10 %: the share binds.
    //   share = (68719476736 / 100) * 10 = 687194767 * 10 = 6871947670; minus 2147483648 = 4724464022
    const auto share_bound = compute_transfer_memory_budget(host(64 * kGiB, 60 * kGiB, 2 * kGiB), 10, 0);
    EXPECT_EQ(share_bound.budget_bytes, 4724464022ull);
}

TEST(TransferMemoryBudget, RowsSamplesAndPercentagesShapeTheBudget) {
    struct Case {
        const char* name;
        std::function<TransferHostMemory()> sample;
        quint32 percent;
        quint64 managed;
        quint64 budget;
        bool complete;
    };
    const auto with_rows = [](TransferHostMemory s, std::vector<TransferMemoryPressureRow> rows) {
        for (const auto& r : rows) {
            add_transfer_pressure_row(s, r);
        }
        return s;
    };
    const quint64 big = 1024 * kGiB;
    const std::vector<Case> cases = {
        {"percent below range", [&] { return host(big, big, 0); }, 9, 0, 0, false},
        {"percent above range", [&] { return host(big, big, 0); }, 91, 0, 0, false},
        {"invalid host, no limit at all", [] { return TransferHostMemory{}; }, 70, 0, kMax, false},
        {"available above total is not a host reading",
         [] { return host(kGiB, 2 * kGiB, 0); }, 70, 0, kMax, false},
        {"charged row binds with its reserve",
         [&] { return with_rows(host(big, big, 0), {row(TransferMemoryMetric::charged, 10 * kGiB, 4 * kGiB, kGiB)}); },
         70, 0, 5 * kGiB, true},
        {"unknown usage counts as zero but spoils completeness",
         [&] {
             auto r = row(TransferMemoryMetric::commit, 10 * kGiB, 4 * kGiB);
             r.usage_known = false;
             return with_rows(host(big, big, 0), {r});
         },
         70, 0, 10 * kGiB, false},
        {"unlimited row is ignored",
         [&] {
             auto r = row(TransferMemoryMetric::commit, kGiB, 2 * kGiB);
             r.unlimited = true;
             return with_rows(host(big, big, 0), {r});
         },
         70, 0, (big / 100) * 70, true},
        {"metric 3 spoils completeness and is ignored",
         [&] { return with_rows(host(big, big, 0), {row(TransferMemoryMetric{3}, kGiB, 0)}); }, 70, 0,
         (big / 100) * 70, false},
        {"physical row lowers the limit for the percentage",
         [&] {
             auto r = row(TransferMemoryMetric::charged, 100 * kGiB, 0);
             r.physical_capacity = 1;
             r.unlimited = false;
             r.limit_bytes = 100 * kGiB;
             r.usage_bytes = 0;
             return with_rows(host(big, big, 0), {r});
         },
         50, 0, 50 * kGiB, true},
        {"physical row with a commit metric spoils completeness",
         [&] {
             auto r = row(TransferMemoryMetric::commit, 2000 * kGiB, 0);
             r.physical_capacity = 1;
             return with_rows(host(big, big, 0), {r});
         },
         70, 0, (big / 100) * 70, false},
        {"truncated rows give nothing",
         [&] {
             auto s = host(big, big, 0);
             s.pressure_truncated = true;
             return s;
         },
         70, 0, 0, false},
        {"row count above the table gives nothing",
         [&] {
             auto s = host(big, big, 0);
             s.pressure_count = 65;
             return s;
         },
         70, 0, 0, false},
        {"peers count against the share",
         [&] { return host(100 * kGiB, 100 * kGiB, 0, 20 * kGiB); }, 50, 0, (100 * kGiB / 100) * 50 - 20 * kGiB,
         true},
        {"managed bytes beyond the resident bytes are capped",
         [&] { return host(100 * kGiB, 20 * kGiB, kGiB); }, 90, 5 * kGiB, 20 * kGiB - 10 * kGiB + kGiB, true},
        {"small host keeps the 256 MiB floor",
         [&] { return host(kGiB, 300 * kMiB, 0); }, 90, 0, 44 * kMiB, true},
        {"peers beyond the share saturate at zero",
         [&] { return host(10 * kGiB, 10 * kGiB, 0, 20 * kGiB); }, 70, 0, 0, true},
        {"incomplete peers", [&] {
             auto s = host(big, big, 0);
             s.peers_complete = false;
             return s;
         }, 70, 0, (big / 100) * 70, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = compute_transfer_memory_budget(c.sample(), c.percent, c.managed);
        EXPECT_EQ(result.budget_bytes, c.budget);
        EXPECT_EQ(result.complete, c.complete);
    }
}

TEST(TransferMemoryBudget, FullRowTableMarksTheSampleTruncated) {
    TransferHostMemory sample = host(kGiB, kGiB, 0);
    for (std::size_t i = 0; i < kTransferHostMemoryRows; ++i) {
        add_transfer_pressure_row(sample, row(TransferMemoryMetric::commit, kGiB, 0));
    }
    EXPECT_FALSE(sample.pressure_truncated);
    add_transfer_pressure_row(sample, row(TransferMemoryMetric::commit, kGiB, 0));
    EXPECT_TRUE(sample.pressure_truncated);
    EXPECT_EQ(sample.pressure_count, kTransferHostMemoryRows);
    EXPECT_EQ(compute_transfer_memory_budget(sample, 70, 0).budget_bytes, 0u);
}

}  // namespace
}  // namespace zorvan::native
