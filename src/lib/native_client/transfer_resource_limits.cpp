// Transfer resource limits: their validation and JSON, and applying CPU and network worker counts to a governor.
#include "native_client/transfer_resources.h"

#include "native_client/transfer_resources_state.h"

#include <QJsonValue>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace zorvan::native {

namespace transfer_resource_detail {
namespace {

qint32 effective_cpu_workers(const TransferResourceLimits& limits) {
    const qint32 available = std::max(1, QThread::idealThreadCount());
    if (limits.cpu_workers == 0) {
        return available;
    }
    return static_cast<qint32>(std::min<quint64>(limits.cpu_workers, static_cast<quint64>(available)));
}

} // namespace
} // namespace transfer_resource_detail

using namespace transfer_resource_detail;

bool transfer_resource_limits_valid(const TransferResourceLimits& limits) {
    return limits.cpu_workers <= kTransferMaxCpuWorkers && limits.memory_percent >= kTransferMinMemoryPercent &&
           limits.memory_percent <= kTransferMaxMemoryPercent;
}

QJsonObject transfer_resource_limits_to_json(const TransferResourceLimits& limits) {
    return QJsonObject{{QStringLiteral("cpu_workers"), static_cast<qint64>(limits.cpu_workers)},
                       {QStringLiteral("memory_percent"), static_cast<qint64>(limits.memory_percent)}};
}

std::optional<TransferResourceLimits> transfer_resource_limits_from_json(const QJsonObject& json) {
    const auto whole_in = [&json](const QString& key, double low, double high) -> std::optional<quint32> {
        const QJsonValue value = json.value(key);
        if (!value.isDouble()) {
            return std::nullopt;
        }
        const double number = value.toDouble();
        if (!std::isfinite(number) || std::floor(number) != number || number < low || number > high) {
            return std::nullopt;
        }
        return static_cast<quint32>(number);
    };
    const auto cpu = whole_in(QStringLiteral("cpu_workers"), 0, kTransferMaxCpuWorkers);
    const auto percent =
        whole_in(QStringLiteral("memory_percent"), kTransferMinMemoryPercent, kTransferMaxMemoryPercent);
    if (!cpu || !percent) {
        return std::nullopt;
    }
    return TransferResourceLimits{*cpu, *percent};
}

bool TransferResources::set_limits(TransferResourceLimits limits) {
    if (!transfer_resource_limits_valid(limits)) {
        return false;
    }
    const qint32 effective = effective_cpu_workers(limits);
    State& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    if (s.snap.closed) {
        return false;
    }
    s.snap.limits = limits;
    s.snap.effective_cpu_workers = effective;
    recompute_budget_locked(s);
    schedule_capacity_notification(s);
    return true;
}

bool TransferResources::set_network_workers(quint32 count) {
    if (count < 1 || count > kTransferMaxNetworkWorkers) {
        return false;
    }
    State& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    if (s.snap.closed || (s.network_task_seen && static_cast<qint32>(count) != s.snap.network_workers)) {
        return false;
    }
    s.snap.network_workers = static_cast<qint32>(count);
    schedule_capacity_notification(s);
    return true;
}

} // namespace zorvan::native
