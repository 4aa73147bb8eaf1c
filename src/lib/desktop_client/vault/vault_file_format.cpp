#include "desktop_client/vault/vault_file_format.h"

namespace zorvan::desktop::vault {

bool is_supported_v1_file_format(const VaultFileFormatExpectation& expectation) {
    return expectation.format_version_valid && !expectation.has_legacy_file_base_nonce &&
           expectation.format_id == QLatin1String(kVaultFormatId) &&
           expectation.format_version == kVaultFormatVersion &&
           expectation.chunk_nonce_scheme == QLatin1String(kVaultChunkNonceScheme) &&
           expectation.manifest_auth_algorithm == QLatin1String(kVaultManifestAuthAlgorithm);
}

} // namespace zorvan::desktop::vault
