#include "desktop_agent/runtime/join.h"

#include "desktop_agent/runtime/native_thread.h"
#include "native_client/transfer_resources.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kJoinPollIntervalMs = 1;

enum RuntimeCallState : int { kPending = 0, kRunning = 1, kFinished = 2, kAbandoned = 3 };

struct RuntimeCall {
    std::atomic<int> state{kPending};
    std::function<void()> call;
    std::exception_ptr error;
};

void run_pending_completions(native::TransferResources* governor) {
    if (governor != nullptr) {
        governor->run_pending_completions();
    }
}

bool governor_owned_elsewhere(native::TransferResources* governor) {
    return governor != nullptr && governor->thread() != QThread::currentThread();
}

} // namespace

bool call_on_runtime_thread(QObject& runtime_context, std::function<void()> call,
                            native::TransferResources* const& governor) {
    if (!call) {
        return false;
    }
    if (native::is_transfer_worker_thread()) {
        throw std::logic_error("Shared transfer workers cannot wait for the Agent runtime.");
    }
    if (governor_owned_elsewhere(governor)) {
        throw std::logic_error("Agent runtime joins require the transfer governor's owning thread.");
    }
    QThread* const runtime_thread = runtime_context.thread();
    if (runtime_thread == nullptr) {
        return false;
    }
    if (runtime_thread == QThread::currentThread()) {
        call();
        return true;
    }

    auto record = std::make_shared<RuntimeCall>();
    record->call = std::move(call);
    const bool posted = QMetaObject::invokeMethod(
        &runtime_context,
        [record] {
            int expected = kPending;
            if (!record->state.compare_exchange_strong(expected, kRunning)) {
                return;
            }
            {
                std::function<void()> work = std::move(record->call);
                try {
                    work();  // an empty function throws std::bad_function_call, kept like any other
                } catch (...) {
                    record->error = std::current_exception();
                }
            }
            record->state.store(kFinished, std::memory_order_release);
        },
        Qt::QueuedConnection);
    if (!posted) {
        record->call = nullptr;
        return false;
    }

    while (record->state.load(std::memory_order_acquire) != kFinished) {
        if (!runtime_thread->isRunning()) {
            int expected = kPending;
            if (record->state.compare_exchange_strong(expected, kAbandoned)) {
                record->call = nullptr;
                return false;
            }
        }
        run_pending_completions(governor);
        std::this_thread::sleep_for(std::chrono::milliseconds(kJoinPollIntervalMs));
    }
    if (record->error) {
        std::rethrow_exception(record->error);
    }
    return true;
}

struct AgentRuntimeThreadExit::Impl {
    struct Pin {
        std::shared_ptr<NativeThreadHandle> native_thread;
        std::atomic<int> custody_state{0};  // 0 not yet captured, 1 captured, 2 unavailable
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
