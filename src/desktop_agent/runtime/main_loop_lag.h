#pragma once

// The main-loop watchdog's counters: written by the lifecycle's watchdog on the main thread, read
// by the snapshot builder on the runtime thread, hence atomic.

#include <atomic>
#include <cstdint>

namespace zorvan::desktop::agent_detail {

struct AgentMainLoopLag {
    std::atomic<std::int64_t> last_ms{0};
    std::atomic<std::int64_t> max_ms{0};
};

} // namespace zorvan::desktop::agent_detail
