#include "desktop_client/vault/vault_download_auth.h"

#include "client_side_crypto/vault_manifest.h"
#include "desktop_client/vault/vault_file_format.h"
#include "desktop_client/vault/vault_metadata_crypto.h"

#include <QJsonValue>

#include <limits>

namespace zorvan::desktop::vault {
namespace {

constexpr char kFormatInvalid[] = "Vault V1 download format is invalid.";
constexpr char kManifestFailed[] = "Vault V1 manifest authentication failed.";

std::optional<QString> sentence(const char* text) { return QString::fromLatin1(text); }

QString string_or_empty(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

std::int64_t integer_or_minus_one(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble()) return -1;
    const double number = value.toDouble();
    if (number != static_cast<double>(static_cast<std::int64_t>(number))) return -1;
    return static_cast<std::int64_t>(number);
}

} // namespace

std::optional<QString> validate_download_format_descriptor(const VaultDownloadPreparation& preparation) {
    if (!preparation.has_encrypted_file_format || !preparation.encrypted_file_format_is_object) {
        return sentence("Vault encrypted-file format descriptor is invalid.");
    }
    return validate_v1_file_format(preparation.encrypted_file_format);
}

std::optional<QString> validate_download_object_identity(const VaultDownloadPreparation& preparation,
                                                         const QString& requested_object_id) {
    if (!requested_object_id.isEmpty() && preparation.object_id == requested_object_id) return std::nullopt;
    return sentence("Vault download response did not match the requested object.");
}

std::optional<QString> validate_download_object_version(const VaultDownloadPreparation& preparation,
                                                        std::int32_t requested_object_version) {
    if (preparation.object_version > 0 && requested_object_version > 0 &&
        preparation.object_version == requested_object_version) {
        return std::nullopt;
    }
    return sentence("Vault download object version did not match the authenticated object.");
}

std::optional<QString> validate_download_format_commitment(const VaultDownloadPreparation& preparation,
                                                           const VaultFileFormatExpectation& authenticated,
                                                           bool authenticated_flag) {
    if (!authenticated_flag) return sentence("Vault download format was not authenticated before the download was queued.");
    if (is_supported_v1_file_format(authenticated) && is_supported_v1_file_format(preparation.encrypted_file_format) &&
        same_v1_file_format(authenticated, preparation.encrypted_file_format)) {
        return std::nullopt;
    }
    return sentence("Vault download response descriptor did not match the authenticated V1 format commitment.");
}

std::optional<QString> validate_download_metadata_binding(const VaultDownloadPreparation& preparation,
                                                          const QString& requested_object_id,
                                                          const VaultUnlockedKeys& keys) {
    if (!is_supported_v1_file_format(preparation.encrypted_file_format)) {
        return sentence("Vault encrypted-file format is unsupported or malformed.");
    }
    if (!preparation.has_encrypted_metadata) return sentence("Vault V1 download metadata is unavailable.");
    const QString kind = preparation.object_kind.isEmpty() ? QStringLiteral("file") : preparation.object_kind;
    const DecryptedVaultMetadata decrypted =
        decrypt_vault_metadata(keys.root_dir_key, preparation.encrypted_metadata, preparation.vault_id,
                               preparation.parent_object_id, kind, keys.vault_intake, requested_object_id);
    if (!decrypted.ok) {
        return decrypted.error.isEmpty() ? QStringLiteral("Vault V1 download metadata is unavailable.")
                                         : decrypted.error;
    }
    const QJsonObject& metadata = decrypted.metadata;
    const VaultFileFormatExpectation& format = preparation.encrypted_file_format;
    const bool same = string_or_empty(metadata, "object_uuid") == requested_object_id &&
                      string_or_empty(metadata, "format_id") == format.format_id &&
                      integer_or_minus_one(metadata, "format_version") == format.format_version &&
                      string_or_empty(metadata, "chunk_nonce_scheme") == format.chunk_nonce_scheme &&
                      string_or_empty(metadata, "manifest_auth_algorithm") == format.manifest_auth_algorithm &&
                      string_or_empty(metadata, "manifest_auth_tag_b64") == format.manifest_auth_tag_b64;
    if (same) return std::nullopt;
    return sentence("Vault V1 download descriptor does not match authenticated metadata.");
}

std::optional<QString> authenticate_v1_manifest(const Bytes32& file_key, const VaultDownloadPreparation& preparation,
                                                const QList<VaultDownloadBlock>& blocks) {
    if (!is_supported_v1_file_format(preparation.encrypted_file_format) ||
        preparation.block_size_bytes != kVaultBlockSizeBytes || blocks.size() != preparation.block_count) {
        return sentence(kFormatInvalid);
    }
    const QByteArray tag = QByteArray::fromBase64(preparation.encrypted_file_format.manifest_auth_tag_b64.toLatin1());
    if (tag.size() != 32) return sentence("Vault V1 manifest authentication data is invalid.");
    const std::optional<Bytes16> uuid = vault_object_uuid_bytes(preparation.object_id);
    if (!uuid || preparation.plain_byte_size < 0) return sentence(kFormatInvalid);

    client_side_crypto::VaultManifestV1 manifest;
    manifest.object_id = *uuid;
    manifest.plaintext_size = static_cast<std::uint64_t>(preparation.plain_byte_size);
    manifest.chunk_size = client_side_crypto::kVaultManifestChunkSizeBytes;
    std::uint64_t ciphertext_total = 0;
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        const VaultDownloadBlock& block = blocks[i];
        if (block.block_index != i || block.plain_byte_size < 0 || block.cipher_byte_size < 16 ||
            block.cipher_byte_size != block.plain_byte_size + 16 ||
            static_cast<std::uint64_t>(block.cipher_byte_size) >
                std::numeric_limits<std::uint64_t>::max() - ciphertext_total) {
            return sentence(kFormatInvalid);
        }
        ciphertext_total += static_cast<std::uint64_t>(block.cipher_byte_size);
        manifest.chunks.push_back({static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(block.plain_byte_size),
                                   static_cast<std::uint64_t>(block.cipher_byte_size)});
    }
    manifest.ciphertext_size = ciphertext_total;
    try {
        Bytes32 expected{};
        std::copy_n(reinterpret_cast<const std::uint8_t*>(tag.constData()), expected.size(), expected.begin());
        if (client_side_crypto::verify_vault_manifest_v1_tag(file_key, manifest, expected)) return std::nullopt;
    } catch (...) {
        // A broken manifest invariant reads as a failed authentication, never as the library's text.
    }
    return sentence(kManifestFailed);
}

} // namespace zorvan::desktop::vault
