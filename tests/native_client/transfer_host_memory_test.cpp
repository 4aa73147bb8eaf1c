#include "native_client/transfer_host_memory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace zorvan::native {
namespace {

constexpr quint64 kGiB = 1024ull * 1024 * 1024;
constexpr quint64 kMiB = 1024ull * 1024;

const char* const kMeminfo =
    "MemTotal:       16777216 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    6291456 kB\n"
    "CommitLimit:     8388608 kB\n"
    "Committed_AS:   20971520 kB\n";
const char* const kStatus =
    "Name:\tzorvanta-agent\n"
    "VmRSS:\t 1048576 kB\n"
    "RssAnon:\t  524288 kB\n";

// A fake /proc and /sys/fs/cgroup in a temporary folder.
class FakeHost {
public:
    FakeHost() {
        sources.meminfo_path = dir.filePath(QStringLiteral("meminfo"));
        sources.process_status_path = dir.filePath(QStringLiteral("status"));
        sources.process_cgroup_path = dir.filePath(QStringLiteral("cgroup"));
        sources.cgroup_root = dir.filePath(QStringLiteral("cgroupfs"));
        sources.overcommit_path = dir.filePath(QStringLiteral("overcommit_memory"));
        write(QStringLiteral("meminfo"), kMeminfo);
        write(QStringLiteral("status"), kStatus);
        write(QStringLiteral("cgroup"), "0::/\n");
        write(QStringLiteral("overcommit_memory"), "0\n");
        QDir().mkpath(sources.cgroup_root);
    }

    void write(const QString& relative, const QByteArray& content) {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    void remove(const QString& relative) { QFile::remove(dir.filePath(relative)); }

    QTemporaryDir dir;
    TransferHostMemorySources sources;
};

std::optional<TransferMemoryPressureRow> find_row(const TransferHostMemory& sample, TransferMemoryMetric metric) {
    for (quint64 i = 0; i < sample.pressure_count; ++i) {
        if (sample.pressure[i].metric == metric) {
            return sample.pressure[i];
        }
    }
    return std::nullopt;
}

TEST(TransferHostMemoryLinux, ReadsPhysicalAgentAndCommitFigures) {
    FakeHost fake;
    const TransferHostMemory sample = sample_windows_host_memory(nullptr, fake.sources);
    EXPECT_TRUE(sample.host_valid);
    EXPECT_EQ(sample.physical_total_bytes, 16 * kGiB);
    EXPECT_EQ(sample.physical_available_bytes, 6 * kGiB);
    EXPECT_EQ(sample.agent_resident_bytes, kGiB);
    EXPECT_TRUE(sample.pressure_complete);
    EXPECT_FALSE(sample.peers_complete) << "the agent's own probe adds the peers";
    EXPECT_TRUE(sample.windows_agent_in_job_known);
    EXPECT_FALSE(sample.windows_agent_in_job);
    ASSERT_EQ(sample.pressure_count, 1u);
    const auto commit = find_row(sample, TransferMemoryMetric::commit);
    ASSERT_TRUE(commit);
    EXPECT_TRUE(commit->unlimited) << "heuristic overcommit lets Committed_AS pass CommitLimit";
    EXPECT_TRUE(commit->limit_known);
    EXPECT_EQ(commit->usage_bytes, 20 * kGiB);

    // With the peers filled in, the budget is the percentage and the headroom alone.
    TransferHostMemory complete = sample;
    complete.peers_complete = true;
    const auto budget = compute_transfer_memory_budget(complete, 70, 0);
    EXPECT_TRUE(budget.complete);
    EXPECT_EQ(budget.budget_bytes, 6 * kGiB - (16 * kGiB) / 10);
}

TEST(TransferHostMemoryLinux, LimitsBecomePressureRows) {
    struct Case {
        const char* name;
        std::map<QString, QByteArray> files;
        std::vector<QString> removed;
        bool pressure_complete;
        std::optional<TransferMemoryPressureRow> commit;
        std::optional<TransferMemoryPressureRow> charged;
    };
    const auto make_row = [](TransferMemoryMetric metric, quint64 limit, std::optional<quint64> usage,
                             quint64 reserve, quint32 physical = 0) {
        TransferMemoryPressureRow r;
        r.metric = metric;
        r.limit_bytes = limit;
        r.limit_known = true;
        r.usage_bytes = usage.value_or(0);
        r.usage_known = usage.has_value();
        r.reserve_bytes = reserve;
        r.physical_capacity = physical;
        return r;
    };
    const std::vector<Case> cases = {
        {"strict overcommit binds the commit limit",
         {{QStringLiteral("overcommit_memory"), "2\n"}},
         {},
         true,
         make_row(TransferMemoryMetric::commit, 8 * kGiB, 20 * kGiB, 256 * kMiB),
         std::nullopt},
        {"strict overcommit with a small limit keeps a tenth",
         {{QStringLiteral("overcommit_memory"), "2\n"},
          {QStringLiteral("meminfo"),
           "MemTotal: 16777216 kB\nMemAvailable: 6291456 kB\nCommitLimit: 1048576 kB\nCommitted_AS: 10 kB\n"}},
         {},
         true,
         make_row(TransferMemoryMetric::commit, kGiB, 10 * 1024, kGiB / 10),
         std::nullopt},
        {"cgroup v2 memory.max is a charged row",
         {{QStringLiteral("cgroup"), "0::/user.slice/agent.scope\n"},
          {QStringLiteral("cgroupfs/user.slice/memory.max"), "max\n"},
          {QStringLiteral("cgroupfs/user.slice/agent.scope/memory.max"), "2147483648\n"},
          {QStringLiteral("cgroupfs/user.slice/agent.scope/memory.current"), "1073741824\n"}},
         {},
         true,
         std::nullopt,
         make_row(TransferMemoryMetric::charged, 2 * kGiB, kGiB, (2 * kGiB) / 10)},
        {"the tightest level of the hierarchy wins",
         {{QStringLiteral("cgroup"), "0::/user.slice/agent.scope\n"},
          {QStringLiteral("cgroupfs/user.slice/memory.max"), "1610612736\n"},
          {QStringLiteral("cgroupfs/user.slice/memory.current"), "1503238553\n"},
          {QStringLiteral("cgroupfs/user.slice/agent.scope/memory.max"), "2147483648\n"},
          {QStringLiteral("cgroupfs/user.slice/agent.scope/memory.current"), "1073741824\n"}},
         {},
         true,
         std::nullopt,
         make_row(TransferMemoryMetric::charged, 1610612736, 1503238553, 1610612736 / 10)},
        {"unreadable usage keeps the row with unknown usage",
         {{QStringLiteral("cgroup"), "0::/agent\n"}, {QStringLiteral("cgroupfs/agent/memory.max"), "4294967296\n"}},
         {},
         true,
         std::nullopt,
         make_row(TransferMemoryMetric::charged, 4 * kGiB, std::nullopt, 256 * kMiB)},
        {"no unified hierarchy: no cgroup row",
         {{QStringLiteral("cgroup"), "4:memory:/something\n"}},
         {},
         true,
         std::nullopt,
         std::nullopt},
        {"unknown cgroup membership: limits may be missing",
         {},
         {QStringLiteral("cgroup")},
         false,
         std::nullopt,
         std::nullopt},
        {"unknown overcommit mode",
         {},
         {QStringLiteral("overcommit_memory")},
         false,
         std::nullopt,
         std::nullopt},
        {"available missing: fallback physical row",
         {{QStringLiteral("meminfo"), "MemTotal: 1048576 kB\nCommitLimit: 1 kB\nCommitted_AS: 1 kB\n"}},
         {},
         true,
         std::nullopt,
         [&] {
             auto r = make_row(TransferMemoryMetric::charged, kGiB, std::nullopt, 256 * kMiB, 1);
             return r;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fake;
        for (const auto& [path, content] : c.files) {
            fake.write(path, content);
        }
        for (const QString& path : c.removed) {
            fake.remove(path);
        }
        const TransferHostMemory sample = sample_windows_host_memory(nullptr, fake.sources);
        EXPECT_EQ(sample.pressure_complete, c.pressure_complete);
        const auto compare = [](const std::optional<TransferMemoryPressureRow>& actual,
                                const TransferMemoryPressureRow& expected) {
            ASSERT_TRUE(actual);
            EXPECT_EQ(actual->limit_bytes, expected.limit_bytes);
            EXPECT_EQ(actual->limit_known, expected.limit_known);
            EXPECT_EQ(actual->usage_bytes, expected.usage_bytes);
            EXPECT_EQ(actual->usage_known, expected.usage_known);
            EXPECT_EQ(actual->reserve_bytes, expected.reserve_bytes);
            EXPECT_EQ(actual->physical_capacity, expected.physical_capacity);
            EXPECT_FALSE(actual->unlimited);
        };
        if (c.commit) {
            compare(find_row(sample, TransferMemoryMetric::commit), *c.commit);
        }
        if (c.charged) {
            compare(find_row(sample, TransferMemoryMetric::charged), *c.charged);
        } else {
            EXPECT_FALSE(find_row(sample, TransferMemoryMetric::charged));
        }
    }
}

TEST(TransferHostMemoryLinux, CgroupLimitBoundsTheBudgetUnderTheUsualRules) {
    FakeHost fake;
    fake.write(QStringLiteral("cgroup"), "0::/agent\n");
    fake.write(QStringLiteral("cgroupfs/agent/memory.max"), "2147483648\n");
    fake.write(QStringLiteral("cgroupfs/agent/memory.current"), "1073741824\n");
    TransferHostMemory sample = sample_windows_host_memory(nullptr, fake.sources);
    sample.peers_complete = true;
    const auto budget = compute_transfer_memory_budget(sample, 70, 0);
    EXPECT_TRUE(budget.complete);
    // limit 2 GiB - usage 1 GiB - reserve (2 GiB / 10)
    EXPECT_EQ(budget.budget_bytes, 2147483648ull - 1073741824ull - 214748364ull);

    fake.remove(QStringLiteral("cgroupfs/agent/memory.current"));
    sample = sample_windows_host_memory(nullptr, fake.sources);
    sample.peers_complete = true;
    EXPECT_FALSE(compute_transfer_memory_budget(sample, 70, 0).complete) << "usage never guessed";
}

TEST(TransferHostMemoryLinux, StopFlagAndMissingFiguresGiveInvalidSamples) {
    FakeHost fake;
    std::atomic<bool> stop{true};
    TransferHostMemory stopped = sample_windows_host_memory(&stop, fake.sources);
    EXPECT_FALSE(stopped.host_valid);
    EXPECT_FALSE(stopped.pressure_complete);
    EXPECT_FALSE(stopped.windows_agent_in_job_known);
    ASSERT_EQ(stopped.pressure_count, 1u);
    EXPECT_EQ(stopped.pressure[0].metric, TransferMemoryMetric::commit);
    EXPECT_FALSE(stopped.pressure[0].limit_known);
    EXPECT_FALSE(stopped.pressure[0].usage_known);

    stop = false;
    EXPECT_TRUE(sample_windows_host_memory(&stop, fake.sources).host_valid);

    fake.remove(QStringLiteral("status"));
    const TransferHostMemory no_status = sample_windows_host_memory(nullptr, fake.sources);
    EXPECT_FALSE(no_status.host_valid);
    EXPECT_FALSE(no_status.windows_agent_in_job_known);
    EXPECT_FALSE(default_transfer_host_memory_probe(fake.sources).host_valid);

    fake.write(QStringLiteral("status"), kStatus);
    fake.write(QStringLiteral("meminfo"), "MemTotal: 12 MB\nMemAvailable: 1 kB\n");
    EXPECT_FALSE(default_transfer_host_memory_probe(fake.sources).host_valid) << "unknown unit";
}

TEST(TransferHostMemoryLinux, DefaultProbeIsCompleteWithoutRows) {
    FakeHost fake;
    const TransferHostMemory sample = default_transfer_host_memory_probe(fake.sources);
    EXPECT_TRUE(sample.host_valid);
    EXPECT_TRUE(sample.peers_complete);
    EXPECT_TRUE(sample.pressure_complete);
    EXPECT_EQ(sample.pressure_count, 0u);
    EXPECT_EQ(sample.agent_resident_bytes, kGiB);

    // This machine's own figures read the same way.
    const TransferHostMemory real = default_transfer_host_memory_probe();
    EXPECT_TRUE(real.host_valid);
    EXPECT_GT(real.agent_resident_bytes, 0u);
    EXPECT_GE(real.physical_total_bytes, real.physical_available_bytes);
    const quint64 page = transfer_system_page_size();
    EXPECT_GT(page, 0u);
    EXPECT_EQ(page & (page - 1), 0u);
}

}  // namespace
}  // namespace zorvan::native
