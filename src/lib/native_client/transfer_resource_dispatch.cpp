// Transfer work: owners, stage tasks and parked retirements, and the dispatch of queued tasks onto the
// per-stage worker pools, least recently served owner first.
#include "native_client/transfer_resources.h"

#include "native_client/transfer_resources_state.h"

#include <QThread>
#include <QtDebug>

namespace zorvan::native {

namespace transfer_resource_detail {

namespace {

thread_local int t_worker_depth = 0;

quint64 stage_limit(const State& s, int stage) {
    switch (static_cast<TransferWorkStage>(stage)) {
    case TransferWorkStage::cpu: return static_cast<quint64>(s.snap.effective_cpu_workers);
    case TransferWorkStage::io: return kTransferIoWorkers;
    case TransferWorkStage::checkpoint: return kTransferCheckpointWorkers;
    case TransferWorkStage::network: return static_cast<quint64>(s.snap.network_workers);
    }
    return 0;
}

} // namespace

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

namespace {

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

} // namespace

void StageRunnable::run() {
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

} // namespace transfer_resource_detail

using namespace transfer_resource_detail;

TransferResourceOwner::TransferResourceOwner(std::shared_ptr<transfer_resource_detail::Owner> record)
    : record_(std::move(record)) {}

TransferResourceOwner::~TransferResourceOwner() {
    close_owner_record(*record_);
}

bool TransferResourceOwner::stop_requested() const {
    return record_->closed.load();
}
bool TransferResourceOwner::idle() const {
    return record_->outstanding_tasks.load() == 0;
}
bool TransferResourceOwner::holds_memory() const {
    return record_->live_reservations.load() > 0;
}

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

bool TransferResources::submit_checkpoint(const std::shared_ptr<TransferResourceOwner>& owner, TransferTaskWork work,
                                          TransferTaskCompletion completion) {
    return submit_task(owner, owner, TransferWorkStage::checkpoint, std::move(work), std::move(completion));
}

bool TransferResources::submit_network(const std::shared_ptr<TransferResourceOwner>& owner, TransferTaskWork work,
                                       TransferTaskCompletion completion) {
    return submit_task(owner, {}, TransferWorkStage::network, std::move(work), std::move(completion));
}

bool TransferResources::submit_task(const std::shared_ptr<TransferResourceOwner>& owner,
                                    const std::shared_ptr<TransferResourceOwner>& serializing_owner,
                                    TransferWorkStage stage, TransferTaskWork work, TransferTaskCompletion completion) {
    auto record = Access::record(owner);
    auto serializer = Access::record(serializing_owner);
    const int stage_index = static_cast<int>(stage);
    if (!record || !work || !same_state(record->state, impl_->state) ||
        (serializer && !same_state(serializer->state, impl_->state)) || stage_index < 0 || stage_index >= kStageCount) {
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
    return false; // the entry and the task die here, uncounted and unrun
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

TransferRetirement::~TransferRetirement() {
    release();
}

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

bool TransferRetirement::finished() const {
    return status_->finished.load();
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
            { TransferTaskWork unrun = std::move(task->work); }
            finish_run(task);
            delete runnable;
        }
        taken.clear();
    }
}

bool is_transfer_worker_thread() {
    return t_worker_depth > 0;
}

} // namespace zorvan::native
