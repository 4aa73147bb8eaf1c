#pragma once

// Relay frame v2: a 12-byte header ("ZV", version 2, final flag, big-endian sequence
// and payload length), the AES-GCM ciphertext of the payload and a 16-byte tag. The
// header is bound into the tag and the nonce comes from the sequence, so frames
// cannot be reordered, dropped or relabelled. Nothing here throws.

#include <QByteArray>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvan::native {

inline constexpr std::size_t kRelayFrameHeaderBytes = 12;
inline constexpr std::size_t kRelayFrameTagBytes = 16;
inline constexpr std::size_t kRelayFrameOverheadBytes = kRelayFrameHeaderBytes + kRelayFrameTagBytes;  // 28
inline constexpr uint8_t kRelayFrameVersion = 2;
inline constexpr uint64_t kRelayFrameMaxBytes = 8388608;     // header + payload + tag
inline constexpr uint32_t kRelayFixedChunkBytes = 1048576;  // payload of every fixed-size frame but the last

struct RelayFrameHeader {
    uint8_t version = kRelayFrameVersion;
    uint8_t final_flag = 0;
    uint32_t sequence = 0;
    uint32_t payload_length = 0;
};

struct RelayFramePlaintext {
    bool final_flag = false;
    uint32_t sequence = 0;
    std::vector<uint8_t> payload;
};

void write_relay_frame_header(const RelayFrameHeader& header, std::span<uint8_t, kRelayFrameHeaderBytes> out);
bool parse_relay_frame_header(const uint8_t* bytes, std::size_t length, RelayFrameHeader& header);
bool is_valid_relay_frame_header(const RelayFrameHeader& header);
std::array<uint8_t, 12> relay_frame_nonce(uint32_t sequence);
std::vector<uint8_t> relay_frame_additional_data(const RelayFrameHeader& header);
std::vector<uint8_t> encode_relay_frame(const RelayFrameHeader& header, std::span<const uint8_t> body);

bool seal_relay_frame_payload(std::span<const uint8_t> key, const RelayFrameHeader& header,
                              std::span<const uint8_t> payload, std::vector<uint8_t>& ciphertext_and_tag);
bool seal_relay_frame_into(std::span<const uint8_t> key, const RelayFrameHeader& header,
                           std::span<const uint8_t> payload, std::span<uint8_t> frame);
bool open_relay_frame_payload(std::span<const uint8_t> key, const RelayFrameHeader& header,
                              std::span<const uint8_t> ciphertext_and_tag, std::vector<uint8_t>& payload);
bool open_relay_frame_into(std::span<const uint8_t> key, const RelayFrameHeader& expected,
                           std::span<const uint8_t> frame, std::span<uint8_t> payload);
bool open_relay_frame(std::span<const uint8_t> key, const RelayFrameHeader& expected, std::span<const uint8_t> frame,
                      RelayFramePlaintext& out);
bool open_relay_frame(std::span<const uint8_t> key, std::span<const uint8_t> frame, RelayFramePlaintext& out);

// 128 or 256 bits; any other count (or a generator failure) gives an empty key.
std::vector<uint8_t> random_relay_frame_key(int bits);

enum RelayFrameStreamError : uint32_t {
    kRelayStreamOk = 0,
    kRelayStreamMalformedHeader = 1,
    kRelayStreamFrameTooLarge = 2,
    kRelayStreamUnexpectedSequence = 3,
    kRelayStreamBadPayloadLength = 4,
    kRelayStreamPayloadBeyondTotal = 5,
    kRelayStreamWrongFinalFlag = 6,
    kRelayStreamBytesAfterFinal = 7,
};

struct RelayFrameStreamResult {
    bool ok = true;
    uint64_t payload_bytes = 0;
    bool complete = false;
    uint32_t error = kRelayStreamOk;
    uint64_t split_header_offset = 0;
    uint64_t bytes_after_split_header = 0;
    std::array<uint8_t, kRelayFrameHeaderBytes> split_header{};
    uint64_t split_header_length = 0;
};

// Follows the frame boundaries of one stream as its bytes arrive, without decrypting.
// Used by one thread at a time.
struct RelayFrameStreamReader {
    RelayFrameStreamReader(int64_t expected_total_payload, uint32_t first_sequence, bool fixed_chunks);

    RelayFrameStreamResult feed(std::span<const uint8_t> bytes);

    std::array<uint8_t, kRelayFrameHeaderBytes> header{};
    uint32_t header_bytes = 0;
    uint64_t body_remaining = 0;
    uint32_t current_payload_length = 0;
    int64_t payload_remaining = 0;
    uint32_t next_sequence = 0;
    bool current_final = false;
    bool header_complete = false;
    bool final_seen = false;
    bool fixed_chunks = false;
};

struct RelayFrameScan {
    uint64_t frame_count = 0;
    uint64_t payload_total = 0;
    int32_t end_offset = 0;  // behind the last whole frame
};

RelayFrameScan scan_relay_frames(const QByteArray& bytes);

}  // namespace zorvan::native
