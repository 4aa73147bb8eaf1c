#include "native_relay/cloud_transfer_resource_budget.h"

#include "native_client/transfer_resources.h"

#include <QHash>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <mutex>

namespace zorvan::native {

namespace {
constexpr int kMaxOutstandingLimit = 256;
constexpr int kManagedRetryMs = 10;
}  // namespace

struct CloudTransferResourceBudget::State : std::enable_shared_from_this<CloudTransferResourceBudget::State> {
    struct Waiter {
        QPointer<QObject> context;
        QObject* context_key = nullptr;
        qint64 bytes = 0;
        std::function<void(std::shared_ptr<void>)> granted;
    };

    struct Reservation {
        std::shared_ptr<State> state;
        qint64 bytes = 0;

        Reservation(std::shared_ptr<State> s, qint64 b) : state(std::move(s)), bytes(b) {}
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() {
            {
                std::lock_guard lock(state->mutex);
                --state->outstanding;
                state->reserved_bytes -= bytes;
            }
            state->pump();
        }
    };

    State(int max, qint64 capacity)
        : max_outstanding(std::clamp(max, 1, kMaxOutstandingLimit)), capacity_bytes(std::max<qint64>(capacity, 1)) {}

    ~State() {
        for (const QMetaObject::Connection& connection : std::as_const(watched_contexts)) {
            QObject::disconnect(connection);
        }
    }

    void pump() {
        while (true) {
            std::shared_ptr<Reservation> reservation;  // dropped after the unlock
            std::deque<Waiter> gone;                   // callbacks destroyed after the unlock
            std::lock_guard lock(mutex);
            while (!queue.empty() && queue.front().context.isNull()) {
                gone.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            if (queue.empty() || outstanding >= max_outstanding ||
                queue.front().bytes > capacity_bytes - reserved_bytes) {
                return;
            }
            Waiter waiter = std::move(queue.front());
            queue.pop_front();
            ++outstanding;
            reserved_bytes += waiter.bytes;
            reservation = std::make_shared<Reservation>(shared_from_this(), waiter.bytes);
            QMetaObject::invokeMethod(
                waiter.context.data(),
                [granted = std::move(waiter.granted), handle = std::shared_ptr<void>(reservation)] {
                    granted(handle);
                },
                Qt::QueuedConnection);
        }
    }

    void forget(QObject* context) {
        std::deque<Waiter> removed;
        QMetaObject::Connection connection;
        {
            std::lock_guard lock(mutex);
            for (auto it = queue.begin(); it != queue.end();) {
                if (it->context_key == context) {
                    removed.push_back(std::move(*it));
                    it = queue.erase(it);
                } else {
                    ++it;
                }
            }
            connection = watched_contexts.take(context);
        }
        QObject::disconnect(connection);
        removed.clear();
        pump();
    }

    mutable std::mutex mutex;
    const int max_outstanding;
    const qint64 capacity_bytes;
    int outstanding = 0;
    qint64 reserved_bytes = 0;
    std::deque<Waiter> queue;
    QHash<QObject*, QMetaObject::Connection> watched_contexts;
};

namespace {

// What a managed grant hands out: the managed reservation goes before its owner.
struct Retained {
    std::shared_ptr<TransferResourceOwner> owner;
    std::shared_ptr<TransferMemoryReservation> reservation;
};

// One managed acquisition; lives while its callbacks or retry timer hold it.
struct Waiting : std::enable_shared_from_this<Waiting> {
    QPointer<QObject> context;
    qint64 bytes = 0;
    std::shared_ptr<TransferResources> resources;
    std::shared_ptr<TransferResourceOwner> owner;
    std::function<bool()> stop_requested;
    std::function<void(std::shared_ptr<void>)> granted;
    std::shared_ptr<void> budget_reservation;

    // Runs on the context's thread.
    void attempt() {
        if (context.isNull() || (stop_requested && stop_requested()) || resources->snapshot().closed) {
            return;
        }
        if (!owner) {
            owner = resources->register_owner(context.data(), 1);
            if (!owner) {
                return;
            }
        }
        const auto amount = static_cast<quint64>(bytes);
        if (auto managed = resources->reserve(owner, amount, amount)) {
            managed->retain(budget_reservation);
            auto retained = std::make_shared<Retained>(Retained{owner, std::move(managed)});
            auto callback = std::move(granted);
            callback(std::shared_ptr<void>(std::move(retained)));
            return;
        }
        QTimer::singleShot(kManagedRetryMs, Qt::PreciseTimer, context.data(),
                           [self = shared_from_this()] { self->attempt(); });
    }
};

}  // namespace

CloudTransferResourceBudget::CloudTransferResourceBudget(int max_outstanding, qint64 capacity_bytes)
    : state_(std::make_shared<State>(max_outstanding, capacity_bytes)) {}

bool CloudTransferResourceBudget::acquire(QObject* context, qint64 bytes,
                                          std::function<void(std::shared_ptr<void>)> granted) {
    if (context == nullptr || !granted || bytes <= 0 || bytes > state_->capacity_bytes) {
        return false;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->watched_contexts.contains(context)) {
            const QMetaObject::Connection connection = QObject::connect(
                context, &QObject::destroyed, context,
                [weak = std::weak_ptr<State>(state_), context] {
                    if (auto state = weak.lock()) {
                        state->forget(context);
                    }
                },
                Qt::DirectConnection);
            state_->watched_contexts.insert(context, connection);
        }
        state_->queue.push_back(State::Waiter{context, context, bytes, std::move(granted)});
    }
    state_->pump();
    return true;
}

bool CloudTransferResourceBudget::acquire_managed(QObject* context, qint64 bytes,
                                                  std::shared_ptr<TransferResources> resources,
                                                  std::function<bool()> stop_requested,
                                                  std::function<void(std::shared_ptr<void>)> granted) {
    if (!resources || !granted) {
        return false;
    }
    auto waiting = std::make_shared<Waiting>();
    waiting->context = context;
    waiting->bytes = bytes;
    waiting->resources = std::move(resources);
    waiting->stop_requested = std::move(stop_requested);
    waiting->granted = std::move(granted);
    return acquire(context, bytes, [waiting](std::shared_ptr<void> handle) {
        waiting->budget_reservation = std::move(handle);
        waiting->attempt();
    });
}

void CloudTransferResourceBudget::cancel_waiting(QObject* context) { state_->forget(context); }

qint64 CloudTransferResourceBudget::capacity_bytes() const { return state_->capacity_bytes; }
int CloudTransferResourceBudget::max_outstanding() const { return state_->max_outstanding; }

qint64 CloudTransferResourceBudget::reserved_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->reserved_bytes;
}

int CloudTransferResourceBudget::outstanding() const {
    std::lock_guard lock(state_->mutex);
    return state_->outstanding;
}

}  // namespace zorvan::native
