#pragma once

// ML-KEM-768 as FIPS 203 (final) defines it: the deterministic inner algorithms
// (KeyGen_internal, Encaps_internal, Decaps_internal) and the input checks of its
// section 7. OpenSSL 3.0 has no ML-KEM, so the system carries its own; it must stay
// byte-exact with other FIPS 203 implementations because other clients of the
// service open what this one seals.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvan::client_side_crypto::fips203 {

inline constexpr std::size_t kMlKem768EncapsulationKeyBytes = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeyBytes = 2400;
inline constexpr std::size_t kMlKem768CiphertextBytes = 1088;
inline constexpr std::size_t kMlKem768SharedSecretBytes = 32;
inline constexpr std::size_t kMlKem768SeedBytes = 64;  // d || z

struct MlKem768KeyMaterial {
    std::vector<uint8_t> encapsulation_key;  // 1184 bytes
    std::vector<uint8_t> decapsulation_key;  // 2400 bytes
};

struct MlKem768Encapsulation {
    std::array<uint8_t, kMlKem768SharedSecretBytes> shared_secret{};
    std::vector<uint8_t> ciphertext;  // 1088 bytes
};

// KeyGen_internal(d, z). `seed` is d (32 bytes) followed by z (32 bytes).
MlKem768KeyMaterial ml_kem_768_keygen_internal(std::span<const uint8_t, kMlKem768SeedBytes> seed);

// Encaps_internal(ek, m). The key must have passed ml_kem_768_encapsulation_key_valid.
MlKem768Encapsulation ml_kem_768_encaps_internal(std::span<const uint8_t> encapsulation_key,
                                                 std::span<const uint8_t, 32> message);

// Decaps_internal(dk, c) with implicit rejection: a ciphertext that does not re-encrypt
// to itself yields J(z || c) instead of an error. The key must have passed
// ml_kem_768_decapsulation_key_valid and the ciphertext must be 1088 bytes.
std::array<uint8_t, kMlKem768SharedSecretBytes> ml_kem_768_decaps_internal(
    std::span<const uint8_t> decapsulation_key, std::span<const uint8_t> ciphertext);

// Encapsulation key check: 1184 bytes and every 12-bit coefficient below q (the
// modulus check ByteEncode12(ByteDecode12(ek)) == ek).
bool ml_kem_768_encapsulation_key_valid(std::span<const uint8_t> encapsulation_key);

// Decapsulation key check: 2400 bytes, the secret vector and the embedded
// encapsulation key pass the modulus check, and the embedded H(ek) matches.
bool ml_kem_768_decapsulation_key_valid(std::span<const uint8_t> decapsulation_key);

}  // namespace zorvan::client_side_crypto::fips203
