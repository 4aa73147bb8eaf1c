#pragma once

// The read and seal stages of one relay send. Reads run on the governor's IO workers, fixed-v1
// frames are sealed on its CPU workers, and ready packets come out strictly in file order. Every
// chunk is admitted at the governor before it exists: a send keeps one standing reservation and lends
// it to one chunk at a time; further chunks take reservations of their own. Lives on the thread that
// constructs it (the transport's thread, never a transfer worker); no lock.

#include "native_client/transfer_resources.h"
#include "native_relay/local_relay_source.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>

namespace zorvan::native {

inline constexpr std::int64_t kRelaySendFrameBytes = 1048576;
inline constexpr std::int64_t kRelaySendPlainChunkMaxBytes = 65536;
inline constexpr std::int64_t kRelaySendFrameOverheadBytes = 28;
inline constexpr std::uint64_t kRelaySendChunkBaseBytes = 262144;
inline constexpr std::uint64_t kRelaySendStandingExtraBytes = 65536;
inline constexpr std::uint64_t kRelaySendMaxFrameIndex = 4294967295ULL;
inline constexpr std::size_t kRelaySendMaxSlots = 64;
inline constexpr quint64 kRelaySendOwnerWeight = 129;

struct RelaySendProfile {
    std::int64_t file_size = 0;
    std::int64_t start_offset = 0;
    std::uint64_t start_index = 0;
    std::uint64_t chunk_count = 0;
    std::int64_t plain_chunk_size = kRelaySendPlainChunkMaxBytes;
    QByteArray file_key;
    std::uint64_t attempt = 0;
    std::uint64_t connection_generation = 0;
    bool encrypted = false;
};

// A ready wire message and the memory behind its bytes.
struct RelaySendPacket {
    std::shared_ptr<TransferMemoryReservation> reservation;
    std::shared_ptr<char> standing_token;
    QByteArray wire;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::uint32_t frame_index = 0;
    std::uint64_t attempt = 0;
    std::uint64_t connection_generation = 0;
    bool encrypted_frame = false;
    bool final_frame = false;
};

// Bytes a chunk of n plaintext bytes is accounted for, and the buffer it needs.
std::uint64_t relay_send_reserved_bytes(std::int64_t n, bool encrypted);
std::uint64_t relay_send_buffer_bytes(std::int64_t n, bool encrypted);

// The standing reservation the transport takes before it connects; empty when refused (never waits).
std::shared_ptr<TransferMemoryReservation> reserve_relay_send_admission(
    TransferResources& resources, const std::shared_ptr<TransferResourceOwner>& owner, bool encrypted);

class RelaySendPipeline {
public:
    // Throws std::invalid_argument for a bad profile, missing resources or context, or a call from a
    // transfer worker; std::runtime_error when the governor refuses the owner.
    RelaySendPipeline(std::shared_ptr<TransferResources> resources, QObject* owner_context, RelaySendProfile profile,
                      std::shared_ptr<TransferMemoryReservation> initial_reservation);
    ~RelaySendPipeline();
    RelaySendPipeline(const RelaySendPipeline&) = delete;
    RelaySendPipeline& operator=(const RelaySendPipeline&) = delete;

    // Call until true or failed(): takes the standing memory and a positional reader.
    bool prepare_reader(RelaySource& source, const RelaySourceIdentity& identity, std::uint64_t reserved_elsewhere);
    // One turn, never waiting: collects finished stages and, with `admit`, admits new chunks.
    // Rethrows an exception a stage ended with; the caller must then stop the pipeline.
    bool pump(bool admit, std::int64_t plain_budget, std::uint64_t reserved_elsewhere);
    // The front chunk's packet; empty while the front chunk is not ready, even if later ones are.
    std::shared_ptr<RelaySendPacket> front_ready_packet() const;
    void pop_ready_packet();
    bool has_unfinished_chunks() const;
    std::shared_ptr<TransferMemoryReservation> base_reservation() const;

    void stop();
    // Stopped, no stage work left and the reader closed.
    bool is_settled() const;
    QString reader_close_error() const;

    bool failed() const { return failed_; }
    bool failure_source_changed() const { return failure_source_changed_; }
    bool memory_blocked() const { return memory_blocked_; }
    const QString& error() const { return error_; }

private:
    struct Custody;
    struct SendChunkJob;
    struct SendChunkSlot;

    std::shared_ptr<TransferMemoryReservation> reserve_chunk_memory(std::uint64_t min, std::uint64_t max,
                                                                    std::uint64_t buffer);
    void withdraw_memory_wait();
    void fail(const QString& text, bool source_changed);
    bool all_chunks_scheduled() const;

    std::shared_ptr<TransferResources> resources_;
    std::shared_ptr<TransferResourceOwner> owner_;
    std::shared_ptr<TransferRetirement> retirement_;
    std::shared_ptr<Custody> custody_;
    RelaySendProfile profile_;
    std::deque<std::unique_ptr<SendChunkSlot>> slots_;
    std::unique_ptr<SendChunkJob> pending_job_;
    std::weak_ptr<char> standing_token_;
    std::uint64_t waited_min_bytes_ = 0;
    std::uint64_t waited_max_bytes_ = 0;
    bool memory_wait_registered_ = false;
    std::int64_t next_offset_ = 0;
    std::uint64_t next_index_ = 0;
    bool stopped_ = false;
    bool failed_ = false;
    bool failure_source_changed_ = false;
    bool memory_blocked_ = false;
    QString error_;
};

} // namespace zorvan::native
