#pragma once

#include <QtGlobal>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zorvan::process_memory {

struct ProcessIdentity {
    std::uint64_t pid = 0;
    // Linux: the start time from /proc/<pid>/stat in clock ticks since boot; an
    // opaque token that is only compared, never turned into a date.
    std::uint64_t start_time = 0;
    std::uint64_t scope_a = 0;
    std::uint64_t scope_b = 0;
    std::uint32_t discriminator = 0;

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

inline constexpr std::int32_t kExitStateRunning = 0;
inline constexpr std::int32_t kExitStateExited = 1;
inline constexpr std::int32_t kExitStateUnavailable = 2;

// A watched process. Implementations answer from the platform; a failed query
// becomes "no value", false or state 2, never an exception.
class Process {
public:
    virtual ~Process() = default;
    virtual ProcessIdentity identity() const = 0;
    virtual std::shared_ptr<void> scope_anchor() const { return {}; }
    virtual std::int32_t exit_state() const = 0;
    virtual std::optional<std::uint64_t> memory_usage() const = 0;
    virtual bool is_outside_job() const { return true; }
    virtual std::optional<bool> job_membership() const { return std::nullopt; }
};

enum ProcessOpenStatus : std::int32_t {
    kProcessOpened = 0,
    kProcessIsCaller = 1,
    kProcessExited = 2,
    kProcessNotAvailable = 3,
    kProcessOpenFailed = 4,
};

struct ProcessOpenResult {
    std::int32_t status = kProcessNotAvailable;
    std::shared_ptr<Process> process;
};

enum RegisterResult : std::int32_t {
    kRegistered = 0,
    kAlreadyRegistered = 1,
    kOwnerProcess = 2,
    kRegisterExited = 3,
    kRegisterFailed = 4,
};

inline constexpr std::size_t kMaxRegistryCapacity = 64;

struct MemorySampleEntry {
    ProcessIdentity identity;
    std::uint64_t working_set = 0;
    bool working_set_known = false;
    std::int32_t state = kExitStateUnavailable;
};

struct MemorySample {
    std::uint64_t total_bytes = 0;
    std::uint64_t generation = 0;
    std::uint64_t counted = 0;
    bool complete = false;
    bool all_outside_job = true;
    bool job_membership_stable = true;
    bool any_in_job = false;
    std::array<MemorySampleEntry, kMaxRegistryCapacity> entries{};
    std::uint64_t entry_count = 0;
};

// The native handle of a connected local socket (on Linux its descriptor).
using PipeHandle = qintptr;

std::uint32_t current_process_id();

// The process on the other end of a connected local socket; status 0 or 4.
ProcessOpenResult open_named_pipe_client(PipeHandle pipe);

// True only while `process` (opened by open_named_pipe_client) still runs and
// still holds the socket; with `check_token` the socket's credentials must also
// carry that process's own user and login session.
bool verify_named_pipe_client(PipeHandle pipe, const std::shared_ptr<Process>& process, bool check_token);

// Bounded set of peer processes, safe to use from several threads. Platform
// queries never run under the lock; a generation read before and after tells
// a sample or registration that the slots changed meanwhile.
class Registry {
public:
    static std::unique_ptr<Registry> create(std::uint64_t owner_pid, std::uint64_t capacity);

    std::uint64_t generation() const;
    void set_change_callback(std::function<void()> callback);
    RegisterResult register_process(const ProcessOpenResult& opened);
    void mark_incomplete();
    MemorySample sample();

private:
    Registry(std::uint64_t owner_pid, std::uint64_t capacity);

    struct Slot {
        ProcessIdentity identity;
        std::shared_ptr<Process> process;
    };
    using Slots = std::array<Slot, kMaxRegistryCapacity>;

    // Under the lock: advance the generation, or latch incomplete at its ceiling.
    void advance_generation_locked();

    const std::uint64_t owner_pid_;
    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    Slots slots_{};
    std::uint64_t pinned_scope_a_ = 0;
    std::uint64_t pinned_scope_b_ = 0;
    bool scope_pinned_ = false;
    std::shared_ptr<void> pinned_anchor_;
    std::uint64_t generation_ = 0;
    bool incomplete_ = false;
    std::function<void()> change_callback_;
};

} // namespace zorvan::process_memory
