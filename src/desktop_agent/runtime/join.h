#pragma once

// Blocking operations across the runtime thread boundary. Both waits poll every millisecond and
// keep the transfer governor's dispatcher running between polls, because the waiting thread is
// the governor's owning thread and work on the runtime thread may wait for stage tasks.

#include <QMetaObject>

#include <functional>
#include <memory>

class QObject;
class QThread;

namespace zorvan::native {
class TransferResources;
}

namespace zorvan::desktop::agent_detail {

// Runs `call` on the thread of `runtime_context` and waits for it. True when it ran (or ran
// inline), false when it never ran; rethrows what the call threw. `governor` is read anew on every
// pass of the wait and may hold null.
bool call_on_runtime_thread(QObject& runtime_context, std::function<void()> call,
                            native::TransferResources* const& governor);

// Custody of the native thread behind a QThread, captured by the thread itself at its first
// start, so that a waiter can tell when that native thread has really ended.
class AgentRuntimeThreadExit {
public:
    // Must be installed before the thread first starts.
    explicit AgentRuntimeThreadExit(QThread& thread);
    ~AgentRuntimeThreadExit();
    AgentRuntimeThreadExit(const AgentRuntimeThreadExit&) = delete;
    AgentRuntimeThreadExit& operator=(const AgentRuntimeThreadExit&) = delete;

    // Returns when the native thread has ended and Qt has finished the thread; at once when the
    // thread never started. No time limit.
    void wait_for_exit(native::TransferResources* const& governor);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
