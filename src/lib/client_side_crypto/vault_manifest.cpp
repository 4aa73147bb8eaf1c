#include "client_side_crypto/vault_manifest.h"

#include "client_side_crypto/crypto_primitives.h"

#include <openssl/crypto.h>

#include <limits>
#include <stdexcept>

namespace zorvan::client_side_crypto {
namespace {

constexpr std::string_view kManifestAuthKeyLabel = "zorvanta-vault-v1-manifest-auth";
constexpr std::string_view kPreambleLabel = "zorvanta-vault-manifest-v1";
constexpr std::string_view kFormatIdentifier = "zorvanta-vault";
constexpr uint32_t kFormatVersion = 1;
constexpr std::string_view kCipherName = "AES-256-GCM";
constexpr std::string_view kChunkNonceScheme = "fixed-zero32-be64-index-v1";
constexpr uint64_t kGcmTagBytes = 16;
constexpr uint64_t kMaxChunkCount = 4294967295u;
constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();
constexpr std::size_t kChunkRecordBytes = 24;

QByteArrayView view(const Bytes& bytes) {
    return QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

Bytes32 manifest_mac_key(const Bytes32& file_key) {
    return hkdf_sha256(file_key,
                       ByteView(reinterpret_cast<const uint8_t*>(kManifestAuthKeyLabel.data()), kManifestAuthKeyLabel.size()));
}

Bytes preamble(const Bytes16& object_id, uint64_t plaintext_size, uint64_t ciphertext_size, uint64_t chunk_size,
               uint64_t chunk_count) {
    Bytes out;
    append_manifest_string(out, kPreambleLabel);
    append_manifest_string(out, kFormatIdentifier);
    append_be32(out, kFormatVersion);
    append_manifest_string(out, kCipherName);
    append_manifest_string(out, kChunkNonceScheme);
    out.insert(out.end(), object_id.begin(), object_id.end());
    append_be64(out, plaintext_size);
    append_be64(out, ciphertext_size);
    append_be64(out, chunk_size);
    append_be64(out, chunk_count);
    return out;
}

void append_chunk_record(Bytes& out, const VaultManifestChunk& chunk) {
    append_be64(out, chunk.index);
    append_be64(out, chunk.plaintext_size);
    append_be64(out, chunk.ciphertext_size);
}

bool adds_past_max(uint64_t total, uint64_t value) { return value > kMaxUint64 - total; }

}  // namespace

void append_manifest_string(Bytes& out, std::string_view text) {
    if (text.size() > 65535) throw std::invalid_argument("manifest string exceeds the uint16 length limit");
    out.push_back(static_cast<uint8_t>(text.size() >> 8));
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void append_be32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void append_be64(Bytes& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

Bytes encode_vault_manifest_v1(const VaultManifestV1& manifest) {
    if (manifest.chunk_size != kVaultManifestChunkSizeBytes) {
        throw std::invalid_argument("v1 manifest chunk size must be the format-fixed production chunk size");
    }
    if (manifest.chunks.empty()) {
        throw std::invalid_argument("v1 manifest must contain the empty-file authentication block or at least one data block");
    }
    if (manifest.chunks.size() > kMaxChunkCount) {
        throw std::invalid_argument("v1 manifest chunk count exceeds the supported limit");
    }
    uint64_t plaintext_total = 0;
    uint64_t ciphertext_total = 0;
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
        const VaultManifestChunk& chunk = manifest.chunks[i];
        if (chunk.index != i) {
            throw std::invalid_argument("v1 manifest chunk indexes must be contiguous and ordered from zero");
        }
        if (chunk.ciphertext_size < kGcmTagBytes || chunk.plaintext_size > kMaxUint64 - kGcmTagBytes ||
            chunk.ciphertext_size != chunk.plaintext_size + kGcmTagBytes) {
            throw std::invalid_argument("v1 manifest chunk ciphertext size must equal plaintext size plus the GCM tag");
        }
        if (chunk.plaintext_size > kVaultManifestChunkSizeBytes) {
            throw std::invalid_argument("v1 manifest chunk plaintext size exceeds the fixed chunk size");
        }
        if (i + 1 < manifest.chunks.size() && chunk.plaintext_size != kVaultManifestChunkSizeBytes) {
            throw std::invalid_argument("v1 manifest contains a non-final short chunk");
        }
        if (adds_past_max(plaintext_total, chunk.plaintext_size) ||
            adds_past_max(ciphertext_total, chunk.ciphertext_size)) {
            throw std::invalid_argument("v1 manifest byte total overflows uint64");
        }
        plaintext_total += chunk.plaintext_size;
        ciphertext_total += chunk.ciphertext_size;
    }
    if (plaintext_total != manifest.plaintext_size || ciphertext_total != manifest.ciphertext_size) {
        throw std::invalid_argument("v1 manifest totals do not match its chunk layout");
    }
    if (manifest.plaintext_size == 0 &&
        (manifest.chunks.size() != 1 || manifest.chunks[0].plaintext_size != 0 ||
         manifest.chunks[0].ciphertext_size != kGcmTagBytes)) {
        throw std::invalid_argument("a v1 empty file must contain exactly one tag-only authenticated chunk");
    }
    Bytes out = preamble(manifest.object_id, manifest.plaintext_size, manifest.ciphertext_size, manifest.chunk_size,
                         manifest.chunks.size());
    out.reserve(out.size() + manifest.chunks.size() * kChunkRecordBytes);
    for (const VaultManifestChunk& chunk : manifest.chunks) append_chunk_record(out, chunk);
    return out;
}

Bytes32 vault_manifest_v1_tag(const Bytes32& file_key, const VaultManifestV1& manifest) {
    const Bytes32 mac_key = manifest_mac_key(file_key);
    return hmac_sha256(mac_key, encode_vault_manifest_v1(manifest));
}

bool verify_vault_manifest_v1_tag(const Bytes32& file_key, const VaultManifestV1& manifest,
                                  const Bytes32& expected_tag) {
    const Bytes32 tag = vault_manifest_v1_tag(file_key, manifest);
    return CRYPTO_memcmp(tag.data(), expected_tag.data(), tag.size()) == 0;
}

std::unique_ptr<VaultManifestMac> begin_vault_manifest_mac(const Bytes32& file_key, const Bytes16& object_id,
                                                           uint64_t plaintext_size, uint64_t ciphertext_size,
                                                           uint64_t chunk_size, uint64_t chunk_count) {
    std::unique_ptr<VaultManifestMac> state(new VaultManifestMac());
    if (chunk_size != kVaultManifestChunkSizeBytes || chunk_count == 0 || chunk_count > kMaxChunkCount) {
        throw std::invalid_argument("v1 streaming manifest layout is invalid");
    }
    const uint64_t expected_count = plaintext_size == 0 ? 1 : (plaintext_size - 1) / kVaultManifestChunkSizeBytes + 1;
    // chunk_count is at most 2^32 - 1, so the product cannot overflow.
    const uint64_t tag_bytes = kGcmTagBytes * chunk_count;
    if (chunk_count != expected_count || adds_past_max(plaintext_size, tag_bytes) ||
        plaintext_size + tag_bytes != ciphertext_size) {
        throw std::invalid_argument("v1 streaming manifest totals are invalid");
    }
    const Bytes32 mac_key = manifest_mac_key(file_key);
    state->hmac.emplace(QByteArrayView(reinterpret_cast<const char*>(mac_key.data()), mac_key.size()));
    if (!state->hmac->update(QByteArrayView())) {
        throw std::runtime_error("v1 streaming manifest HMAC initialization failed");
    }
    if (!state->hmac->update(view(preamble(object_id, plaintext_size, ciphertext_size, chunk_size, chunk_count)))) {
        throw std::runtime_error("v1 streaming manifest HMAC preamble failed");
    }
    state->plaintext_size = plaintext_size;
    state->ciphertext_size = ciphertext_size;
    state->chunk_size = chunk_size;
    state->chunk_count = chunk_count;
    return state;
}

void add_vault_manifest_block(VaultManifestMac* state, const VaultManifestChunk& chunk) {
    const bool accepted =
        state != nullptr && !state->finished && state->hmac.has_value() && state->chunks_seen < state->chunk_count &&
        chunk.index == state->chunks_seen && chunk.plaintext_size <= state->chunk_size &&
        chunk.ciphertext_size >= kGcmTagBytes && chunk.ciphertext_size == chunk.plaintext_size + kGcmTagBytes &&
        (state->chunks_seen + 1 >= state->chunk_count || chunk.plaintext_size == state->chunk_size) &&
        !adds_past_max(state->plaintext_seen, chunk.plaintext_size) &&
        !adds_past_max(state->ciphertext_seen, chunk.ciphertext_size);
    if (!accepted) throw std::invalid_argument("v1 streaming manifest block is invalid");
    Bytes record;
    record.reserve(kChunkRecordBytes);
    append_chunk_record(record, chunk);
    if (!state->hmac->update(view(record))) throw std::runtime_error("v1 streaming manifest HMAC block failed");
    state->plaintext_seen += chunk.plaintext_size;
    state->ciphertext_seen += chunk.ciphertext_size;
    ++state->chunks_seen;
}

bool finish_vault_manifest_mac(VaultManifestMac* state, const Bytes32& expected_tag) {
    if (state == nullptr || state->finished || !state->hmac.has_value() || state->chunks_seen != state->chunk_count ||
        state->plaintext_seen != state->plaintext_size || state->ciphertext_seen != state->ciphertext_size ||
        (state->plaintext_size == 0 && state->chunks_seen != 1)) {
        throw std::invalid_argument("v1 streaming manifest is incomplete");
    }
    state->finished = true;
    const std::optional<QByteArray> tag = state->hmac->finish();
    if (!tag || tag->size() != 32) throw std::runtime_error("v1 streaming manifest HMAC finalization failed");
    return CRYPTO_memcmp(tag->constData(), expected_tag.data(), expected_tag.size()) == 0;
}

}  // namespace zorvan::client_side_crypto
