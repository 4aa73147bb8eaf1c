#pragma once

// ML-KEM-768 key pairs, key import and the 1160-byte sealed key: the ML-KEM
// ciphertext (1088 bytes) followed by the caller's 32-byte secret under xchacha_wrap
// with the ML-KEM shared secret as key.

#include "client_side_crypto/byte_types.h"

#include <optional>

namespace zorvan::client_side_crypto {

inline constexpr std::size_t kMlKem768PublicKeyBytes = 1184;
inline constexpr std::size_t kMlKem768SeedPrivateKeyBytes = 64;
inline constexpr std::size_t kMlKem768FullPrivateKeyBytes = 2400;
inline constexpr std::size_t kMlKem768CiphertextBytes = 1088;
inline constexpr std::size_t kMlKemSealedKeyBytes = 1160;
inline constexpr int32_t kWrappedMlKem768KeyPairVersion = 2;

struct MlKem768KeyPair {
    Bytes public_key;   // 1184 bytes
    Bytes private_key;  // the 64-byte seed d || z
};

struct WrappedMlKem768KeyPair {
    int32_t version = kWrappedMlKem768KeyPairVersion;
    Bytes public_key;
    Bytes wrapped_private_key;  // private key under xchacha_wrap_secret: 104 bytes for a seed
};

// An imported, checked ML-KEM-768 key. A public key holds only the encapsulation key;
// a private key also holds the 2400-byte decapsulation key (expanded from a seed
// when it was imported as one).
class MlKem768Key {
public:
    const Bytes& encapsulation_key() const { return encapsulation_key_; }
    bool has_decapsulation_key() const { return decapsulation_key_.has_value(); }
    // Only for a private key.
    const Bytes& decapsulation_key() const { return *decapsulation_key_; }

private:
    friend MlKem768Key import_ml_kem_768_public_key(const Bytes& public_key);
    friend MlKem768Key import_ml_kem_768_private_key(const Bytes& private_key);

    Bytes encapsulation_key_;
    std::optional<Bytes> decapsulation_key_;
};

MlKem768KeyPair ml_kem_768_keypair();
WrappedMlKem768KeyPair make_wrapped_ml_kem_768_keypair(const Bytes32& wrapping_key);

MlKem768Key import_ml_kem_768_public_key(const Bytes& public_key);
MlKem768Key import_ml_kem_768_private_key(const Bytes& private_key);

Bytes ml_kem_768_encapsulate(const Bytes& public_key, const Bytes32& secret);
Bytes32 ml_kem_768_decapsulate(const Bytes& private_key, const Bytes& sealed_key);
Bytes32 open_wrapped_ml_kem_768_sealed_key(const Bytes32& wrapping_key, const Bytes& wrapped_private_key,
                                           const Bytes& sealed_key);

}  // namespace zorvan::client_side_crypto
