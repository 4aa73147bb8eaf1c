#pragma once

// The platform's hold on one native thread: taken by the thread itself, polled by another.

#include <memory>

namespace zorvan::desktop::agent_detail {

struct NativeThreadHandle;

enum class NativeThreadWait { ended, timed_out, failed };

// Captured on the calling thread; null when the platform could not give one.
std::shared_ptr<NativeThreadHandle> capture_current_native_thread();

// Waits at most `timeout_ms` for the captured thread to end.
NativeThreadWait wait_for_native_thread(const NativeThreadHandle& handle, int timeout_ms);

} // namespace zorvan::desktop::agent_detail
