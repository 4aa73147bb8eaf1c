#pragma once

#include "native_client/transfer_resources.h"
#include "support/test_support.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace zorvan::native::testing {

inline constexpr quint64 kGiB = 1024ull * 1024 * 1024;
inline constexpr quint64 kMiB = 1024ull * 1024;

// A complete host sample whose only binding limit is a row of `budget` bytes, so the
// governor's budget is exactly `budget` at any memory_percent.
inline TransferHostMemory sample_with_budget(quint64 budget) {
    TransferHostMemory sample;
    sample.physical_total_bytes = 1024 * kGiB;
    sample.physical_available_bytes = 1024 * kGiB;
    sample.agent_resident_bytes = 0;
    sample.host_valid = true;
    TransferMemoryPressureRow row;
    row.metric = TransferMemoryMetric::charged;
    row.limit_bytes = budget;
    row.limit_known = true;
    row.usage_known = true;
    add_transfer_pressure_row(sample, row);
    return sample;
}

// The probe tests feed: returns whatever sample was set last, counting calls.
class ProbeFeed {
public:
    explicit ProbeFeed(TransferHostMemory sample) : sample_(sample) {}

    void set(const TransferHostMemory& sample) {
        std::lock_guard lock(mutex_);
        sample_ = sample;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Runs inside the next probe calls, outside the feed's lock.
    void set_hook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    TransferHostMemoryProbe probe() {
        return [this] {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                ++calls_;
                hook = hook_;
            }
            if (hook) {
                hook();
            }
            std::lock_guard lock(mutex_);
            return sample_;
        };
    }

private:
    mutable std::mutex mutex_;
    TransferHostMemory sample_;
    int calls_ = 0;
    std::function<void()> hook_;
};

// A one-shot gate that worker steps block on until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

using zorvan::test_support::drain_events;
using zorvan::test_support::wait_until;

// How long the transfer tests wait for work on the pools to land.
inline constexpr int kTransferWaitMs = 10000;

} // namespace zorvan::native::testing
