#pragma once

// Spaces the upload-session calls of every client that shares one pacer: each paced call starts
// at least `interval_ms` after the previous one. Shared across threads; its mutex guards the
// next allowed start.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zorvan::desktop::vault {

class VaultUploadApiPacer {
public:
    // A negative interval is stored as 0, which disables pacing.
    explicit VaultUploadApiPacer(std::int32_t interval_ms);

    // Blocks until this caller's turn, then moves the next turn one interval on.
    void wait_turn();
    std::int32_t interval_ms() const;

private:
    static constexpr std::int64_t kMaxWaitSliceMs = 60000;

    mutable std::mutex mutex_;
    std::condition_variable turn_changed_;
    std::int32_t interval_ms_ = 0;
    std::int64_t next_allowed_at_ms_ = 0; // wall clock, ms since the Unix epoch
};

} // namespace zorvan::desktop::vault
