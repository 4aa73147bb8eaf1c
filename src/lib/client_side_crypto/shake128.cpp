#include "client_side_crypto/shake128.h"

namespace zorvan::client_side_crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
constexpr int kRotations[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPiLanes[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

constexpr uint64_t rotl(uint64_t value, int shift) { return (value << shift) | (value >> (64 - shift)); }

// The loops have fixed small bounds; unrolling them lets every lane index become a
// constant, which is most of the permutation's speed.
void keccak_f1600(uint64_t st[25]) {
    uint64_t bc[5];
    for (uint64_t round_constant : kRoundConstants) {
#pragma GCC unroll 5
        for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
#pragma GCC unroll 5
        for (int i = 0; i < 5; ++i) {
            const uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
#pragma GCC unroll 5
            for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
        }
        uint64_t t = st[1];
#pragma GCC unroll 24
        for (int i = 0; i < 24; ++i) {
            const int j = kPiLanes[i];
            const uint64_t next = st[j];
            st[j] = rotl(t, kRotations[i]);
            t = next;
        }
#pragma GCC unroll 5
        for (int j = 0; j < 25; j += 5) {
#pragma GCC unroll 5
            for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
#pragma GCC unroll 5
            for (int i = 0; i < 5; ++i) st[j + i] ^= ~bc[(i + 1) % 5] & bc[(i + 2) % 5];
        }
        st[0] ^= round_constant;
    }
}

}  // namespace

void Shake128::xor_byte(std::size_t index, uint8_t value) {
    state_[index / 8] ^= static_cast<uint64_t>(value) << (8 * (index % 8));
}

uint8_t Shake128::byte_at(std::size_t index) const {
    return static_cast<uint8_t>(state_[index / 8] >> (8 * (index % 8)));
}

void Shake128::absorb(std::span<const uint8_t> data) {
    for (uint8_t byte : data) {
        xor_byte(position_++, byte);
        if (position_ == kRateBytes) {
            keccak_f1600(state_);
            position_ = 0;
        }
    }
}

void Shake128::squeeze(uint8_t* out, std::size_t length) {
    if (!squeezing_) {
        xor_byte(position_, 0x1F);  // SHAKE domain bits and the first padding bit
        xor_byte(kRateBytes - 1, 0x80);
        keccak_f1600(state_);
        position_ = 0;
        squeezing_ = true;
    }
    std::size_t i = 0;
    while (i < length) {
        if (position_ == kRateBytes) {
            keccak_f1600(state_);
            position_ = 0;
        }
        if (position_ == 0 && length - i >= kRateBytes) {
            // A whole block: lanes out in little-endian order.
            for (std::size_t lane = 0; lane < kRateBytes / 8; ++lane) {
                for (int b = 0; b < 8; ++b) out[i + lane * 8 + b] = static_cast<uint8_t>(state_[lane] >> (8 * b));
            }
            i += kRateBytes;
            position_ = kRateBytes;
            continue;
        }
        out[i++] = byte_at(position_++);
    }
}

}  // namespace zorvan::client_side_crypto
