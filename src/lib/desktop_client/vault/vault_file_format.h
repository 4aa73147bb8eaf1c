#pragma once

// The one encrypted-file format this client accepts ("Vault V1") and the format commitment the
// upload writer builds from a finished upload. Pure functions; any thread.

#include "desktop_client/vault/vault_crypto_bytes.h"
#include "desktop_client/vault/vault_types.h"
#include "desktop_client/vault/vault_write_records.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace zorvan::desktop::vault {

inline constexpr char kVaultFormatId[] = "zorvanta-vault";
inline constexpr std::int32_t kVaultFormatVersion = 1;
inline constexpr char kVaultChunkNonceScheme[] = "fixed-zero32-be64-index-v1";
inline constexpr char kVaultManifestAuthAlgorithm[] = "HMAC-SHA-256";
inline constexpr std::int64_t kVaultBlockSizeBytes = 33554432;  // 32 MiB, fixed by the format

// Exact, case-sensitive comparison of the stored texts; the manifest tag is not examined.
bool is_supported_v1_file_format(const VaultFileFormatExpectation& expectation);
// Both version-valid, neither legacy, and the five texts and numbers equal.
bool same_v1_file_format(const VaultFileFormatExpectation& a, const VaultFileFormatExpectation& b);
// "Vault encrypted-file format is unsupported or malformed." unless supported.
std::optional<QString> validate_v1_file_format(const VaultFileFormatExpectation& expectation);

// The commitment of a finished upload. Throws "Vault v1 upload format is invalid." for a bad id, size
// or descriptor list, or the manifest rule's own text.
VaultFileFormatExpectation make_vault_v1_upload_format(const Bytes32& content_key, const QString& object_id,
                                                       std::int64_t plaintext_size, std::int64_t block_size,
                                                       const QList<VaultUploadBlockDescriptor>& descriptors);

// Engaged only for a supported V1 record with non-empty scheme, algorithm and tag texts.
std::optional<VaultFileFormatExpectation> vault_file_format_from_json(const QJsonObject& object);

// The 16 bytes of a UUID text (with or without braces); none for text that is not a UUID or for the
// nil UUID.
std::optional<Bytes16> vault_object_uuid_bytes(const QString& object_id);

} // namespace zorvan::desktop::vault
