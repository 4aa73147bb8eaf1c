#pragma once

// XChaCha20-Poly1305 key wrapping: a random 24-byte nonce, then ciphertext and tag,
// no additional data.

#include "client_side_crypto/byte_types.h"

namespace zorvan::client_side_crypto {

inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kXChaChaTagBytes = 16;
inline constexpr std::size_t kWrappedSecretOverheadBytes = kXChaChaNonceBytes + kXChaChaTagBytes;  // 40

Bytes72 xchacha_wrap(const Bytes32& key, const Bytes32& secret);
Bytes32 xchacha_unwrap(const Bytes32& key, const Bytes72& wrapped);
Bytes xchacha_wrap_secret(const Bytes32& key, const Bytes& secret);
Bytes xchacha_unwrap_secret(const Bytes32& key, const Bytes& wrapped);

}  // namespace zorvan::client_side_crypto
