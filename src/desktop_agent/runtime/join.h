#pragma once

// Blocking operations across the runtime thread boundary. Every wait here and in the thread-exit custody
// polls every millisecond and keeps the transfer governor's dispatcher running between polls, because the
// waiting thread is the governor's owning thread and work on the runtime thread may wait for stage tasks.

#include <functional>

class QObject;

namespace zorvan::native {
class TransferResources;
} // namespace zorvan::native

namespace zorvan::desktop::agent_detail {

inline constexpr int kJoinPollIntervalMs = 1;

// Runs `call` on the thread of `runtime_context` and waits for it. True when it ran (or ran
// inline), false when it never ran; rethrows what the call threw. `governor` is read anew on every
// pass of the wait and may hold null.
bool call_on_runtime_thread(QObject& runtime_context, std::function<void()> call,
                            native::TransferResources* const& governor);

// One pass of the governor's dispatcher between polls; nothing without a governor.
void run_pending_completions(native::TransferResources* governor);
// True when the governor belongs to a thread other than the caller's, which may then not wait.
bool governor_owned_elsewhere(native::TransferResources* governor);

} // namespace zorvan::desktop::agent_detail
