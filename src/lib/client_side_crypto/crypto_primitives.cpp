#include "client_side_crypto/crypto_primitives.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace zorvan::client_side_crypto {
namespace {

constexpr std::string_view kRecoveryWrapKeyLabel = "zorvan-vault-recovery-wrap-key-v1";

template <std::size_t N>
std::array<uint8_t, N> require_bytes(const Bytes& bytes, const char* message) {
    if (bytes.size() != N) throw std::runtime_error(message);
    std::array<uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace

void ensure_sodium() {
    // A plain flag under a mutex rather than std::call_once: a failed start must leave
    // the flag unset so that the next call tries again.
    static std::mutex mutex;
    static bool started = false;
    std::lock_guard lock(mutex);
    if (started) return;
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    started = true;
}

Bytes16 require_16_bytes(const Bytes& bytes) { return require_bytes<16>(bytes, "vector must contain 16 bytes"); }
Bytes32 require_32_bytes(const Bytes& bytes) { return require_bytes<32>(bytes, "vector must contain 32 bytes"); }
Bytes72 require_72_bytes(const Bytes& bytes) { return require_bytes<72>(bytes, "vector must contain 72 bytes"); }
Bytes80 require_80_bytes(const Bytes& bytes) { return require_bytes<80>(bytes, "vector must contain 80 bytes"); }

Bytes random_bytes(std::size_t count) {
    ensure_sodium();
    Bytes out(count);
    if (count > 0) randombytes_buf(out.data(), out.size());
    return out;
}

Bytes16 random_bytes16() { return require_16_bytes(random_bytes(16)); }
Bytes32 random_key32() { return require_32_bytes(random_bytes(32)); }

std::string to_hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

Bytes32 argon2id(std::string_view password, const Bytes16& salt, uint64_t ops_limit, std::size_t mem_limit_bytes) {
    ensure_sodium();
    Bytes32 key{};
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(), ops_limit,
                      mem_limit_bytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::runtime_error("crypto_pwhash Argon2id failed");
    }
    return key;
}

Bytes32 vault_recovery_wrap_key(std::string_view recovery_phrase) {
    ensure_sodium();
    crypto_generichash_state state;
    Bytes32 key{};
    crypto_generichash_init(&state, nullptr, 0, key.size());
    crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kRecoveryWrapKeyLabel.data()),
                              kRecoveryWrapKeyLabel.size());
    crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(recovery_phrase.data()),
                              recovery_phrase.size());
    crypto_generichash_final(&state, key.data(), key.size());
    return key;
}

}  // namespace zorvan::client_side_crypto
