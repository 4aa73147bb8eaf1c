// Capturing the runtime thread's native handle at its first start and waiting on it, keeping the transfer
// governor's dispatcher running while waiting.
#include "desktop_agent/runtime/thread_exit_custody.h"

#include "desktop_agent/runtime/join.h"
#include "desktop_agent/runtime/native_thread.h"
#include "native_client/transfer_resources.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace zorvan::desktop::agent_detail {

struct AgentRuntimeThreadExit::Impl {
    struct Pin {
        std::shared_ptr<NativeThreadHandle> native_thread;
        std::atomic<int> custody_state{0}; // 0 not yet captured, 1 captured, 2 unavailable
    };

    QThread* thread = nullptr;
    std::shared_ptr<Pin> pin;
    QMetaObject::Connection started_connection;
};

AgentRuntimeThreadExit::AgentRuntimeThreadExit(QThread& thread) : impl_(std::make_unique<Impl>()) {
    impl_->thread = &thread;
    impl_->pin = std::make_shared<Impl::Pin>();
    if (thread.isRunning() || thread.isFinished()) {
        throw std::logic_error("Native thread custody must be installed before its original start.");
    }
    impl_->started_connection = QObject::connect(
        &thread, &QThread::started, &thread,
        [pin = impl_->pin] {
            if (pin->custody_state.load(std::memory_order_acquire) != 0) {
                pin->custody_state.store(2, std::memory_order_release);
                return;
            }
            auto handle = capture_current_native_thread();
            if (!handle) {
                pin->custody_state.store(2, std::memory_order_release);
                return;
            }
            pin->native_thread = std::move(handle);
            pin->custody_state.store(1, std::memory_order_release);
        },
        Qt::DirectConnection);
    if (!impl_->started_connection) {
        throw std::runtime_error("Could not install native thread custody.");
    }
}

AgentRuntimeThreadExit::~AgentRuntimeThreadExit() {
    QObject::disconnect(impl_->started_connection);
}

void AgentRuntimeThreadExit::wait_for_exit(native::TransferResources* const& governor) {
    QThread* const thread = impl_->thread;
    if (native::is_transfer_worker_thread() || thread == QThread::currentThread() ||
        governor_owned_elsewhere(governor)) {
        throw std::logic_error("Runtime thread joins require the waiting governor owner.");
    }
    const std::shared_ptr<Impl::Pin> pin = impl_->pin;
    while (pin->custody_state.load(std::memory_order_acquire) == 0) {
        if (!thread->isRunning()) {
            if (pin->custody_state.load(std::memory_order_acquire) == 0) {
                return;
            }
            break;
        }
        run_pending_completions(governor);
        std::this_thread::sleep_for(std::chrono::milliseconds(kJoinPollIntervalMs));
    }
    if (pin->custody_state.load(std::memory_order_acquire) != 1 || !pin->native_thread) {
        throw std::runtime_error("Original native thread custody is unavailable.");
    }
    for (;;) {
        const NativeThreadWait result = wait_for_native_thread(*pin->native_thread, kJoinPollIntervalMs);
        if (result == NativeThreadWait::ended) {
            break;
        }
        if (result == NativeThreadWait::failed) {
            throw std::runtime_error("Original native thread exit could not be observed.");
        }
        run_pending_completions(governor);
    }
    thread->wait(QDeadlineTimer(QDeadlineTimer::Forever));
}

} // namespace zorvan::desktop::agent_detail
