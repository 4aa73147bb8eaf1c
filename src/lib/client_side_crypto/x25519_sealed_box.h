#pragma once

// X25519 key pairs and libsodium sealed boxes of 32-byte secrets.

#include "client_side_crypto/byte_types.h"

namespace zorvan::client_side_crypto {

struct X25519KeyPair {
    Bytes32 public_key{};
    Bytes32 secret_key{};
};

struct WrappedX25519KeyPair {
    Bytes32 public_key{};
    Bytes72 wrapped_secret_key{};
};

X25519KeyPair x25519_keypair();
WrappedX25519KeyPair make_wrapped_x25519_keypair(const Bytes32& wrapping_key);
Bytes80 seal_box(const Bytes32& recipient_public_key, const Bytes32& secret);
Bytes32 open_sealed_box(const Bytes32& public_key, const Bytes32& secret_key, const Bytes80& sealed);
Bytes32 open_wrapped_x25519_sealed_box(const Bytes32& wrapping_key, const Bytes72& wrapped_secret_key,
                                       const Bytes32& public_key, const Bytes80& sealed);

}  // namespace zorvan::client_side_crypto
