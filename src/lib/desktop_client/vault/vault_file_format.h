#pragma once

// The one encrypted-file format this client accepts.

#include "desktop_client/vault/vault_types.h"

namespace zorvan::desktop::vault {

inline constexpr char kVaultFormatId[] = "zorvanta-vault";
inline constexpr std::int32_t kVaultFormatVersion = 1;
inline constexpr char kVaultChunkNonceScheme[] = "fixed-zero32-be64-index-v1";
inline constexpr char kVaultManifestAuthAlgorithm[] = "HMAC-SHA-256";

// Exact, case-sensitive comparison of the stored texts; the manifest tag is not examined.
bool is_supported_v1_file_format(const VaultFileFormatExpectation& expectation);

} // namespace zorvan::desktop::vault
