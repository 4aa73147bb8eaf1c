#include "desktop_client/vault/vault_metadata_crypto.h"

#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/ml_kem_768.h"
#include "client_side_crypto/vault_aes_gcm.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTimeZone>

#include <exception>
#include <stdexcept>

namespace zorvan::desktop::vault {
namespace {

namespace csc = zorvan::client_side_crypto;

constexpr std::size_t kGcmNonceBytes = 12;
constexpr std::int32_t kKeySourceDirectory = 1;
constexpr std::int32_t kKeySourceIntake = 2;
constexpr std::int32_t kWrapAlgorithmMlKem768 = 3;

QString failure_text(const std::exception& error, const char* fallback) {
    const QString text = QString::fromUtf8(error.what());
    return text.isEmpty() ? QString::fromLatin1(fallback) : text;
}

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The effective schema version: the object's own integer, else the default, at least 1.
std::int32_t effective_schema_version(const QJsonObject& metadata, std::int32_t default_schema_version) {
    std::int32_t schema = default_schema_version;
    const QJsonValue value = metadata.value(QLatin1String("metadata_schema_version"));
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (number == static_cast<double>(static_cast<std::int64_t>(number)) && number >= INT32_MIN &&
            number <= INT32_MAX) {
            schema = static_cast<std::int32_t>(number);
        }
    }
    return std::max(schema, 1);
}

struct PreparedPlaintext {
    Bytes plaintext;
    std::int32_t schema_version = 1;
    ~PreparedPlaintext() { wipe(plaintext); }
};

void prepare_plaintext(PreparedPlaintext& out, const QJsonObject& metadata, std::int32_t default_schema_version,
                       const QString& object_uuid, std::int32_t aead_alg) {
    QJsonObject object = metadata;
    out.schema_version = effective_schema_version(object, default_schema_version);
    object.insert(QLatin1String("metadata_schema_version"), out.schema_version);
    if (aead_alg == 2) {
        if (!is_vault_uuid_v4(object_uuid)) throw std::invalid_argument("Vault metadata V2 object UUID is invalid");
        object.insert(QLatin1String("object_uuid"), object_uuid);
    }
    QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (json.size() > kVaultMetadataMaxPlainBytes) {
        wipe(json);
        throw std::invalid_argument("Vault metadata exceeds the 256 KiB limit");
    }
    out.plaintext = to_bytes(json);
    wipe(json);
}

Bytes aad_bytes(std::int32_t aead_alg, const QString& vault_id, const QString& object_uuid, const QString& parent,
                const QString& kind, std::int32_t generation, std::int32_t schema) {
    return to_bytes(vault_metadata_aad(aead_alg, vault_id, object_uuid, parent, kind, generation, schema));
}

QJsonObject parse_object(const Bytes& plaintext, const char* invalid) {
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(to_qbytes(plaintext), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) throw std::runtime_error(invalid);
    return document.object();
}

QString normalised_hex_digest(const QJsonValue& value) {
    if (!value.isString()) return {};
    QString text = value.toString();
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('\t'));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    text = text.toLower();
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    return hex64.match(text).hasMatch() ? text : QString();
}

QString b64_digest_as_hex(const QJsonValue& value) {
    if (!value.isString()) return {};
    const QByteArray decoded = QByteArray::fromBase64(value.toString().toLatin1());
    return decoded.size() == 32 ? QString::fromLatin1(decoded.toHex()) : QString();
}

} // namespace

bool is_vault_uuid(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

bool is_vault_uuid_v4(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

QJsonObject make_file_metadata_json(const QString& name, const QString& mime_hint, std::int64_t modified_ms) {
    const QString trimmed = name.trimmed();
    const qsizetype dot = trimmed.lastIndexOf(QLatin1Char('.'));
    QString base_name = trimmed;
    QString extension;
    if (dot > 0 && dot < trimmed.size() - 1) {
        base_name = trimmed.left(dot);
        extension = trimmed.mid(dot + 1);
    }
    QString modified;
    if (modified_ms >= 1) {
        modified = QDateTime::fromMSecsSinceEpoch(modified_ms, QTimeZone::utc())
                       .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
    }
    return QJsonObject{{"name", trimmed},
                       {"base_name", base_name},
                       {"extension", extension},
                       {"mime_hint", mime_hint},
                       {"client_modified_at", modified},
                       {"metadata_schema_version", 1}};
}

QByteArray vault_metadata_aad(std::int32_t aead_alg, const QString& vault_id, const QString& object_uuid,
                              const QString& parent_object_id, const QString& object_kind, std::int32_t generation,
                              std::int32_t schema_version) {
    const auto g = static_cast<std::uint64_t>(std::max(generation, 1));
    const auto s = static_cast<std::uint64_t>(std::max(schema_version, 1));
    if (aead_alg == 1) {
        return to_qbytes(csc::vault_metadata_aad_v1(utf8(vault_id), utf8(parent_object_id), utf8(object_kind), g, s));
    }
    if (aead_alg == 2) {
        if (!is_vault_uuid_v4(object_uuid)) throw std::invalid_argument("Vault metadata V2 object UUID is invalid");
        return to_qbytes(csc::vault_metadata_aad_v2(utf8(vault_id), utf8(object_uuid), utf8(parent_object_id),
                                                    utf8(object_kind), g, s));
    }
    throw std::invalid_argument("Unsupported Vault metadata AEAD algorithm");
}

VaultEncryptedMetadataResult encrypt_vault_metadata(const Bytes32& directory_key, const QJsonObject& metadata,
                                                    const QString& vault_id, const QString& parent_object_id,
                                                    const QString& object_kind, std::int32_t generation,
                                                    std::int32_t default_schema_version, const QString& object_uuid,
                                                    std::int32_t aead_alg) {
    VaultEncryptedMetadataResult result;
    try {
        PreparedPlaintext prepared;
        prepare_plaintext(prepared, metadata, default_schema_version, object_uuid, aead_alg);
        Bytes32 key = csc::vault_metadata_key(directory_key);
        WipeOnExit<Bytes32> wipe_key(key);
        const Bytes nonce = csc::random_bytes(kGcmNonceBytes);
        const Bytes aad = aad_bytes(aead_alg, vault_id, object_uuid, parent_object_id, object_kind, generation,
                                    prepared.schema_version);
        const Bytes sealed = csc::encrypt_vault_metadata(key, nonce, prepared.plaintext, aad);
        VaultEncryptedMetadata& envelope = result.envelope;
        envelope.ciphertext_b64 = encode_b64(sealed);
        envelope.nonce_b64 = encode_b64(nonce);
        envelope.metadata_key_version = 1;
        envelope.metadata_generation = std::max(generation, 1);
        envelope.metadata_schema_version = prepared.schema_version;
        envelope.metadata_aead_alg = aead_alg;
        envelope.metadata_key_source = kKeySourceDirectory;
        envelope.metadata_wrap_algorithm = 0;
        envelope.metadata_recipient_key_version = 0;
        result.ok = true;
    } catch (const std::exception& error) {
        result = {};
        result.error = failure_text(error, "Could not encrypt Vault metadata.");
    } catch (...) {
        result = {};
        result.error = QStringLiteral("Could not encrypt Vault metadata.");
    }
    return result;
}

VaultEncryptedMetadataResult encrypt_vault_intake_metadata(const Bytes& intake_public_key, const QJsonObject& metadata,
                                                           const QString& vault_id, const QString& object_kind,
                                                           std::int32_t generation, std::int32_t default_schema_version,
                                                           std::int32_t recipient_key_version,
                                                           const QString& object_uuid, std::int32_t aead_alg) {
    VaultEncryptedMetadataResult result;
    if (intake_public_key.empty()) {
        result.error = QStringLiteral("Vault Intake public key is missing.");
        return result;
    }
    try {
        PreparedPlaintext prepared;
        prepare_plaintext(prepared, metadata, default_schema_version, object_uuid, aead_alg);
        Bytes32 key = csc::random_key32();
        WipeOnExit<Bytes32> wipe_key(key);
        const Bytes nonce = csc::random_bytes(kGcmNonceBytes);
        const Bytes aad =
            aad_bytes(aead_alg, vault_id, object_uuid, QString(), object_kind, generation, prepared.schema_version);
        const Bytes sealed = csc::encrypt_vault_metadata(key, nonce, prepared.plaintext, aad);
        const Bytes wrapped = csc::ml_kem_768_encapsulate(intake_public_key, key);
        VaultEncryptedMetadata& envelope = result.envelope;
        envelope.ciphertext_b64 = encode_b64(sealed);
        envelope.nonce_b64 = encode_b64(nonce);
        envelope.metadata_wrapped_key_b64 = encode_b64(wrapped);
        envelope.metadata_key_version = 1;
        envelope.metadata_generation = std::max(generation, 1);
        envelope.metadata_schema_version = prepared.schema_version;
        envelope.metadata_aead_alg = aead_alg;
        envelope.metadata_key_source = kKeySourceIntake;
        envelope.metadata_wrap_algorithm = kWrapAlgorithmMlKem768;
        envelope.metadata_recipient_key_version = std::max(recipient_key_version, 1);
        result.ok = true;
    } catch (const std::exception& error) {
        result = {};
        result.error = failure_text(error, "Could not encrypt Vault Intake metadata.");
    } catch (...) {
        result = {};
        result.error = QStringLiteral("Could not encrypt Vault Intake metadata.");
    }
    return result;
}

DecryptedVaultMetadata decrypt_vault_metadata(const Bytes32& directory_key, const VaultEncryptedMetadata& envelope,
                                              const QString& vault_id, const QString& parent_object_id,
                                              const QString& object_kind, const VaultIntakeKeyMaterial& intake_keys,
                                              const QString& expected_object_uuid) {
    DecryptedVaultMetadata result;
    try {
        Bytes32 key{};
        WipeOnExit<Bytes32> wipe_key(key);
        QString parent = parent_object_id;
        if (envelope.metadata_key_source == kKeySourceDirectory) {
            key = csc::vault_metadata_key(directory_key);
        } else if (envelope.metadata_key_source == kKeySourceIntake) {
            if (envelope.metadata_wrap_algorithm != kWrapAlgorithmMlKem768) {
                throw std::runtime_error("Unsupported Vault Intake metadata wrap algorithm");
            }
            if (intake_keys.algorithm != kVaultIntakeKeyAlgorithmNone &&
                intake_keys.algorithm != kVaultIntakeKeyAlgorithmMlKem768) {
                throw std::runtime_error("Vault Intake metadata is not wrapped for ML-KEM-768");
            }
            if (intake_keys.private_key.empty()) throw std::runtime_error("Vault Intake private key is unavailable");
            key = csc::ml_kem_768_decapsulate(intake_keys.private_key, decode_b64(envelope.metadata_wrapped_key_b64));
            parent.clear();  // the anonymous uploader does not know the folder
        } else {
            throw std::runtime_error("Unsupported Vault metadata key source");
        }
        if (envelope.ciphertext_b64.size() > kVaultMetadataMaxCiphertextB64Chars) {
            throw std::runtime_error("Vault metadata exceeds the 256 KiB limit");
        }
        const Bytes nonce = decode_b64(envelope.nonce_b64);
        const Bytes ciphertext = decode_b64(envelope.ciphertext_b64);
        if (static_cast<qsizetype>(ciphertext.size()) > kVaultMetadataMaxCiphertextBytes) {
            throw std::runtime_error("Vault metadata exceeds the 256 KiB limit");
        }
        if (envelope.metadata_aead_alg == 2 && !is_vault_uuid_v4(expected_object_uuid)) {
            throw std::runtime_error("Vault metadata V2 requires an expected object UUID");
        }
        const Bytes aad = aad_bytes(envelope.metadata_aead_alg, vault_id, expected_object_uuid, parent, object_kind,
                                    envelope.metadata_generation, envelope.metadata_schema_version);
        Bytes plaintext = csc::decrypt_vault_metadata(key, nonce, ciphertext, aad);
        WipeOnExit<Bytes> wipe_plaintext(plaintext);
        const QJsonObject object = parse_object(plaintext, "Vault metadata JSON is invalid");
        if (envelope.metadata_aead_alg == 2) {
            const QJsonValue bound = object.value(QLatin1String("object_uuid"));
            if (!bound.isString() || bound.toString() != expected_object_uuid) {
                throw std::runtime_error("Vault metadata object binding failed");
            }
        } else {
            const QString expected = expected_object_uuid.trimmed();
            const QString bound = object.value(QLatin1String("object_uuid")).toString().trimmed();
            if (!expected.isEmpty() && (object_kind == QLatin1String("file") || !bound.isEmpty()) &&
                bound != expected) {
                throw std::runtime_error("Vault metadata object binding failed");
            }
        }
        result.metadata = object;
        result.ok = true;
    } catch (const std::exception& error) {
        result = {};
        result.error = failure_text(error, "Metadata unavailable");
    } catch (...) {
        result = {};
        result.error = QStringLiteral("Metadata unavailable");
    }
    return result;
}

DecryptedVaultMetadata decrypt_vault_metadata_for_item(const Bytes32& directory_key,
                                                       const VaultEncryptedMetadata& envelope, const QString& vault_id,
                                                       const QString& parent_object_id, const QString& object_kind,
                                                       const VaultIntakeKeyMaterial& intake_keys,
                                                       const QString& expected_object_uuid,
                                                       const QString& expected_name) {
    DecryptedVaultMetadata result = decrypt_vault_metadata(directory_key, envelope, vault_id, parent_object_id,
                                                           object_kind, intake_keys, expected_object_uuid);
    if (!result.ok) {
        if (result.error.isEmpty()) result.error = QStringLiteral("Encrypted Vault metadata is not readable.");
        return result;
    }
    const QString name = expected_name.trimmed();
    if (!name.isEmpty() && result.metadata.value(QLatin1String("name")).toString().trimmed() != name) {
        DecryptedVaultMetadata refused;
        refused.error = QStringLiteral("Encrypted Vault metadata name does not match the local item.");
        return refused;
    }
    return result;
}

EncryptedVaultIntakeSenderNote encrypt_vault_intake_sender_note(const Bytes& intake_public_key, const QString& note,
                                                                const QString& vault_id, const QString& object_uuid,
                                                                std::int32_t recipient_key_version) {
    EncryptedVaultIntakeSenderNote result;
    try {
        const QString trimmed = note.trimmed();
        if (trimmed.size() > kVaultIntakeSenderNoteMaxChars) {
            throw std::invalid_argument("Vault Intake sender note exceeds the 1000 character limit.");
        }
        if (intake_public_key.size() != csc::kMlKem768PublicKeyBytes || !is_vault_uuid(vault_id) ||
            !is_vault_uuid(object_uuid) || recipient_key_version <= 0) {
            throw std::invalid_argument("Vault Intake sender note encryption context is invalid.");
        }
        QByteArray json = QJsonDocument(QJsonObject{{"schema_version", 1},
                                                    {"object_uuid", object_uuid},
                                                    {"sender_note", trimmed}})
                              .toJson(QJsonDocument::Compact);
        Bytes plaintext = to_bytes(json);
        wipe(json);
        WipeOnExit<Bytes> wipe_plaintext(plaintext);
        Bytes32 key = csc::random_key32();
        WipeOnExit<Bytes32> wipe_key(key);
        const Bytes nonce = csc::random_bytes(kGcmNonceBytes);
        const Bytes sealed = csc::encrypt_vault_intake_sender_note(key, nonce, plaintext, utf8(vault_id),
                                                                   utf8(object_uuid), recipient_key_version);
        VaultIntakeSenderNoteEnvelope& envelope = result.envelope;
        envelope.ciphertext_b64 = encode_b64(sealed);
        envelope.nonce_b64 = encode_b64(nonce);
        envelope.key_version = 1;
        envelope.schema_version = 1;
        envelope.aead_algorithm = 1;
        envelope.wrapped_key_b64 = encode_b64(csc::ml_kem_768_encapsulate(intake_public_key, key));
        envelope.wrap_algorithm = kWrapAlgorithmMlKem768;
        envelope.recipient_key_version = recipient_key_version;
        result.ok = true;
    } catch (const std::exception& error) {
        result = {};
        result.error = failure_text(error, "Could not encrypt the Vault Intake sender note.");
    } catch (...) {
        result = {};
        result.error = QStringLiteral("Could not encrypt the Vault Intake sender note.");
    }
    return result;
}

DecryptedVaultIntakeSenderNote decrypt_vault_intake_sender_note(const VaultIntakeKeyMaterial& intake_keys,
                                                                const VaultIntakeSenderNoteEnvelope& envelope,
                                                                const QString& vault_id, const QString& object_uuid) {
    DecryptedVaultIntakeSenderNote result;
    try {
        if (intake_keys.private_key.empty() || intake_keys.algorithm != kVaultIntakeKeyAlgorithmMlKem768 ||
            envelope.key_version != 1 || envelope.schema_version != 1 || envelope.aead_algorithm != 1 ||
            envelope.wrap_algorithm != kWrapAlgorithmMlKem768 || envelope.recipient_key_version <= 0 ||
            !is_vault_uuid(vault_id) || !is_vault_uuid(object_uuid)) {
            throw std::invalid_argument("Vault Intake sender note envelope is invalid.");
        }
        const Bytes nonce = decode_b64(envelope.nonce_b64);
        const Bytes ciphertext = decode_b64(envelope.ciphertext_b64);
        if (nonce.size() != kGcmNonceBytes || ciphertext.size() < 16) {
            throw std::invalid_argument("Vault Intake sender note ciphertext is invalid.");
        }
        Bytes32 key = csc::ml_kem_768_decapsulate(intake_keys.private_key, decode_b64(envelope.wrapped_key_b64));
        WipeOnExit<Bytes32> wipe_key(key);
        Bytes plaintext = csc::decrypt_vault_intake_sender_note(key, nonce, ciphertext, utf8(vault_id),
                                                                utf8(object_uuid), envelope.recipient_key_version);
        WipeOnExit<Bytes> wipe_plaintext(plaintext);
        const QJsonObject object = parse_object(plaintext, "Vault Intake sender note plaintext is invalid.");
        const QJsonValue schema = object.value(QLatin1String("schema_version"));
        const QJsonValue bound = object.value(QLatin1String("object_uuid"));
        const QJsonValue note = object.value(QLatin1String("sender_note"));
        if (!schema.isDouble() || schema.toDouble() != 1.0 || !bound.isString() || bound.toString() != object_uuid ||
            !note.isString() || note.toString() != note.toString().trimmed() ||
            note.toString().size() > kVaultIntakeSenderNoteMaxChars) {
            throw std::runtime_error("Vault Intake sender note plaintext is invalid.");
        }
        result.sender_note = note.toString();
        result.ok = true;
    } catch (const std::exception& error) {
        result = {};
        result.error = failure_text(error, "Could not decrypt the Vault Intake sender note.");
    } catch (...) {
        result = {};
        result.error = QStringLiteral("Could not decrypt the Vault Intake sender note.");
    }
    return result;
}

QString plaintext_sha256_hex_from_metadata(const QJsonObject& metadata) {
    for (const char* key : {"plaintext_sha256_hex", "sha256_hex"}) {
        const QString hex = normalised_hex_digest(metadata.value(QLatin1String(key)));
        if (!hex.isEmpty()) return hex;
    }
    for (const char* key : {"plaintext_sha256_b64", "sha256_b64"}) {
        const QString hex = b64_digest_as_hex(metadata.value(QLatin1String(key)));
        if (!hex.isEmpty()) return hex;
    }
    return {};
}

} // namespace zorvan::desktop::vault
