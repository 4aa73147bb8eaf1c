// Transfer memory: the host sample and the budget drawn from it, and reservations granted from that budget
// through one fair first-come line of waiting owners, within the waiter and record caps.
#include "native_client/transfer_resources.h"

#include "native_client/transfer_host_memory.h"
#include "native_client/transfer_resources_state.h"

#include <QThread>

#include <algorithm>
#include <stdexcept>

namespace zorvan::native {

namespace transfer_resource_detail {

void recompute_budget_locked(State& s) {
    s.snap.windows_job_bounded = false;
    s.snap.windows_job_budget_bytes = 0;
    if (s.snap.fixed_ceiling_bytes != 0) {
        s.snap.memory_probe_valid = false;
        s.snap.memory_budget_bytes = s.snap.fixed_ceiling_bytes;
        return;
    }
    const TransferHostMemory& host = s.host;
    const TransferMemoryBudgetResult result =
        compute_transfer_memory_budget(host, s.snap.limits.memory_percent, s.managed_resident_at_sample);
    if (host.windows_agent_in_job_known && host.windows_agent_in_job && host.host_valid && host.peers_complete &&
        !host.pressure_truncated && host.pressure_count <= kTransferHostMemoryRows) {
        TransferHostMemory job_view = host;
        for (quint64 i = 0; i < job_view.pressure_count; ++i) {
            if (job_view.pressure[i].job_usage_row) {
                job_view.pressure[i].usage_known = false;
            }
        }
        const TransferMemoryBudgetResult job =
            compute_transfer_memory_budget(job_view, s.snap.limits.memory_percent, s.managed_resident_at_sample);
        s.snap.windows_job_bounded = true;
        s.snap.windows_job_budget_bytes = std::min(job.budget_bytes, kTransferJobBudgetCapBytes);
    }
    if (result.complete) {
        s.snap.memory_budget_bytes = result.budget_bytes;
        s.snap.memory_probe_valid = true;
    } else {
        // An incomplete sample may only lower the budget, never above what is already reserved.
        s.snap.memory_budget_bytes =
            std::min({s.snap.memory_budget_bytes, s.snap.managed_reserved_bytes, result.budget_bytes});
        s.snap.memory_probe_valid = false;
    }
}

void refresh_memory(ProbeState& probe) {
    if (probe.in_progress.exchange(true)) {
        return; // one probe at a time; a concurrent request is dropped, not queued
    }
    struct ClearInProgress {
        ProbeState& probe;
        ~ClearInProgress() { probe.in_progress.store(false); }
    } clear{probe};

    const std::shared_ptr<State> state = probe.state.lock();
    if (!state) {
        return;
    }
    quint64 generation = 0;
    quint64 resident_changes = 0;
    quint64 invalidations = 0;
    quint64 managed_resident = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->snap.closed) {
            return;
        }
        if (state->probe_generation == kMaxU64) {
            state->host.host_valid = false;
            recompute_budget_locked(*state);
            schedule_capacity_notification(*state);
            return;
        }
        generation = ++state->probe_generation;
        resident_changes = state->resident_changes;
        invalidations = state->invalidations;
        managed_resident = state->snap.managed_resident_bytes;
    }
    TransferHostMemory sample;
    try {
        sample = probe.probe();
    } catch (...) {
        sample = TransferHostMemory{};
    }
    std::lock_guard lock(state->mutex);
    if (state->snap.closed || state->snap.sample_generation >= generation) {
        return;
    }
    if (state->invalidations != invalidations || state->invalidation_overflow) {
        sample.peers_complete = false;
        sample.pressure_complete = false;
    }
    state->snap.sample_generation = generation;
    state->host = sample;
    state->managed_resident_at_sample = state->resident_changes == resident_changes ? managed_resident : 0;
    recompute_budget_locked(*state);
    schedule_capacity_notification(*state);
}

namespace {

void invalidate_memory(State& s) {
    std::lock_guard lock(s.mutex);
    if (s.snap.closed) {
        return;
    }
    if (s.invalidations == kMaxU64) {
        s.invalidation_overflow = true;
    } else {
        ++s.invalidations;
    }
    s.host.peers_complete = false;
    s.host.pressure_complete = false;
    recompute_budget_locked(s);
    schedule_capacity_notification(s);
}

} // namespace
} // namespace transfer_resource_detail

using namespace transfer_resource_detail;

bool TransferResources::set_periodic_refresh(bool enabled) {
    if (QThread::currentThread() != thread()) {
        return false;
    }
    {
        std::lock_guard lock(impl_->state->mutex);
        if (impl_->state->snap.closed) {
            return false;
        }
    }
    if (enabled) {
        impl_->refresh_timer->start();
    } else {
        impl_->refresh_timer->stop();
    }
    return true;
}

std::function<void()> TransferResources::memory_refresh_callback() const {
    return [weak = std::weak_ptr<ProbeState>(impl_->probe)] {
        if (auto probe = weak.lock()) {
            refresh_memory(*probe);
        }
    };
}

std::function<void()> TransferResources::memory_invalidation_callback() const {
    return [weak = std::weak_ptr<State>(impl_->state)] {
        if (auto state = weak.lock()) {
            invalidate_memory(*state);
        }
    };
}

namespace {

struct ReserveRequest {
    std::shared_ptr<Owner> owner;
    quint64 bytes = 0;
    quint64 max_bytes = 0;
    WaitBuffer buffer;
    quint64 companion_bytes = 0;
    std::shared_ptr<TransferMemoryReservation> companion;
};

bool owner_eligible_locked(const State& s, const Owner& o) {
    const bool job = s.snap.windows_job_bounded;
    if (o.closed.load() || o.retiring || o.live_reservations.load() >= o.weight) {
        return false;
    }
    const quint64 need = o.wait_max_bytes + (job ? o.wait_companion_bytes : 0);
    const quint64 budget =
        job && o.wait_buffer.page_aligned ? s.snap.windows_job_budget_bytes : s.snap.memory_budget_bytes;
    if (need > budget) {
        return false; // could never fit: does not hold up smaller requests behind it
    }
    return !job || o.failed_sample_generation == 0 || o.failed_sample_generation != s.snap.sample_generation;
}

void renumber_waiters_locked(State& s) {
    std::array<Owner*, kTransferMaxMemoryWaiters> waiting{};
    std::size_t count = 0;
    for (const auto& weak : s.owners) {
        auto owner = weak.lock();
        if (owner && owner->waiting && count < waiting.size()) {
            waiting[count++] = owner.get();
        }
    }
    std::sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Owner* a, const Owner* b) { return a->wait_sequence < b->wait_sequence; });
    for (std::size_t i = 0; i < count; ++i) {
        waiting[i]->wait_sequence = i + 1;
    }
    s.waiter_sequence = count;
}

std::shared_ptr<TransferMemoryReservation> reserve_managed(const std::shared_ptr<State>& state_ptr,
                                                           ReserveRequest request) {
    State& s = *state_ptr;
    quint64 bytes = request.bytes;
    quint64 max_bytes = request.max_bytes;
    quint64 rounded = 0;
    if (request.buffer.page_aligned && request.buffer.bytes != 0) {
        const quint64 page = transfer_system_page_size();
        if (page == 0 || request.buffer.bytes > kMaxU64 - page) {
            return {};
        }
        rounded = (request.buffer.bytes + page - 1) / page * page;
        const quint64 extra = rounded > bytes ? rounded - bytes : 0;
        if (max_bytes > kMaxU64 - extra) {
            return {};
        }
        bytes += extra;
        max_bytes += extra;
    }
    if (max_bytes > kMaxU64 - request.companion_bytes) {
        return {};
    }
    auto reservation = Access::make_reservation(state_ptr, bytes);
    Owner* owner = request.owner.get();

    std::lock_guard lock(s.mutex);
    if (bytes == 0 || max_bytes < bytes || s.snap.closed) {
        return {};
    }
    if (owner != nullptr) {
        if (owner->closed.load() || owner->context == nullptr || owner->retiring) {
            return {};
        }
        if (!owner->waiting) {
            if (s.snap.memory_waiters >= kTransferMaxMemoryWaiters) {
                return {};
            }
            if (s.waiter_sequence == kMaxU64) {
                renumber_waiters_locked(s);
            }
            owner->waiting = true;
            owner->wait_bytes = bytes;
            owner->wait_max_bytes = max_bytes;
            owner->wait_buffer = WaitBuffer{rounded != 0 ? request.buffer.bytes : 0, request.buffer.page_aligned};
            owner->wait_companion_bytes = request.companion_bytes;
            owner->failed_sample_generation = 0;
            owner->wait_sequence = ++s.waiter_sequence;
            ++s.snap.memory_waiters;
        } else if (owner->wait_bytes != bytes || owner->wait_max_bytes != max_bytes ||
                   owner->wait_companion_bytes != request.companion_bytes ||
                   !(owner->wait_buffer ==
                     WaitBuffer{rounded != 0 ? request.buffer.bytes : 0, request.buffer.page_aligned})) {
            return {};
        }
    }

    // With no other waiter registered the line has nobody ahead of this request.
    std::shared_ptr<Owner> first;
    if (s.snap.memory_waiters > (owner != nullptr ? 1u : 0u)) {
        for (const auto& weak : s.owners) {
            auto candidate = weak.lock();
            if (candidate && candidate->waiting && owner_eligible_locked(s, *candidate) &&
                (!first || candidate->wait_sequence < first->wait_sequence)) {
                first = std::move(candidate);
            }
        }
    }

    const bool job = s.snap.windows_job_bounded;
    const quint64 avail =
        job && request.buffer.page_aligned ? s.snap.windows_job_budget_bytes : s.snap.memory_budget_bytes;
    const quint64 charge = job ? request.companion_bytes : 0;
    const quint64 records_needed = 1 + (charge != 0 ? 1 : 0);
    const bool grant = (!first || first.get() == owner) && max_bytes + charge <= avail &&
                       s.snap.reservation_records + records_needed <= kTransferMaxReservationRecords &&
                       (owner == nullptr || (owner->live_reservations.load() < owner->weight &&
                                             (!job || owner->failed_sample_generation == 0 ||
                                              owner->failed_sample_generation != s.snap.sample_generation))) &&
                       s.snap.managed_reserved_bytes <= avail &&
                       bytes + charge <= avail - s.snap.managed_reserved_bytes;
    if (!grant) {
        return {};
    }

    if (job && rounded != 0) {
        int error = 0;
        void* buffer = commit_transfer_buffer(rounded, &error);
        if (buffer == nullptr) {
            s.snap.windows_job_allocation_error = error;
            if (owner != nullptr) {
                owner->failed_sample_generation = s.snap.sample_generation;
            }
            return {};
        }
        s.snap.windows_job_allocation_error = 0;
        s.snap.windows_job_committed_bytes += rounded;
        Access::set_buffer(*reservation, buffer, request.buffer.bytes, rounded);
    }

    if (charge != 0 && request.companion) {
        Access::active_of(*request.companion) = true;
    }
    s.snap.managed_reserved_bytes += bytes + charge;
    s.snap.reservation_records += records_needed;
    if (owner != nullptr) {
        Access::owner_of(*reservation) = request.owner;
        owner->live_reservations.fetch_add(1);
        owner->waiting = false;
        --s.snap.memory_waiters;
        if (s.snap.memory_waiters > 0) {
            schedule_capacity_notification(s);
        }
    }
    Access::active_of(*reservation) = true;
    return reservation;
}

} // namespace

std::shared_ptr<TransferMemoryReservation> TransferResources::reserve(
    const std::shared_ptr<TransferResourceOwner>& owner, quint64 bytes, quint64 max_bytes) {
    auto record = Access::record(owner);
    if (!record || !same_state(record->state, impl_->state)) {
        return {};
    }
    return reserve_managed(impl_->state, ReserveRequest{record, bytes, max_bytes == 0 ? bytes : max_bytes, {}, 0, {}});
}

std::shared_ptr<TransferMemoryReservation> TransferResources::reserve_page_aligned(
    const std::shared_ptr<TransferResourceOwner>& owner, quint64 bytes, quint64 buffer_bytes, quint64 max_bytes) {
    auto record = Access::record(owner);
    if (!record || !same_state(record->state, impl_->state) || bytes < buffer_bytes) {
        return {};
    }
    return reserve_managed(
        impl_->state,
        ReserveRequest{record, bytes, max_bytes == 0 ? bytes : max_bytes, WaitBuffer{buffer_bytes, true}, 0, {}});
}

std::pair<std::shared_ptr<TransferMemoryReservation>, std::shared_ptr<TransferMemoryReservation>>
TransferResources::reserve_with_companion(const std::shared_ptr<TransferResourceOwner>& owner, quint64 bytes,
                                          quint64 buffer_bytes, quint64 companion_bytes) {
    auto record = Access::record(owner);
    if (!record || !same_state(record->state, impl_->state) || buffer_bytes == 0 || bytes < buffer_bytes ||
        companion_bytes == 0) {
        return {};
    }
    auto companion = Access::make_reservation(impl_->state, companion_bytes);
    auto main = reserve_managed(
        impl_->state, ReserveRequest{record, bytes, bytes, WaitBuffer{buffer_bytes, true}, companion_bytes, companion});
    if (!main) {
        return {};
    }
    if (!Access::active_of(*companion)) {
        companion.reset();
    }
    return {std::move(main), std::move(companion)};
}

std::shared_ptr<TransferMemoryReservation> TransferResources::reserve_unowned(quint64 bytes) {
    return reserve_managed(impl_->state, ReserveRequest{{}, bytes, bytes, {}, 0, {}});
}

void TransferResources::cancel_memory_wait(const std::shared_ptr<TransferResourceOwner>& owner) {
    auto record = Access::record(owner);
    if (!record || !same_state(record->state, impl_->state)) {
        return;
    }
    State& s = *impl_->state;
    std::lock_guard lock(s.mutex);
    if (record->waiting) {
        record->waiting = false;
        --s.snap.memory_waiters;
        schedule_capacity_notification(s);
    }
}

TransferMemoryReservation::TransferMemoryReservation(std::shared_ptr<transfer_resource_detail::State> state,
                                                     quint64 capacity)
    : state_(std::move(state)), capacity_(capacity) {}

TransferMemoryReservation::~TransferMemoryReservation() {
    if (buffer_ != nullptr) {
        release_transfer_buffer(buffer_, buffer_bytes_);
    }
    if (active_) {
        State& s = *state_;
        std::lock_guard lock(s.mutex);
        s.snap.managed_reserved_bytes -= capacity_.load();
        s.snap.windows_job_committed_bytes -= buffer_bytes_;
        --s.snap.reservation_records;
        if (owner_) {
            owner_->live_reservations.fetch_sub(1);
        }
        const quint64 resident = resident_bytes_.load();
        s.snap.managed_resident_bytes -= resident;
        if (resident != 0) {
            ++s.resident_changes;
        }
        schedule_capacity_notification(s);
    }
}

bool TransferMemoryReservation::reduce_to(quint64 bytes) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    const quint64 current = capacity_.load();
    if (!active_ || bytes == 0 || bytes > current || bytes < resident_bytes_.load() || bytes < buffer_bytes_) {
        return false;
    }
    s.snap.managed_reserved_bytes -= current - bytes;
    capacity_.store(bytes);
    schedule_capacity_notification(s);
    return true;
}

bool TransferMemoryReservation::set_resident_bytes(quint64 bytes) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (bytes > capacity_.load()) {
        return false;
    }
    const quint64 previous = resident_bytes_.load();
    s.snap.managed_resident_bytes = s.snap.managed_resident_bytes - previous + bytes;
    ++s.resident_changes;
    resident_bytes_.store(bytes);
    return true;
}

void TransferMemoryReservation::retain(std::shared_ptr<void> resource) {
    if (!resource) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    if (retained_ && retained_ != resource) {
        throw std::logic_error("Transfer memory already retains a different resource");
    }
    retained_ = std::move(resource);
}

void TransferMemoryReservation::drop_retained() {
    std::shared_ptr<void> dropped;
    std::lock_guard lock(state_->mutex);
    dropped = std::move(retained_); // released after the unlock: declared before the lock
}

} // namespace zorvan::native
