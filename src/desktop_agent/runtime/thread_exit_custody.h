#pragma once

// Custody of the native thread behind the runtime's QThread, so that the agent's shutdown can wait until
// that native thread has really ended, not only until Qt says the thread finished.

#include <memory>

class QThread;

namespace zorvan::native {
class TransferResources;
} // namespace zorvan::native

namespace zorvan::desktop::agent_detail {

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
