#pragma once

#include <QtGlobal>

#include <array>
#include <cstdint>

namespace zorvan::native {

// Kind of memory a pressure row limits; values outside the enumeration are unknown.
enum class TransferMemoryMetric : quint32 {
    charged = 0,
    commit = 1,
    charged_with_swap = 2,
};

// One memory limit that applies to the agent.
struct TransferMemoryPressureRow {
    TransferMemoryMetric metric = TransferMemoryMetric::charged;
    quint32 physical_capacity = 0;  // 1 marks the row standing for the machine's physical memory
    quint64 limit_bytes = 0;
    quint64 usage_bytes = 0;
    quint64 reserve_bytes = 0;  // headroom kept free below the limit
    bool limit_known = false;
    bool usage_known = false;
    bool unlimited = false;
    bool job_usage_row = false;
};

struct TransferPeerMemoryRow {
    quint64 process_id = 0;
    quint64 birth_identity = 0;
    quint64 resident_bytes = 0;
    bool resident_known = false;
    bool alive = false;
};

inline constexpr std::size_t kTransferHostMemoryRows = 64;

// One host-memory sample. Fixed size so that it is copied whole without allocation.
struct TransferHostMemory {
    quint64 physical_total_bytes = 0;
    quint64 physical_available_bytes = 0;
    quint64 agent_resident_bytes = 0;
    bool host_valid = false;
    quint64 peer_resident_bytes = 0;
    bool peers_complete = true;
    bool pressure_complete = true;
    bool windows_agent_in_job_known = false;
    bool windows_agent_in_job = false;
    std::array<TransferMemoryPressureRow, kTransferHostMemoryRows> pressure{};
    quint64 pressure_count = 0;
    bool pressure_truncated = false;
    std::array<TransferPeerMemoryRow, kTransferHostMemoryRows> peers{};
    quint64 peer_count = 0;
    bool peer_rows_truncated = false;
    quint64 peer_generation_before = 0;
    quint64 peer_generation_after = 0;
    bool windows_peer_in_job_known = false;
    bool windows_peer_in_job = false;
};

// Appends a pressure row; a full table marks the sample truncated instead.
void add_transfer_pressure_row(TransferHostMemory& sample, const TransferMemoryPressureRow& row);

struct TransferMemoryBudgetResult {
    quint64 budget_bytes = UINT64_MAX;  // the maximum means that no limit was found
    quint64 limit_bytes = 0;
    quint64 counted_managed_bytes = 0;
    bool complete = false;
};

inline constexpr quint64 kTransferMemoryFloorMinBytes = 268435456;  // 256 MiB

// The budget that one sample gives for transfers at memory_percent, given the bytes the
// governor manages inside the agent's resident memory.
TransferMemoryBudgetResult compute_transfer_memory_budget(const TransferHostMemory& sample,
                                                          quint32 memory_percent,
                                                          quint64 managed_bytes);

}  // namespace zorvan::native
