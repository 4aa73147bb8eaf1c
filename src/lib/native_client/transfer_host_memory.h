#pragma once

#include "native_client/transfer_memory_budget.h"

#include <QString>

#include <atomic>

namespace zorvan::native {

// Where the host layer reads its figures; tests point these at files of their own.
struct TransferHostMemorySources {
    QString meminfo_path = QStringLiteral("/proc/meminfo");
    QString process_status_path = QStringLiteral("/proc/self/status");
    QString process_cgroup_path = QStringLiteral("/proc/self/cgroup");
    QString cgroup_root = QStringLiteral("/sys/fs/cgroup");
    QString overcommit_path = QStringLiteral("/proc/sys/vm/overcommit_memory");
};

// The probe a governor uses when it is given none: physical memory and the agent's resident
// memory, a complete sample without rows, or an invalid sample when a figure is missing.
TransferHostMemory default_transfer_host_memory_probe();
TransferHostMemory default_transfer_host_memory_probe(const TransferHostMemorySources& sources);

// The host part of the agent's sample: physical memory, the agent's resident memory, the
// commit row and, under a cgroup v2 memory limit, that limit as a `charged` row. The agent is
// never inside a job. `stop` may be null.
TransferHostMemory sample_windows_host_memory(const std::atomic<bool>* stop);
TransferHostMemory sample_windows_host_memory(const std::atomic<bool>* stop,
                                              const TransferHostMemorySources& sources);

quint64 transfer_system_page_size();

// Page-aligned committed memory for reservations under a job budget. Null on failure, with the
// system error in *error.
void* commit_transfer_buffer(quint64 bytes, int* error);
void release_transfer_buffer(void* buffer, quint64 bytes);

}  // namespace zorvan::native
