#pragma once

// XChaCha20-Poly1305 (IETF) with additional data, as sealed envelopes: the 24-byte nonce, then the
// ciphertext and its 16-byte tag. Unlike the key wrapper beside it nothing here throws: a bad key,
// nonce or envelope, or a libsodium that cannot start, gives an empty result.

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace zorvan::client_side_crypto {

inline constexpr int kXChaChaAeadKeyBytes = 32;
inline constexpr int kXChaChaAeadNonceBytes = 24;
inline constexpr int kXChaChaAeadTagBytes = 16;

// True once libsodium has started; tries again on every call until it does.
bool xchacha_aead_ready();

// 24 random bytes from libsodium; empty when it cannot start.
QByteArray xchacha_aead_random_nonce();

// nonce || ciphertext || tag; empty unless the key is 32 bytes and the nonce 24.
QByteArray xchacha_aead_seal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                             QByteArrayView additional_data);

// The plaintext of an envelope made by xchacha_aead_seal; nothing on a short envelope, a wrong key
// length or a tag that does not verify.
std::optional<QByteArray> xchacha_aead_open(QByteArrayView key, QByteArrayView envelope,
                                            QByteArrayView additional_data);

}  // namespace zorvan::client_side_crypto
