#include "native_client/transfer_resources.h"

#include "native_client/transfer_host_memory.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QPointer>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtDebug>

#include <array>
#include <cmath>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zorvan::native {

namespace transfer_resource_detail {

constexpr int kStageCount = 4;
constexpr quint64 kMaxU64 = std::numeric_limits<quint64>::max();
constexpr int kIo = static_cast<int>(TransferWorkStage::io);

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

class StageRunnable;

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

// Reaches the private parts of the public classes from this file only.
struct Access {
    static std::shared_ptr<Owner> record(const std::shared_ptr<TransferResourceOwner>& owner) {
        return owner ? owner->record_ : nullptr;
    }
    static std::shared_ptr<TransferMemoryReservation> make_reservation(std::shared_ptr<State> state,
                                                                       quint64 capacity) {
        return std::shared_ptr<TransferMemoryReservation>(
            new TransferMemoryReservation(std::move(state), capacity));
    }
    static std::shared_ptr<Owner>& owner_of(TransferMemoryReservation& r) { return r.owner_; }
    static bool& active_of(TransferMemoryReservation& r) { return r.active_; }
    static void set_buffer(TransferMemoryReservation& r, void* buffer, quint64 request, quint64 size) {
        r.buffer_ = buffer;
        r.buffer_request_bytes_ = request;
        r.buffer_bytes_ = size;
    }
};

namespace {

thread_local int t_worker_depth = 0;

using Counter = quint64 TransferResourceSnapshot::*;
constexpr std::array<Counter, kStageCount> kQueued = {
    &TransferResourceSnapshot::queued_cpu, &TransferResourceSnapshot::queued_io,
    &TransferResourceSnapshot::queued_checkpoint, &TransferResourceSnapshot::queued_network};
constexpr std::array<Counter, kStageCount> kRunning = {
    &TransferResourceSnapshot::running_cpu, &TransferResourceSnapshot::running_io,
    &TransferResourceSnapshot::running_checkpoint, &TransferResourceSnapshot::running_network};
constexpr std::array<Counter, kStageCount> kOutstanding = {
    &TransferResourceSnapshot::outstanding_cpu, &TransferResourceSnapshot::outstanding_io,
    &TransferResourceSnapshot::outstanding_checkpoint, &TransferResourceSnapshot::outstanding_network};

quint64& queued(State& s, int stage) { return s.snap.*kQueued[stage]; }
quint64& running(State& s, int stage) { return s.snap.*kRunning[stage]; }
quint64& outstanding(State& s, int stage) { return s.snap.*kOutstanding[stage]; }

quint64 stage_limit(const State& s, int stage) {
    switch (static_cast<TransferWorkStage>(stage)) {
    case TransferWorkStage::cpu:
        return static_cast<quint64>(s.snap.effective_cpu_workers);
    case TransferWorkStage::io:
        return kTransferIoWorkers;
    case TransferWorkStage::checkpoint:
        return kTransferCheckpointWorkers;
    case TransferWorkStage::network:
        return static_cast<quint64>(s.snap.network_workers);
    }
    return 0;
}

bool same_state(const std::weak_ptr<State>& a, const std::shared_ptr<State>& b) {
    return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

void post_notification_locked(State& s);

// The posted emission of capacityChanged; its destruction (run or dropped) may post the next.
struct NotificationCall {
    std::shared_ptr<State> state;
    quint64 generation = 0;

    NotificationCall(std::shared_ptr<State> s, quint64 g) : state(std::move(s)), generation(g) {}
    NotificationCall(const NotificationCall&) = delete;
    NotificationCall& operator=(const NotificationCall&) = delete;

    void run() {
        QPointer<TransferResources> target;
        {
            std::lock_guard lock(state->mutex);
            if (state->notify_generation != generation || !state->notify_posted) {
                return;
            }
            state->notify_requested = false;
            state->notify_running = true;
            target = state->resources;
        }
        if (target) {
            emit target->capacityChanged();
        }
        std::lock_guard lock(state->mutex);
        if (state->notify_generation == generation) {
            state->notify_running = false;
        }
    }

    ~NotificationCall() {
        state->notify_finished_generation.store(generation);
        // Dropped inside a failed post: the poster holds the lock and cleans up.
        if (state->notify_posting.load()) {
            return;
        }
        std::lock_guard lock(state->mutex);
        if (state->notify_generation == generation && state->notify_posted) {
            state->notify_posted = false;
            if (state->notify_requested && state->application_alive && state->resources) {
                post_notification_locked(*state);
            }
        }
    }
};

void post_notification_locked(State& s) {
    s.notify_generation = s.notify_generation == kMaxU64 ? 1 : s.notify_generation + 1;
    const quint64 generation = s.notify_generation;
    s.notify_posted = true;
    s.notify_posting.store(true);
    bool posted = false;
    {
        auto call = std::make_shared<NotificationCall>(s.shared_from_this(), generation);
        try {
            posted = QMetaObject::invokeMethod(
                s.resources.data(), [call] { call->run(); }, Qt::QueuedConnection);
        } catch (...) {
            posted = false;
        }
    }
    s.notify_posting.store(false);
    if (!posted || s.notify_finished_generation.load() == generation) {
        s.notify_posted = false;
        s.notify_running = false;
    }
}

// Called under the lock by every change of capacity, counters or queues.
void schedule_capacity_notification(State& s) {
    s.notify_requested = true;
    if (!s.application_alive || !s.resources || s.notify_posted) {
        return;
    }
    post_notification_locked(s);
}

void release_retirement_locked(State& s, EntryList::iterator parked_entry) {
    Task& task = *parked_entry->task;
    Owner& owner = *task.owner;
    owner.retiring = true;
    if (owner.waiting) {
        owner.waiting = false;
        --s.snap.memory_waiters;
    }
    task.retirement_status->released.store(true);
    --s.snap.pending_retirements;
    ++queued(s, kIo);
    ++outstanding(s, kIo);
    owner.outstanding_tasks.fetch_add(1);
    if (owner.active_tasks[kIo] == 0) {
        owner.served_stamp[kIo] = s.dispatch_stamp;
    }
    ++owner.active_tasks[kIo];
    task.active_in_owner = true;
    s.run_queue.splice(s.run_queue.end(), s.parked, parked_entry);
    schedule_capacity_notification(s);
}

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

void close_owner_record(Owner& owner) {
    owner.closed.store(true);
    const std::shared_ptr<State> state = owner.state.lock();
    if (!state) {
        return;
    }
    EntryList removed;
    QMetaObject::Connection connection;
    {
        std::lock_guard lock(state->mutex);
        owner.context = nullptr;
        if (owner.waiting) {
            owner.waiting = false;
            --state->snap.memory_waiters;
        }
        connection = std::exchange(owner.destroyed_connection, {});
        remove_queued_locked(*state, removed, [&owner](const Task& task) {
            return task.owner.get() == &owner || task.serializer.get() == &owner;
        });
        for (auto it = state->parked.begin(); it != state->parked.end(); ++it) {
            if (it->task->owner.get() == &owner) {
                release_retirement_locked(*state, it);
                break;
            }
        }
        schedule_capacity_notification(*state);
    }
    QObject::disconnect(connection);
    removed.clear();
}

void deliver_completion(Task& task) {
    if (task.owner->closed.load() || (task.serializer && task.serializer->closed.load())) {
        return;
    }
    try {
        task.completion(task.error);
    } catch (...) {
        close_owner_record(*task.owner);
        qWarning("Transfer completion callback failed.");
    }
}

void end_of_run_locked(State& s, Task& task) {
    --running(s, task.stage);
    --task.owner->active_tasks[task.stage];
    task.active_in_owner = false;
    if (task.serializer) {
        task.serializer->busy[task.stage] = false;
    }
    task.running = false;
    schedule_capacity_notification(s);
}

// End-of-run bookkeeping, then the completion goes to the owner's context thread.
void finish_run(const std::shared_ptr<Task>& task) {
    State& s = *task->state;
    bool tried = false;
    bool posted = false;
    {
        std::lock_guard lock(s.mutex);
        end_of_run_locked(s, *task);
        Owner& owner = *task->owner;
        if (s.application_alive && !owner.closed.load() && owner.context != nullptr && task->completion &&
            !(task->serializer && task->serializer->closed.load())) {
            tried = true;
            try {
                posted = QMetaObject::invokeMethod(
                    owner.context, [task] { deliver_completion(*task); }, Qt::QueuedConnection);
            } catch (...) {
                posted = false;
            }
        }
    }
    if (tried && !posted) {
        close_owner_record(*task->owner);
    }
}

}  // namespace

class StageRunnable final : public QRunnable {
public:
    explicit StageRunnable(std::shared_ptr<Task> task) : task_(std::move(task)) { setAutoDelete(true); }

    void run() override {
        struct Depth {
            Depth() { ++t_worker_depth; }
            ~Depth() { --t_worker_depth; }
        } depth;
        std::shared_ptr<Task> task = std::move(task_);
        Task& t = *task;
        const bool run_work =
            t.retirement_status || (!t.owner->closed.load() && !(t.serializer && t.serializer->closed.load()));
        if (run_work) {
            try {
                t.work(t.owner->closed);
            } catch (...) {
                t.error = std::current_exception();
            }
        }
        try {
            TransferTaskWork finished = std::move(t.work);
        } catch (...) {
            t.error = std::current_exception();
        }
        finish_run(task);
    }

    std::shared_ptr<Task>& task() { return task_; }

private:
    std::shared_ptr<Task> task_;
};

Task::~Task() {
    {
        TransferTaskWork dropped_work = std::move(work);
        TransferTaskCompletion dropped_completion = std::move(completion);
    }
    error = nullptr;
    if (!counted) {
        return;
    }
    State& s = *state;
    std::lock_guard lock(s.mutex);
    if (active_in_owner) {
        --owner->active_tasks[stage];
    }
    if (running) {
        --transfer_resource_detail::running(s, stage);
        if (serializer) {
            serializer->busy[stage] = false;
        }
    }
    if (retirement_status) {
        --s.snap.retirement_records;
        owner->has_retirement = false;
        if (retirement_status->released.load()) {
            --outstanding(s, kIo);
            owner->outstanding_tasks.fetch_sub(1);
        } else {
            --s.snap.pending_retirements;
        }
        retirement_status->finished.store(true);
    } else {
        --outstanding(s, stage);
        --s.admitted_tasks;
        owner->outstanding_tasks.fetch_sub(1);
    }
    schedule_capacity_notification(s);
}

namespace {

void recompute_budget_locked(State& s) {
    s.snap.windows_job_bounded = false;
    s.snap.windows_job_budget_bytes = 0;
    if (s.snap.fixed_ceiling_bytes != 0) {
        s.snap.memory_probe_valid = false;
        s.snap.memory_budget_bytes = s.snap.fixed_ceiling_bytes;
        return;
    }
    const TransferHostMemory& host = s.host;
    const TransferMemoryBudgetResult result =
        compute_transfer_memory_budget(host, s.snap.limits.memory_percent, s.managed_resident_at_sample);
    if (host.windows_agent_in_job_known && host.windows_agent_in_job && host.host_valid && host.peers_complete &&
        !host.pressure_truncated && host.pressure_count <= kTransferHostMemoryRows) {
        TransferHostMemory job_view = host;
        for (quint64 i = 0; i < job_view.pressure_count; ++i) {
            if (job_view.pressure[i].job_usage_row) {
                job_view.pressure[i].usage_known = false;
            }
        }
        const TransferMemoryBudgetResult job =
            compute_transfer_memory_budget(job_view, s.snap.limits.memory_percent, s.managed_resident_at_sample);
        s.snap.windows_job_bounded = true;
        s.snap.windows_job_budget_bytes = std::min(job.budget_bytes, kTransferJobBudgetCapBytes);
    }
    if (result.complete) {
        s.snap.memory_budget_bytes = result.budget_bytes;
        s.snap.memory_probe_valid = true;
    } else {
        // An incomplete sample may only lower the budget, never above what is already reserved.
        s.snap.memory_budget_bytes =
            std::min({s.snap.memory_budget_bytes, s.snap.managed_reserved_bytes, result.budget_bytes});
        s.snap.memory_probe_valid = false;
    }
}

void refresh_memory(ProbeState& probe) {
    if (probe.in_progress.exchange(true)) {
        return;  // one probe at a time; a concurrent request is dropped, not queued
    }
    struct ClearInProgress {
        ProbeState& probe;
        ~ClearInProgress() { probe.in_progress.store(false); }
    } clear{probe};

    const std::shared_ptr<State> state = probe.state.lock();
    if (!state) {
        return;
    }
    quint64 generation = 0;
    quint64 resident_changes = 0;
    quint64 invalidations = 0;
    quint64 managed_resident = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->snap.closed) {
            return;
        }
        if (state->probe_generation == kMaxU64) {
            state->host.host_valid = false;
            recompute_budget_locked(*state);
            schedule_capacity_notification(*state);
            return;
        }
        generation = ++state->probe_generation;
        resident_changes = state->resident_changes;
        invalidations = state->invalidations;
        managed_resident = state->snap.managed_resident_bytes;
    }
    TransferHostMemory sample;
    try {
        sample = probe.probe();
    } catch (...) {
        sample = TransferHostMemory{};
    }
    std::lock_guard lock(state->mutex);
    if (state->snap.closed || state->snap.sample_generation >= generation) {
        return;
    }
    if (state->invalidations != invalidations || state->invalidation_overflow) {
        sample.peers_complete = false;
        sample.pressure_complete = false;
    }
    state->snap.sample_generation = generation;
    state->host = sample;
    state->managed_resident_at_sample = state->resident_changes == resident_changes ? managed_resident : 0;
    recompute_budget_locked(*state);
    schedule_capacity_notification(*state);
}

void invalidate_memory(State& s) {
    std::lock_guard lock(s.mutex);
    if (s.snap.closed) {
        return;
    }
    if (s.invalidations == kMaxU64) {
        s.invalidation_overflow = true;
    } else {
        ++s.invalidations;
    }
    s.host.peers_complete = false;
    s.host.pressure_complete = false;
    recompute_budget_locked(s);
    schedule_capacity_notification(s);
}

qint32 effective_cpu_workers(const TransferResourceLimits& limits) {
    const qint32 available = std::max(1, QThread::idealThreadCount());
    if (limits.cpu_workers == 0) {
        return available;
    }
    return static_cast<qint32>(std::min<quint64>(limits.cpu_workers, static_cast<quint64>(available)));
}

}  // namespace
}  // namespace transfer_resource_detail

using namespace transfer_resource_detail;

struct TransferResources::Impl {
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<ProbeState> probe = std::make_shared<ProbeState>();
    QTimer* refresh_timer = nullptr;
    std::array<QThreadPool, kStageCount> pools;
    QMetaObject::Connection application_connection;

    ~Impl() { delete refresh_timer; }
};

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

TransferResources::TransferResources(TransferResourceLimits limits, TransferHostMemoryProbe probe, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    if (!transfer_resource_limits_valid(limits)) {
        throw std::invalid_argument("Invalid transfer resource limits");
    }
    State& s = *impl_->state;
    s.resources = this;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        std::weak_ptr<State> weak = impl_->state;
        impl_->application_connection = connect(
            app, &QObject::destroyed, app,
            [weak] {
                if (auto state = weak.lock()) {
                    std::lock_guard lock(state->mutex);
                    state->application_alive = false;
                }
            },
            Qt::DirectConnection);
    }
    impl_->probe->state = impl_->state;
    impl_->probe->probe = probe ? std::move(probe) : TransferHostMemoryProbe([] { return default_transfer_host_memory_probe(); });

    for (QThreadPool& pool : impl_->pools) {
        pool.setExpiryTimeout(-1);
    }
    impl_->pools[kIo].setMaxThreadCount(kTransferIoWorkers);
    impl_->pools[static_cast<int>(TransferWorkStage::checkpoint)].setMaxThreadCount(kTransferCheckpointWorkers);
    impl_->pools[static_cast<int>(TransferWorkStage::network)].setMaxThreadCount(1);
    impl_->refresh_timer = new QTimer(this);
    impl_->refresh_timer->setInterval(kTransferMemoryRefreshIntervalMs);
    connect(impl_->refresh_timer, &QTimer::timeout, this,
            [weak = std::weak_ptr<ProbeState>(impl_->probe)] {
                if (auto probe_state = weak.lock()) {
                    refresh_memory(*probe_state);
                }
            });
    // Connected first so that queued tasks start before clients hear of the change.
    connect(this, &TransferResources::capacityChanged, this, &TransferResources::dispatch_ready_tasks);

    set_limits(limits);
    refresh_memory(*impl_->probe);
    impl_->refresh_timer->start();
}

TransferResources::TransferResources(TransferManagedMemoryLimit ceiling, TransferResourceLimits limits,
                                     QObject* parent)
    : TransferResources(limits, [] { return TransferHostMemory{}; }, parent) {
    if (ceiling.ceiling_bytes == 0) {
        throw std::invalid_argument("Invalid fixed managed memory ceiling");
    }
    impl_->refresh_timer->stop();
    State& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    s.snap.fixed_ceiling_bytes = ceiling.ceiling_bytes;
    recompute_budget_locked(s);
    schedule_capacity_notification(s);
}

TransferResources::~TransferResources() {
    close();
    State& s = *impl_->state;
    while (true) {
        dispatch_ready_tasks();
        for (QThreadPool& pool : impl_->pools) {
            pool.waitForDone(-1);
        }
        std::lock_guard lock(s.mutex);
        if (s.run_queue.empty()) {
            break;
        }
    }
    {
        std::lock_guard lock(s.mutex);
        s.resources = nullptr;
    }
    disconnect(impl_->application_connection);
    impl_.reset();
}

void TransferResources::close() {
    impl_->refresh_timer->stop();
    State& s = *impl_->state;
    std::vector<std::weak_ptr<Owner>> registry;
    EntryList removed;
    {
        std::lock_guard lock(s.mutex);
        s.snap.closed = true;
        for (const auto& weak : s.owners) {
            if (auto owner = weak.lock()) {
                owner->closed.store(true);
            }
        }
        registry = std::move(s.owners);
        s.owners.clear();
        remove_queued_locked(s, removed, [](const Task&) { return true; });
        while (!s.parked.empty()) {
            release_retirement_locked(s, s.parked.begin());
        }
    }
    for (const auto& weak : registry) {
        if (auto owner = weak.lock()) {
            close_owner_record(*owner);
        }
    }
    removed.clear();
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

TransferResourceSnapshot TransferResources::snapshot() const {
    std::lock_guard lock(impl_->state->mutex);
    return impl_->state->snap;
}

TransferMemoryObservation TransferResources::memory_observation() const {
    std::lock_guard lock(impl_->state->mutex);
    return TransferMemoryObservation{impl_->state->snap, impl_->state->host};
}

bool TransferResources::set_periodic_refresh(bool enabled) {
    if (QThread::currentThread() != thread()) {
        return false;
    }
    {
        std::lock_guard lock(impl_->state->mutex);
        if (impl_->state->snap.closed) {
            return false;
        }
    }
    if (enabled) {
        impl_->refresh_timer->start();
    } else {
        impl_->refresh_timer->stop();
    }
    return true;
}

std::function<void()> TransferResources::memory_refresh_callback() const {
    return [weak = std::weak_ptr<ProbeState>(impl_->probe)] {
        if (auto probe = weak.lock()) {
            refresh_memory(*probe);
        }
    };
}

std::function<void()> TransferResources::memory_invalidation_callback() const {
    return [weak = std::weak_ptr<State>(impl_->state)] {
        if (auto state = weak.lock()) {
            invalidate_memory(*state);
        }
    };
}

// ---- memory reservations ----

namespace {

struct ReserveRequest {
    std::shared_ptr<Owner> owner;
    quint64 bytes = 0;
    quint64 max_bytes = 0;
    WaitBuffer buffer;
    quint64 companion_bytes = 0;
    std::shared_ptr<TransferMemoryReservation> companion;
};

bool owner_eligible_locked(const State& s, const Owner& o) {
    const bool job = s.snap.windows_job_bounded;
    if (o.closed.load() || o.retiring || o.live_reservations.load() >= o.weight) {
        return false;
    }
    const quint64 need = o.wait_max_bytes + (job ? o.wait_companion_bytes : 0);
    const quint64 budget =
        job && o.wait_buffer.page_aligned ? s.snap.windows_job_budget_bytes : s.snap.memory_budget_bytes;
    if (need > budget) {
        return false;  // could never fit: does not hold up smaller requests behind it
    }
    return !job || o.failed_sample_generation == 0 || o.failed_sample_generation != s.snap.sample_generation;
}

void renumber_waiters_locked(State& s) {
    std::array<Owner*, kTransferMaxMemoryWaiters> waiting{};
    std::size_t count = 0;
    for (const auto& weak : s.owners) {
        auto owner = weak.lock();
        if (owner && owner->waiting && count < waiting.size()) {
            waiting[count++] = owner.get();
        }
    }
    std::sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Owner* a, const Owner* b) { return a->wait_sequence < b->wait_sequence; });
    for (std::size_t i = 0; i < count; ++i) {
        waiting[i]->wait_sequence = i + 1;
    }
    s.waiter_sequence = count;
}

std::shared_ptr<TransferMemoryReservation> reserve_managed(const std::shared_ptr<State>& state_ptr,
                                                           ReserveRequest request) {
    State& s = *state_ptr;
    quint64 bytes = request.bytes;
    quint64 max_bytes = request.max_bytes;
    quint64 rounded = 0;
    if (request.buffer.page_aligned && request.buffer.bytes != 0) {
        const quint64 page = transfer_system_page_size();
        if (page == 0 || request.buffer.bytes > kMaxU64 - page) {
            return {};
        }
        rounded = (request.buffer.bytes + page - 1) / page * page;
        const quint64 extra = rounded > bytes ? rounded - bytes : 0;
        if (max_bytes > kMaxU64 - extra) {
            return {};
        }
        bytes += extra;
        max_bytes += extra;
    }
    if (max_bytes > kMaxU64 - request.companion_bytes) {
        return {};
    }
    auto reservation = Access::make_reservation(state_ptr, bytes);
    Owner* owner = request.owner.get();

    std::lock_guard lock(s.mutex);
    if (bytes == 0 || max_bytes < bytes || s.snap.closed) {
        return {};
    }
    if (owner != nullptr) {
        if (owner->closed.load() || owner->context == nullptr || owner->retiring) {
            return {};
        }
        if (!owner->waiting) {
            if (s.snap.memory_waiters >= kTransferMaxMemoryWaiters) {
                return {};
            }
            if (s.waiter_sequence == kMaxU64) {
                renumber_waiters_locked(s);
            }
            owner->waiting = true;
            owner->wait_bytes = bytes;
            owner->wait_max_bytes = max_bytes;
            owner->wait_buffer = WaitBuffer{rounded != 0 ? request.buffer.bytes : 0, request.buffer.page_aligned};
            owner->wait_companion_bytes = request.companion_bytes;
            owner->failed_sample_generation = 0;
            owner->wait_sequence = ++s.waiter_sequence;
            ++s.snap.memory_waiters;
        } else if (owner->wait_bytes != bytes || owner->wait_max_bytes != max_bytes ||
                   owner->wait_companion_bytes != request.companion_bytes ||
                   !(owner->wait_buffer ==
                     WaitBuffer{rounded != 0 ? request.buffer.bytes : 0, request.buffer.page_aligned})) {
            return {};
        }
    }

    // With no other waiter registered the line has nobody ahead of this request.
    std::shared_ptr<Owner> first;
    if (s.snap.memory_waiters > (owner != nullptr ? 1u : 0u)) {
        for (const auto& weak : s.owners) {
            auto candidate = weak.lock();
            if (candidate && candidate->waiting && owner_eligible_locked(s, *candidate) &&
                (!first || candidate->wait_sequence < first->wait_sequence)) {
                first = std::move(candidate);
            }
        }
    }

    const bool job = s.snap.windows_job_bounded;
    const quint64 avail =
        job && request.buffer.page_aligned ? s.snap.windows_job_budget_bytes : s.snap.memory_budget_bytes;
    const quint64 charge = job ? request.companion_bytes : 0;
    const quint64 records_needed = 1 + (charge != 0 ? 1 : 0);
    const bool grant =
        (!first || first.get() == owner) && max_bytes + charge <= avail &&
        s.snap.reservation_records + records_needed <= kTransferMaxReservationRecords &&
        (owner == nullptr ||
         (owner->live_reservations.load() < owner->weight &&
          (!job || owner->failed_sample_generation == 0 ||
           owner->failed_sample_generation != s.snap.sample_generation))) &&
        s.snap.managed_reserved_bytes <= avail && bytes + charge <= avail - s.snap.managed_reserved_bytes;
    if (!grant) {
        return {};
    }

    if (job && rounded != 0) {
        int error = 0;
        void* buffer = commit_transfer_buffer(rounded, &error);
        if (buffer == nullptr) {
            s.snap.windows_job_allocation_error = error;
            if (owner != nullptr) {
                owner->failed_sample_generation = s.snap.sample_generation;
            }
            return {};
        }
        s.snap.windows_job_allocation_error = 0;
        s.snap.windows_job_committed_bytes += rounded;
        Access::set_buffer(*reservation, buffer, request.buffer.bytes, rounded);
    }

    if (charge != 0 && request.companion) {
        Access::active_of(*request.companion) = true;
    }
    s.snap.managed_reserved_bytes += bytes + charge;
    s.snap.reservation_records += records_needed;
    if (owner != nullptr) {
        Access::owner_of(*reservation) = request.owner;
        owner->live_reservations.fetch_add(1);
        owner->waiting = false;
        --s.snap.memory_waiters;
        if (s.snap.memory_waiters > 0) {
            schedule_capacity_notification(s);
        }
    }
    Access::active_of(*reservation) = true;
    return reservation;
}

}  // namespace

std::shared_ptr<TransferMemoryReservation> TransferResources::reserve(
    const std::shared_ptr<TransferResourceOwner>& owner, quint64 bytes, quint64 max_bytes) {
    auto record = Access::record(owner);
    if (!record || !same_state(record->state, impl_->state)) {
        return {};
    }
    return reserve_managed(impl_->state, ReserveRequest{record, bytes, max_bytes == 0 ? bytes : max_bytes, {}, 0, {}});
}

std::shared_ptr<TransferMemoryReservation> TransferResources::reserve_page_aligned(
    const std::shared_ptr<TransferResourceOwner>& owner, quint64 bytes, quint64 buffer_bytes, quint64 max_bytes) {
    auto record = Access::record(owner);
    if (!record || !same_state(record->state, impl_->state) || bytes < buffer_bytes) {
        return {};
    }
    return reserve_managed(impl_->state, ReserveRequest{record, bytes, max_bytes == 0 ? bytes : max_bytes,
                                                        WaitBuffer{buffer_bytes, true}, 0, {}});
}

std::pair<std::shared_ptr<TransferMemoryReservation>, std::shared_ptr<TransferMemoryReservation>>
TransferResources::reserve_with_companion(const std::shared_ptr<TransferResourceOwner>& owner, quint64 bytes,
                                          quint64 buffer_bytes, quint64 companion_bytes) {
    auto record = Access::record(owner);
    if (!record || !same_state(record->state, impl_->state) || buffer_bytes == 0 || bytes < buffer_bytes ||
        companion_bytes == 0) {
        return {};
    }
    auto companion = Access::make_reservation(impl_->state, companion_bytes);
    auto main = reserve_managed(impl_->state, ReserveRequest{record, bytes, bytes, WaitBuffer{buffer_bytes, true},
                                                             companion_bytes, companion});
    if (!main) {
        return {};
    }
    if (!Access::active_of(*companion)) {
        companion.reset();
    }
    return {std::move(main), std::move(companion)};
}

std::shared_ptr<TransferMemoryReservation> TransferResources::reserve_unowned(quint64 bytes) {
    return reserve_managed(impl_->state, ReserveRequest{{}, bytes, bytes, {}, 0, {}});
}

void TransferResources::cancel_memory_wait(const std::shared_ptr<TransferResourceOwner>& owner) {
    auto record = Access::record(owner);
    if (!record || !same_state(record->state, impl_->state)) {
        return;
    }
    State& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    if (record->waiting) {
        record->waiting = false;
        --s.snap.memory_waiters;
        schedule_capacity_notification(s);
    }
}

TransferMemoryReservation::TransferMemoryReservation(std::shared_ptr<transfer_resource_detail::State> state,
                                                     quint64 capacity)
    : state_(std::move(state)), capacity_(capacity) {}

TransferMemoryReservation::~TransferMemoryReservation() {
    if (buffer_ != nullptr) {
        release_transfer_buffer(buffer_, buffer_bytes_);
    }
    if (active_) {
        State& s = *state_;
        std::lock_guard lock(s.mutex);
        s.snap.managed_reserved_bytes -= capacity_.load();
        s.snap.windows_job_committed_bytes -= buffer_bytes_;
        --s.snap.reservation_records;
        if (owner_) {
            owner_->live_reservations.fetch_sub(1);
        }
        const quint64 resident = resident_bytes_.load();
        s.snap.managed_resident_bytes -= resident;
        if (resident != 0) {
            ++s.resident_changes;
        }
        schedule_capacity_notification(s);
    }
}

bool TransferMemoryReservation::reduce_to(quint64 bytes) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    const quint64 current = capacity_.load();
    if (!active_ || bytes == 0 || bytes > current || bytes < resident_bytes_.load() || bytes < buffer_bytes_) {
        return false;
    }
    s.snap.managed_reserved_bytes -= current - bytes;
    capacity_.store(bytes);
    schedule_capacity_notification(s);
    return true;
}

bool TransferMemoryReservation::set_resident_bytes(quint64 bytes) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (bytes > capacity_.load()) {
        return false;
    }
    const quint64 previous = resident_bytes_.load();
    s.snap.managed_resident_bytes = s.snap.managed_resident_bytes - previous + bytes;
    ++s.resident_changes;
    resident_bytes_.store(bytes);
    return true;
}

void TransferMemoryReservation::retain(std::shared_ptr<void> resource) {
    if (!resource) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    if (retained_ && retained_ != resource) {
        throw std::logic_error("Transfer memory already retains a different resource");
    }
    retained_ = std::move(resource);
}

void TransferMemoryReservation::drop_retained() {
    std::shared_ptr<void> dropped;
    std::lock_guard lock(state_->mutex);
    dropped = std::move(retained_);  // released after the unlock: declared before the lock
}

// ---- owners, tasks and retirements ----

TransferResourceOwner::TransferResourceOwner(std::shared_ptr<transfer_resource_detail::Owner> record)
    : record_(std::move(record)) {}

TransferResourceOwner::~TransferResourceOwner() { close_owner_record(*record_); }

bool TransferResourceOwner::stop_requested() const { return record_->closed.load(); }
bool TransferResourceOwner::idle() const { return record_->outstanding_tasks.load() == 0; }
bool TransferResourceOwner::holds_memory() const { return record_->live_reservations.load() > 0; }

std::shared_ptr<TransferResourceOwner> TransferResources::register_owner(QObject* context, quint64 weight) {
    if (weight < 1 || weight > kTransferMaxOwnerWeight || context == nullptr ||
        context->thread() != QThread::currentThread()) {
        return {};
    }
    auto record = std::make_shared<Owner>();
    record->state = impl_->state;
    record->context = context;
    record->weight = weight;
    auto handle = std::make_shared<TransferResourceOwner>(record);
    const QMetaObject::Connection connection = connect(
        context, &QObject::destroyed, context,
        [weak = std::weak_ptr<Owner>(record)] {
            if (auto owner = weak.lock()) {
                close_owner_record(*owner);
            }
        },
        Qt::DirectConnection);
    State& s = *impl_->state;
    {
        std::lock_guard lock(s.mutex);
        if (!s.snap.closed && !record->closed.load()) {
            std::erase_if(s.owners, [](const std::weak_ptr<Owner>& weak) { return weak.expired(); });
            s.owners.push_back(record);
            record->destroyed_connection = connection;
            return handle;
        }
    }
    disconnect(connection);
    return {};
}

void TransferResources::cancel_owner(const std::shared_ptr<TransferResourceOwner>& owner) {
    auto record = Access::record(owner);
    if (record && same_state(record->state, impl_->state)) {
        close_owner_record(*record);
    }
}

bool TransferResources::submit_cpu(const std::shared_ptr<TransferResourceOwner>& owner, TransferTaskWork work,
                                   TransferTaskCompletion completion) {
    return submit_task(owner, {}, TransferWorkStage::cpu, std::move(work), std::move(completion));
}

bool TransferResources::submit_io(const std::shared_ptr<TransferResourceOwner>& owner,
                                  const std::shared_ptr<TransferResourceOwner>& serializing_owner,
                                  TransferTaskWork work, TransferTaskCompletion completion) {
    return submit_task(owner, serializing_owner, TransferWorkStage::io, std::move(work), std::move(completion));
}

bool TransferResources::submit_io(const std::shared_ptr<TransferResourceOwner>& owner, TransferTaskWork work,
                                  TransferTaskCompletion completion) {
    return submit_task(owner, owner, TransferWorkStage::io, std::move(work), std::move(completion));
}

bool TransferResources::submit_checkpoint(const std::shared_ptr<TransferResourceOwner>& owner,
                                          TransferTaskWork work, TransferTaskCompletion completion) {
    return submit_task(owner, owner, TransferWorkStage::checkpoint, std::move(work), std::move(completion));
}

bool TransferResources::submit_network(const std::shared_ptr<TransferResourceOwner>& owner, TransferTaskWork work,
                                       TransferTaskCompletion completion) {
    return submit_task(owner, {}, TransferWorkStage::network, std::move(work), std::move(completion));
}

bool TransferResources::submit_task(const std::shared_ptr<TransferResourceOwner>& owner,
                                    const std::shared_ptr<TransferResourceOwner>& serializing_owner,
                                    TransferWorkStage stage, TransferTaskWork work,
                                    TransferTaskCompletion completion) {
    auto record = Access::record(owner);
    auto serializer = Access::record(serializing_owner);
    const int stage_index = static_cast<int>(stage);
    if (!record || !work || !same_state(record->state, impl_->state) ||
        (serializer && !same_state(serializer->state, impl_->state)) || stage_index < 0 ||
        stage_index >= kStageCount) {
        return false;
    }
    auto task = std::make_shared<Task>();
    task->state = impl_->state;
    task->owner = record;
    task->serializer = serializer;
    task->stage = stage_index;
    task->work = std::move(work);
    task->completion = std::move(completion);
    EntryList entry;
    entry.push_back(Entry{task, std::make_unique<StageRunnable>(task)});

    State& s = *impl_->state;
    {
        std::lock_guard lock(s.mutex);
        const bool admit = !s.snap.closed && !record->closed.load() && record->context != nullptr &&
                           !record->retiring && s.admitted_tasks < kTransferMaxAdmittedTasks &&
                           (!serializer || (!serializer->closed.load() && !serializer->retiring));
        if (admit) {
            s.run_queue.splice(s.run_queue.end(), entry);
            ++queued(s, stage_index);
            ++outstanding(s, stage_index);
            ++s.admitted_tasks;
            record->outstanding_tasks.fetch_add(1);
            if (record->active_tasks[stage_index] == 0) {
                record->served_stamp[stage_index] = s.dispatch_stamp;
            }
            ++record->active_tasks[stage_index];
            task->counted = true;
            task->active_in_owner = true;
            if (stage == TransferWorkStage::network) {
                s.network_task_seen = true;
            }
            schedule_capacity_notification(s);
            return true;
        }
    }
    return false;  // the entry and the task die here, uncounted and unrun
}

std::shared_ptr<TransferRetirement> TransferResources::reserve_retirement(
    const std::shared_ptr<TransferResourceOwner>& owner, std::function<void()> work, TransferTaskCompletion done) {
    auto record = Access::record(owner);
    if (!record || !work || !same_state(record->state, impl_->state)) {
        return {};
    }
    auto status = std::make_shared<RetirementStatus>();
    auto task = std::make_shared<Task>();
    task->state = impl_->state;
    task->owner = record;
    task->serializer = record;
    task->retirement_status = status;
    task->stage = kIo;
    task->work = [work = std::move(work)](const std::atomic<bool>&) { work(); };
    task->completion = std::move(done);
    EntryList entry;
    entry.push_back(Entry{task, std::make_unique<StageRunnable>(task)});
    auto handle = std::make_shared<TransferRetirement>(task, status);

    State& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    if (s.snap.closed || record->closed.load() || record->retiring || record->has_retirement ||
        s.snap.retirement_records >= kTransferMaxRetirementRecords) {
        return {};
    }
    s.parked.splice(s.parked.end(), entry);
    record->has_retirement = true;
    task->counted = true;
    ++s.snap.retirement_records;
    ++s.snap.pending_retirements;
    return handle;
}

TransferRetirement::TransferRetirement(std::weak_ptr<transfer_resource_detail::Task> task,
                                       std::shared_ptr<transfer_resource_detail::RetirementStatus> status)
    : task_(std::move(task)), status_(std::move(status)) {}

TransferRetirement::~TransferRetirement() { release(); }

bool TransferRetirement::release() {
    std::shared_ptr<Task> task = task_.lock();
    if (task) {
        State& s = *task->state;
        std::lock_guard lock(s.mutex);
        if (task->counted && !task->retirement_status->released.load()) {
            for (auto it = s.parked.begin(); it != s.parked.end(); ++it) {
                if (it->task == task) {
                    release_retirement_locked(s, it);
                    break;
                }
            }
        }
    }
    // A last reference to the task must go outside the lock.
    task.reset();
    return status_->released.load();
}

bool TransferRetirement::finished() const { return status_->finished.load(); }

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

bool TransferResources::run_pending_completions() {
    if (QThread::currentThread() != thread()) {
        return false;
    }
    dispatch_ready_tasks();
    State& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    if (s.notify_requested && !s.notify_posted) {
        schedule_capacity_notification(s);
    }
    return true;
}

void TransferResources::dispatch_ready_tasks() {
    State& s = *impl_->state;
    while (true) {
        EntryList taken;
        int stage = 0;
        int limit = 0;
        {
            std::lock_guard lock(s.mutex);
            auto chosen = s.run_queue.end();
            quint64 best_stamp = 0;
            for (auto it = s.run_queue.begin(); it != s.run_queue.end(); ++it) {
                const Task& task = *it->task;
                if (s.snap.closed && !task.retirement_status) {
                    continue;
                }
                if (running(s, task.stage) >= stage_limit(s, task.stage)) {
                    continue;
                }
                if (task.serializer) {
                    if (task.serializer->busy[task.stage]) {
                        continue;
                    }
                    bool behind = false;
                    for (auto before = s.run_queue.begin(); before != it; ++before) {
                        if (before->task->stage == task.stage && before->task->serializer == task.serializer) {
                            behind = true;
                            break;
                        }
                    }
                    if (behind) {
                        continue;
                    }
                }
                const quint64 stamp = task.owner->served_stamp[task.stage];
                if (chosen == s.run_queue.end() || stamp < best_stamp) {
                    chosen = it;
                    best_stamp = stamp;
                }
            }
            if (chosen == s.run_queue.end()) {
                return;
            }
            taken.splice(taken.end(), s.run_queue, chosen);
            Task& task = *taken.front().task;
            stage = task.stage;
            --queued(s, stage);
            ++running(s, stage);
            task.running = true;
            if (task.serializer) {
                task.serializer->busy[stage] = true;
            }
            if (s.dispatch_stamp == kMaxU64) {
                for (const auto& weak : s.owners) {
                    if (auto owner = weak.lock()) {
                        owner->served_stamp.fill(0);
                    }
                }
                s.dispatch_stamp = 0;
            }
            task.owner->served_stamp[stage] = ++s.dispatch_stamp;
            limit = static_cast<int>(stage_limit(s, stage));
        }
        QThreadPool& pool = impl_->pools[stage];
        pool.setMaxThreadCount(limit);
        StageRunnable* runnable = taken.front().runnable.release();
        try {
            pool.start(runnable, 0);
        } catch (...) {
            std::shared_ptr<Task> task = taken.front().task;
            task->error = std::current_exception();
            {
                TransferTaskWork unrun = std::move(task->work);
            }
            finish_run(task);
            delete runnable;
        }
        taken.clear();
    }
}

bool is_transfer_worker_thread() { return t_worker_depth > 0; }

}  // namespace zorvan::native
