#include "desktop_client/vault/vault_file_format.h"

#include "client_side_crypto/vault_manifest.h"

#include <QJsonValue>
#include <QUuid>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zorvan::desktop::vault {
namespace {

constexpr char kUploadFormatInvalid[] = "Vault v1 upload format is invalid.";

} // namespace

bool is_supported_v1_file_format(const VaultFileFormatExpectation& expectation) {
    return expectation.format_version_valid && !expectation.has_legacy_file_base_nonce &&
           expectation.format_id == QLatin1String(kVaultFormatId) &&
           expectation.format_version == kVaultFormatVersion &&
           expectation.chunk_nonce_scheme == QLatin1String(kVaultChunkNonceScheme) &&
           expectation.manifest_auth_algorithm == QLatin1String(kVaultManifestAuthAlgorithm);
}

bool same_v1_file_format(const VaultFileFormatExpectation& a, const VaultFileFormatExpectation& b) {
    return a.format_version_valid && b.format_version_valid && !a.has_legacy_file_base_nonce &&
           !b.has_legacy_file_base_nonce && a.format_id == b.format_id && a.format_version == b.format_version &&
           a.chunk_nonce_scheme == b.chunk_nonce_scheme && a.manifest_auth_algorithm == b.manifest_auth_algorithm &&
           a.manifest_auth_tag_b64 == b.manifest_auth_tag_b64;
}

std::optional<QString> validate_v1_file_format(const VaultFileFormatExpectation& expectation) {
    if (is_supported_v1_file_format(expectation)) return std::nullopt;
    return QStringLiteral("Vault encrypted-file format is unsupported or malformed.");
}

std::optional<Bytes16> vault_object_uuid_bytes(const QString& object_id) {
    const QUuid uuid = QUuid::fromString(object_id);
    if (uuid.isNull()) return std::nullopt;
    const QByteArray rfc = uuid.toRfc4122();
    Bytes16 out{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(rfc.constData()), out.size(), out.begin());
    return out;
}

VaultFileFormatExpectation make_vault_v1_upload_format(const Bytes32& content_key, const QString& object_id,
                                                       std::int64_t plaintext_size, std::int64_t block_size,
                                                       const QList<VaultUploadBlockDescriptor>& descriptors) {
    const std::optional<Bytes16> uuid = vault_object_uuid_bytes(object_id);
    if (!uuid || plaintext_size < 0 || block_size != kVaultBlockSizeBytes || descriptors.isEmpty()) {
        throw std::invalid_argument(kUploadFormatInvalid);
    }
    client_side_crypto::VaultManifestV1 manifest;
    manifest.object_id = *uuid;
    manifest.plaintext_size = static_cast<std::uint64_t>(plaintext_size);
    manifest.chunk_size = client_side_crypto::kVaultManifestChunkSizeBytes;
    std::int64_t ciphertext_total = 0;
    for (qsizetype j = 0; j < descriptors.size(); ++j) {
        const VaultUploadBlockDescriptor& block = descriptors[j];
        if (block.block_index != j || block.plain_byte_size < 0 || block.cipher_byte_size < 16 ||
            block.cipher_byte_size != block.plain_byte_size + 16 ||
            block.cipher_byte_size > std::numeric_limits<std::int64_t>::max() - ciphertext_total) {
            throw std::invalid_argument(kUploadFormatInvalid);
        }
        ciphertext_total += block.cipher_byte_size;
        manifest.chunks.push_back({static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(block.plain_byte_size),
                                   static_cast<std::uint64_t>(block.cipher_byte_size)});
    }
    manifest.ciphertext_size = static_cast<std::uint64_t>(ciphertext_total);
    const Bytes32 tag = client_side_crypto::vault_manifest_v1_tag(content_key, manifest);

    VaultFileFormatExpectation format;
    format.format_id = QString::fromLatin1(kVaultFormatId);
    format.format_version = kVaultFormatVersion;
    format.chunk_nonce_scheme = QString::fromLatin1(kVaultChunkNonceScheme);
    format.manifest_auth_algorithm = QString::fromLatin1(kVaultManifestAuthAlgorithm);
    format.manifest_auth_tag_b64 = encode_b64(tag);
    format.format_version_valid = true;
    format.has_legacy_file_base_nonce = false;
    return format;
}

std::optional<VaultFileFormatExpectation> vault_file_format_from_json(const QJsonObject& object) {
    VaultFileFormatExpectation format;
    format.format_id = object.value(QLatin1String("format_id")).toString();
    format.chunk_nonce_scheme = object.value(QLatin1String("chunk_nonce_scheme")).toString();
    format.manifest_auth_algorithm = object.value(QLatin1String("manifest_auth_algorithm")).toString();
    format.manifest_auth_tag_b64 = object.value(QLatin1String("manifest_auth_tag_b64")).toString();
    const QJsonValue version = object.value(QLatin1String("format_version"));
    format.format_version = 0;
    format.format_version_valid = false;
    if (version.isDouble()) {
        const double number = version.toDouble();
        if (std::isfinite(number) && std::trunc(number) == number &&
            number >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
            number <= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
            format.format_version = static_cast<std::int32_t>(number);
            format.format_version_valid = true;
        }
    }
    format.has_legacy_file_base_nonce = object.contains(QLatin1String("legacy_file_base_nonce_b64"));
    if (!is_supported_v1_file_format(format) || format.chunk_nonce_scheme.isEmpty() ||
        format.manifest_auth_algorithm.isEmpty() || format.manifest_auth_tag_b64.isEmpty()) {
        return std::nullopt;
    }
    return format;
}

} // namespace zorvan::desktop::vault
