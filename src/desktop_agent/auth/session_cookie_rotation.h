#pragma once

// Orders the session cookies that the agent's REST clients see rotated: adoptions happen in the
// order the rotations were seen, so an older cookie never replaces a newer one, and of the
// credential-store writes queued for them only the newest of the current session runs. One per
// sign-in service, shared with every rotation handler and write job.

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zorvan::desktop::agent_detail {

class AgentSessionCookieRotationCoordinator {
public:
    // Any thread: the tag of a rotation just seen.
    std::uint64_t next_rotation();
    // Runtime thread: true when `tag` is newer than every rotation claimed before; it then becomes
    // the newest, also when the caller goes on to drop the cookie.
    bool claim_rotation(std::uint64_t tag);

    struct WriteTicket {
        std::uint64_t generation = 0;
        std::uint64_t sequence = 0;
    };
    // Any thread: a ticket for a credential-store write; every later ticket supersedes it.
    WriteTicket request_write();
    // The session was cleared: every write queued so far is dropped.
    void drop_queued_writes();
    // Worker thread: runs `write` under the write lock when `ticket` is still the newest write of
    // the current session; true when it ran.
    template <typename Write>
    bool run_write(const WriteTicket& ticket, Write&& write) {
        std::lock_guard lock(write_mutex_);
        if (persistence_generation_.load() != ticket.generation ||
            latest_requested_persistence_sequence_.load() != ticket.sequence) {
            return false;
        }
        write();
        return true;
    }

private:
    std::atomic<std::uint64_t> rotation_sequence_{0};
    std::uint64_t last_adopted_sequence_ = 0;
    std::atomic<std::uint64_t> persistence_generation_{0};
    std::atomic<std::uint64_t> persistence_request_sequence_{0};
    std::atomic<std::uint64_t> latest_requested_persistence_sequence_{0};
    std::mutex write_mutex_;
};

} // namespace zorvan::desktop::agent_detail
