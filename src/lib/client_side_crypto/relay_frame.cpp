#include "client_side_crypto/relay_frame.h"

#include "client_side_crypto/openssl_handles.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace zorvan::native {
namespace {

constexpr std::string_view kRelayFrameAadLabel = "dfdbqfip-ymyrj-ytbzr-p8";
constexpr uint32_t kLastSequence = 4294967295u;  // allowed only on a final frame
constexpr std::size_t kMaxCipherInput = static_cast<std::size_t>(std::numeric_limits<int>::max());
// Ciphertext and tag together must still fit OpenSSL's signed 32-bit length.
constexpr std::size_t kMaxOpenCiphertext = kMaxCipherInput - kRelayFrameTagBytes;
constexpr uint32_t kMaxScannedPayload = static_cast<uint32_t>(kMaxCipherInput - kRelayFrameOverheadBytes);

using client_side_crypto::CipherCtx;

const EVP_CIPHER* cipher_for_key(std::size_t key_length) {
    if (key_length == 32) return EVP_aes_256_gcm();
    if (key_length == 16) return EVP_aes_128_gcm();
    return nullptr;
}

uint32_t read_be32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

void write_be32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

bool has_magic(const uint8_t* bytes) { return bytes[0] == 'Z' && bytes[1] == 'V'; }

constexpr int kEncrypt = 1;
constexpr int kDecrypt = 0;

// A GCM context keyed with one frame's nonce and already fed its additional data; null on an unusable key
// size or any OpenSSL failure.
CipherCtx start_frame_cipher(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> aad, int encrypt) {
    const EVP_CIPHER* cipher = cipher_for_key(key.size());
    if (cipher == nullptr) return nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* c = ctx.get();
    int length = 0;
    if (!c || EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1 ||
        EVP_CipherUpdate(c, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
        return nullptr;
    }
    return ctx;
}

// Encrypts `payload` into `out` (payload length + 16 bytes: ciphertext then tag).
bool encrypt_core(std::span<const uint8_t> key, const RelayFrameHeader& header, std::span<const uint8_t> payload,
                  uint8_t* out) {
    const auto nonce = relay_frame_nonce(header.sequence);
    const auto aad = relay_frame_additional_data(header);
    if (payload.size() > kMaxCipherInput || aad.size() > kMaxCipherInput) return false;
    const CipherCtx ctx = start_frame_cipher(key, nonce, aad, kEncrypt);
    if (!ctx) return false;
    EVP_CIPHER_CTX* c = ctx.get();
    int written = 0;
    int final_length = 0;
    if (!payload.empty() &&
        EVP_EncryptUpdate(c, out, &written, payload.data(), static_cast<int>(payload.size())) != 1) {
        return false;
    }
    if (EVP_EncryptFinal_ex(c, out + written, &final_length) != 1 || final_length != 0 ||
        static_cast<std::size_t>(written) != payload.size()) {
        return false;
    }
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kRelayFrameTagBytes),
                               out + payload.size()) == 1;
}

// Decrypts ciphertext followed by its 16-byte tag into `out` (ciphertext length).
bool decrypt_core(std::span<const uint8_t> key, const RelayFrameHeader& header,
                  std::span<const uint8_t> ciphertext_and_tag, uint8_t* out) {
    const std::size_t ciphertext_length = ciphertext_and_tag.size() - kRelayFrameTagBytes;
    const auto nonce = relay_frame_nonce(header.sequence);
    const auto aad = relay_frame_additional_data(header);
    if (ciphertext_length > kMaxOpenCiphertext || aad.size() > kMaxCipherInput) return false;
    const CipherCtx ctx = start_frame_cipher(key, nonce, aad, kDecrypt);
    if (!ctx) return false;
    EVP_CIPHER_CTX* c = ctx.get();
    int written = 0;
    int final_length = 0;
    if (ciphertext_length > 0 &&
        EVP_DecryptUpdate(c, out, &written, ciphertext_and_tag.data(), static_cast<int>(ciphertext_length)) != 1) {
        return false;
    }
    uint8_t tag[kRelayFrameTagBytes];
    std::copy_n(ciphertext_and_tag.data() + ciphertext_length, kRelayFrameTagBytes, tag);
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kRelayFrameTagBytes), tag) != 1) return false;
    return EVP_DecryptFinal_ex(c, out + written, &final_length) == 1 && final_length == 0 &&
           static_cast<std::size_t>(written) == ciphertext_length;
}

bool same_header(const RelayFrameHeader& a, const RelayFrameHeader& b) {
    return a.version == b.version && a.final_flag == b.final_flag && a.sequence == b.sequence &&
           a.payload_length == b.payload_length;
}

}  // namespace

void write_relay_frame_header(const RelayFrameHeader& header, std::span<uint8_t, kRelayFrameHeaderBytes> out) {
    out[0] = 'Z';
    out[1] = 'V';
    out[2] = header.version;
    out[3] = header.final_flag;
    write_be32(out.data() + 4, header.sequence);
    write_be32(out.data() + 8, header.payload_length);
}

bool parse_relay_frame_header(const uint8_t* bytes, std::size_t length, RelayFrameHeader& header) {
    if (bytes == nullptr || length < kRelayFrameHeaderBytes || !has_magic(bytes)) return false;
    header.version = bytes[2];
    header.final_flag = bytes[3];
    header.sequence = read_be32(bytes + 4);
    header.payload_length = read_be32(bytes + 8);
    return is_valid_relay_frame_header(header);
}

bool is_valid_relay_frame_header(const RelayFrameHeader& header) {
    return header.version == kRelayFrameVersion && header.final_flag <= 1 &&
           (header.sequence != kLastSequence || header.final_flag == 1);
}

std::array<uint8_t, 12> relay_frame_nonce(uint32_t sequence) {
    std::array<uint8_t, 12> nonce{};
    write_be32(nonce.data() + 8, sequence);
    return nonce;
}

std::vector<uint8_t> relay_frame_additional_data(const RelayFrameHeader& header) {
    std::vector<uint8_t> aad(kRelayFrameAadLabel.begin(), kRelayFrameAadLabel.end());
    aad.resize(kRelayFrameAadLabel.size() + kRelayFrameHeaderBytes);
    write_relay_frame_header(header, std::span<uint8_t, kRelayFrameHeaderBytes>(aad.data() + kRelayFrameAadLabel.size(),
                                                                               kRelayFrameHeaderBytes));
    return aad;
}

std::vector<uint8_t> encode_relay_frame(const RelayFrameHeader& header, std::span<const uint8_t> body) {
    std::vector<uint8_t> frame(kRelayFrameHeaderBytes + body.size());
    write_relay_frame_header(header, std::span<uint8_t, kRelayFrameHeaderBytes>(frame.data(), kRelayFrameHeaderBytes));
    std::copy(body.begin(), body.end(), frame.begin() + kRelayFrameHeaderBytes);
    return frame;
}

bool seal_relay_frame_payload(std::span<const uint8_t> key, const RelayFrameHeader& header,
                              std::span<const uint8_t> payload, std::vector<uint8_t>& ciphertext_and_tag) {
    if (!is_valid_relay_frame_header(header) || payload.size() != header.payload_length ||
        payload.size() > kMaxCipherInput) {
        return false;
    }
    ciphertext_and_tag.resize(payload.size() + kRelayFrameTagBytes);
    return encrypt_core(key, header, payload, ciphertext_and_tag.data());
}

bool seal_relay_frame_into(std::span<const uint8_t> key, const RelayFrameHeader& header,
                           std::span<const uint8_t> payload, std::span<uint8_t> frame) {
    if (!is_valid_relay_frame_header(header) || payload.size() != header.payload_length ||
        frame.size() != static_cast<std::size_t>(header.payload_length) + kRelayFrameOverheadBytes) {
        return false;
    }
    write_relay_frame_header(header, frame.first<kRelayFrameHeaderBytes>());
    return encrypt_core(key, header, payload, frame.data() + kRelayFrameHeaderBytes);
}

bool open_relay_frame_payload(std::span<const uint8_t> key, const RelayFrameHeader& header,
                              std::span<const uint8_t> ciphertext_and_tag, std::vector<uint8_t>& payload) {
    if (!is_valid_relay_frame_header(header) || ciphertext_and_tag.size() < kRelayFrameTagBytes ||
        ciphertext_and_tag.size() > kMaxCipherInput) {
        return false;
    }
    payload.resize(ciphertext_and_tag.size() - kRelayFrameTagBytes);
    return decrypt_core(key, header, ciphertext_and_tag, payload.data());
}

bool open_relay_frame_into(std::span<const uint8_t> key, const RelayFrameHeader& expected,
                           std::span<const uint8_t> frame, std::span<uint8_t> payload) {
    if (!is_valid_relay_frame_header(expected) || payload.size() != expected.payload_length ||
        frame.size() != static_cast<std::size_t>(expected.payload_length) + kRelayFrameOverheadBytes) {
        return false;
    }
    RelayFrameHeader actual;
    if (!parse_relay_frame_header(frame.data(), frame.size(), actual) || !same_header(actual, expected)) return false;
    return decrypt_core(key, expected, frame.subspan(kRelayFrameHeaderBytes), payload.data());
}

bool open_relay_frame(std::span<const uint8_t> key, const RelayFrameHeader& expected, std::span<const uint8_t> frame,
                      RelayFramePlaintext& out) {
    if (frame.size() < kRelayFrameHeaderBytes || !is_valid_relay_frame_header(expected)) return false;
    RelayFrameHeader actual;
    if (!parse_relay_frame_header(frame.data(), frame.size(), actual) || !same_header(actual, expected) ||
        frame.size() != static_cast<std::size_t>(expected.payload_length) + kRelayFrameOverheadBytes) {
        return false;
    }
    std::vector<uint8_t> payload;
    if (!open_relay_frame_payload(key, expected, frame.subspan(kRelayFrameHeaderBytes), payload) ||
        payload.size() != expected.payload_length) {
        return false;
    }
    out.final_flag = expected.final_flag == 1;
    out.sequence = expected.sequence;
    out.payload = std::move(payload);
    return true;
}

bool open_relay_frame(std::span<const uint8_t> key, std::span<const uint8_t> frame, RelayFramePlaintext& out) {
    if (frame.size() <= 11) return false;
    RelayFrameHeader header;
    if (!parse_relay_frame_header(frame.data(), frame.size(), header)) return false;
    return open_relay_frame(key, header, frame, out);
}

std::vector<uint8_t> random_relay_frame_key(int bits) {
    if (bits != 128 && bits != 256) return {};
    std::vector<uint8_t> key(static_cast<std::size_t>(bits / 8));
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return {};
    return key;
}

RelayFrameStreamReader::RelayFrameStreamReader(int64_t expected_total_payload, uint32_t first_sequence,
                                               bool fixed)
    : payload_remaining(expected_total_payload), next_sequence(first_sequence), fixed_chunks(fixed) {}

RelayFrameStreamResult RelayFrameStreamReader::feed(std::span<const uint8_t> bytes) {
    RelayFrameStreamResult result;
    // A header whose first bytes came in an earlier call is reported once, in the call
    // that completes it, so the caller can authenticate a frame split across messages.
    bool header_begun_earlier = header_bytes > 0;
    std::size_t pos = 0;
    std::size_t body_position = 0;

    auto fail = [&](uint32_t code) {
        result.ok = false;
        result.error = code;
    };

    while (pos < bytes.size() && result.ok) {
        if (final_seen) {
            fail(kRelayStreamBytesAfterFinal);
            break;
        }
        if (!header_complete) {
            const std::size_t take = std::min<std::size_t>(kRelayFrameHeaderBytes - header_bytes, bytes.size() - pos);
            std::copy_n(bytes.data() + pos, take, header.data() + header_bytes);
            header_bytes += static_cast<uint32_t>(take);
            pos += take;

            if ((header_bytes >= 1 && header[0] != 'Z') || (header_bytes >= 2 && header[1] != 'V') ||
                (header_bytes >= 3 && header[2] != kRelayFrameVersion) || (header_bytes >= 4 && header[3] > 1)) {
                fail(kRelayStreamMalformedHeader);
                break;
            }
            if (header_bytes >= 8) {
                const uint32_t sequence = read_be32(header.data() + 4);
                if (sequence != next_sequence) {
                    fail(kRelayStreamUnexpectedSequence);
                    break;
                }
                if (sequence == kLastSequence && header[3] != 1) {
                    fail(kRelayStreamMalformedHeader);
                    break;
                }
            }
            if (header_bytes < kRelayFrameHeaderBytes) break;

            header_bytes = 0;
            RelayFrameHeader parsed;
            if (!parse_relay_frame_header(header.data(), header.size(), parsed)) {
                fail(kRelayStreamMalformedHeader);
                break;
            }
            const bool is_final = parsed.final_flag == 1;
            if (parsed.sequence != next_sequence) {
                fail(kRelayStreamUnexpectedSequence);
                break;
            }
            if (parsed.payload_length == 0 && !is_final) {
                fail(kRelayStreamBadPayloadLength);
                break;
            }
            if (static_cast<uint64_t>(parsed.payload_length) + kRelayFrameOverheadBytes > kRelayFrameMaxBytes) {
                fail(kRelayStreamFrameTooLarge);
                break;
            }
            if (payload_remaining < 0 || payload_remaining < static_cast<int64_t>(parsed.payload_length)) {
                fail(kRelayStreamPayloadBeyondTotal);
                break;
            }
            if (is_final != (static_cast<int64_t>(parsed.payload_length) == payload_remaining)) {
                fail(kRelayStreamWrongFinalFlag);
                break;
            }
            if (fixed_chunks &&
                static_cast<int64_t>(parsed.payload_length) !=
                    std::min<int64_t>(payload_remaining, kRelayFixedChunkBytes)) {
                fail(kRelayStreamBadPayloadLength);
                break;
            }
            current_payload_length = parsed.payload_length;
            body_remaining = static_cast<uint64_t>(parsed.payload_length) + kRelayFrameTagBytes;
            current_final = is_final;
            header_complete = true;

            if (header_begun_earlier && result.split_header_length == 0) {
                result.split_header = header;
                result.split_header_length = kRelayFrameHeaderBytes;
                result.split_header_offset = pos;
            }
            header_begun_earlier = false;
        }

        const std::size_t pass = static_cast<std::size_t>(std::min<uint64_t>(body_remaining, bytes.size() - pos));
        pos += pass;
        body_remaining -= pass;
        body_position = pos;
        if (body_remaining > 0) break;

        result.payload_bytes += current_payload_length;
        payload_remaining -= current_payload_length;
        if (current_final) {
            final_seen = true;
            result.complete = true;
        } else {
            ++next_sequence;
        }
        current_payload_length = 0;
        current_final = false;
        header_complete = false;
    }
    result.bytes_after_split_header = body_position - result.split_header_offset;
    return result;
}

RelayFrameScan scan_relay_frames(const QByteArray& bytes) {
    RelayFrameScan scan;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    const std::size_t size = static_cast<std::size_t>(bytes.size());
    std::size_t offset = 0;
    while (size - offset >= kRelayFrameHeaderBytes) {
        const uint8_t* at = data + offset;
        const uint32_t length = read_be32(at + 8);
        const bool recognised =
            has_magic(at) && at[2] == kRelayFrameVersion && at[3] <= 1 && length <= kMaxScannedPayload;
        if (!recognised) {
            ++offset;
            continue;
        }
        const std::size_t frame_size = static_cast<std::size_t>(length) + kRelayFrameOverheadBytes;
        if (frame_size > size - offset) break;
        ++scan.frame_count;
        scan.payload_total += length;
        offset += frame_size;
        scan.end_offset = static_cast<int32_t>(offset);
    }
    return scan;
}

}  // namespace zorvan::native
