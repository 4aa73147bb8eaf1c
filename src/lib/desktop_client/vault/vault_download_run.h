#pragma once

// The pieces of a Vault download run that tests reach directly: the block-worker count, the page
// check and the resume segment arithmetic. The run itself is VaultTransferWorker::runDownload.

#include "desktop_client/vault/vault_transfer_worker.h"
#include "desktop_client/vault/vault_write_records.h"

#include <QByteArray>

#include <cstdint>
#include <map>
#include <optional>

namespace zorvan::desktop::vault {

inline constexpr std::int32_t kVaultDownloadPageBlocks = 25;
inline constexpr std::int64_t kVaultBlocksPerSegment = 4096;
inline constexpr int kVaultSegmentBitmapBytes = 512;
inline constexpr int kVaultSegmentTagBytes = 65536;
inline constexpr std::int64_t kVaultMaxPlainByteSize = 9007194959775727LL;
inline constexpr std::int32_t kVaultMaxBlockCount = 268435329;
inline constexpr std::int64_t kVaultMaxCipherTotal = 9007199254740991LL; // 2^53 - 1
inline constexpr std::int64_t kVaultVerifyOverheadBytes = 1048576;

std::int64_t expected_block_count(std::int64_t plain_byte_size, std::int64_t block_size_bytes);
std::int32_t vault_block_workers(std::int64_t plain_size, std::int64_t plain_block, std::int64_t cipher_block,
                                 std::int32_t block_count, const VaultBlockParallelism& limits);
// "Vault download metadata is incomplete or unavailable." unless the page fits the first response.
std::optional<QString> validate_download_page(const VaultDownloadPreparation& page,
                                              const VaultDownloadPreparation& first, std::int32_t expected_start);

// Completed bits and tags per segment of 4096 blocks.
struct VaultDownloadResumeMaps {
    std::map<std::int64_t, QByteArray> completed_bits;
    std::map<std::int64_t, QByteArray> authentication_tags;

    bool is_block_completed(std::int64_t index) const;
    void mark(std::int64_t index, const QByteArray& tag);
};

} // namespace zorvan::desktop::vault
