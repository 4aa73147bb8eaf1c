#pragma once

#include <atomic>
#include <memory>

namespace zorvan::native {

class TransferResources;

// Refreshes a governor's host-memory sample from its own low-priority thread
// ("NativeTransferMemory") in place of the governor's timer. Built and started on the
// governor's thread; stopped from any thread.
class TransferMemorySampler {
public:
    TransferMemorySampler(TransferResources* owner, std::shared_ptr<std::atomic<bool>> stop_flag, int interval_ms);
    ~TransferMemorySampler();
    TransferMemorySampler(const TransferMemorySampler&) = delete;
    TransferMemorySampler& operator=(const TransferMemorySampler&) = delete;

    bool start();
    // False when called from the sampling thread itself, which then only asks itself to quit.
    bool stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvan::native
