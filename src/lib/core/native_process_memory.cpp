#include "core/native_process_memory.h"

#include <limits>
#include <stdexcept>

namespace zorvan::process_memory {
namespace {

constexpr int kRegisterAttempts = 4;

} // namespace

std::unique_ptr<Registry> Registry::create(std::uint64_t owner_pid, std::uint64_t capacity) {
    if (capacity < 1 || capacity > kMaxRegistryCapacity) {
        throw std::invalid_argument("Invalid process memory registry capacity.");
    }
    return std::unique_ptr<Registry>(new Registry(owner_pid, capacity));
}

Registry::Registry(std::uint64_t owner_pid, std::uint64_t capacity) : owner_pid_(owner_pid), capacity_(capacity) {}

std::uint64_t Registry::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void Registry::set_change_callback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    change_callback_ = std::move(callback);
}

void Registry::advance_generation_locked() {
    if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
        incomplete_ = true;
        return;
    }
    ++generation_;
}

void Registry::mark_incomplete() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (incomplete_) {
            return;
        }
        incomplete_ = true;
        advance_generation_locked();
        callback = change_callback_;
    }
    if (callback) {
        callback();
    }
}

RegisterResult Registry::register_process(const ProcessOpenResult& opened) {
    if (opened.status == kProcessIsCaller) {
        return kOwnerProcess;
    }
    if (opened.status == kProcessExited) {
        return kRegisterExited;
    }
    if (opened.status != kProcessOpened || !opened.process) {
        mark_incomplete();
        return kRegisterFailed;
    }
    const std::shared_ptr<Process>& process = opened.process;
    const ProcessIdentity identity = process->identity();
    if (identity.pid == 0) {
        mark_incomplete();
        return kRegisterFailed;
    }
    if (identity.pid == owner_pid_) {
        return kOwnerProcess;
    }
    std::shared_ptr<void> anchor = process->scope_anchor();
    for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
        Slots snapshot;
        std::uint64_t seen_generation = 0;
        {
            std::unique_lock lock(mutex_);
            if (scope_pinned_ && (identity.scope_a != pinned_scope_a_ || identity.scope_b != pinned_scope_b_)) {
                lock.unlock();
                mark_incomplete();
                return kRegisterFailed;
            }
            snapshot = slots_;
            seen_generation = generation_;
        }
        if (process->exit_state() == kExitStateExited) {
            return kRegisterExited;
        }
        bool found = false;
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < capacity_ && !found; ++i) {
            const Slot& slot = snapshot[i];
            if (!slot.process) {
                if (!chosen) chosen = i;
                continue;
            }
            if (slot.process == process) {
                found = true;
                break;
            }
            const std::int32_t state = slot.process->exit_state();
            if (state == kExitStateRunning && slot.identity == identity && process->exit_state() == kExitStateRunning) {
                found = true;
            } else if (state == kExitStateExited && !chosen) {
                chosen = i;
            }
        }
        std::function<void()> callback;
        {
            std::unique_lock lock(mutex_);
            if (generation_ != seen_generation) {
                continue;
            }
            if (found) {
                return kAlreadyRegistered;
            }
            if (!chosen) {
                lock.unlock();
                mark_incomplete();
                return kRegisterFailed;
            }
            if (!scope_pinned_) {
                scope_pinned_ = true;
                pinned_scope_a_ = identity.scope_a;
                pinned_scope_b_ = identity.scope_b;
                pinned_anchor_ = anchor;
            }
            slots_[*chosen] = Slot{identity, process};
            advance_generation_locked();
            callback = change_callback_;
        }
        if (callback) {
            callback();
        }
        return kRegistered;
    }
    mark_incomplete();
    return kRegisterFailed;
}

MemorySample Registry::sample() {
    MemorySample sample;
    Slots snapshot;
    std::uint64_t seen_generation = 0;
    {
        std::lock_guard lock(mutex_);
        snapshot = slots_;
        seen_generation = generation_;
        sample.complete = !incomplete_;
    }
    struct Observed {
        bool exited = false;
        bool running = false;
        bool duplicate = false;
        std::optional<std::uint64_t> memory;
    };
    std::array<Observed, kMaxRegistryCapacity> observed{};
    for (std::size_t i = 0; i < capacity_; ++i) {
        const auto& process = snapshot[i].process;
        if (!process) {
            continue;
        }
        const std::int32_t state = process->exit_state();
        if (state == kExitStateExited) {
            observed[i].exited = true;
            continue;
        }
        if (state != kExitStateRunning) {
            sample.complete = false;
            continue;
        }
        observed[i].running = true;
        const std::optional<bool> job_before = process->job_membership();
        const bool outside_before = process->is_outside_job();
        observed[i].memory = process->memory_usage();
        const bool outside_after = process->is_outside_job();
        const std::optional<bool> job_after = process->job_membership();
        if (!(outside_before && outside_after)) {
            sample.all_outside_job = false;
        }
        if (!job_before || !job_after || *job_before != *job_after) {
            sample.job_membership_stable = false;
        }
        if (job_after && *job_after) {
            sample.any_in_job = true;
        }
        if (!observed[i].memory) {
            sample.complete = false;
            continue;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (!observed[j].running || observed[j].duplicate || !(snapshot[j].identity == snapshot[i].identity)) {
                continue;
            }
            const bool still_same = snapshot[j].process->exit_state() == kExitStateRunning &&
                                    process->exit_state() == kExitStateRunning &&
                                    snapshot[j].process->exit_state() == kExitStateRunning;
            if (!still_same) {
                sample.complete = false;
                continue;
            }
            if (observed[j].memory) {
                observed[i].duplicate = true;
                observed[j].memory = std::max(*observed[j].memory, *observed[i].memory);
            } else {
                observed[j].duplicate = true;
            }
            break;
        }
    }
    for (std::size_t i = 0; i < capacity_; ++i) {
        if (!snapshot[i].process || observed[i].exited || observed[i].duplicate) {
            continue;
        }
        MemorySampleEntry& entry = sample.entries[sample.entry_count++];
        entry.identity = snapshot[i].identity;
        entry.working_set = observed[i].memory.value_or(0);
        entry.working_set_known = observed[i].memory.has_value();
        entry.state = observed[i].running ? kExitStateRunning : kExitStateUnavailable;
        if (observed[i].memory) {
            std::uint64_t total = 0;
            if (__builtin_add_overflow(sample.total_bytes, *observed[i].memory, &total)) {
                sample.total_bytes = std::numeric_limits<std::uint64_t>::max();
                sample.complete = false;
            } else {
                sample.total_bytes = total;
            }
            ++sample.counted;
        }
    }
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (generation_ != seen_generation) {
            sample.complete = false;
        } else {
            bool pruned = false;
            for (std::size_t i = 0; i < capacity_; ++i) {
                if (snapshot[i].process && (observed[i].exited || observed[i].duplicate)) {
                    slots_[i] = Slot{};
                    pruned = true;
                }
            }
            if (pruned) {
                advance_generation_locked();
                callback = change_callback_;
            }
        }
        if (incomplete_) {
            sample.complete = false;
        }
        sample.generation = generation_;
    }
    if (callback) {
        callback();
    }
    return sample;
}

} // namespace zorvan::process_memory
