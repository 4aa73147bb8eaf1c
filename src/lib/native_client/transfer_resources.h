#pragma once

// The transfer governor: memory reservations and the worker pools that every transfer step runs on.
// The governor lives on the thread that constructs it (the governor thread, which needs a running
// event loop; in the agent, the main thread); the calls that must run there say so.

#include "native_client/transfer_memory_budget.h"

#include <QJsonObject>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zorvan::native {

class TransferResources;
class TransferResourceOwner;
class TransferMemoryReservation;
class TransferRetirement;

// Pool a transfer step runs on.
enum class TransferWorkStage : int {
    cpu = 0,
    io = 1,
    checkpoint = 2,
    network = 3,
};

struct TransferResourceLimits {
    quint32 cpu_workers = 0;     // 0: one worker per logical processor
    quint32 memory_percent = 70; // share of the host memory limit transfers may use
};

inline constexpr quint32 kTransferMaxCpuWorkers = 4096;
inline constexpr quint32 kTransferMinMemoryPercent = 10;
inline constexpr quint32 kTransferMaxMemoryPercent = 90;

bool transfer_resource_limits_valid(const TransferResourceLimits& limits);
QJsonObject transfer_resource_limits_to_json(const TransferResourceLimits& limits);
std::optional<TransferResourceLimits> transfer_resource_limits_from_json(const QJsonObject& json);

// A fixed ceiling for managed memory in place of the sampled budget.
struct TransferManagedMemoryLimit {
    quint64 ceiling_bytes = 0;
};

struct TransferResourceSnapshot {
    TransferResourceLimits limits;
    qint32 effective_cpu_workers = 1;
    quint64 memory_budget_bytes = 0;
    quint64 managed_reserved_bytes = 0;
    quint64 managed_resident_bytes = 0;
    quint64 queued_cpu = 0;
    quint64 running_cpu = 0;
    quint64 outstanding_cpu = 0;
    bool memory_probe_valid = false;
    bool closed = false;
    quint64 sample_generation = 0;
    quint64 queued_io = 0;
    quint64 running_io = 0;
    quint64 outstanding_io = 0;
    quint64 queued_checkpoint = 0;
    quint64 running_checkpoint = 0;
    quint64 outstanding_checkpoint = 0;
    quint64 retirement_records = 0;
    quint64 pending_retirements = 0;
    quint64 reservation_records = 0;
    quint64 memory_waiters = 0;
    quint64 fixed_ceiling_bytes = 0;
    quint64 windows_job_budget_bytes = 0;
    quint64 windows_job_committed_bytes = 0;
    qint32 windows_job_allocation_error = 0;
    bool windows_job_bounded = false;
    qint32 network_workers = 1;
    quint64 queued_network = 0;
    quint64 running_network = 0;
    quint64 outstanding_network = 0;
};

struct TransferMemoryObservation {
    TransferResourceSnapshot snapshot;
    TransferHostMemory host;
};

inline constexpr quint64 kTransferMaxMemoryWaiters = 256;
inline constexpr quint64 kTransferMaxReservationRecords = 256;
inline constexpr quint64 kTransferMaxOwnerWeight = 256;
inline constexpr quint64 kTransferMaxAdmittedTasks = 256;
inline constexpr quint64 kTransferMaxRetirementRecords = 128;
inline constexpr quint32 kTransferMaxNetworkWorkers = 256;
inline constexpr int kTransferIoWorkers = 4;
inline constexpr int kTransferCheckpointWorkers = 4;
inline constexpr int kTransferMemoryRefreshIntervalMs = 1000;
inline constexpr quint64 kTransferJobBudgetCapBytes = 671088640; // 640 MiB

namespace transfer_resource_detail {
struct State;
struct Owner;
struct Task;
struct RetirementStatus;
struct Access;
} // namespace transfer_resource_detail

// The probe the governor samples host memory with; may throw.
using TransferHostMemoryProbe = std::function<TransferHostMemory()>;
// Work of a stage task: gets the submitting owner's stop flag.
using TransferTaskWork = std::function<void(const std::atomic<bool>&)>;
using TransferTaskCompletion = std::function<void(std::exception_ptr)>;

// Process-wide governor of transfer memory and transfer workers. Lives on the thread that
// constructs it (the governor thread), which needs a running event loop.
class TransferResources : public QObject {
    Q_OBJECT

public:
    explicit TransferResources(TransferResourceLimits limits, TransferHostMemoryProbe probe = {},
                               QObject* parent = nullptr);
    TransferResources(TransferManagedMemoryLimit ceiling, TransferResourceLimits limits, QObject* parent = nullptr);
    ~TransferResources() override;

    TransferResources(const TransferResources&) = delete;
    TransferResources& operator=(const TransferResources&) = delete;

    bool set_limits(TransferResourceLimits limits);
    TransferResourceSnapshot snapshot() const;
    TransferMemoryObservation memory_observation() const;

    // Memory. An empty result is a refusal for now; retry on capacityChanged.
    std::shared_ptr<TransferMemoryReservation> reserve(const std::shared_ptr<TransferResourceOwner>& owner,
                                                       quint64 bytes, quint64 max_bytes = 0);
    std::shared_ptr<TransferMemoryReservation> reserve_page_aligned(const std::shared_ptr<TransferResourceOwner>& owner,
                                                                    quint64 bytes, quint64 buffer_bytes,
                                                                    quint64 max_bytes = 0);
    std::pair<std::shared_ptr<TransferMemoryReservation>, std::shared_ptr<TransferMemoryReservation>>
    reserve_with_companion(const std::shared_ptr<TransferResourceOwner>& owner, quint64 bytes, quint64 buffer_bytes,
                           quint64 companion_bytes);
    std::shared_ptr<TransferMemoryReservation> reserve_unowned(quint64 bytes);
    void cancel_memory_wait(const std::shared_ptr<TransferResourceOwner>& owner);

    // Host memory sample and budget.
    bool set_periodic_refresh(bool enabled);
    std::function<void()> memory_refresh_callback() const;
    std::function<void()> memory_invalidation_callback() const;

    // Owners and tasks.
    std::shared_ptr<TransferResourceOwner> register_owner(QObject* context, quint64 weight);
    void cancel_owner(const std::shared_ptr<TransferResourceOwner>& owner);
    bool submit_cpu(const std::shared_ptr<TransferResourceOwner>& owner, TransferTaskWork work,
                    TransferTaskCompletion completion);
    bool submit_io(const std::shared_ptr<TransferResourceOwner>& owner,
                   const std::shared_ptr<TransferResourceOwner>& serializing_owner, TransferTaskWork work,
                   TransferTaskCompletion completion);
    bool submit_io(const std::shared_ptr<TransferResourceOwner>& owner, TransferTaskWork work,
                   TransferTaskCompletion completion);
    bool submit_checkpoint(const std::shared_ptr<TransferResourceOwner>& owner, TransferTaskWork work,
                           TransferTaskCompletion completion);
    bool submit_network(const std::shared_ptr<TransferResourceOwner>& owner, TransferTaskWork work,
                        TransferTaskCompletion completion);
    std::shared_ptr<TransferRetirement> reserve_retirement(const std::shared_ptr<TransferResourceOwner>& owner,
                                                           std::function<void()> work, TransferTaskCompletion done);
    bool set_network_workers(quint32 count);
    // Governor thread only: starts queued tasks now, for code that blocks this thread.
    bool run_pending_completions();

signals:
    void capacityChanged();

private:
    friend struct transfer_resource_detail::Access;
    struct Impl;

    bool submit_task(const std::shared_ptr<TransferResourceOwner>& owner,
                     const std::shared_ptr<TransferResourceOwner>& serializing_owner, TransferWorkStage stage,
                     TransferTaskWork work, TransferTaskCompletion completion);
    void dispatch_ready_tasks();
    void close();

    std::unique_ptr<Impl> impl_;
};

// True while the calling thread runs a stage task of some governor.
bool is_transfer_worker_thread();

// A client's registration with a governor. Destroying the last handle closes the owner.
class TransferResourceOwner {
public:
    explicit TransferResourceOwner(std::shared_ptr<transfer_resource_detail::Owner> record);
    ~TransferResourceOwner();
    TransferResourceOwner(const TransferResourceOwner&) = delete;
    TransferResourceOwner& operator=(const TransferResourceOwner&) = delete;

    bool stop_requested() const;
    bool idle() const;
    bool holds_memory() const;

private:
    friend struct transfer_resource_detail::Access;
    std::shared_ptr<transfer_resource_detail::Owner> record_;
};

// One grant of managed transfer memory; the last shared pointer going away returns it.
class TransferMemoryReservation {
public:
    ~TransferMemoryReservation();
    TransferMemoryReservation(const TransferMemoryReservation&) = delete;
    TransferMemoryReservation& operator=(const TransferMemoryReservation&) = delete;

    quint64 capacity() const { return capacity_.load(std::memory_order_acquire); }
    quint64 resident_bytes() const { return resident_bytes_.load(std::memory_order_acquire); }
    // Page-aligned memory committed for this reservation, or null (the holder then uses its own).
    void* buffer() const { return buffer_; }
    quint64 buffer_bytes() const { return buffer_bytes_; }
    quint64 buffer_request_bytes() const { return buffer_request_bytes_; }

    bool reduce_to(quint64 bytes);
    bool set_resident_bytes(quint64 bytes);
    void retain(std::shared_ptr<void> resource);
    void drop_retained();

private:
    friend struct transfer_resource_detail::Access;
    TransferMemoryReservation(std::shared_ptr<transfer_resource_detail::State> state, quint64 capacity);

    std::shared_ptr<transfer_resource_detail::State> state_;
    std::shared_ptr<transfer_resource_detail::Owner> owner_;
    std::atomic<quint64> capacity_;
    std::atomic<quint64> resident_bytes_{0};
    bool active_ = false;
    std::shared_ptr<void> retained_;
    void* buffer_ = nullptr;
    quint64 buffer_request_bytes_ = 0;
    quint64 buffer_bytes_ = 0;
};

// A clean-up step parked in advance; destroying the handle releases it.
class TransferRetirement {
public:
    TransferRetirement(std::weak_ptr<transfer_resource_detail::Task> task,
                       std::shared_ptr<transfer_resource_detail::RetirementStatus> status);
    ~TransferRetirement();
    TransferRetirement(const TransferRetirement&) = delete;
    TransferRetirement& operator=(const TransferRetirement&) = delete;

    bool release();
    bool finished() const;

private:
    std::weak_ptr<transfer_resource_detail::Task> task_;
    std::shared_ptr<transfer_resource_detail::RetirementStatus> status_;
};

} // namespace zorvan::native
