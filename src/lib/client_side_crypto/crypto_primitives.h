#pragma once

// Start of libsodium, fixed-size conversions, random values, password and phrase
// key derivation, and the SHA-256 / HKDF / HMAC helpers over the shared digests.
// Every failure throws with a fixed English message; nothing is logged and no
// intermediate key is wiped (the caller owns every key it receives).

#include "client_side_crypto/byte_types.h"

#include <string>
#include <string_view>

namespace zorvan::client_side_crypto {

inline constexpr uint64_t kVaultArgon2idOpsLimit = 3;
inline constexpr std::size_t kVaultArgon2idMemLimitBytes = 268435456;  // 256 MiB

void ensure_sodium();

Bytes16 require_16_bytes(const Bytes& bytes);
Bytes32 require_32_bytes(const Bytes& bytes);
Bytes72 require_72_bytes(const Bytes& bytes);
Bytes80 require_80_bytes(const Bytes& bytes);

Bytes random_bytes(std::size_t count);
Bytes16 random_bytes16();
Bytes32 random_key32();

std::string to_hex(const Bytes& bytes);

Bytes32 argon2id(std::string_view password, const Bytes16& salt, uint64_t ops_limit, std::size_t mem_limit_bytes);
Bytes32 vault_recovery_wrap_key(std::string_view recovery_phrase);

// Over zorvan::crypto (the system's only SHA-256 and HMAC).
Bytes sha256_bytes(std::string_view text);
Bytes sha256_bytes(const Bytes& bytes);
Bytes32 hkdf_sha256(const Bytes32& input_key, ByteView label);
Bytes32 vault_metadata_key(const Bytes32& key);
Bytes32 vault_name_lookup_key(const Bytes32& key);
Bytes32 vault_search_key(const Bytes32& key);
Bytes32 hmac_sha256(const Bytes32& key, const Bytes& data);

}  // namespace zorvan::client_side_crypto
