// Prints sealed boxes and XChaCha wraps made by this library as JSON, for
// check_library_outputs.py to open with PyNaCl. Built and run once by hand, never by
// the tests:
//   g++ -std=c++20 -I../../../src/lib dump_library_outputs.cpp \
//       ../../../build/src/lib/client_side_crypto/libzv_client_side_crypto.a -lsodium -lcrypto \
//       -o /tmp/dump && /tmp/dump > /tmp/library_outputs.json
#include "client_side_crypto/x25519_sealed_box.h"
#include "client_side_crypto/xchacha_wrap.h"

#include <cstdio>
#include <string>

using namespace zorvan::client_side_crypto;

template <typename C>
std::string hex(const C& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

int main() {
    Bytes32 recipient_public{};
    Bytes32 wrap_key{};
    for (int i = 0; i < 32; ++i) wrap_key[i] = static_cast<uint8_t>(i * 5 + 1);
    // The recipient of make_primitive_vectors.py: its public key in hex on standard input.
    char line[65] = {};
    if (std::scanf("%64s", line) != 1) return 1;
    for (int i = 0; i < 32; ++i) recipient_public[i] = static_cast<uint8_t>(std::stoi(std::string(line + 2 * i, 2), nullptr, 16));

    Bytes32 secret{};
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(200 - i);
    const Bytes long_secret(64, 0x77);
    std::printf("{\n \"wrap_key\": \"%s\",\n \"secret\": \"%s\",\n \"long_secret\": \"%s\",\n", hex(wrap_key).c_str(),
                hex(secret).c_str(), hex(long_secret).c_str());
    std::printf(" \"sealed_box\": \"%s\",\n", hex(seal_box(recipient_public, secret)).c_str());
    std::printf(" \"xchacha_wrap\": \"%s\",\n", hex(xchacha_wrap(wrap_key, secret)).c_str());
    std::printf(" \"xchacha_wrap_secret\": \"%s\"\n}\n", hex(xchacha_wrap_secret(wrap_key, long_secret)).c_str());
    return 0;
}
