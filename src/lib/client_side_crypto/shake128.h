#pragma once

// SHAKE128 with incremental squeezing, for the rejection sampling of ML-KEM's matrix.
// OpenSSL 3.0 can only produce a SHAKE output of a length fixed in advance; sampling
// needs an open-ended stream.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvan::client_side_crypto {

class Shake128 {
public:
    // Absorbs everything before the first squeeze.
    void absorb(std::span<const uint8_t> data);
    void squeeze(uint8_t* out, std::size_t length);

private:
    static constexpr std::size_t kRateBytes = 168;

    void xor_byte(std::size_t index, uint8_t value);
    uint8_t byte_at(std::size_t index) const;

    uint64_t state_[25] = {};
    std::size_t position_ = 0;  // within the rate, for absorbing and then for squeezing
    bool squeezing_ = false;
};

}  // namespace zorvan::client_side_crypto
