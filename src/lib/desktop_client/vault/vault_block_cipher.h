#pragma once

// The per-block cipher of Vault files: AES-256-GCM under the file key, bound to the object and to the
// block's position (nonce and additional data of the V1 format). Pure functions; any thread.

#include "desktop_client/vault/vault_crypto_bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <span>

namespace zorvan::desktop::vault {

inline constexpr std::int64_t kVaultBlockTagBytes = 16;
inline constexpr std::int64_t kVaultBlockMaxPlainBytes = 33554432;                            // 32 MiB
inline constexpr std::int64_t kVaultBlockMaxStoredBytes = kVaultBlockMaxPlainBytes + kVaultBlockTagBytes;

struct VaultBlockCryptoResult {
    bool ok = false;
    QString error;
    QByteArray data;
};

// The id trimmed, lower-cased, without '-', '{' and '}', read as 32 hexadecimal digits; anything else
// throws "Invalid vault object id".
Bytes16 vault_object_id_bytes(const QString& object_id);

// `data` is the ciphertext followed by the 16-byte tag. A negative index is used as 0.
VaultBlockCryptoResult encrypt_vault_block(const Bytes32& file_key, const QString& object_id, std::int32_t block_index,
                                           QByteArrayView plaintext);
// The output must be exactly the plaintext length plus 16 bytes. On false the output may hold
// partial ciphertext and must be discarded.
bool encrypt_vault_block_into(const Bytes32& file_key, const QString& object_id, std::int32_t block_index,
                              QByteArrayView plaintext, std::span<char> output, QString* error);
// The expected size must lie in 16..33554448 and equal the received length.
VaultBlockCryptoResult decrypt_vault_block(const Bytes32& file_key, const QString& object_id, std::int32_t block_index,
                                           QByteArrayView encrypted_block, std::uint64_t expected_encrypted_size);
bool decrypt_vault_block_into(const Bytes32& file_key, const QString& object_id, std::int32_t block_index,
                              QByteArrayView encrypted_block, std::span<char> output, QString* error);

} // namespace zorvan::desktop::vault
