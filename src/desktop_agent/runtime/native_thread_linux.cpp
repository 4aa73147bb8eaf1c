#include "desktop_agent/runtime/native_thread.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zorvan::desktop::agent_detail {

struct NativeThreadHandle {
    std::atomic<bool> ended{false};
};

namespace {

// Thread-local destructors run while the native thread exits, after QThread has emitted
// `finished`, so the flag they raise marks the real end of the thread.
struct NativeThreadSentinel {
    std::vector<std::shared_ptr<NativeThreadHandle>> handles;
    ~NativeThreadSentinel() {
        for (const auto& handle : handles) {
            handle->ended.store(true, std::memory_order_release);
        }
    }
};

} // namespace

std::shared_ptr<NativeThreadHandle> capture_current_native_thread() {
    thread_local NativeThreadSentinel sentinel;
    auto handle = std::make_shared<NativeThreadHandle>();
    sentinel.handles.push_back(handle);
    return handle;
}

NativeThreadWait wait_for_native_thread(const NativeThreadHandle& handle, int timeout_ms) {
    if (handle.ended.load(std::memory_order_acquire)) {
        return NativeThreadWait::ended;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return handle.ended.load(std::memory_order_acquire) ? NativeThreadWait::ended : NativeThreadWait::timed_out;
}

} // namespace zorvan::desktop::agent_detail
