#include "native_client/transfer_stages.h"

#include <QThread>

namespace zorvan::native {

namespace {
constexpr auto kStagePollInterval = std::chrono::milliseconds(1);
constexpr quint64 kCheckpointOwnerWeight = 256;
constexpr quint64 kNetworkOwnerWeight = 256;
}  // namespace

TransferStageCancelled::TransferStageCancelled() : std::runtime_error("Transfer processing stopped.") {}

namespace transfer_stage_detail {

void throw_worker_wait() { throw std::logic_error("Shared transfer workers cannot wait for transfer stages."); }

void throw_if_worker_thread() {
    if (is_transfer_worker_thread()) {
        throw_worker_wait();
    }
}

void pump_governor(TransferResources* resources) {
    if (resources != nullptr && resources->thread() == QThread::currentThread()) {
        resources->run_pending_completions();
    }
}

void poll_pause() { std::this_thread::sleep_for(kStagePollInterval); }

bool governor_closed(TransferResources& resources) { return resources.snapshot().closed; }

}  // namespace transfer_stage_detail

bool TransferStageContext::stop_requested() const {
    return !stop_block_ || stop_block_->stop.load() || stop_block_->pause.load() || !work_owner_ ||
           work_owner_->stop_requested() || resources_.expired();
}

void TransferStageContext::cancel_active_owners() const {
    const std::shared_ptr<TransferResources> resources = resources_.lock();
    if (!resources) {
        return;
    }
    if (work_owner_ && !work_owner_->stop_requested()) {
        resources->cancel_owner(work_owner_);
    }
    if (network_owner_ && !network_owner_->stop_requested()) {
        resources->cancel_owner(network_owner_);
    }
}

// Checkpoint stages are left to finish: they make a job's progress durable.
void TransferStageContext::stop() const { cancel_active_owners(); }

std::shared_ptr<TransferMemoryReservation> TransferStageContext::reserve(qint64 bytes, qint64 max_bytes,
                                                                         std::optional<qint64> buffer_bytes) const {
    transfer_stage_detail::throw_if_worker_thread();
    if (bytes <= 0) {
        throw std::invalid_argument("Transfer operation memory must be positive.");
    }
    try {
        if (stop_requested()) {
            throw TransferStageCancelled();
        }
        const std::shared_ptr<TransferResources> resources = resources_.lock();
        if (!resources || transfer_stage_detail::governor_closed(*resources)) {
            throw TransferStageCancelled();
        }
        const auto to_u64 = [](qint64 value) { return value > 0 ? static_cast<quint64>(value) : quint64{0}; };
        if (buffer_bytes) {
            return resources->reserve_page_aligned(work_owner_, to_u64(bytes), to_u64(*buffer_bytes),
                                                   to_u64(max_bytes));
        }
        return resources->reserve(work_owner_, to_u64(bytes), to_u64(max_bytes));
    } catch (...) {
        stop();
        throw;
    }
}

void TransferStageContext::cancel_memory_wait() const {
    transfer_stage_detail::throw_if_worker_thread();
    if (const std::shared_ptr<TransferResources> resources = resources_.lock()) {
        resources->cancel_memory_wait(work_owner_);
    }
}

const std::shared_ptr<TransferResourceOwner>& TransferStageContext::owner_for(TransferWorkStage stage) const {
    switch (stage) {
    case TransferWorkStage::cpu:
    case TransferWorkStage::io:
        return work_owner_;
    case TransferWorkStage::checkpoint:
        return checkpoint_owner_;
    case TransferWorkStage::network:
        return network_owner_;
    }
    throw std::invalid_argument("Unknown transfer stage.");
}

TransferStageScope::TransferStageScope(const std::shared_ptr<TransferResources>& resources,
                                       std::shared_ptr<TransferStageStop> stop_block, int work_weight)
    : anchor_(std::make_unique<QObject>()) {
    transfer_stage_detail::throw_if_worker_thread();
    if (!resources || !stop_block) {
        throw TransferStageCancelled();
    }
    context_.resources_ = resources;
    context_.stop_block_ = std::move(stop_block);
    const quint64 weight = work_weight > 0 ? static_cast<quint64>(work_weight) : 0;
    context_.work_owner_ = resources->register_owner(anchor_.get(), weight);
    context_.checkpoint_owner_ = resources->register_owner(anchor_.get(), kCheckpointOwnerWeight);
    context_.network_owner_ = resources->register_owner(anchor_.get(), kNetworkOwnerWeight);
    if (!context_.work_owner_ || !context_.checkpoint_owner_ || !context_.network_owner_) {
        throw TransferStageCancelled();
    }
}

TransferStageScope::~TransferStageScope() {
    context_.stop();
    const auto busy = [this] {
        for (const auto* owner : {&context_.work_owner_, &context_.checkpoint_owner_, &context_.network_owner_}) {
            if (*owner && !(*owner)->idle()) {
                return true;
            }
        }
        return false;
    };
    while (busy()) {
        transfer_stage_detail::pump_governor(context_.resources_.lock().get());
        transfer_stage_detail::poll_pause();
    }
    context_ = TransferStageContext();
    anchor_.reset();
}

}  // namespace zorvan::native
