#pragma once

// The pieces of a Vault upload run that tests reach directly. The run itself is
// VaultTransferWorker::runUpload.

#include "desktop_client/vault/vault_write_records.h"

#include <QList>

#include <cstdint>

namespace zorvan::desktop::vault {

inline constexpr std::int32_t kVaultUploadMaxBlockRetries = 3;
inline constexpr std::int32_t kVaultUploadMaxSlots = 64;

// max(1, ceil(size / 32 MiB)): an empty file is one empty block.
std::int32_t vault_upload_block_count(std::int64_t file_size);
// One descriptor per block, in index order, named "part-<index>".
QList<VaultUploadBlockDescriptor> vault_upload_block_descriptors(std::int64_t file_size);

} // namespace zorvan::desktop::vault
