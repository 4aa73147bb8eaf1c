// Relay frame v2: the header, the frame opener, the stream reader and the frame scanner.

#include "reader_fuzz.h"

#include "client_side_crypto/relay_frame.h"

#include <algorithm>
#include <vector>

using namespace zorvan::native;

ZV_FUZZ_TARGET(relay_frames)
{
    if (size < 3) {
        return 0;
    }
    // The first bytes choose the stream reader's settings and how the rest arrives.
    const bool fixed_chunks = (data[0] & 1) != 0;
    const std::size_t piece = 1 + data[1] % 97;
    const std::int64_t expected_total = (data[2] & 0x80) ? -1 : static_cast<std::int64_t>(data[2]) * 4096;
    const std::uint8_t* body = data + 3;
    const std::size_t length = size - 3;

    RelayFrameHeader header;
    if (parse_relay_frame_header(body, length, header)) {
        ZV_FUZZ_CHECK(is_valid_relay_frame_header(header));
        std::array<std::uint8_t, kRelayFrameHeaderBytes> written{};
        write_relay_frame_header(header, written);
        ZV_FUZZ_CHECK(std::equal(written.begin(), written.end(), body));
    }

    static const std::vector<std::uint8_t> key(32, 0x42);
    RelayFramePlaintext plain;
    if (open_relay_frame(key, std::span<const std::uint8_t>(body, length), plain)) {
        ZV_FUZZ_CHECK(plain.payload.size() + kRelayFrameOverheadBytes == length);
    }

    RelayFrameStreamReader reader(expected_total, 0, fixed_chunks);
    std::uint64_t payload = 0;
    for (std::size_t at = 0; at < length; at += piece) {
        const RelayFrameStreamResult result =
            reader.feed(std::span<const std::uint8_t>(body + at, std::min(piece, length - at)));
        if (!result.ok) {
            ZV_FUZZ_CHECK(result.error != kRelayStreamOk);
            break;
        }
        payload += result.payload_bytes;
        ZV_FUZZ_CHECK(payload <= length);
        if (expected_total >= 0) {
            ZV_FUZZ_CHECK(payload <= static_cast<std::uint64_t>(expected_total));
        }
    }

    const RelayFrameScan scan = scan_relay_frames(zorvan::fuzz::bytes_of(body, length));
    ZV_FUZZ_CHECK(scan.end_offset >= 0 && static_cast<std::size_t>(scan.end_offset) <= length);
    // The scanner steps over unrecognised bytes, so whole frames fill at most what lies before its end.
    ZV_FUZZ_CHECK(scan.payload_total + scan.frame_count * kRelayFrameOverheadBytes <=
                  static_cast<std::uint64_t>(scan.end_offset));
    return 0;
}
