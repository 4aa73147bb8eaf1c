#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvan::client_side_crypto {

using Bytes = std::vector<uint8_t>;
using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;
using Bytes72 = std::array<uint8_t, 72>;
using Bytes80 = std::array<uint8_t, 80>;

// A read-only pointer and length. Unlike std::span it may carry a null pointer with a
// non-zero length, which the OpenSSL input checks must be able to see and refuse.
struct ByteView {
    const uint8_t* data = nullptr;
    std::size_t size = 0;

    constexpr ByteView() = default;
    constexpr ByteView(const uint8_t* bytes, std::size_t length) : data(bytes), size(length) {}
    ByteView(const Bytes& bytes) : data(bytes.data()), size(bytes.size()) {}  // NOLINT(implicit)
    template <std::size_t N>
    constexpr ByteView(const std::array<uint8_t, N>& bytes) : data(bytes.data()), size(N) {}  // NOLINT(implicit)
};

// A caller-owned output buffer.
struct MutableByteView {
    uint8_t* data = nullptr;
    std::size_t size = 0;

    constexpr MutableByteView() = default;
    constexpr MutableByteView(uint8_t* bytes, std::size_t length) : data(bytes), size(length) {}
    MutableByteView(Bytes& bytes) : data(bytes.data()), size(bytes.size()) {}  // NOLINT(implicit)
};

}  // namespace zorvan::client_side_crypto
