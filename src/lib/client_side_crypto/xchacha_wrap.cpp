#include "client_side_crypto/xchacha_wrap.h"

#include "client_side_crypto/crypto_primitives.h"

#include <sodium.h>

#include <stdexcept>

namespace zorvan::client_side_crypto {

Bytes72 xchacha_wrap(const Bytes32& key, const Bytes32& secret) {
    ensure_sodium();
    Bytes72 out{};
    randombytes_buf(out.data(), kXChaChaNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kXChaChaNonceBytes, &written, secret.data(),
                                                   secret.size(), nullptr, 0, nullptr, out.data(), key.data()) != 0 ||
        written != secret.size() + kXChaChaTagBytes) {
        throw std::runtime_error("xchacha wrap encrypt failed");
    }
    return out;
}

Bytes32 xchacha_unwrap(const Bytes32& key, const Bytes72& wrapped) {
    ensure_sodium();
    Bytes32 secret{};
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(secret.data(), &written, nullptr,
                                                   wrapped.data() + kXChaChaNonceBytes,
                                                   wrapped.size() - kXChaChaNonceBytes, nullptr, 0, wrapped.data(),
                                                   key.data()) != 0 ||
        written != secret.size()) {
        throw std::runtime_error("xchacha unwrap decrypt failed");
    }
    return secret;
}

Bytes xchacha_wrap_secret(const Bytes32& key, const Bytes& secret) {
    ensure_sodium();
    Bytes out(secret.size() + kWrappedSecretOverheadBytes);
    randombytes_buf(out.data(), kXChaChaNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kXChaChaNonceBytes, &written, secret.data(),
                                                   secret.size(), nullptr, 0, nullptr, out.data(), key.data()) != 0 ||
        written != secret.size() + kXChaChaTagBytes) {
        throw std::runtime_error("xchacha secret wrap encrypt failed");
    }
    return out;
}

Bytes xchacha_unwrap_secret(const Bytes32& key, const Bytes& wrapped) {
    if (wrapped.size() < kWrappedSecretOverheadBytes) throw std::runtime_error("wrapped secret blob is too small");
    ensure_sodium();
    Bytes secret(wrapped.size() - kWrappedSecretOverheadBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(secret.data(), &written, nullptr,
                                                   wrapped.data() + kXChaChaNonceBytes,
                                                   wrapped.size() - kXChaChaNonceBytes, nullptr, 0, wrapped.data(),
                                                   key.data()) != 0) {
        throw std::runtime_error("xchacha secret unwrap decrypt failed");
    }
    secret.resize(written);
    return secret;
}

}  // namespace zorvan::client_side_crypto
