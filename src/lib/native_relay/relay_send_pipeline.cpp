#include "native_relay/relay_send_pipeline.h"

#include "client_side_crypto/relay_frame.h"
#include "native_client/transfer_stages.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>

namespace zorvan::native {
namespace {

constexpr char kInvalidProfile[] = "Relay send requires a valid source profile and owning lane.";
constexpr char kOwnerRefused[] = "Could not register Relay send processing.";
constexpr char kSourceNotSafe[] = "The selected file cannot be read safely.";
constexpr char kChunkLimitExceeded[] = "Relay encryption chunk limit exceeded.";
constexpr char kEncryptFailed[] = "Could not encrypt the selected file chunk.";
constexpr char kNoOrderedPacket[] = "Relay send has no ordered ready packet.";
constexpr char kReaderCloseFailed[] = "Could not close the Relay source reader.";
// A read may own a little more than it was asked for (allocator rounding), never a second chunk.
constexpr std::int64_t kReadSlackBytes = 65536;

template <typename T>
bool is_ready(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::int64_t plain_chunk_bytes(std::int64_t requested) {
    return std::clamp<std::int64_t>(requested, 1, kRelaySendPlainChunkMaxBytes);
}

struct ReadResult {
    std::shared_ptr<TransferMemoryReservation> reservation;
    std::shared_ptr<char> standing_token;
    RelaySourceReadResult read;
};

struct CryptoResult {
    std::shared_ptr<RelaySendPacket> packet;
    QString error;
};

} // namespace

struct RelaySendPipeline::Custody {
    std::shared_ptr<TransferMemoryReservation> standing_reservation;
    std::shared_ptr<RelaySourceReadHandle> reader;
    // Written by the retirement job on a worker, read here once the job has finished.
    mutable std::mutex close_mutex;
    QString close_error;
};

struct RelaySendPipeline::SendChunkJob {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::uint64_t index = 0;
    bool final = false;
};

struct RelaySendPipeline::SendChunkSlot {
    std::shared_ptr<TransferMemoryReservation> reservation;
    std::shared_ptr<char> standing_token;
    SendChunkJob job;
    std::optional<std::future<ReadResult>> read_future;
    std::optional<ReadResult> read_result;
    std::optional<std::future<CryptoResult>> encrypt_future;
    std::shared_ptr<RelaySendPacket> packet;

    bool fresh() const { return !read_future && !read_result && !encrypt_future && !packet; }
};

std::uint64_t relay_send_reserved_bytes(std::int64_t n, bool encrypted) {
    const std::uint64_t bytes = std::uint64_t(std::max<std::int64_t>(n, 0)) +
                                (encrypted ? std::uint64_t(kRelaySendFrameOverheadBytes) : 0);
    return bytes * 8 + kRelaySendChunkBaseBytes;
}

std::uint64_t relay_send_buffer_bytes(std::int64_t n, bool encrypted) {
    const std::uint64_t bytes = std::uint64_t(std::max<std::int64_t>(n, 0));
    return encrypted ? 2 * bytes + std::uint64_t(kRelaySendFrameOverheadBytes) : bytes;
}

std::shared_ptr<TransferMemoryReservation> reserve_relay_send_admission(
    TransferResources& resources, const std::shared_ptr<TransferResourceOwner>& owner, bool encrypted) {
    const std::int64_t chunk = encrypted ? kRelaySendFrameBytes : kRelaySendPlainChunkMaxBytes;
    const std::uint64_t min = relay_send_reserved_bytes(chunk, encrypted) + kRelaySendStandingExtraBytes;
    return resources.reserve_page_aligned(owner, min, relay_send_buffer_bytes(chunk, encrypted), min);
}

namespace {

// Runs on an IO worker: reads one chunk into the reservation's buffer when it has one.
ReadResult run_read_job(const std::shared_ptr<RelaySourceReadHandle>& reader,
                        const std::shared_ptr<TransferMemoryReservation>& reservation,
                        const std::shared_ptr<char>& standing_token, std::int64_t offset, std::int64_t length,
                        const std::atomic<bool>& stop) {
    ReadResult result;
    result.reservation = reservation;
    result.standing_token = standing_token;
    std::span<char> target;
    if (reservation && reservation->buffer()) {
        target = std::span<char>(static_cast<char*>(reservation->buffer()), std::size_t(reservation->buffer_bytes()));
    }
    result.read = reader->read_at(offset, length, stop, target);
    return result;
}

// Runs on a CPU worker: seals one fixed-v1 frame, in place behind the plaintext when the chunk lives
// in a reservation buffer, else into a frame of its own.
CryptoResult run_encrypt_job(const std::shared_ptr<ReadResult>& read, std::int64_t offset, std::int64_t length,
                             std::uint64_t index, bool final, const RelaySendProfile& profile,
                             const std::atomic<bool>& stop) {
    CryptoResult result;
    if (stop.load()) {
        result.error = QString::fromLatin1(kRelaySourceStopped);
        return result;
    }
    RelayFrameHeader header;
    header.final_flag = final ? 1 : 0;
    header.sequence = static_cast<std::uint32_t>(index & 0xFFFFFFFFULL);
    header.payload_length = static_cast<std::uint32_t>(std::uint64_t(length) & 0xFFFFFFFFULL);
    const QByteArray& plain = read->read.data;
    const std::int64_t n = plain.size();
    const std::int64_t frame_bytes = n + kRelaySendFrameOverheadBytes;
    const auto key = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(profile.file_key.constData()),
                                                   std::size_t(profile.file_key.size()));
    const auto plaintext =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.constData()), std::size_t(n));
    const auto failed = [&result] {
        result.error = QString::fromLatin1(kEncryptFailed);
        return result;
    };
    if (!is_valid_relay_frame_header(header) || std::int64_t(header.payload_length) != n) return failed();
    QByteArray wire;
    const std::shared_ptr<TransferMemoryReservation>& reservation = read->reservation;
    if (reservation && reservation->buffer()) {
        if (std::int64_t(reservation->buffer_bytes()) < 2 * n + kRelaySendFrameOverheadBytes) return failed();
        auto* frame = static_cast<std::uint8_t*>(reservation->buffer()) + n;
        if (!seal_relay_frame_into(key, header, plaintext, std::span<std::uint8_t>(frame, std::size_t(frame_bytes)))) {
            return failed();
        }
        wire = QByteArray::fromRawData(reinterpret_cast<const char*>(frame), qsizetype(frame_bytes));
    } else {
        wire = QByteArray(qsizetype(frame_bytes), Qt::Uninitialized);
        if (!seal_relay_frame_into(key, header, plaintext,
                                   std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(wire.data()),
                                                           std::size_t(frame_bytes)))) {
            return failed();
        }
    }
    auto packet = std::make_shared<RelaySendPacket>();
    packet->reservation = reservation;
    packet->standing_token = read->standing_token;
    packet->wire = std::move(wire);
    packet->offset = offset;
    packet->length = length;
    packet->frame_index = header.sequence;
    packet->attempt = profile.attempt;
    packet->connection_generation = profile.connection_generation;
    packet->encrypted_frame = true;
    packet->final_frame = final;
    result.packet = std::move(packet);
    return result;
}

} // namespace

RelaySendPipeline::RelaySendPipeline(std::shared_ptr<TransferResources> resources, QObject* owner_context,
                                     RelaySendProfile profile,
                                     std::shared_ptr<TransferMemoryReservation> initial_reservation)
    : resources_(std::move(resources)), custody_(std::make_shared<Custody>()), profile_(std::move(profile)) {
    next_offset_ = profile_.start_offset;
    next_index_ = profile_.start_index;
    if (!resources_ || !owner_context || profile_.file_size < 0 || profile_.start_offset < 0 ||
        profile_.start_offset > profile_.file_size || std::int64_t(profile_.start_index) < 0 ||
        is_transfer_worker_thread()) {
        throw std::invalid_argument(kInvalidProfile);
    }
    owner_ = resources_->register_owner(owner_context, kRelaySendOwnerWeight);
    if (!owner_) throw std::runtime_error(kOwnerRefused);
    custody_->standing_reservation = std::move(initial_reservation);
}

RelaySendPipeline::~RelaySendPipeline() { stop(); }

std::shared_ptr<TransferMemoryReservation> RelaySendPipeline::reserve_chunk_memory(std::uint64_t min,
                                                                                   std::uint64_t max,
                                                                                   std::uint64_t buffer) {
    if (memory_wait_registered_ && (min != waited_min_bytes_ || max != waited_max_bytes_)) withdraw_memory_wait();
    auto reservation = resources_->reserve_page_aligned(owner_, min, buffer, max);
    if (reservation) {
        memory_wait_registered_ = false;
    } else {
        memory_wait_registered_ = true;
        waited_min_bytes_ = min;
        waited_max_bytes_ = max;
    }
    return reservation;
}

void RelaySendPipeline::withdraw_memory_wait() {
    resources_->cancel_memory_wait(owner_);
    memory_wait_registered_ = false;
}

bool RelaySendPipeline::prepare_reader(RelaySource& source, const RelaySourceIdentity& identity,
                                       std::uint64_t reserved_elsewhere) {
    if (stopped_ || failed_) return false;
    if (custody_->reader) return true;
    if (!retirement_) {
        retirement_ = resources_->reserve_retirement(
            owner_,
            [custody = custody_] {
                if (!custody->reader) return;
                QString error;
                const bool closed = custody->reader->close(&error);
                {
                    std::lock_guard lock(custody->close_mutex);
                    custody->close_error = error;
                }
                if (!closed) throw std::runtime_error(kReaderCloseFailed);
                custody->reader.reset();
            },
            {});
        if (!retirement_) return false;
    }
    if (!custody_->standing_reservation) {
        const std::int64_t chunk =
            profile_.encrypted ? kRelaySendFrameBytes : plain_chunk_bytes(profile_.plain_chunk_size);
        const std::int64_t first = std::min(profile_.file_size - profile_.start_offset, chunk);
        const std::uint64_t min = relay_send_reserved_bytes(first, profile_.encrypted) + kRelaySendStandingExtraBytes;
        custody_->standing_reservation = reserve_chunk_memory(min, min + reserved_elsewhere,
                                                              relay_send_buffer_bytes(first, profile_.encrypted));
        memory_blocked_ = !custody_->standing_reservation;
        if (memory_blocked_) return false;
    }
    QString open_error;
    custody_->reader = source.open_read_handle(identity, &open_error);
    if (custody_->reader) {
        const RelaySourceIdentity held = custody_->reader->identity();
        if (held.source_id == identity.source_id && held.size == identity.size &&
            held.modified_ms == identity.modified_ms && held.identity_json == identity.identity_json) {
            return true;
        }
        fail(QString::fromLatin1(kRelaySourceChangedText), true);
        return false;
    }
    QString verify_error;
    const bool verified = source.verify_identity(identity, &verify_error);
    const QString text = !verified && !verify_error.isEmpty() ? verify_error
                         : !open_error.isEmpty()              ? open_error
                                                              : QString::fromLatin1(kSourceNotSafe);
    fail(text, !verified);
    return false;
}

bool RelaySendPipeline::all_chunks_scheduled() const {
    return profile_.encrypted ? next_index_ >= profile_.chunk_count : next_offset_ >= profile_.file_size;
}

bool RelaySendPipeline::pump(bool admit, std::int64_t plain_budget, std::uint64_t reserved_elsewhere) {
    if (stopped_) return false;
    const auto stop_admitting = [this] {
        withdraw_memory_wait();
        pending_job_.reset();
    };
    if (!admit) stop_admitting();
    if (!custody_->reader) return false;
    memory_blocked_ = false;
    bool progress = false;

    const std::size_t count = slots_.size();
    for (std::size_t i = 0; i < count && i < slots_.size(); ++i) {
        SendChunkSlot& slot = *slots_[i];
        if (slot.fresh()) {
            auto future = submit_transfer_stage(
                *resources_, owner_, TransferWorkStage::io,
                [reader = custody_->reader, reservation = slot.reservation, token = slot.standing_token,
                 job = slot.job](const std::atomic<bool>& stop) {
                    return run_read_job(reader, reservation, token, job.offset, job.length, stop);
                },
                TransferIoPolicy::serialized, {});
            if (!future) continue;
            slot.read_future = std::move(future);
            progress = true;
        }
        if (slot.read_future) {
            if (!is_ready(*slot.read_future)) continue;
            ReadResult taken = slot.read_future->get(); // a stage exception leaves pump here
            slot.read_future.reset();
            const RelaySourceReadResult& read = taken.read;
            const bool owns = read.data.isDetached() && read.data.capacity() > 0;
            const bool accepted = read.complete && read.data.size() == slot.job.length &&
                                  (!owns || read.data.capacity() <= slot.job.length + kReadSlackBytes);
            if (!accepted) {
                fail(!read.error.isEmpty() ? read.error : QString::fromLatin1(kRelaySourceReadFailed), read.changed);
                return true;
            }
            slot.read_result = std::move(taken);
            progress = true;
        }
        if (slot.read_result && !slot.packet && !slot.encrypt_future) {
            if (!profile_.encrypted) {
                auto packet = std::make_shared<RelaySendPacket>();
                packet->reservation = slot.reservation;
                packet->standing_token = slot.standing_token;
                packet->wire = std::move(slot.read_result->read.data);
                packet->offset = slot.job.offset;
                packet->length = slot.job.length;
                packet->attempt = profile_.attempt;
                packet->connection_generation = profile_.connection_generation;
                slot.packet = std::move(packet);
                slot.read_result.reset();
            } else {
                auto shared = std::make_shared<ReadResult>(*slot.read_result);
                auto future = submit_transfer_stage(
                    *resources_, owner_, TransferWorkStage::cpu,
                    [shared, job = slot.job, profile = profile_](const std::atomic<bool>& stop) {
                        return run_encrypt_job(shared, job.offset, job.length, job.index, job.final, profile, stop);
                    },
                    TransferIoPolicy::serialized, {});
                if (future) {
                    slot.encrypt_future = std::move(future);
                    slot.read_result.reset();
                }
            }
            progress = true;
        }
        if (slot.encrypt_future) {
            if (!is_ready(*slot.encrypt_future)) continue;
            CryptoResult taken = slot.encrypt_future->get(); // a stage exception leaves pump here
            slot.encrypt_future.reset();
            if (!taken.packet) {
                fail(taken.error, false);
                return true;
            }
            slot.packet = std::move(taken.packet);
            progress = true;
        }
    }

    if (!admit) {
        stop_admitting();
        return progress;
    }
    if (all_chunks_scheduled()) return progress;
    while (true) {
        if (slots_.size() >= kRelaySendMaxSlots) return progress;
        if (!pending_job_) {
            auto job = std::make_unique<SendChunkJob>();
            job->offset = next_offset_;
            job->index = next_index_;
            if (profile_.encrypted) {
                if (next_index_ > kRelaySendMaxFrameIndex) {
                    fail(QString::fromLatin1(kChunkLimitExceeded), false);
                    return true;
                }
                job->length = std::min(profile_.file_size - next_offset_, kRelaySendFrameBytes);
                job->final = next_index_ + 1 == profile_.chunk_count;
            } else {
                std::int64_t held = 0;
                for (const auto& slot : slots_) held += slot->job.length;
                const std::int64_t room = plain_budget - held;
                if (room <= 0) return progress;
                job->length = std::min({plain_chunk_bytes(profile_.plain_chunk_size),
                                        profile_.file_size - next_offset_, room});
            }
            pending_job_ = std::move(job);
        }
        std::shared_ptr<TransferMemoryReservation> reservation;
        std::shared_ptr<char> token;
        if (standing_token_.expired()) {
            withdraw_memory_wait();
            reservation = custody_->standing_reservation;
            if (!reservation) {
                memory_blocked_ = true;
                return progress;
            }
            token = std::make_shared<char>(0);
            standing_token_ = token;
        } else if (custody_->standing_reservation && custody_->standing_reservation->buffer()) {
            return progress; // the next chunk waits for the standing buffer
        } else {
            const std::int64_t length = pending_job_->length;
            const std::uint64_t min = relay_send_reserved_bytes(length, profile_.encrypted);
            std::uint64_t max = min + reserved_elsewhere;
            if (custody_->standing_reservation) max += custody_->standing_reservation->capacity();
            for (const auto& slot : slots_) {
                if (slot->reservation && slot->reservation != custody_->standing_reservation) {
                    max += slot->reservation->capacity();
                }
            }
            reservation = reserve_chunk_memory(min, max, relay_send_buffer_bytes(length, profile_.encrypted));
            if (!reservation) {
                memory_blocked_ = true;
                return progress;
            }
        }
        auto slot = std::make_unique<SendChunkSlot>();
        slot->reservation = std::move(reservation);
        slot->standing_token = std::move(token);
        slot->job = *pending_job_;
        next_offset_ += pending_job_->length;
        next_index_ += 1;
        pending_job_.reset();
        slots_.push_back(std::move(slot));
        progress = true;
        if (all_chunks_scheduled()) return progress;
    }
}

std::shared_ptr<RelaySendPacket> RelaySendPipeline::front_ready_packet() const {
    if (stopped_ || slots_.empty()) return {};
    return slots_.front()->packet;
}

void RelaySendPipeline::pop_ready_packet() {
    if (!front_ready_packet()) throw std::logic_error(kNoOrderedPacket);
    slots_.pop_front();
}

bool RelaySendPipeline::has_unfinished_chunks() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const auto& slot) { return !slot->packet; });
}

std::shared_ptr<TransferMemoryReservation> RelaySendPipeline::base_reservation() const {
    return custody_->standing_reservation;
}

void RelaySendPipeline::fail(const QString& text, bool source_changed) {
    failed_ = true;
    failure_source_changed_ = source_changed;
    error_ = text;
    stop();
}

void RelaySendPipeline::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (owner_) resources_->cancel_owner(owner_);
    slots_.clear();
    pending_job_.reset();
    memory_wait_registered_ = false;
    if (retirement_) retirement_->release();
}

bool RelaySendPipeline::is_settled() const {
    return stopped_ && (!owner_ || owner_->idle()) && (!retirement_ || retirement_->finished());
}

QString RelaySendPipeline::reader_close_error() const {
    if (!is_settled()) return {};
    std::lock_guard lock(custody_->close_mutex);
    return custody_->close_error;
}

} // namespace zorvan::native
