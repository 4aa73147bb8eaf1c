#include "desktop_agent/resources/memory_accounting.h"

#include "desktop_ipc/desktop_ipc_server.h"
#include "native_client/transfer_host_memory.h"
#include "native_client/transfer_memory_sampler.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <optional>

namespace zorvan::desktop::agent_detail {

namespace {

using native::kTransferHostMemoryRows;
using native::TransferHostMemory;

constexpr std::uint64_t kRegistryCapacity = zorvan::process_memory::kMaxRegistryCapacity;
constexpr auto kMeasurementLimit = std::chrono::nanoseconds(2'000'000'000);

TransferHostMemory empty_sample() {
    TransferHostMemory sample;
    sample.peers_complete = false;
    sample.pressure_complete = false;
    return sample;
}

// Job objects do not exist here: the agent is known to be outside any.
std::optional<bool> current_process_in_job() {
    return false;
}

QString decimal(quint64 value) {
    return QString::number(value);
}

QString metric_text(native::TransferMemoryMetric metric) {
    switch (static_cast<quint32>(metric)) {
    case 0: return QStringLiteral("charged");
    case 1: return QStringLiteral("commit");
    case 2: return QStringLiteral("charged_with_swap");
    default: return QStringLiteral("unknown");
    }
}

} // namespace

native::TransferHostMemoryProbe make_agent_transfer_memory_probe(
    std::shared_ptr<zorvan::process_memory::Registry> registry, std::shared_ptr<std::atomic<bool>> stop,
    native::TransferHostMemoryProbe base_probe, AgentSteadyClock clock) {
    if (!clock) {
        clock = [] { return std::chrono::steady_clock::now(); };
    }
    return [registry = std::move(registry), stop = std::move(stop), base_probe = std::move(base_probe),
            clock = std::move(clock)]() -> TransferHostMemory {
        TransferHostMemory sample = empty_sample();
        if (stop->load()) {
            return sample;
        }
        const auto started = clock();
        const auto too_late = [&] { return stop->load() || clock() - started > kMeasurementLimit; };
        const std::uint64_t gen_before = registry->generation();
        sample = base_probe ? base_probe() : native::sample_windows_host_memory(stop.get());
        sample.peers_complete = false;
        if (too_late()) {
            sample.pressure_complete = false;
            sample.windows_agent_in_job_known = false;
            return sample;
        }
        try {
            const zorvan::process_memory::MemorySample peers = registry->sample();
            const std::uint64_t gen_after = registry->generation();
            sample.peer_resident_bytes = peers.total_bytes;
            sample.peer_generation_before = gen_before;
            sample.peer_generation_after = gen_after;
            const bool consistent = peers.complete && gen_before == peers.generation && peers.generation == gen_after;
            const std::uint64_t rows = std::min<std::uint64_t>(peers.entry_count, kTransferHostMemoryRows);
            sample.peer_count = rows;
            sample.peer_rows_truncated = peers.entry_count > kTransferHostMemoryRows;
            for (std::uint64_t i = 0; i < rows; ++i) {
                const auto& entry = peers.entries[i];
                auto& row = sample.peers[i];
                row.process_id = entry.identity.pid;
                row.birth_identity = entry.identity.start_time;
                row.resident_bytes = entry.working_set_known ? entry.working_set : 0;
                row.resident_known = entry.working_set_known;
                row.alive = entry.state == zorvan::process_memory::kExitStateRunning;
            }
            bool pressure_ok = sample.pressure_complete;
            if (!base_probe) {
                const std::optional<bool> in_job = current_process_in_job();
                if (!in_job || *in_job != sample.windows_agent_in_job) {
                    sample.windows_agent_in_job_known = false;
                    pressure_ok = false;
                }
            }
            sample.peers_complete = consistent && !sample.peer_rows_truncated && peers.job_membership_stable;
            if (sample.peers_complete) {
                sample.windows_peer_in_job = peers.any_in_job;
                sample.windows_peer_in_job_known = true;
            }
            const bool agent_outside_job = sample.windows_agent_in_job_known && !sample.windows_agent_in_job;
            sample.pressure_complete =
                pressure_ok && sample.peers_complete && (agent_outside_job || peers.all_outside_job);
        } catch (...) {
            sample.peers_complete = false;
        }
        if (too_late()) {
            sample.peers_complete = false;
            sample.pressure_complete = false;
        }
        return sample;
    };
}

struct AgentTransferMemoryAccounting::Impl {
    std::shared_ptr<zorvan::process_memory::Registry> registry;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<native::TransferResources> governor;
    std::unique_ptr<native::TransferMemorySampler> sampler;

    ~Impl() {
        sampler.reset();
        governor.reset();
        stop.reset();
        registry.reset();
    }
};

AgentTransferMemoryAccounting::AgentTransferMemoryAccounting(native::TransferResourceLimits limits,
                                                             native::TransferHostMemoryProbe base_probe,
                                                             int sample_interval_ms, AgentSteadyClock clock)
    : impl_(std::make_unique<Impl>()) {
    impl_->registry =
        zorvan::process_memory::Registry::create(zorvan::process_memory::current_process_id(), kRegistryCapacity);
    impl_->stop = std::make_shared<std::atomic<bool>>(true);
    impl_->governor = std::make_shared<native::TransferResources>(
        limits,
        make_agent_transfer_memory_probe(impl_->registry, impl_->stop, std::move(base_probe), std::move(clock)));
    impl_->registry->set_change_callback(impl_->governor->memory_invalidation_callback());
    impl_->sampler =
        std::make_unique<native::TransferMemorySampler>(impl_->governor.get(), impl_->stop, sample_interval_ms);
}

AgentTransferMemoryAccounting::~AgentTransferMemoryAccounting() {
    try {
        stop_sampling();
    } catch (...) {}
}

std::shared_ptr<native::TransferResources> AgentTransferMemoryAccounting::resources() const {
    return impl_->governor;
}

std::shared_ptr<zorvan::process_memory::Registry> AgentTransferMemoryAccounting::registry() const {
    return impl_->registry;
}

bool AgentTransferMemoryAccounting::attach_server(ipc::LocalRpcServer& server) {
    return server.set_memory_accounting(impl_->registry);
}

bool AgentTransferMemoryAccounting::start_sampling() {
    return !impl_->sampler || impl_->sampler->start();
}

void AgentTransferMemoryAccounting::stop_sampling() {
    if (impl_->sampler) {
        impl_->sampler->stop();
    }
}

QJsonObject transfer_memory_observation_json(const native::TransferResources& resources) {
    const native::TransferMemoryObservation observation = resources.memory_observation();
    const native::TransferResourceSnapshot& governor = observation.snapshot;
    const TransferHostMemory& host = observation.host;
    const bool open = !governor.closed;

    QJsonArray peers;
    const std::uint64_t peer_rows = std::min<std::uint64_t>(host.peer_count, kTransferHostMemoryRows);
    for (std::uint64_t i = 0; i < peer_rows; ++i) {
        const auto& row = host.peers[i];
        peers.append(QJsonObject{
            {"process_id", decimal(row.process_id)},
            {"birth_identity", decimal(row.birth_identity)},
            {"resident_bytes", row.resident_known ? QJsonValue(decimal(row.resident_bytes)) : QJsonValue()},
            {"liveness_at_sample", row.alive ? QStringLiteral("alive") : QStringLiteral("unknown")},
        });
    }
    QJsonArray pressure;
    const std::uint64_t pressure_rows = std::min<std::uint64_t>(host.pressure_count, kTransferHostMemoryRows);
    for (std::uint64_t i = 0; i < pressure_rows; ++i) {
        const auto& row = host.pressure[i];
        pressure.append(QJsonObject{
            {"metric", metric_text(row.metric)},
            {"physical_capacity", row.physical_capacity == 1},
            {"limit_known", row.limit_known},
            {"usage_known", row.usage_known},
            {"unlimited", row.unlimited},
            {"limit_bytes", decimal(row.limit_bytes)},
            {"usage_bytes", decimal(row.usage_bytes)},
            {"reserve_bytes", decimal(row.reserve_bytes)},
        });
    }

    QJsonObject record;
    record.insert("schema", QStringLiteral("zorvan.transfer-memory-observation.v1"));
    record.insert("windows_agent_in_job",
                  host.windows_agent_in_job_known && open ? QJsonValue(host.windows_agent_in_job) : QJsonValue());
    record.insert("windows_peer_in_job", host.peers_complete && host.windows_peer_in_job_known && open
                                             ? QJsonValue(host.windows_peer_in_job)
                                             : QJsonValue());
    record.insert("sample_generation", decimal(governor.sample_generation));
    record.insert("admission_sample_valid", governor.memory_probe_valid);
    record.insert("windows_job_bounded", governor.windows_job_bounded);
    record.insert("windows_job_budget_bytes", decimal(governor.windows_job_budget_bytes));
    record.insert("windows_job_committed_bytes", decimal(governor.windows_job_committed_bytes));
    // The 32-bit system error code, as the unsigned text of its bits.
    record.insert("windows_job_allocation_error", decimal(static_cast<quint32>(governor.windows_job_allocation_error)));
    record.insert("closed", governor.closed);
    record.insert("effective_cpu_workers", governor.effective_cpu_workers);
    record.insert("memory_percent", static_cast<qint64>(governor.limits.memory_percent));
    record.insert("memory_budget_bytes", decimal(governor.memory_budget_bytes));
    record.insert("managed_reserved_bytes", decimal(governor.managed_reserved_bytes));
    record.insert("managed_resident_bytes", decimal(governor.managed_resident_bytes));
    record.insert("running_cpu", decimal(governor.running_cpu));
    record.insert("outstanding_cpu", decimal(governor.outstanding_cpu));
    record.insert("outstanding_io", decimal(governor.outstanding_io));
    record.insert("outstanding_network", decimal(governor.outstanding_network));
    record.insert("outstanding_checkpoint", decimal(governor.outstanding_checkpoint));
    record.insert("retirement_records", decimal(governor.retirement_records));
    record.insert("memory_waiters", decimal(governor.memory_waiters));
    record.insert("host_valid", host.host_valid);
    record.insert("physical_total_bytes", decimal(host.physical_total_bytes));
    record.insert("physical_available_bytes", decimal(host.physical_available_bytes));
    record.insert("agent_resident_bytes", decimal(host.agent_resident_bytes));
    record.insert("peer_resident_bytes", decimal(host.peer_resident_bytes));
    record.insert("peers_complete", host.peers_complete);
    record.insert("pressure_complete", host.pressure_complete);
    record.insert("peer_generation_before", decimal(host.peer_generation_before));
    record.insert("peer_generation_after", decimal(host.peer_generation_after));
    record.insert("birth_identity_kind", QStringLiteral("windows_creation_filetime_100ns"));
    record.insert("peer_rows_truncated", host.peer_rows_truncated || host.peer_count > kTransferHostMemoryRows);
    record.insert("peers", peers);
    record.insert("pressure_truncated", host.pressure_truncated || host.pressure_count > kTransferHostMemoryRows);
    record.insert("pressure", pressure);
    return record;
}

} // namespace zorvan::desktop::agent_detail
