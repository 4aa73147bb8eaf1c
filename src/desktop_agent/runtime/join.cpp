#include "desktop_agent/runtime/join.h"

#include "native_client/transfer_resources.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

namespace zorvan::desktop::agent_detail {

namespace {

enum RuntimeCallState : int { kPending = 0, kRunning = 1, kFinished = 2, kAbandoned = 3 };

struct RuntimeCall {
    std::atomic<int> state{kPending};
    std::function<void()> call;
    std::exception_ptr error;
};

} // namespace

void run_pending_completions(native::TransferResources* governor) {
    if (governor != nullptr) {
        governor->run_pending_completions();
    }
}

bool governor_owned_elsewhere(native::TransferResources* governor) {
    return governor != nullptr && governor->thread() != QThread::currentThread();
}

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
                    work(); // an empty function throws std::bad_function_call, kept like any other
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

} // namespace zorvan::desktop::agent_detail
