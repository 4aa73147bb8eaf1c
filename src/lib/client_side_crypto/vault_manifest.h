#pragma once

// The authenticated manifest of a version-1 Vault file: a preamble naming the format,
// the object, the totals and the chunk layout, then one 24-byte record per chunk,
// tagged with HMAC-SHA-256 under a key derived from the file key. Chunk tags alone
// cannot show dropped, reordered or truncated chunks; this tag can.

#include "client_side_crypto/byte_types.h"
#include "crypto_hash/crypto_hash.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvan::client_side_crypto {

inline constexpr uint64_t kVaultManifestChunkSizeBytes = 33554432;  // 32 MiB, fixed by the format

struct VaultManifestChunk {
    uint64_t index = 0;
    uint64_t plaintext_size = 0;
    uint64_t ciphertext_size = 0;  // plaintext_size + 16
};

struct VaultManifestV1 {
    Bytes16 object_id{};
    uint64_t plaintext_size = 0;
    uint64_t ciphertext_size = 0;
    uint64_t chunk_size = kVaultManifestChunkSizeBytes;
    std::vector<VaultManifestChunk> chunks;
};

// Running state of one streaming tag computation; used by one thread at a time.
struct VaultManifestMac {
    std::optional<zorvan::crypto::Hmac> hmac;
    uint64_t plaintext_size = 0;
    uint64_t ciphertext_size = 0;
    uint64_t chunk_size = 0;
    uint64_t chunk_count = 0;
    uint64_t chunks_seen = 0;
    uint64_t plaintext_seen = 0;
    uint64_t ciphertext_seen = 0;
    bool finished = false;

private:
    VaultManifestMac() = default;
    friend std::unique_ptr<VaultManifestMac> begin_vault_manifest_mac(const Bytes32&, const Bytes16&, uint64_t,
                                                                      uint64_t, uint64_t, uint64_t);
};

void append_manifest_string(Bytes& out, std::string_view text);
void append_be32(Bytes& out, uint32_t value);
void append_be64(Bytes& out, uint64_t value);

Bytes encode_vault_manifest_v1(const VaultManifestV1& manifest);
Bytes32 vault_manifest_v1_tag(const Bytes32& file_key, const VaultManifestV1& manifest);
bool verify_vault_manifest_v1_tag(const Bytes32& file_key, const VaultManifestV1& manifest,
                                  const Bytes32& expected_tag);

// Streaming form: begin once, add every chunk in index order, finish once.
std::unique_ptr<VaultManifestMac> begin_vault_manifest_mac(const Bytes32& file_key, const Bytes16& object_id,
                                                           uint64_t plaintext_size, uint64_t ciphertext_size,
                                                           uint64_t chunk_size, uint64_t chunk_count);
void add_vault_manifest_block(VaultManifestMac* state, const VaultManifestChunk& chunk);
bool finish_vault_manifest_mac(VaultManifestMac* state, const Bytes32& expected_tag);

}  // namespace zorvan::client_side_crypto
