#include "native_relay/transfer_source_hash.h"

#include "crypto_hash/crypto_hash.h"
#include "native_client/transfer_stages.h"

#include <QThread>

#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zorvan::native {
namespace {

using desktop::DesktopUploadSourceGuard;
using desktop::DesktopUploadSourceIdentity;
using desktop::DesktopUploadSourceReadLease;

constexpr quint64 kHashingExtraBytes = 512 * 1024;
constexpr quint64 kChunkExtraBytes = 256 * 1024;
constexpr int kSourceHashWorkOwnerWeight = 3;
constexpr int kReadSlotCount = 2;

constexpr auto kWrongThread = "Source hashing must remain on its orchestration thread.";
constexpr auto kUnsettled = "Source hash result requires settled work.";
constexpr auto kBadRequest = "Source hashing requires a verified identity and bounded reads.";
constexpr auto kUnboundedRead = "Source hash reads must be bounded.";
constexpr auto kSharedWorkerWait = "Shared transfer workers cannot wait for transfer stages.";
constexpr auto kCouldNotHash = "Could not hash the selected file.";
constexpr auto kReadOverReservation = "Source read exceeded its reserved memory.";

enum class HashState {
    reserving = 0,
    creating_digest = 1,
    reading = 2,
    verifying = 3,
    finalizing = 4,
    draining = 5,
    finished = 6,
};

struct HashStepResult {
    bool ok = false;
    std::shared_ptr<crypto::Digest> digest;
    QByteArray bytes;
};

using HashStep = std::function<HashStepResult(const std::atomic<bool>&)>;

struct HashWorkInput {
    std::shared_ptr<TransferMemoryReservation> reservation;  // keeps the hashing memory while the step exists
    std::optional<HashStep> work;
};

struct SourceChunk {
    std::shared_ptr<TransferMemoryReservation> reservation;
    QByteArray bytes;
    QString error;
    bool changed = false;
};

struct PendingSourceRead {
    std::shared_ptr<SourceChunk> chunk;
    std::optional<std::future<bool>> read;
    qint64 offset = 0;
    qint64 length = 0;
    int slot = 0;
    bool consumed = false;
};

struct ReadSlot {
    std::weak_ptr<SourceChunk> chunk;
    bool busy = false;

    bool free() const { return !busy && chunk.expired(); }
};

void check_read_length(qint64 length) {
    if (length < 1 || length > kSourceHashMaxReadBytes) {
        throw std::invalid_argument(kUnboundedRead);
    }
}

template <typename T>
bool ready(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Opens the source for one read or the final check: through the lease when there is one, else by
// path against the recorded identity.
bool open_source(DesktopUploadSourceGuard& guard, const QString& path, const DesktopUploadSourceIdentity& identity,
                 const std::shared_ptr<DesktopUploadSourceReadLease>& lease, QString* error) {
    return lease ? lease->open_guard(guard, error) : guard.open_matching(path, identity, error);
}

bool read_chunk(SourceChunk& chunk, const QString& path, const DesktopUploadSourceIdentity& identity,
                const std::shared_ptr<DesktopUploadSourceReadLease>& lease, qint64 offset, qint64 length,
                const std::atomic<bool>& cancelled) {
    if (cancelled.load()) {
        return false;
    }
    DesktopUploadSourceGuard guard;
    QString open_error;
    if (!open_source(guard, path, identity, lease, &open_error) || !guard.file().seek(offset)) {
        chunk.changed = true;
        chunk.error = desktop::upload_source_changed_message(path);
        return false;
    }
    QFile& file = guard.file();
    bool complete = false;
    const quint64 buffer_bytes = chunk.reservation->buffer_request_bytes();
    if (buffer_bytes != 0) {
        if (buffer_bytes >= static_cast<quint64>(length)) {
            char* target = static_cast<char*>(chunk.reservation->buffer());
            complete = file.read(target, length) == length;
            chunk.bytes = QByteArray::fromRawData(target, static_cast<qsizetype>(length));
        }
    } else {
        QByteArray bytes(static_cast<qsizetype>(length), Qt::Uninitialized);
        qint64 done = 0;
        while (done < length) {
            const qint64 n = file.read(bytes.data() + done, length - done);
            if (n <= 0) {
                break;
            }
            done += n;
        }
        complete = done == length;
        chunk.bytes = std::move(bytes);
    }
    if (!complete || !guard.ensure_available(&chunk.error)) {
        chunk.changed = true;
        if (chunk.error.isEmpty()) {
            chunk.error = desktop::upload_source_changed_message(path);
        }
        return false;
    }
    if (static_cast<quint64>(chunk.bytes.capacity()) > chunk.reservation->capacity()) {
        chunk.error = QString::fromLatin1(kReadOverReservation);
        return false;
    }
    return true;
}

} // namespace

quint64 source_hash_reservation_bytes(qint64 length) {
    check_read_length(length);
    return 2 * static_cast<quint64>(length) + kHashingExtraBytes;
}

quint64 source_hash_chunk_reservation_bytes(qint64 length) {
    check_read_length(length);
    return 2 * static_cast<quint64>(length) + kChunkExtraBytes;
}

struct TransferSourceHashOperation::Impl {
    TransferSourceHashRequest request;
    QThread* orchestration_thread = nullptr;
    std::unique_ptr<TransferStageScope> scope;
    TransferStageContext context;
    std::shared_ptr<TransferMemoryReservation> hashing_reservation;
    std::shared_ptr<crypto::Digest> digest;
    ReadSlot read_slots[kReadSlotCount];
    std::deque<PendingSourceRead> queue;
    std::optional<std::future<HashStepResult>> pending_step;
    qint64 scheduled_bytes = 0;
    qint64 hashed_bytes = 0;
    qint64 hashing_bytes = 0;
    quint64 requested_bytes = 0;
    bool waiting = false;
    HashState state = HashState::reserving;
    std::exception_ptr failure;
    bool ok = false;
    bool changed = false;
    QString error;
    QByteArray digest_bytes;
    DesktopUploadSourceIdentity identity;

    explicit Impl(TransferSourceHashRequest r)
        : request(std::move(r)),
          orchestration_thread(QThread::currentThread()),
          scope(std::make_unique<TransferStageScope>(request.resources, request.stop, kSourceHashWorkOwnerWeight)),
          context(scope->context()) {
        if (!request.identity.is_valid() || request.read_size < 1 || request.read_size > kSourceHashMaxReadBytes) {
            throw std::invalid_argument(kBadRequest);
        }
    }

    void check_thread() const {
        if (QThread::currentThread() != orchestration_thread) {
            throw std::logic_error(kWrongThread);
        }
    }

    bool may_proceed() const { return !request.may_proceed || request.may_proceed(); }

    void throw_if_stopped() {
        if ((request.stop_test && request.stop_test()) || orchestration_thread->isInterruptionRequested()) {
            request.stop->stop.store(true);
        }
        if (context.stop_requested()) {
            throw TransferStageCancelled();
        }
    }

    HashStepResult take_step_result() {
        std::future<HashStepResult> future = std::move(*pending_step);
        pending_step.reset();
        HashStepResult result = future.get();
        throw_if_stopped();
        return result;
    }

    void set_waiting(bool value) {
        const bool was = std::exchange(waiting, value);
        if (was != value && request.waiting_changed) {
            request.waiting_changed(value);
        }
    }

    void withdraw_memory_request() {
        if (requested_bytes != 0) {
            if (is_transfer_worker_thread()) {
                throw std::logic_error(kSharedWorkerWait);
            }
            context.cancel_memory_wait();
            requested_bytes = 0;
        }
        set_waiting(false);
    }

    void finish() {
        state = HashState::draining;
        context.stop();
        requested_bytes = 0;
        set_waiting(false);
        queue.clear();
        pending_step.reset();
        digest.reset();
    }

    bool submit(TransferWorkStage stage, HashStep step) {
        auto input = std::make_shared<HashWorkInput>();
        input->reservation = hashing_reservation;
        input->work = std::move(step);
        auto future = context.submit(
            stage, [input](const std::atomic<bool>& cancelled) { return (*input->work)(cancelled); },
            TransferIoPolicy::concurrent);
        if (future) {
            pending_step = std::move(*future);
        } else {
            pending_step.reset();
        }
        return pending_step.has_value();
    }

    bool all_owners_idle() const {
        const auto idle = [](const std::shared_ptr<TransferResourceOwner>& owner) { return !owner || owner->idle(); };
        return idle(context.work_owner()) && idle(context.checkpoint_owner()) && idle(context.network_owner());
    }

    bool pump() {
        switch (state) {
        case HashState::finished:
            return false;
        case HashState::draining:
            if (!all_owners_idle()) {
                return false;
            }
            scope.reset();
            hashing_reservation.reset();
            state = HashState::finished;
            return true;
        default:
            break;
        }
        try {
            throw_if_stopped();
            switch (state) {
            case HashState::reserving:
                return pump_reserving();
            case HashState::creating_digest:
                return pump_step(TransferWorkStage::cpu, create_step(), [this](HashStepResult r) {
                    digest = std::move(r.digest);
                    state = HashState::reading;
                });
            case HashState::reading:
                return pump_reads();
            case HashState::verifying:
                return pump_step(TransferWorkStage::io, verify_step(), [this](HashStepResult r) {
                    if (r.ok) {
                        state = HashState::finalizing;
                        return;
                    }
                    changed = true;
                    error = desktop::upload_source_changed_message(request.source_path);
                    finish();
                });
            case HashState::finalizing:
                return pump_step(TransferWorkStage::cpu, finalize_step(), [this](HashStepResult r) {
                    ok = r.ok;
                    digest_bytes = r.bytes;
                    identity = request.identity;
                    if (!ok) {
                        error = QString::fromLatin1(kCouldNotHash);
                    }
                    finish();
                });
            default:
                return false;
            }
        } catch (...) {
            failure = std::current_exception();
            finish();
            return true;
        }
    }

    bool pump_reserving() {
        if (!may_proceed()) {
            withdraw_memory_request();
            return false;
        }
        const quint64 bytes = source_hash_reservation_bytes(request.read_size);
        auto granted = context.reserve(static_cast<qint64>(bytes), 0,
                                       request.reserve_read_buffers ? std::optional<qint64>(request.read_size)
                                                                    : std::nullopt);
        if (!granted) {
            requested_bytes = bytes;
            set_waiting(request.resources->snapshot().windows_job_bounded);
            return false;
        }
        hashing_reservation = std::move(granted);
        requested_bytes = 0;
        set_waiting(false);
        state = HashState::creating_digest;
        return true;
    }

    // One outstanding step: submit it, wait for it, then hand its result on.
    template <typename OnResult>
    bool pump_step(TransferWorkStage stage, HashStep step, OnResult on_result) {
        if (!pending_step) {
            return submit(stage, std::move(step));
        }
        if (!ready(*pending_step)) {
            return false;
        }
        on_result(take_step_result());
        return true;
    }

    HashStep create_step() const {
        return [](const std::atomic<bool>&) {
            HashStepResult r;
            r.ok = true;
            r.digest = std::make_shared<crypto::Digest>(crypto::DigestAlgorithm::Sha256);
            return r;
        };
    }

    HashStep hash_step(std::shared_ptr<SourceChunk> chunk) const {
        return [digest = digest, chunk](const std::atomic<bool>& cancelled) {
            HashStepResult r;
            r.ok = !cancelled.load() && digest && digest->update(chunk->bytes);
            return r;
        };
    }

    HashStep verify_step() const {
        return [path = request.source_path, identity = request.identity,
                lease = request.read_lease](const std::atomic<bool>& cancelled) {
            HashStepResult r;
            if (cancelled.load()) {
                return r;
            }
            DesktopUploadSourceGuard guard;
            if (lease) {
                r.ok = lease->open_guard(guard, nullptr);
            } else {
                r.ok = guard.open_matching(path, identity, nullptr) && guard.ensure_available(nullptr);
            }
            return r;
        };
    }

    HashStep finalize_step() const {
        return [digest = digest](const std::atomic<bool>&) {
            HashStepResult r;
            const auto value = digest ? digest->finish() : std::nullopt;
            r.ok = value.has_value();
            r.bytes = value.value_or(QByteArray());
            return r;
        };
    }

    bool pump_reads() {
        if (!may_proceed()) {
            withdraw_memory_request();
            return false;
        }
        bool progress = false;
        const qint64 size = request.identity.size;
        if (scheduled_bytes < size) {
            const int slot_count =
                request.double_buffer_reads || hashing_reservation->buffer_request_bytes() == 0 ? 2 : 1;
            for (int slot = 0; slot < slot_count && scheduled_bytes < size; ++slot) {
                if (!read_slots[slot].free()) {
                    continue;
                }
                const qint64 length = std::min(request.read_size, size - scheduled_bytes);
                std::shared_ptr<TransferMemoryReservation> reservation;
                if (slot == 0) {
                    reservation = hashing_reservation;
                    withdraw_memory_request();
                } else {
                    const quint64 bytes = source_hash_chunk_reservation_bytes(length);
                    if (requested_bytes != 0 && requested_bytes != bytes) {
                        withdraw_memory_request();
                    }
                    reservation = context.reserve(
                        static_cast<qint64>(bytes), static_cast<qint64>(hashing_reservation->capacity() + bytes),
                        request.reserve_read_buffers ? std::optional<qint64>(length) : std::nullopt);
                    if (!reservation) {
                        requested_bytes = bytes;
                        continue;
                    }
                    requested_bytes = 0;
                }
                auto chunk = std::make_shared<SourceChunk>();
                chunk->reservation = std::move(reservation);
                read_slots[slot].chunk = chunk;
                read_slots[slot].busy = true;
                PendingSourceRead pending;
                pending.chunk = chunk;
                pending.offset = scheduled_bytes;
                pending.length = length;
                pending.slot = slot;
                queue.push_back(std::move(pending));
                scheduled_bytes += length;
                progress = true;
                if (scheduled_bytes >= size) {
                    withdraw_memory_request();
                }
            }
        }

        for (PendingSourceRead& pending : queue) {
            if (pending.read || pending.consumed) {
                continue;
            }
            auto future = context.submit(
                TransferWorkStage::io,
                [chunk = pending.chunk, path = request.source_path, identity = request.identity,
                 lease = request.read_lease, offset = pending.offset,
                 length = pending.length](const std::atomic<bool>& cancelled) {
                    return read_chunk(*chunk, path, identity, lease, offset, length, cancelled);
                },
                TransferIoPolicy::concurrent);
            if (future) {
                pending.read = std::move(*future);
                progress = true;
            }
        }

        if (pending_step && ready(*pending_step)) {
            const HashStepResult r = take_step_result();
            if (!r.ok) {
                error = QString::fromLatin1(kCouldNotHash);
                finish();
                return true;
            }
            hashed_bytes += std::exchange(hashing_bytes, 0);
            if (request.progress) {
                request.progress(hashed_bytes);
            }
            throw_if_stopped();
            progress = true;
        }

        if (!pending_step && !queue.empty()) {
            PendingSourceRead& front = queue.front();
            if (front.consumed || (front.read && ready(*front.read))) {
                if (!front.consumed) {
                    std::future<bool> read = std::move(*front.read);
                    const bool read_ok = read.get();
                    if (!read_ok) {
                        throw_if_stopped();
                        changed = front.chunk->changed;
                        error = front.chunk->error;
                        finish();
                        return true;
                    }
                }
                front.consumed = true;
                front.read.reset();
                if (submit(TransferWorkStage::cpu, hash_step(front.chunk))) {
                    hashing_bytes = front.length;
                    read_slots[front.slot].busy = false;
                    queue.pop_front();
                    progress = true;
                }
            }
        }

        if (!pending_step && queue.empty() && scheduled_bytes == size && read_slots[0].chunk.expired() &&
            read_slots[1].chunk.expired()) {
            withdraw_memory_request();
            state = HashState::verifying;
            return true;
        }
        return progress;
    }
};

TransferSourceHashOperation::TransferSourceHashOperation(TransferSourceHashRequest request)
    : impl_(std::make_unique<Impl>(std::move(request))) {}

TransferSourceHashOperation::~TransferSourceHashOperation() = default;

bool TransferSourceHashOperation::pump() {
    impl_->check_thread();
    return impl_->pump();
}

bool TransferSourceHashOperation::finished() const {
    impl_->check_thread();
    return impl_->state == HashState::finished;
}

TransferSourceHashResult TransferSourceHashOperation::result() const {
    impl_->check_thread();
    const Impl& d = *impl_;
    if (d.state != HashState::finished) {
        throw std::logic_error(kUnsettled);
    }
    if (d.request.stop->stop.load() || d.request.stop->pause.load() || (d.request.stop_test && d.request.stop_test()) ||
        d.orchestration_thread->isInterruptionRequested()) {
        throw TransferStageCancelled();
    }
    if (d.failure) {
        try {
            std::rethrow_exception(d.failure);
        } catch (const std::future_error& e) {
            // A stage dropped by a cancelled owner never settled its promise.
            if (e.code() == std::future_errc::broken_promise) {
                throw TransferStageCancelled();
            }
            throw;
        }
    }
    return TransferSourceHashResult{d.ok, d.changed, d.error, d.digest_bytes, d.identity};
}

void TransferSourceHashOperation::cancel() {
    impl_->check_thread();
    if (impl_->state == HashState::finished) {
        return;
    }
    impl_->failure = std::make_exception_ptr(TransferStageCancelled());
    if (impl_->state != HashState::draining) {
        impl_->finish();
    }
}

bool TransferSourceHashOperation::waiting_for_memory() const {
    impl_->check_thread();
    return impl_->waiting;
}

TransferSourceHashResult hash_transfer_source_blocking(const TransferSourceHashRequest& request) {
    TransferSourceHashOperation operation(request);
    while (!operation.finished()) {
        const bool progressed = operation.pump();
        if (request.resources && request.resources->thread() == QThread::currentThread()) {
            request.resources->run_pending_completions();
        }
        if (!progressed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return operation.result();
}

} // namespace zorvan::native
