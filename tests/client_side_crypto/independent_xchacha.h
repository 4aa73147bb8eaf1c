#pragma once

// An XChaCha20-Poly1305 opener that shares no code with libsodium: HChaCha20 written
// here from its definition, then OpenSSL's ChaCha20-Poly1305 (RFC 8439). It lets the
// tests show that wraps made by the library open in another implementation.

#include "client_side_crypto/byte_types.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

namespace zorvan::client_side_crypto::test {

inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline Bytes32 hchacha20(const uint8_t* key, const uint8_t* nonce16) {
    uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key + 4 * i);
    for (int i = 0; i < 4; ++i) s[12 + i] = load_le32(nonce16 + 4 * i);
    auto rotl = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    auto quarter = [&](int a, int b, int c, int d) {
        s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
        s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
        s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
        s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
    };
    for (int round = 0; round < 10; ++round) {
        quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15);
        quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14);
    }
    Bytes32 subkey{};
    const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) subkey[4 * i + b] = static_cast<uint8_t>(s[words[i]] >> (8 * b));
    }
    return subkey;
}

// Opens nonce (24) || ciphertext || tag (16) without additional data.
inline std::optional<Bytes> independent_xchacha_open(const Bytes32& key, const Bytes& wrapped) {
    if (wrapped.size() < 40) return std::nullopt;
    const Bytes32 subkey = hchacha20(key.data(), wrapped.data());
    uint8_t nonce[12] = {0, 0, 0, 0};
    std::copy_n(wrapped.data() + 16, 8, nonce + 4);
    const std::size_t length = wrapped.size() - 40;
    Bytes plaintext(length);
    uint8_t tag[16];
    std::copy_n(wrapped.data() + 24 + length, 16, tag);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    int final_length = 0;
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, subkey.data(), nonce) == 1 &&
                    (length == 0 || EVP_DecryptUpdate(ctx, plaintext.data(), &written, wrapped.data() + 24,
                                                      static_cast<int>(length)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plaintext.data() + written, &final_length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plaintext;
}

}  // namespace zorvan::client_side_crypto::test
