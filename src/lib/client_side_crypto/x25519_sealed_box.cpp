#include "client_side_crypto/x25519_sealed_box.h"

#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/xchacha_wrap.h"

#include <sodium.h>

#include <stdexcept>

namespace zorvan::client_side_crypto {

static_assert(crypto_box_SEALBYTES + 32 == 80);

X25519KeyPair x25519_keypair() {
    ensure_sodium();
    X25519KeyPair pair;
    if (crypto_box_keypair(pair.public_key.data(), pair.secret_key.data()) != 0) {
        throw std::runtime_error("crypto_box_keypair failed");
    }
    return pair;
}

WrappedX25519KeyPair make_wrapped_x25519_keypair(const Bytes32& wrapping_key) {
    const X25519KeyPair pair = x25519_keypair();
    return {pair.public_key, xchacha_wrap(wrapping_key, pair.secret_key)};
}

Bytes80 seal_box(const Bytes32& recipient_public_key, const Bytes32& secret) {
    ensure_sodium();
    Bytes80 sealed{};
    if (crypto_box_seal(sealed.data(), secret.data(), secret.size(), recipient_public_key.data()) != 0) {
        throw std::runtime_error("crypto_box_seal failed");
    }
    return sealed;
}

Bytes32 open_sealed_box(const Bytes32& public_key, const Bytes32& secret_key, const Bytes80& sealed) {
    ensure_sodium();
    Bytes32 secret{};
    if (crypto_box_seal_open(secret.data(), sealed.data(), sealed.size(), public_key.data(), secret_key.data()) != 0) {
        throw std::runtime_error("crypto_box_seal_open failed");
    }
    return secret;
}

Bytes32 open_wrapped_x25519_sealed_box(const Bytes32& wrapping_key, const Bytes72& wrapped_secret_key,
                                       const Bytes32& public_key, const Bytes80& sealed) {
    return open_sealed_box(public_key, xchacha_unwrap(wrapping_key, wrapped_secret_key), sealed);
}

}  // namespace zorvan::client_side_crypto
