#pragma once

// Internal records of the transfer resource governor, shared by its source files: the state behind the
// public handles, the run queue and the helpers every part calls under the state's lock.

#include "native_client/transfer_resources.h"

#include <QPointer>
#include <QRunnable>
#include <QThreadPool>
#include <QTimer>

#include <array>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvan::native {

namespace transfer_resource_detail {

inline constexpr int kStageCount = 4;
inline constexpr quint64 kMaxU64 = std::numeric_limits<quint64>::max();
inline constexpr int kIo = static_cast<int>(TransferWorkStage::io);

struct WaitBuffer {
    quint64 bytes = 0;
    bool page_aligned = false;

    bool operator==(const WaitBuffer& other) const {
        if (page_aligned != other.page_aligned) {
            return false;
        }
        return !page_aligned || bytes == other.bytes;
    }
};

struct Owner {
    std::weak_ptr<State> state;
    QObject* context = nullptr;
    QMetaObject::Connection destroyed_connection;
    std::atomic<bool> closed{false};
    std::atomic<quint64> outstanding_tasks{0};
    std::atomic<quint64> live_reservations{0};
    quint64 weight = 1;
    std::array<bool, kStageCount> busy{};
    std::array<quint64, kStageCount> served_stamp{};
    std::array<quint64, kStageCount> active_tasks{};
    bool retiring = false;
    bool has_retirement = false;
    bool waiting = false;
    quint64 wait_bytes = 0;
    quint64 wait_max_bytes = 0;
    quint64 wait_sequence = 0;
    quint64 failed_sample_generation = 0;
    quint64 wait_companion_bytes = 0;
    WaitBuffer wait_buffer;
};

struct RetirementStatus {
    std::atomic<bool> released{false};
    std::atomic<bool> finished{false};
};

struct Task {
    std::shared_ptr<State> state;
    std::shared_ptr<Owner> owner;
    std::shared_ptr<Owner> serializer;
    std::shared_ptr<RetirementStatus> retirement_status;
    int stage = 0;
    TransferTaskWork work;
    TransferTaskCompletion completion;
    std::exception_ptr error;
    bool counted = false;
    bool running = false;
    bool active_in_owner = false;

    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task();
};

// A stage task handed to a pool; it runs the work, then finishes the run.
class StageRunnable final : public QRunnable {
public:
    explicit StageRunnable(std::shared_ptr<Task> task) : task_(std::move(task)) { setAutoDelete(true); }

    void run() override;

    std::shared_ptr<Task>& task() { return task_; }

private:
    std::shared_ptr<Task> task_;
};

// A run queue node. The runnable belongs to the entry until the pool takes it.
struct Entry {
    std::shared_ptr<Task> task;
    std::unique_ptr<StageRunnable> runnable;
};
using EntryList = std::list<Entry>;

struct State : std::enable_shared_from_this<State> {
    mutable std::mutex mutex;
    QPointer<TransferResources> resources;
    TransferResourceSnapshot snap;
    TransferHostMemory host;
    quint64 managed_resident_at_sample = 0;
    quint64 resident_changes = 0;
    quint64 probe_generation = 0;
    quint64 invalidations = 0;
    bool invalidation_overflow = false;
    bool application_alive = true;
    EntryList run_queue;
    EntryList parked;
    std::vector<std::weak_ptr<Owner>> owners;
    quint64 dispatch_stamp = 0;
    quint64 waiter_sequence = 0;
    quint64 admitted_tasks = 0;
    bool notify_posted = false;
    bool notify_running = false;
    bool notify_requested = false;
    quint64 notify_generation = 0;
    std::atomic<quint64> notify_finished_generation{0};
    std::atomic<bool> notify_posting{false};
    bool network_task_seen = false;
};

struct ProbeState {
    std::weak_ptr<State> state;
    TransferHostMemoryProbe probe;
    std::atomic<bool> in_progress{false};
};

// Reaches the private parts of the public classes from the governor's source files only.
struct Access {
    static std::shared_ptr<Owner> record(const std::shared_ptr<TransferResourceOwner>& owner) {
        return owner ? owner->record_ : nullptr;
    }
    static std::shared_ptr<TransferMemoryReservation> make_reservation(std::shared_ptr<State> state, quint64 capacity) {
        return std::shared_ptr<TransferMemoryReservation>(new TransferMemoryReservation(std::move(state), capacity));
    }
    static std::shared_ptr<Owner>& owner_of(TransferMemoryReservation& r) { return r.owner_; }
    static bool& active_of(TransferMemoryReservation& r) { return r.active_; }
    static void set_buffer(TransferMemoryReservation& r, void* buffer, quint64 request, quint64 size) {
        r.buffer_ = buffer;
        r.buffer_request_bytes_ = request;
        r.buffer_bytes_ = size;
    }
};

using Counter = quint64 TransferResourceSnapshot::*;
inline constexpr std::array<Counter, kStageCount> kQueued = {
    &TransferResourceSnapshot::queued_cpu, &TransferResourceSnapshot::queued_io,
    &TransferResourceSnapshot::queued_checkpoint, &TransferResourceSnapshot::queued_network};
inline constexpr std::array<Counter, kStageCount> kRunning = {
    &TransferResourceSnapshot::running_cpu, &TransferResourceSnapshot::running_io,
    &TransferResourceSnapshot::running_checkpoint, &TransferResourceSnapshot::running_network};
inline constexpr std::array<Counter, kStageCount> kOutstanding = {
    &TransferResourceSnapshot::outstanding_cpu, &TransferResourceSnapshot::outstanding_io,
    &TransferResourceSnapshot::outstanding_checkpoint, &TransferResourceSnapshot::outstanding_network};

inline quint64& queued(State& s, int stage) {
    return s.snap.*kQueued[stage];
}
inline quint64& running(State& s, int stage) {
    return s.snap.*kRunning[stage];
}
inline quint64& outstanding(State& s, int stage) {
    return s.snap.*kOutstanding[stage];
}

inline bool same_state(const std::weak_ptr<State>& a, const std::shared_ptr<State>& b) {
    return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

// Called under the lock by every change of capacity, counters or queues.
void schedule_capacity_notification(State& s);

// Moves a parked retirement into the run queue.
void release_retirement_locked(State& s, EntryList::iterator parked_entry);

// Takes the queued ordinary tasks matching `matches` out of the run queue into `removed`.
template <typename Match>
void remove_queued_locked(State& s, EntryList& removed, Match matches) {
    for (auto it = s.run_queue.begin(); it != s.run_queue.end();) {
        Task& task = *it->task;
        if (!task.retirement_status && matches(task)) {
            --queued(s, task.stage);
            auto next = std::next(it);
            removed.splice(removed.end(), s.run_queue, it);
            it = next;
        } else {
            ++it;
        }
    }
}

// Closes an owner: drops its queued tasks and releases its parked retirement.
void close_owner_record(Owner& owner);

// Recomputes the memory budget from the host sample, the limits or the fixed ceiling.
void recompute_budget_locked(State& s);
// Samples host memory now; a request while another sample runs is dropped.
void refresh_memory(ProbeState& probe);

} // namespace transfer_resource_detail

struct TransferResources::Impl {
    std::shared_ptr<transfer_resource_detail::State> state = std::make_shared<transfer_resource_detail::State>();
    std::shared_ptr<transfer_resource_detail::ProbeState> probe =
        std::make_shared<transfer_resource_detail::ProbeState>();
    QTimer* refresh_timer = nullptr;
    std::array<QThreadPool, transfer_resource_detail::kStageCount> pools;
    QMetaObject::Connection application_connection;

    ~Impl() { delete refresh_timer; }
};

} // namespace zorvan::native
