#include "client_side_crypto/xchacha_aead.h"

#include "client_side_crypto/crypto_primitives.h"

#include <sodium.h>

#include <exception>

namespace zorvan::client_side_crypto {

static_assert(kXChaChaAeadNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kXChaChaAeadTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kXChaChaAeadKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

namespace {

const unsigned char* bytes_of(QByteArrayView view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}

}  // namespace

bool xchacha_aead_ready() {
    try {
        ensure_sodium();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

QByteArray xchacha_aead_random_nonce() {
    if (!xchacha_aead_ready()) return {};
    QByteArray nonce(kXChaChaAeadNonceBytes, '\0');
    randombytes_buf(nonce.data(), static_cast<size_t>(nonce.size()));
    return nonce;
}

QByteArray xchacha_aead_seal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                             QByteArrayView additional_data) {
    if (key.size() != kXChaChaAeadKeyBytes || nonce.size() != kXChaChaAeadNonceBytes || !xchacha_aead_ready()) {
        return {};
    }
    QByteArray out(kXChaChaAeadNonceBytes + plaintext.size() + kXChaChaAeadTagBytes, '\0');
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    std::copy(nonce.begin(), nonce.end(), out.begin());
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            target + kXChaChaAeadNonceBytes, &written, bytes_of(plaintext),
            static_cast<unsigned long long>(plaintext.size()), bytes_of(additional_data),
            static_cast<unsigned long long>(additional_data.size()), nullptr, target, bytes_of(key)) != 0 ||
        written != static_cast<unsigned long long>(plaintext.size() + kXChaChaAeadTagBytes)) {
        return {};
    }
    return out;
}

std::optional<QByteArray> xchacha_aead_open(QByteArrayView key, QByteArrayView envelope,
                                            QByteArrayView additional_data) {
    if (key.size() != kXChaChaAeadKeyBytes || envelope.size() < kXChaChaAeadNonceBytes + kXChaChaAeadTagBytes ||
        !xchacha_aead_ready()) {
        return std::nullopt;
    }
    QByteArray plaintext(envelope.size() - kXChaChaAeadNonceBytes - kXChaChaAeadTagBytes, '\0');
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plaintext.data()), &written, nullptr,
            bytes_of(envelope) + kXChaChaAeadNonceBytes,
            static_cast<unsigned long long>(envelope.size() - kXChaChaAeadNonceBytes), bytes_of(additional_data),
            static_cast<unsigned long long>(additional_data.size()), bytes_of(envelope), bytes_of(key)) != 0 ||
        written != static_cast<unsigned long long>(plaintext.size())) {
        sodium_memzero(plaintext.data(), static_cast<size_t>(plaintext.size()));
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace zorvan::client_side_crypto
