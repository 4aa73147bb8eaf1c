#pragma once

// The checks a reader makes before it trusts a prepared download: the format descriptor, the object's
// identity and version, the commitment authenticated when the download was queued, the commitment
// bound into the encrypted metadata, and the manifest tag over a complete block list. Each returns
// an optional sentence for the user; none throws. Pure functions; any thread.

#include "desktop_client/vault/vault_crypto_bytes.h"
#include "desktop_client/vault/vault_key_material.h"
#include "desktop_client/vault/vault_write_records.h"

#include <QList>
#include <QString>
#include <optional>

namespace zorvan::desktop::vault {

std::optional<QString> validate_download_format_descriptor(const VaultDownloadPreparation& preparation);
std::optional<QString> validate_download_object_identity(const VaultDownloadPreparation& preparation,
                                                         const QString& requested_object_id);
std::optional<QString> validate_download_object_version(const VaultDownloadPreparation& preparation,
                                                        std::int32_t requested_object_version);
std::optional<QString> validate_download_format_commitment(const VaultDownloadPreparation& preparation,
                                                           const VaultFileFormatExpectation& authenticated,
                                                           bool authenticated_flag);
// The keys are handed unchanged to the metadata decryption.
std::optional<QString> validate_download_metadata_binding(const VaultDownloadPreparation& preparation,
                                                          const QString& requested_object_id,
                                                          const VaultUnlockedKeys& keys);
// One-shot manifest check; the download path itself authenticates block by block.
std::optional<QString> authenticate_v1_manifest(const Bytes32& file_key, const VaultDownloadPreparation& preparation,
                                                const QList<VaultDownloadBlock>& blocks);

} // namespace zorvan::desktop::vault
