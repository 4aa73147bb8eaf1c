#include "native_client/transfer_memory_budget.h"

#include <algorithm>
#include <limits>

namespace zorvan::native {
namespace {

constexpr quint64 kMax = std::numeric_limits<quint64>::max();
constexpr quint32 kMinPercent = 10;
constexpr quint32 kMaxPercent = 90;

quint64 saturating_sub(quint64 a, quint64 b) { return a > b ? a - b : 0; }

quint64 capped_add(quint64 a, quint64 b, bool& complete) {
    if (a > kMax - b) {
        complete = false;
        return kMax;
    }
    return a + b;
}

}  // namespace

void add_transfer_pressure_row(TransferHostMemory& sample, const TransferMemoryPressureRow& row) {
    if (sample.pressure_count >= kTransferHostMemoryRows) {
        sample.pressure_truncated = true;
        return;
    }
    sample.pressure[sample.pressure_count++] = row;
}

TransferMemoryBudgetResult compute_transfer_memory_budget(const TransferHostMemory& sample,
                                                          quint32 memory_percent,
                                                          quint64 managed_bytes) {
    TransferMemoryBudgetResult result;
    if (memory_percent < kMinPercent || memory_percent > kMaxPercent) {
        result.budget_bytes = 0;
        return result;
    }

    const bool host_ok = sample.host_valid && sample.physical_total_bytes != 0 &&
                         sample.physical_available_bytes <= sample.physical_total_bytes;
    const bool truncated = sample.pressure_truncated || sample.pressure_count > kTransferHostMemoryRows;
    const std::size_t rows = static_cast<std::size_t>(
        std::min<quint64>(sample.pressure_count, kTransferHostMemoryRows));

    result.complete = host_ok && sample.peers_complete && sample.pressure_complete && !truncated;
    bool limit_known = false;
    if (host_ok) {
        result.limit_bytes = sample.physical_total_bytes;
        limit_known = true;
    }

    for (std::size_t i = 0; i < rows; ++i) {
        const TransferMemoryPressureRow& row = sample.pressure[i];
        const auto metric = static_cast<quint32>(row.metric);
        if (metric >= 3 || row.physical_capacity >= 2 ||
            (row.physical_capacity == 1 && row.metric != TransferMemoryMetric::charged) ||
            !row.limit_known || (!row.unlimited && !row.usage_known)) {
            result.complete = false;
        }
        if (row.physical_capacity == 1 && row.metric == TransferMemoryMetric::charged &&
            row.limit_known && !row.unlimited) {
            result.limit_bytes = limit_known ? std::min(result.limit_bytes, row.limit_bytes) : row.limit_bytes;
            limit_known = true;
        }
    }

    if (limit_known) {
        const quint64 share = (result.limit_bytes / 100) * memory_percent;
        quint64 other = sample.peer_resident_bytes;
        if (host_ok) {
            result.counted_managed_bytes = std::min(sample.agent_resident_bytes, managed_bytes);
            other = capped_add(sample.agent_resident_bytes - result.counted_managed_bytes,
                               sample.peer_resident_bytes, result.complete);
        }
        result.budget_bytes = saturating_sub(share, other);
    }

    if (host_ok) {
        const quint64 floor = std::max(sample.physical_total_bytes / 10, kTransferMemoryFloorMinBytes);
        const quint64 headroom = capped_add(saturating_sub(sample.physical_available_bytes, floor),
                                            result.counted_managed_bytes, result.complete);
        result.budget_bytes = std::min(result.budget_bytes, headroom);
    }

    for (std::size_t i = 0; i < rows; ++i) {
        const TransferMemoryPressureRow& row = sample.pressure[i];
        if (static_cast<quint32>(row.metric) >= 3 || !row.limit_known || row.unlimited) {
            continue;
        }
        const quint64 usage = row.usage_known ? row.usage_bytes : 0;
        const quint64 row_headroom = saturating_sub(saturating_sub(row.limit_bytes, usage), row.reserve_bytes);
        result.budget_bytes = std::min(result.budget_bytes, row_headroom);
    }

    if (truncated) {
        result.budget_bytes = 0;
    }
    return result;
}

}  // namespace zorvan::native
