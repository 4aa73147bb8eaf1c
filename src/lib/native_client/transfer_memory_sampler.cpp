#include "native_client/transfer_memory_sampler.h"

#include "native_client/transfer_resources.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <functional>
#include <mutex>
#include <stdexcept>

namespace zorvan::native {
namespace {

const char* const kSamplingThreadName = "NativeTransferMemory";

struct SamplingState {
    std::function<void()> refresh;
    std::function<void()> invalidate;
    std::shared_ptr<std::atomic<bool>> stopped;
    int interval_ms = 1000;
};

void invalidate_quietly(const SamplingState& state) {
    try {
        if (state.invalidate) {
            state.invalidate();
        }
    } catch (...) {
    }
}

// Lives on the sampling thread.
class SamplingWorker : public QObject {
public:
    explicit SamplingWorker(std::shared_ptr<SamplingState> state) : state_(std::move(state)) {}

    bool begin() {
        try {
            auto* timer = new QTimer(this);
            timer->setInterval(state_->interval_ms);
            connect(timer, &QTimer::timeout, this, &SamplingWorker::sample);
            timer->start();
            // The first refresh follows start at once instead of one interval later.
            QTimer::singleShot(0, Qt::PreciseTimer, this, &SamplingWorker::sample);
            return true;
        } catch (...) {
            state_->stopped->store(true);
            return false;
        }
    }

    void sample() {
        if (state_->stopped->load()) {
            return;
        }
        try {
            state_->refresh();
        } catch (...) {
            invalidate_quietly(*state_);
        }
    }

private:
    std::shared_ptr<SamplingState> state_;
};

}  // namespace

struct TransferMemorySampler::Impl {
    std::shared_ptr<SamplingState> state;
    QThread* owner_thread = nullptr;
    std::atomic<QThread*> sampling_thread{nullptr};
    std::mutex mutex;
    QThread* thread = nullptr;
    QPointer<SamplingWorker> worker;
};

TransferMemorySampler::TransferMemorySampler(TransferResources* owner, std::shared_ptr<std::atomic<bool>> stop_flag,
                                             int interval_ms) {
    if (interval_ms <= 0 || owner == nullptr || owner->thread() != QThread::currentThread()) {
        throw std::invalid_argument("Invalid transfer memory sampler owner or interval.");
    }
    auto impl = std::make_unique<Impl>();
    impl->state = std::make_shared<SamplingState>();
    impl->state->refresh = owner->memory_refresh_callback();
    impl->state->invalidate = owner->memory_invalidation_callback();
    impl->state->stopped = stop_flag ? std::move(stop_flag) : std::make_shared<std::atomic<bool>>(false);
    impl->state->interval_ms = interval_ms;
    impl->owner_thread = owner->thread();
    if (!owner->set_periodic_refresh(false)) {
        throw std::invalid_argument("Transfer memory sampler owner is closed.");
    }
    impl_ = std::move(impl);
}

TransferMemorySampler::~TransferMemorySampler() {
    try {
        stop();
    } catch (...) {
    }
    delete impl_->thread;
    impl_->thread = nullptr;
    impl_->worker.clear();
}

bool TransferMemorySampler::start() {
    if (QThread::currentThread() != impl_->owner_thread) {
        return false;
    }
    if (!stop()) {
        return false;
    }
    bool running = false;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->state->stopped->store(false);
        auto* thread = new QThread();
        delete impl_->thread;
        impl_->thread = thread;
        thread->setObjectName(QString::fromLatin1(kSamplingThreadName));
        auto* worker = new SamplingWorker(impl_->state);
        impl_->worker = worker;
        worker->moveToThread(thread);
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        impl_->sampling_thread.store(thread);
        thread->start(QThread::LowPriority);
        if (thread->isRunning()) {
            QMetaObject::invokeMethod(
                worker, [worker] { return worker->begin(); }, Qt::BlockingQueuedConnection, &running);
        }
    }
    if (!running) {
        stop();
        return false;
    }
    return true;
}

bool TransferMemorySampler::stop() {
    if (QThread::currentThread() == impl_->sampling_thread.load()) {
        impl_->state->stopped->store(true);
        invalidate_quietly(*impl_->state);
        QThread::currentThread()->quit();
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->state->stopped->store(true);
    invalidate_quietly(*impl_->state);
    if (impl_->thread != nullptr) {
        impl_->thread->quit();
        impl_->thread->wait();
        if (impl_->worker) {
            delete impl_->worker.data();
        }
        impl_->worker.clear();
        impl_->sampling_thread.store(nullptr);
        delete impl_->thread;
        impl_->thread = nullptr;
    }
    return true;
}

}  // namespace zorvan::native
