#include "desktop_agent/resources/memory_accounting.h"

#include "core/native_process_memory.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "native_client/transfer_resources.h"
#include "service_test_workers.h"
#include "support/test_support.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace zorvan::desktop::agent_detail {
namespace {

using native::TransferHostMemory;
using namespace std::chrono_literals;
namespace pm = zorvan::process_memory;

// A watched peer as the platform would answer for it.
class FakePeer final : public pm::Process {
public:
    FakePeer(std::uint64_t pid, std::uint64_t start_time, bool outside_job = true)
        : identity_{pid, start_time, 1, 1, 0}, outside_job_(outside_job) {}
    pm::ProcessIdentity identity() const override { return identity_; }
    std::int32_t exit_state() const override { return pm::kExitStateRunning; }
    std::optional<std::uint64_t> memory_usage() const override { return 4096 * identity_.pid; }
    bool is_outside_job() const override { return outside_job_; }
    std::optional<bool> job_membership() const override { return !outside_job_; }

private:
    pm::ProcessIdentity identity_;
    bool outside_job_;
};

void add_peer(pm::Registry& registry, std::uint64_t pid, bool outside_job = true) {
    ASSERT_EQ(registry.register_process({pm::kProcessOpened, std::make_shared<FakePeer>(pid, 77, outside_job)}),
              pm::kRegistered);
}

TransferHostMemory host_sample() {
    TransferHostMemory sample;
    sample.physical_total_bytes = 16ull << 30;
    sample.physical_available_bytes = 8ull << 30;
    sample.agent_resident_bytes = 200ull << 20;
    sample.host_valid = true;
    sample.peers_complete = true;
    sample.pressure_complete = true;
    sample.windows_agent_in_job_known = true;
    sample.windows_agent_in_job = false;
    return sample;
}

void expect_empty(const TransferHostMemory& sample) {
    EXPECT_EQ(sample.physical_total_bytes, 0u);
    EXPECT_EQ(sample.physical_available_bytes, 0u);
    EXPECT_EQ(sample.agent_resident_bytes, 0u);
    EXPECT_FALSE(sample.host_valid);
    EXPECT_FALSE(sample.peers_complete);
    EXPECT_FALSE(sample.pressure_complete);
    EXPECT_FALSE(sample.windows_agent_in_job_known);
    EXPECT_EQ(sample.peer_count, 0u);
    EXPECT_EQ(sample.pressure_count, 0u);
}

// A steady clock that moves only when the test says so.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    AgentSteadyClock clock() {
        return [this] { return now; };
    }
};

struct ProbeTest : ::testing::Test {
    std::shared_ptr<pm::Registry> registry = pm::Registry::create(pm::current_process_id(), pm::kMaxRegistryCapacity);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    ManualClock clock;
};

TEST_F(ProbeTest, ReturnsTheEmptySampleWhileStopped) {
    int base_calls = 0;
    stop->store(true);
    const auto probe = make_agent_transfer_memory_probe(registry, stop, [&] {
        ++base_calls;
        return host_sample();
    });
    expect_empty(probe());
    EXPECT_EQ(base_calls, 0);
}

TEST_F(ProbeTest, JoinsTheHostWithConsistentPeerRows) {
    add_peer(*registry, 4242);
    const auto probe = make_agent_transfer_memory_probe(registry, stop, host_sample, clock.clock());
    const TransferHostMemory sample = probe();
    EXPECT_TRUE(sample.host_valid);
    EXPECT_TRUE(sample.peers_complete);
    EXPECT_TRUE(sample.pressure_complete);
    EXPECT_EQ(sample.peer_count, 1u);
    EXPECT_EQ(sample.peers[0].process_id, 4242u);
    EXPECT_EQ(sample.peers[0].birth_identity, 77u);
    EXPECT_EQ(sample.peers[0].resident_bytes, 4096u * 4242u);
    EXPECT_TRUE(sample.peers[0].alive);
    EXPECT_EQ(sample.peer_resident_bytes, 4096u * 4242u);
    EXPECT_EQ(sample.peer_generation_before, registry->generation());
    EXPECT_EQ(sample.peer_generation_after, registry->generation());
    EXPECT_TRUE(sample.windows_peer_in_job_known);
    EXPECT_FALSE(sample.windows_peer_in_job);
}

TEST_F(ProbeTest, APeerAddedDuringTheMeasurementMakesItIncomplete) {
    const auto probe = make_agent_transfer_memory_probe(
        registry, stop,
        [this] {
            add_peer(*registry, 5151);
            return host_sample();
        },
        clock.clock());
    const TransferHostMemory sample = probe();
    EXPECT_FALSE(sample.peers_complete);
    EXPECT_FALSE(sample.pressure_complete);
    EXPECT_FALSE(sample.windows_peer_in_job_known);
    EXPECT_NE(sample.peer_generation_before, sample.peer_generation_after);
}

TEST_F(ProbeTest, MeasurementsSlowerThanTwoSecondsAreIncomplete) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds host_duration;
        std::chrono::nanoseconds peer_duration;
        bool complete;
        bool agent_job_known;
    };
    const std::vector<Case> cases = {
        {"quick", 10ms, 10ms, true, true},
        {"host exactly 2 s", 2s, 0ns, true, true},
        {"host and peers exactly 2 s together", 1500ms, 500ms, true, true},
        {"host 1 ns over", 2s + 1ns, 0ns, false, false},
        {"peers push it over", 1500ms, 500ms + 1ns, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto local_registry = pm::Registry::create(pm::current_process_id(), pm::kMaxRegistryCapacity);
        std::shared_ptr<pm::Registry> shared(std::move(local_registry));
        add_peer(*shared, 6000);
        // The probe reads the clock before the host measurement, after it and after the peer sample.
        const auto start = std::chrono::steady_clock::time_point{} + 1h;
        const std::vector<std::chrono::steady_clock::time_point> readings = {start, start + c.host_duration,
                                                                             start + c.host_duration + c.peer_duration};
        std::size_t read = 0;
        const auto probe = make_agent_transfer_memory_probe(
            shared, stop, host_sample, [&] { return readings[std::min(read++, readings.size() - 1)]; });
        const TransferHostMemory sample = probe();
        EXPECT_EQ(sample.peers_complete, c.complete);
        EXPECT_EQ(sample.pressure_complete, c.complete);
        EXPECT_EQ(sample.windows_agent_in_job_known, c.agent_job_known);
        EXPECT_TRUE(sample.host_valid);
    }
}

TEST_F(ProbeTest, AnAgentInAJobNeedsEveryPeerOutsideOneForCompletePressure) {
    struct Case {
        const char* name;
        bool agent_in_job;
        std::vector<bool> peers_outside_job;
        bool pressure_complete;
    };
    const std::vector<Case> cases = {
        {"agent outside, peer in a job", false, {false}, true},
        {"agent in a job, no peers", true, {}, true},
        {"agent in a job, peers outside", true, {true, true}, true},
        {"agent in a job, one peer in a job", true, {true, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<pm::Registry> local(pm::Registry::create(pm::current_process_id(), pm::kMaxRegistryCapacity));
        std::uint64_t pid = 7000;
        for (const bool outside : c.peers_outside_job) {
            add_peer(*local, ++pid, outside);
        }
        const auto probe = make_agent_transfer_memory_probe(
            local, stop,
            [&] {
                TransferHostMemory sample = host_sample();
                sample.windows_agent_in_job = c.agent_in_job;
                return sample;
            },
            clock.clock());
        const TransferHostMemory sample = probe();
        EXPECT_TRUE(sample.peers_complete);
        EXPECT_EQ(sample.pressure_complete, c.pressure_complete);
    }
}

TEST_F(ProbeTest, WithoutABaseProbeTheAgentIsKnownOutsideAnyJob) {
    const auto probe = make_agent_transfer_memory_probe(registry, stop, {}, clock.clock());
    const TransferHostMemory sample = probe();
    EXPECT_TRUE(sample.host_valid);
    EXPECT_GT(sample.physical_total_bytes, 0u);
    EXPECT_TRUE(sample.windows_agent_in_job_known);
    EXPECT_FALSE(sample.windows_agent_in_job);
    EXPECT_TRUE(sample.peers_complete);
}

TEST(MemoryAccountingTest, SamplesOnlyBetweenStartAndStop) {
    std::atomic<int> base_calls{0};
    AgentTransferMemoryAccounting accounting(
        {0, 70},
        [&] {
            ++base_calls;
            return host_sample();
        },
        3600000);
    const auto refresh = accounting.resources()->memory_refresh_callback();
    refresh();
    expect_empty(accounting.resources()->memory_observation().host);
    EXPECT_EQ(base_calls.load(), 0);

    ASSERT_TRUE(accounting.start_sampling());
    test_support::wait_until([&] { return base_calls.load() > 0; }, 10000);
    ASSERT_GT(base_calls.load(), 0);
    accounting.stop_sampling();
    const int sampled = base_calls.load();

    refresh();
    expect_empty(accounting.resources()->memory_observation().host);
    EXPECT_EQ(base_calls.load(), sampled);
}

TEST(MemoryAccountingTest, APeerRecordedInTheRegistryShowsInTheGovernorsSample) {
    AgentTransferMemoryAccounting accounting({0, 70}, host_sample, 3600000);
    add_peer(*accounting.registry(), 8080);
    ASSERT_TRUE(accounting.start_sampling());
    const auto refresh = accounting.resources()->memory_refresh_callback();
    TransferHostMemory host;
    test_support::wait_until(
        [&] {
            refresh();
            host = accounting.resources()->memory_observation().host;
            return host.peer_count != 0;
        },
        10000);
    accounting.stop_sampling();
    ASSERT_EQ(host.peer_count, 1u);
    EXPECT_EQ(host.peers[0].process_id, 8080u);
    EXPECT_TRUE(host.peers_complete);
}

TEST(MemoryAccountingTest, AttachesToAServerOnlyBeforeItListens) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    const bool had_previous = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    {
        AgentTransferMemoryAccounting accounting({0, 70}, host_sample, 3600000);
        ipc::LocalRpcServer fresh;
        EXPECT_TRUE(accounting.attach_server(fresh));

        ipc::LocalRpcServer listening;
        const QString endpoint = QStringLiteral("cloud.zorvanta.desktop.agent.test-") +
                                 QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
        QString error;
        ASSERT_TRUE(listening.listen(endpoint, &error)) << error.toStdString();
        EXPECT_FALSE(accounting.attach_server(listening));
    }
    if (had_previous) {
        qputenv("XDG_RUNTIME_DIR", previous);
    } else {
        qunsetenv("XDG_RUNTIME_DIR");
    }
}

TEST(MemoryAccountingTest, SamplerRefusesABadInterval) {
    EXPECT_THROW(AgentTransferMemoryAccounting({0, 70}, host_sample, 0), std::invalid_argument);
    EXPECT_THROW(AgentTransferMemoryAccounting({0, 91}, host_sample, 1000), std::invalid_argument);
}

// The record of a governor whose latest sample is `sample`.
QJsonObject record_for(const TransferHostMemory& sample) {
    native::TransferResources governor({0, 70}, [sample] { return sample; });
    governor.memory_refresh_callback()();
    return transfer_memory_observation_json(governor);
}

TEST(MemoryObservationRecordTest, HasThirtySixMembersWithCountsAsText) {
    TransferHostMemory sample = host_sample();
    sample.physical_total_bytes = std::numeric_limits<quint64>::max();
    sample.peer_resident_bytes = 9007199254740993ull; // 2^53 + 1: lost as a double
    sample.peer_generation_before = 3;
    sample.peer_generation_after = 3;
    sample.windows_peer_in_job_known = true;
    sample.windows_peer_in_job = true;
    sample.peer_count = 2;
    sample.peers[0] = {11, 12, 4096, true, true};
    sample.peers[1] = {21, 22, 999, false, false};
    sample.pressure_count = 4;
    sample.pressure[0] = {native::TransferMemoryMetric::charged, 1, 100, 50, 5, true, true, false, false};
    sample.pressure[1] = {native::TransferMemoryMetric::commit, 0, 0, 0, 0, false, false, true, false};
    sample.pressure[2] = {native::TransferMemoryMetric::charged_with_swap, 0, 1, 2, 3, true, false, false, false};
    sample.pressure[3] = {static_cast<native::TransferMemoryMetric>(7), 0, 0, 0, 0, false, false, false, false};
    const QJsonObject record = record_for(sample);

    const QStringList expected_keys = {"schema",
                                       "windows_agent_in_job",
                                       "windows_peer_in_job",
                                       "sample_generation",
                                       "admission_sample_valid",
                                       "windows_job_bounded",
                                       "windows_job_budget_bytes",
                                       "windows_job_committed_bytes",
                                       "windows_job_allocation_error",
                                       "closed",
                                       "effective_cpu_workers",
                                       "memory_percent",
                                       "memory_budget_bytes",
                                       "managed_reserved_bytes",
                                       "managed_resident_bytes",
                                       "running_cpu",
                                       "outstanding_cpu",
                                       "outstanding_io",
                                       "outstanding_network",
                                       "outstanding_checkpoint",
                                       "retirement_records",
                                       "memory_waiters",
                                       "host_valid",
                                       "physical_total_bytes",
                                       "physical_available_bytes",
                                       "agent_resident_bytes",
                                       "peer_resident_bytes",
                                       "peers_complete",
                                       "pressure_complete",
                                       "peer_generation_before",
                                       "peer_generation_after",
                                       "birth_identity_kind",
                                       "peer_rows_truncated",
                                       "peers",
                                       "pressure_truncated",
                                       "pressure"};
    ASSERT_EQ(expected_keys.size(), 36);
    QStringList sorted = expected_keys;
    sorted.sort();
    EXPECT_EQ(record.keys(), sorted);

    const QStringList text_keys = {"sample_generation",
                                   "windows_job_budget_bytes",
                                   "windows_job_committed_bytes",
                                   "windows_job_allocation_error",
                                   "memory_budget_bytes",
                                   "managed_reserved_bytes",
                                   "managed_resident_bytes",
                                   "running_cpu",
                                   "outstanding_cpu",
                                   "outstanding_io",
                                   "outstanding_network",
                                   "outstanding_checkpoint",
                                   "retirement_records",
                                   "memory_waiters",
                                   "physical_total_bytes",
                                   "physical_available_bytes",
                                   "agent_resident_bytes",
                                   "peer_resident_bytes",
                                   "peer_generation_before",
                                   "peer_generation_after"};
    for (const QString& key : text_keys) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(record.value(key).isString());
    }
    EXPECT_EQ(record.value("schema").toString(), "zorvan.transfer-memory-observation.v1");
    EXPECT_EQ(record.value("physical_total_bytes").toString(), "18446744073709551615");
    EXPECT_EQ(record.value("peer_resident_bytes").toString(), "9007199254740993");
    EXPECT_EQ(record.value("birth_identity_kind").toString(), "windows_creation_filetime_100ns");
    EXPECT_EQ(record.value("memory_percent").toInteger(), 70);
    EXPECT_TRUE(record.value("effective_cpu_workers").isDouble());
    EXPECT_FALSE(record.value("closed").toBool(true));
    EXPECT_EQ(record.value("windows_agent_in_job"), QJsonValue(false));
    EXPECT_EQ(record.value("windows_peer_in_job"), QJsonValue(true));

    const QJsonArray peers = record.value("peers").toArray();
    ASSERT_EQ(peers.size(), 2);
    EXPECT_EQ(peers[0].toObject(), (QJsonObject{{"process_id", "11"},
                                                {"birth_identity", "12"},
                                                {"resident_bytes", "4096"},
                                                {"liveness_at_sample", "alive"}}));
    EXPECT_EQ(peers[1].toObject(), (QJsonObject{{"process_id", "21"},
                                                {"birth_identity", "22"},
                                                {"resident_bytes", QJsonValue()},
                                                {"liveness_at_sample", "unknown"}}));

    const QJsonArray pressure = record.value("pressure").toArray();
    ASSERT_EQ(pressure.size(), 4);
    EXPECT_EQ(pressure[0].toObject(), (QJsonObject{{"metric", "charged"},
                                                   {"physical_capacity", true},
                                                   {"limit_known", true},
                                                   {"usage_known", true},
                                                   {"unlimited", false},
                                                   {"limit_bytes", "100"},
                                                   {"usage_bytes", "50"},
                                                   {"reserve_bytes", "5"}}));
    EXPECT_EQ(pressure[1].toObject().value("metric").toString(), "commit");
    EXPECT_TRUE(pressure[1].toObject().value("unlimited").toBool());
    EXPECT_EQ(pressure[2].toObject().value("metric").toString(), "charged_with_swap");
    EXPECT_EQ(pressure[2].toObject().value("usage_bytes").toString(), "2");
    EXPECT_EQ(pressure[3].toObject().value("metric").toString(), "unknown");
    EXPECT_FALSE(record.value("peer_rows_truncated").toBool(true));
    EXPECT_FALSE(record.value("pressure_truncated").toBool(true));
}

TEST(MemoryObservationRecordTest, InJobKeysAreNullUnlessKnownAndRowsStopAtSixtyFour) {
    struct Case {
        const char* name;
        bool agent_known;
        bool peers_complete;
        bool peers_known;
        QJsonValue agent;
        QJsonValue peer;
    };
    const std::vector<Case> cases = {
        {"all known", true, true, true, QJsonValue(false), QJsonValue(false)},
        {"agent unknown", false, true, true, QJsonValue(), QJsonValue(false)},
        {"peers incomplete", true, false, true, QJsonValue(false), QJsonValue()},
        {"peer membership unknown", true, true, false, QJsonValue(false), QJsonValue()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferHostMemory sample = host_sample();
        sample.windows_agent_in_job_known = c.agent_known;
        sample.peers_complete = c.peers_complete;
        sample.windows_peer_in_job_known = c.peers_known;
        const QJsonObject record = record_for(sample);
        EXPECT_EQ(record.value("windows_agent_in_job"), c.agent);
        EXPECT_EQ(record.value("windows_peer_in_job"), c.peer);
    }

    TransferHostMemory sample = host_sample();
    sample.peer_count = 65;
    sample.pressure_count = 70;
    const QJsonObject record = record_for(sample);
    EXPECT_EQ(record.value("peers").toArray().size(), 64);
    EXPECT_TRUE(record.value("peer_rows_truncated").toBool());
    EXPECT_EQ(record.value("pressure").toArray().size(), 64);
    EXPECT_TRUE(record.value("pressure_truncated").toBool());
}

} // namespace
} // namespace zorvan::desktop::agent_detail
