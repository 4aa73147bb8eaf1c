#pragma once

// The mark the transfer-queue service leaves while one of its operations is with a worker: the
// runtime reset advances it, the update installation waits while it is set. Runtime thread.

#include <cstdint>

namespace zorvan::desktop::agent_detail {

// Set while the transfer-queue service has handed one of its operations to a worker; the counter
// tells a late failure of that hand-off from a newer one.
struct AgentVaultSessionMarker {
    std::uint64_t counter = 0;
    bool busy = false;
};

} // namespace zorvan::desktop::agent_detail
