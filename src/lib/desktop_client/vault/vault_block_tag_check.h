#pragma once

// Proves that a plaintext block held locally (a block read back from a partial download) is exactly
// the plaintext of a stored block, without its ciphertext: the block is encrypted again and only the
// GCM tag is compared with the known one. Keeps no state; any thread.

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <functional>

namespace zorvan::desktop::vault {

inline constexpr int kVaultBlockTagMatches = 0;
inline constexpr int kVaultBlockTagNotVerified = 1;
inline constexpr int kVaultBlockTagStopped = 2;

// `key` points at 32 bytes and is read, not copied. `keep_going` is asked before each chunk of at most
// 64 KiB (not after the last); false gives 2. Bad arguments, device and cipher errors and a
// mismatch all give 1. Never throws, logs nothing.
int verify_vault_block_tag(QIODevice* device, const std::uint8_t* key, const QString& object_id,
                           std::int32_t block_index, std::int64_t offset, std::int64_t length,
                           const QByteArray& expected_tag, const std::function<bool()>& keep_going);

} // namespace zorvan::desktop::vault
