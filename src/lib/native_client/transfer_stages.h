#pragma once

#include "native_client/transfer_resources.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace zorvan::native {

// How the io stages of one owner are ordered.
enum class TransferIoPolicy : int {
    serialized = 0,  // one at a time, in submission order
    concurrent = 1,
};

// Stop flags of one job. Flags only ever turn on.
struct TransferStageStop {
    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
    std::atomic<bool> source_changed{false};
};

class TransferStageCancelled : public std::runtime_error {
public:
    TransferStageCancelled();
};

namespace transfer_stage_detail {

template <typename F>
using StageResult = std::invoke_result_t<F&, const std::atomic<bool>&>;

// Holds the promise of one stage; shared by the submitter and the governor task.
template <typename F, typename R>
struct Producer {
    std::promise<R> promise;
    F work;

    explicit Producer(F&& stage_work) : work(std::move(stage_work)) {}

    void run(const std::atomic<bool>& cancelled) {
        try {
            if constexpr (std::is_void_v<R>) {
                work(cancelled);
                promise.set_value();
            } else {
                promise.set_value(work(cancelled));
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }
};

[[noreturn]] void throw_worker_wait();
void throw_if_worker_thread();
// Starts queued tasks when the caller blocks the governor's own thread.
void pump_governor(TransferResources* resources);
void poll_pause();
bool governor_closed(TransferResources& resources);

}  // namespace transfer_stage_detail

// Turns one step into a governor task; empty when the governor refused it for now.
template <typename F>
std::optional<std::future<transfer_stage_detail::StageResult<std::decay_t<F>>>> submit_transfer_stage(
    TransferResources& resources, const std::shared_ptr<TransferResourceOwner>& owner, TransferWorkStage stage,
    F&& work, TransferIoPolicy policy, TransferTaskCompletion completion) {
    using Work = std::decay_t<F>;
    using R = transfer_stage_detail::StageResult<Work>;
    auto producer = std::make_shared<transfer_stage_detail::Producer<Work, R>>(Work(std::forward<F>(work)));
    std::future<R> future = producer->promise.get_future();
    TransferTaskWork task = [producer](const std::atomic<bool>& cancelled) { producer->run(cancelled); };
    bool accepted = false;
    switch (stage) {
    case TransferWorkStage::cpu:
        accepted = resources.submit_cpu(owner, std::move(task), std::move(completion));
        break;
    case TransferWorkStage::io:
        accepted = resources.submit_io(owner, policy == TransferIoPolicy::serialized ? owner : nullptr,
                                       std::move(task), std::move(completion));
        break;
    case TransferWorkStage::checkpoint:
        accepted = resources.submit_checkpoint(owner, std::move(task), std::move(completion));
        break;
    case TransferWorkStage::network:
        accepted = resources.submit_network(owner, std::move(task), std::move(completion));
        break;
    }
    if (!accepted) {
        return std::nullopt;
    }
    return future;
}

// One job's governor, owners and stop flags. Copies share everything.
class TransferStageContext {
public:
    TransferStageContext() = default;

    bool stop_requested() const;
    void stop() const;
    std::shared_ptr<TransferMemoryReservation> reserve(qint64 bytes, qint64 max_bytes,
                                                       std::optional<qint64> buffer_bytes) const;
    void cancel_memory_wait() const;

    template <typename F>
    auto submit(TransferWorkStage stage, F&& work, TransferIoPolicy policy = TransferIoPolicy::serialized) const {
        return submit_owned(stage, owner_for(stage), std::forward<F>(work), policy);
    }

    template <typename F>
    std::optional<std::future<transfer_stage_detail::StageResult<std::decay_t<F>>>> submit_owned(
        TransferWorkStage stage, const std::shared_ptr<TransferResourceOwner>& owner, F&& work,
        TransferIoPolicy policy = TransferIoPolicy::serialized) const {
        transfer_stage_detail::throw_if_worker_thread();
        if (stop_requested() || !owner || owner->stop_requested()) {
            stop();
            throw TransferStageCancelled();
        }
        const std::shared_ptr<TransferResources> resources = resources_.lock();
        if (!resources || transfer_stage_detail::governor_closed(*resources)) {
            throw TransferStageCancelled();
        }
        return submit_transfer_stage(*resources, owner, stage, std::forward<F>(work), policy, {});
    }

    // Blocks until the stage has run; retries a refused submission every millisecond.
    template <typename F>
    auto run(TransferWorkStage stage, F&& work, TransferIoPolicy policy = TransferIoPolicy::serialized) const {
        return run_owned(stage, owner_for(stage), std::forward<F>(work), policy);
    }

    const std::shared_ptr<TransferResourceOwner>& work_owner() const { return work_owner_; }
    const std::shared_ptr<TransferResourceOwner>& checkpoint_owner() const { return checkpoint_owner_; }
    const std::shared_ptr<TransferResourceOwner>& network_owner() const { return network_owner_; }
    const std::shared_ptr<TransferStageStop>& stop_block() const { return stop_block_; }
    std::shared_ptr<TransferResources> resources() const { return resources_.lock(); }

private:
    friend class TransferStageScope;

    const std::shared_ptr<TransferResourceOwner>& owner_for(TransferWorkStage stage) const;
    void cancel_active_owners() const;

    template <typename F>
    transfer_stage_detail::StageResult<std::decay_t<F>> run_owned(TransferWorkStage stage,
                                                                  const std::shared_ptr<TransferResourceOwner>& owner,
                                                                  F&& work, TransferIoPolicy policy) const {
        using Work = std::decay_t<F>;
        transfer_stage_detail::throw_if_worker_thread();
        auto holder = std::make_shared<Work>(std::forward<F>(work));
        while (true) {
            transfer_stage_detail::throw_if_worker_thread();
            if (stop_requested() || !owner || owner->stop_requested()) {
                break;
            }
            std::shared_ptr<TransferResources> resources = resources_.lock();
            if (!resources || transfer_stage_detail::governor_closed(*resources)) {
                throw TransferStageCancelled();
            }
            auto future = submit_transfer_stage(
                *resources, owner, stage,
                [holder](const std::atomic<bool>& cancelled) { return (*holder)(cancelled); }, policy, {});
            if (!future) {
                transfer_stage_detail::pump_governor(resources.get());
                resources.reset();
                transfer_stage_detail::poll_pause();
                continue;
            }
            resources.reset();
            while (true) {
                if (future->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                    return future->get();
                }
                if (stop_block_->stop.load() || stop_block_->pause.load()) {
                    cancel_active_owners();
                }
                transfer_stage_detail::pump_governor(resources_.lock().get());
                transfer_stage_detail::poll_pause();
            }
        }
        stop();
        throw TransferStageCancelled();
    }

    std::weak_ptr<TransferResources> resources_;
    std::shared_ptr<TransferResourceOwner> work_owner_;
    std::shared_ptr<TransferResourceOwner> checkpoint_owner_;
    std::shared_ptr<TransferResourceOwner> network_owner_;
    std::shared_ptr<TransferStageStop> stop_block_;
};

// Registers a job's owners on the orchestrating thread; on destruction stops the job and
// waits until every stage of it is gone.
class TransferStageScope {
public:
    TransferStageScope(const std::shared_ptr<TransferResources>& resources,
                       std::shared_ptr<TransferStageStop> stop_block, int work_weight);
    ~TransferStageScope();
    TransferStageScope(const TransferStageScope&) = delete;
    TransferStageScope& operator=(const TransferStageScope&) = delete;

    const TransferStageContext& context() const { return context_; }

private:
    std::unique_ptr<QObject> anchor_;
    TransferStageContext context_;
};

}  // namespace zorvan::native
