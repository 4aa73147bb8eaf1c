// The transfer resource governor's life: construction, closing, snapshots, and the queued capacityChanged
// that every change of capacity, counters or queues schedules.
#include "native_client/transfer_resources.h"

#include "native_client/transfer_host_memory.h"
#include "native_client/transfer_resources_state.h"

#include <QCoreApplication>

#include <stdexcept>

namespace zorvan::native {

namespace transfer_resource_detail {

namespace {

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

} // namespace

// Called under the lock by every change of capacity, counters or queues.
void schedule_capacity_notification(State& s) {
    s.notify_requested = true;
    if (!s.application_alive || !s.resources || s.notify_posted) {
        return;
    }
    post_notification_locked(s);
}

} // namespace transfer_resource_detail

using namespace transfer_resource_detail;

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
    impl_->probe->probe =
        probe ? std::move(probe) : TransferHostMemoryProbe([] { return default_transfer_host_memory_probe(); });

    for (QThreadPool& pool : impl_->pools) {
        pool.setExpiryTimeout(-1);
    }
    impl_->pools[kIo].setMaxThreadCount(kTransferIoWorkers);
    impl_->pools[static_cast<int>(TransferWorkStage::checkpoint)].setMaxThreadCount(kTransferCheckpointWorkers);
    impl_->pools[static_cast<int>(TransferWorkStage::network)].setMaxThreadCount(1);
    impl_->refresh_timer = new QTimer(this);
    impl_->refresh_timer->setInterval(kTransferMemoryRefreshIntervalMs);
    connect(impl_->refresh_timer, &QTimer::timeout, this, [weak = std::weak_ptr<ProbeState>(impl_->probe)] {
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

TransferResources::TransferResources(TransferManagedMemoryLimit ceiling, TransferResourceLimits limits, QObject* parent)
    : TransferResources(
          limits, [] { return TransferHostMemory{}; }, parent) {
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

TransferResourceSnapshot TransferResources::snapshot() const {
    std::lock_guard lock(impl_->state->mutex);
    return impl_->state->snap;
}

TransferMemoryObservation TransferResources::memory_observation() const {
    std::lock_guard lock(impl_->state->mutex);
    return TransferMemoryObservation{impl_->state->snap, impl_->state->host};
}

} // namespace zorvan::native
