#include "client_side_crypto/base64url.h"
#include "client_side_crypto/relay_frame.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

using client_side_crypto::Bytes;
using client_side_crypto::test::unhex;

QByteArray as_qbytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

std::vector<uint8_t> header_bytes(const RelayFrameHeader& header) {
    std::vector<uint8_t> out(kRelayFrameHeaderBytes);
    write_relay_frame_header(header, std::span<uint8_t, kRelayFrameHeaderBytes>(out.data(), kRelayFrameHeaderBytes));
    return out;
}

std::vector<uint8_t> seal_frame(const std::vector<uint8_t>& key, RelayFrameHeader header,
                                const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(payload.size() + kRelayFrameOverheadBytes);
    EXPECT_TRUE(seal_relay_frame_into(key, header, payload, frame));
    return frame;
}

const std::vector<uint8_t> kKey256(32, 0x11);

TEST(RelayFrame, FramesMatchAnIndependentAesGcmWithBothKeySizes) {
    const QJsonArray cases = client_side_crypto::test::load_vectors("primitive_vectors.json")["relay_frames"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c["name"].toString().toStdString());
        const Bytes key = unhex(c["key"]);
        const Bytes payload = unhex(c["payload"]);
        const Bytes expected = unhex(c["frame"]);
        RelayFrameHeader header;
        header.final_flag = static_cast<uint8_t>(c["final"].toInt());
        header.sequence = static_cast<uint32_t>(c["sequence"].toInteger());
        header.payload_length = static_cast<uint32_t>(payload.size());

        EXPECT_EQ(seal_frame(key, header, payload), expected);
        std::vector<uint8_t> body;
        ASSERT_TRUE(seal_relay_frame_payload(key, header, payload, body));
        EXPECT_EQ(encode_relay_frame(header, body), expected);

        RelayFramePlaintext opened;
        ASSERT_TRUE(open_relay_frame(key, expected, opened));
        EXPECT_EQ(opened.payload, payload);
        EXPECT_EQ(opened.final_flag, header.final_flag == 1);
        EXPECT_EQ(opened.sequence, header.sequence);
        std::vector<uint8_t> into(payload.size(), 0xEE);
        EXPECT_TRUE(open_relay_frame_into(key, header, expected, into));
        EXPECT_EQ(into, payload);
        std::vector<uint8_t> from_body;
        EXPECT_TRUE(open_relay_frame_payload(key, header, std::span(expected).subspan(12), from_body));
        EXPECT_EQ(from_body, payload);
    }
}

TEST(RelayFrame, HeaderValidity) {
    struct Case {
        const char* name;
        RelayFrameHeader header;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"ordinary frame", {2, 0, 5, 100}, true},
        {"final empty frame", {2, 1, 0, 0}, true},
        {"last sequence with the final flag", {2, 1, 4294967295u, 3}, true},
        {"last sequence without the final flag", {2, 0, 4294967295u, 3}, false},
        {"version 1", {1, 0, 0, 1}, false},
        {"version 3", {3, 0, 0, 1}, false},
        {"final flag byte 2", {2, 2, 0, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_relay_frame_header(c.header), c.valid);
        const auto bytes = header_bytes(c.header);
        RelayFrameHeader parsed;
        EXPECT_EQ(parse_relay_frame_header(bytes.data(), bytes.size(), parsed), c.valid);
        EXPECT_EQ(parsed.sequence, c.header.sequence);
        EXPECT_EQ(parsed.payload_length, c.header.payload_length);
    }
    const auto good = header_bytes({2, 0, 1, 2});
    RelayFrameHeader parsed;
    EXPECT_FALSE(parse_relay_frame_header(good.data(), 11, parsed));
    auto bad_magic = good;
    bad_magic[1] = 'W';
    EXPECT_FALSE(parse_relay_frame_header(bad_magic.data(), bad_magic.size(), parsed));
    EXPECT_EQ(good, (std::vector<uint8_t>{'Z', 'V', 2, 0, 0, 0, 0, 1, 0, 0, 0, 2}));
    const std::array<uint8_t, 12> nonce = {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(relay_frame_nonce(0x01020304), nonce);
}

TEST(RelayFrame, SealingAndOpeningRefuseWhatDoesNotMatch) {
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    const RelayFrameHeader header{2, 0, 9, 5};
    const auto frame = seal_frame(kKey256, header, payload);
    std::vector<uint8_t> out(payload.size());
    RelayFramePlaintext opened;

    // Empty final frames are 28 bytes and valid; empty non-final frames still seal and open on their own.
    const auto empty_final = seal_frame(kKey256, {2, 1, 10, 0}, {});
    EXPECT_EQ(empty_final.size(), 28u);
    EXPECT_TRUE(open_relay_frame(kKey256, empty_final, opened));
    EXPECT_TRUE(opened.final_flag);
    EXPECT_TRUE(opened.payload.empty());
    EXPECT_TRUE(open_relay_frame(kKey256, seal_frame(kKey256, {2, 0, 11, 0}, {}), opened));

    auto changed = [&](std::size_t index) {
        auto copy = frame;
        copy[index] ^= 0x01;
        return copy;
    };
    struct Case {
        const char* name;
        std::function<bool()> call;
    };
    const std::vector<uint8_t> key_20(20, 0x11), key_24(24, 0x11), other_key(32, 0x12);
    std::vector<uint8_t> sealed_body;
    const std::vector<Case> refused = {
        {"20-byte key seals", [&] { return seal_relay_frame_payload(key_20, header, payload, sealed_body); }},
        {"24-byte key seals into", [&] { std::vector<uint8_t> f(33); return seal_relay_frame_into(key_24, header, payload, f); }},
        {"20-byte key opens", [&] { return open_relay_frame(key_20, frame, opened); }},
        {"other key opens", [&] { return open_relay_frame(other_key, frame, opened); }},
        {"payload length differs from the header", [&] { return seal_relay_frame_payload(kKey256, {2, 0, 9, 4}, payload, sealed_body); }},
        {"invalid header seals", [&] { return seal_relay_frame_payload(kKey256, {3, 0, 9, 5}, payload, sealed_body); }},
        {"output of the wrong size", [&] { std::vector<uint8_t> f(32); return seal_relay_frame_into(kKey256, header, payload, f); }},
        {"changed sequence byte", [&] { return open_relay_frame(kKey256, changed(7), opened); }},
        {"changed final flag", [&] { return open_relay_frame(kKey256, changed(3), opened); }},
        {"changed ciphertext", [&] { return open_relay_frame(kKey256, changed(13), opened); }},
        {"changed tag", [&] { return open_relay_frame(kKey256, changed(frame.size() - 1), opened); }},
        {"changed length byte", [&] { return open_relay_frame(kKey256, changed(11), opened); }},
        {"expected header of another sequence", [&] { return open_relay_frame(kKey256, {2, 0, 8, 5}, frame, opened); }},
        {"expected final where the frame is not", [&] { return open_relay_frame_into(kKey256, {2, 1, 9, 5}, frame, out); }},
        {"frame one byte short", [&] { return open_relay_frame(kKey256, std::span(frame).first(frame.size() - 1), opened); }},
        {"eleven bytes", [&] { return open_relay_frame(kKey256, std::span(frame).first(11), opened); }},
        {"output of the wrong size opens", [&] { std::vector<uint8_t> o(4); return open_relay_frame_into(kKey256, header, frame, o); }},
        {"body under another sequence", [&] { return open_relay_frame_payload(kKey256, {2, 0, 10, 5}, std::span(frame).subspan(12), out); }},
        {"body shorter than a tag", [&] { return open_relay_frame_payload(kKey256, header, std::span(frame).subspan(12, 15), out); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call());
    }

}

TEST(RelayFrame, RandomKeysHaveOnlyTheTwoAesSizes) {
    EXPECT_EQ(random_relay_frame_key(128).size(), 16u);
    EXPECT_EQ(random_relay_frame_key(256).size(), 32u);
    EXPECT_NE(random_relay_frame_key(256), random_relay_frame_key(256));
    for (int bits : {0, 64, 192, 255, 512, -128}) {
        SCOPED_TRACE(bits);
        EXPECT_TRUE(random_relay_frame_key(bits).empty());
    }
}

// A stream of frames carrying `sizes` payload bytes each, the last one final.
std::vector<uint8_t> make_stream(const std::vector<uint32_t>& sizes, uint32_t first_sequence = 0) {
    std::vector<uint8_t> stream;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const RelayFrameHeader header{2, static_cast<uint8_t>(i + 1 == sizes.size() ? 1 : 0),
                                      first_sequence + static_cast<uint32_t>(i), sizes[i]};
        const auto frame = seal_frame(kKey256, header, std::vector<uint8_t>(sizes[i], static_cast<uint8_t>(i)));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

struct Totals {
    uint64_t payload_bytes = 0;
    bool complete = false;
    uint32_t error = 0;
    std::vector<RelayFrameStreamResult> split_results;
};

Totals feed_in_pieces(RelayFrameStreamReader reader, const std::vector<uint8_t>& stream, std::size_t piece) {
    Totals totals;
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
        const auto r = reader.feed(std::span(stream).subspan(pos, std::min(piece, stream.size() - pos)));
        totals.payload_bytes += r.payload_bytes;
        totals.complete = totals.complete || r.complete;
        if (r.split_header_length != 0) totals.split_results.push_back(r);
        if (!r.ok) {
            totals.error = r.error;
            break;
        }
    }
    return totals;
}

TEST(RelayFrameStreamReader, ReportsTheSameWhetherFedWholeOrByteByByte) {
    const auto stream = make_stream({1000, 1000, 37}, 4);
    auto truncated_tail = stream;
    truncated_tail.resize(stream.size() - 5);
    auto with_extra = stream;
    with_extra.push_back(0);
    auto bad_sequence = make_stream({1000, 1000, 37}, 5);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t total;
        uint64_t payload;
        bool complete;
        uint32_t error;
    };
    const std::vector<Case> cases = {
        {"whole stream", stream, 2037, 2037, true, 0},
        {"stream without its last bytes", truncated_tail, 2037, 2000, false, 0},
        {"byte after the final frame", with_extra, 2037, 2037, true, 7},
        {"first sequence not the expected one", bad_sequence, 2037, 0, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Totals whole = feed_in_pieces(RelayFrameStreamReader(c.total, 4, false), c.bytes, c.bytes.size());
        const Totals bytewise = feed_in_pieces(RelayFrameStreamReader(c.total, 4, false), c.bytes, 1);
        const Totals pieces = feed_in_pieces(RelayFrameStreamReader(c.total, 4, false), c.bytes, 7);
        for (const Totals* t : {&whole, &bytewise, &pieces}) {
            EXPECT_EQ(t->payload_bytes, c.payload);
            EXPECT_EQ(t->complete, c.complete);
            EXPECT_EQ(t->error, c.error);
        }
    }
    // Fed byte by byte, every header is split, and each is reported once with its own bytes.
    const Totals whole = feed_in_pieces(RelayFrameStreamReader(2037, 4, false), stream, stream.size());
    const Totals bytewise = feed_in_pieces(RelayFrameStreamReader(2037, 4, false), stream, 1);
    EXPECT_TRUE(whole.split_results.empty());
    ASSERT_EQ(bytewise.split_results.size(), 3u);
    const std::size_t frame_starts[3] = {0, 1028, 2056};
    for (std::size_t i = 0; i < 3; ++i) {
        const RelayFrameStreamResult& r = bytewise.split_results[i];
        EXPECT_TRUE(std::equal(r.split_header.begin(), r.split_header.end(), stream.begin() + frame_starts[i]));
        EXPECT_EQ(r.split_header_offset, 1u);
        EXPECT_EQ(r.bytes_after_split_header, 0u);
    }
}

TEST(RelayFrameStreamReader, ReportsASplitHeaderInTheCallThatCompletesIt) {
    const auto stream = make_stream({10, 20});  // frames of 38 and 48 bytes
    RelayFrameStreamReader reader(30, 0, false);
    // First call: the first frame and 5 bytes of the second header.
    auto first = reader.feed(std::span(stream).first(43));
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.payload_bytes, 10u);
    EXPECT_EQ(first.split_header_length, 0u);
    // Second call: the rest of the header (7 bytes) and 30 body bytes.
    auto second = reader.feed(std::span(stream).subspan(43, 37));
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.split_header_length, 12u);
    EXPECT_EQ(second.split_header_offset, 7u);
    EXPECT_EQ(second.bytes_after_split_header, 30u);
    EXPECT_TRUE(std::equal(second.split_header.begin(), second.split_header.end(), stream.begin() + 38));
    EXPECT_EQ(second.payload_bytes, 0u);
    auto third = reader.feed(std::span(stream).subspan(80));
    EXPECT_TRUE(third.ok);
    EXPECT_TRUE(third.complete);
    EXPECT_EQ(third.payload_bytes, 20u);
    EXPECT_EQ(third.split_header_length, 0u);
    EXPECT_EQ(third.bytes_after_split_header, 6u);
}

std::vector<uint8_t> raw_header(uint8_t v0, uint8_t v1, uint8_t version, uint8_t final_flag, uint32_t sequence,
                                uint32_t length) {
    return {v0, v1, version, final_flag, static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
            static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
            static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

TEST(RelayFrameStreamReader, EveryErrorCode) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t total;
        uint32_t first_sequence;
        bool fixed;
        uint32_t error;
    };
    const std::vector<Case> cases = {
        {"wrong magic", raw_header('Z', 'W', 2, 0, 0, 5), 10, 0, false, 1},
        {"version 1", raw_header('Z', 'V', 1, 0, 0, 5), 10, 0, false, 1},
        {"final flag 2", raw_header('Z', 'V', 2, 2, 0, 5), 10, 0, false, 1},
        {"last sequence without the final flag", raw_header('Z', 'V', 2, 0, 4294967295u, 5), 10, 4294967295u, false, 1},
        {"frame above 8 MiB", raw_header('Z', 'V', 2, 0, 0, 8388608 - 27), 100000000, 0, false, 2},
        {"unexpected sequence", raw_header('Z', 'V', 2, 0, 3, 5), 10, 2, false, 3},
        {"empty frame that is not final", raw_header('Z', 'V', 2, 0, 0, 0), 10, 0, false, 4},
        {"fixed chunks with a short frame", raw_header('Z', 'V', 2, 0, 0, 1000), 2000000, 0, true, 4},
        {"payload beyond the total", raw_header('Z', 'V', 2, 1, 0, 11), 10, 0, false, 5},
        {"negative total", raw_header('Z', 'V', 2, 1, 0, 0), -1, 0, false, 5},
        {"final flag on a frame short of the total", raw_header('Z', 'V', 2, 1, 0, 5), 10, 0, false, 6},
        {"no final flag on the frame that ends the total", raw_header('Z', 'V', 2, 0, 0, 10), 10, 0, false, 6},
        {"bytes after the final frame", [] { auto s = make_stream({3}); s.push_back('Z'); return s; }(), 3, 0, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {c.bytes.size(), std::size_t{1}}) {
            const Totals t = feed_in_pieces(RelayFrameStreamReader(c.total, c.first_sequence, c.fixed), c.bytes, piece);
            EXPECT_EQ(t.error, c.error) << "piece " << piece;
        }
    }
}

TEST(RelayFrameStreamReader, FinalFlagAtTheLargestSequenceAndFixedChunks) {
    // The largest sequence number is usable only by the final frame.
    const auto last = make_stream({8}, 4294967295u);
    const Totals at_last = feed_in_pieces(RelayFrameStreamReader(8, 4294967295u, false), last, last.size());
    EXPECT_EQ(at_last.error, 0u);
    EXPECT_TRUE(at_last.complete);

    const auto fixed = make_stream({1048576, 1048576, 402848});
    const Totals ok = feed_in_pieces(RelayFrameStreamReader(2500000, 0, true), fixed, 65536);
    EXPECT_EQ(ok.error, 0u);
    EXPECT_TRUE(ok.complete);
    EXPECT_EQ(ok.payload_bytes, 2500000u);

    const auto uneven = make_stream({1048576, 1000000, 451424});
    const Totals refused = feed_in_pieces(RelayFrameStreamReader(2500000, 0, true), uneven, uneven.size());
    EXPECT_EQ(refused.error, 4u);
    EXPECT_EQ(refused.payload_bytes, 1048576u);
    // Without fixed chunks the same layout is fine.
    EXPECT_EQ(feed_in_pieces(RelayFrameStreamReader(2500000, 0, false), uneven, uneven.size()).error, 0u);
}

TEST(RelayFrameScanner, CountsWholeFramesAndSkipsNoise) {
    const auto stream = make_stream({5, 0, 7});
    std::vector<uint8_t> noisy = {'Z', 'V', 9, 'x'};
    noisy.insert(noisy.end(), stream.begin(), stream.end());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t frames;
        uint64_t payload;
        int32_t end;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0, 0, 0},
        {"three frames", stream, 3, 12, static_cast<int32_t>(stream.size())},
        {"cut inside the last frame", {stream.begin(), stream.end() - 1}, 2, 5, 33 + 28},
        {"noise before the frames", noisy, 3, 12, static_cast<int32_t>(noisy.size())},
        {"length beyond the limit", raw_header('Z', 'V', 2, 0, 0, 2147483620u), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayFrameScan scan = scan_relay_frames(as_qbytes(c.bytes));
        EXPECT_EQ(scan.frame_count, c.frames);
        EXPECT_EQ(scan.payload_total, c.payload);
        EXPECT_EQ(scan.end_offset, c.end);
    }
}

TEST(Base64Url, DecodesUrlSafeTextLeniently) {
    struct Case {
        const char* name;
        QByteArray input;
        QByteArray decoded;
    };
    const std::vector<Case> cases = {
        {"url-safe characters", "-_8", QByteArray("\xfb\xff", 2)},
        {"with a trailing pad", "-_8=", QByteArray("\xfb\xff", 2)},
        {"no padding needed", "aGVsbG8h", "hello!"},
        {"two characters", "aGk", "hi"},
        {"one character over", "aGVsbG8hx", "hello!"},
        {"characters outside the alphabet skipped", "aG*Vs bG8h", "hello!"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_base64url(c.input), c.decoded);
    }
}

}  // namespace
}  // namespace zorvan::native
