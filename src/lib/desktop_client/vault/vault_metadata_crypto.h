#pragma once

// Vault object metadata (names, extensions, times, digests) reaches the service only as an AES-256-GCM
// envelope bound to the Vault, the parent folder, the object kind and, in the V2 layout, the object's
// UUID. Vault Intake uploads seal a fresh metadata key to the Intake's ML-KEM-768 key instead.
// Operations returning records never throw; `vault_metadata_aad` does. Any thread.

#include "desktop_client/vault/vault_client_records.h"
#include "desktop_client/vault/vault_crypto_bytes.h"
#include "desktop_client/vault/vault_key_material.h"
#include "desktop_client/vault/vault_types.h"

#include <QJsonObject>
#include <QString>
#include <cstdint>

namespace zorvan::desktop::vault {

inline constexpr qsizetype kVaultMetadataMaxPlainBytes = 262144;          // 256 KiB
inline constexpr qsizetype kVaultMetadataMaxCiphertextBytes = 262160;     // plus the GCM tag
inline constexpr qsizetype kVaultMetadataMaxCiphertextB64Chars = 349548;  // Base64 of 262160 bytes
inline constexpr qsizetype kVaultIntakeSenderNoteMaxChars = 1000;

struct VaultEncryptedMetadataResult {
    bool ok = false;
    QString error;
    VaultEncryptedMetadata envelope;
};

struct DecryptedVaultMetadata {
    bool ok = false;
    QString error;
    QJsonObject metadata;
};

struct EncryptedVaultIntakeSenderNote {
    bool ok = false;
    QString error;
    VaultIntakeSenderNoteEnvelope envelope;
};

struct DecryptedVaultIntakeSenderNote {
    bool ok = false;
    QString error;
    QString sender_note;
};

// Lower-case hexadecimal UUID, any version / lower-case version 4 with the RFC variant.
bool is_vault_uuid(const QString& text);
bool is_vault_uuid_v4(const QString& text);

QJsonObject make_file_metadata_json(const QString& name, const QString& mime_hint, std::int64_t modified_ms);

QByteArray vault_metadata_aad(std::int32_t aead_alg, const QString& vault_id, const QString& object_uuid,
                              const QString& parent_object_id, const QString& object_kind, std::int32_t generation,
                              std::int32_t schema_version);

// `directory_key` is the root directory key, or a shared folder's scope key.
VaultEncryptedMetadataResult encrypt_vault_metadata(const Bytes32& directory_key, const QJsonObject& metadata,
                                                    const QString& vault_id, const QString& parent_object_id,
                                                    const QString& object_kind, std::int32_t generation,
                                                    std::int32_t default_schema_version, const QString& object_uuid,
                                                    std::int32_t aead_alg);
VaultEncryptedMetadataResult encrypt_vault_intake_metadata(const Bytes& intake_public_key, const QJsonObject& metadata,
                                                           const QString& vault_id, const QString& object_kind,
                                                           std::int32_t generation, std::int32_t default_schema_version,
                                                           std::int32_t recipient_key_version,
                                                           const QString& object_uuid, std::int32_t aead_alg);
DecryptedVaultMetadata decrypt_vault_metadata(const Bytes32& directory_key, const VaultEncryptedMetadata& envelope,
                                              const QString& vault_id, const QString& parent_object_id,
                                              const QString& object_kind, const VaultIntakeKeyMaterial& intake_keys,
                                              const QString& expected_object_uuid);
DecryptedVaultMetadata decrypt_vault_metadata_for_item(const Bytes32& directory_key,
                                                       const VaultEncryptedMetadata& envelope, const QString& vault_id,
                                                       const QString& parent_object_id, const QString& object_kind,
                                                       const VaultIntakeKeyMaterial& intake_keys,
                                                       const QString& expected_object_uuid,
                                                       const QString& expected_name);

EncryptedVaultIntakeSenderNote encrypt_vault_intake_sender_note(const Bytes& intake_public_key, const QString& note,
                                                                const QString& vault_id, const QString& object_uuid,
                                                                std::int32_t recipient_key_version);
DecryptedVaultIntakeSenderNote decrypt_vault_intake_sender_note(const VaultIntakeKeyMaterial& intake_keys,
                                                                const VaultIntakeSenderNoteEnvelope& envelope,
                                                                const QString& vault_id, const QString& object_uuid);

// Lower-case hex SHA-256 of the plaintext from the first usable digest key, else "".
QString plaintext_sha256_hex_from_metadata(const QJsonObject& metadata);

} // namespace zorvan::desktop::vault
