#include "desktop_client/vault/vault_key_material.h"

#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/ml_kem_768.h"
#include "client_side_crypto/x25519_sealed_box.h"
#include "client_side_crypto/xchacha_wrap.h"

#include <QJsonDocument>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

namespace zorvan::desktop::vault {
namespace {

namespace csc = zorvan::client_side_crypto;

constexpr std::size_t kX25519SealedKeyBytes = 80;
constexpr std::size_t kX25519PublicKeyBytes = 32;
constexpr std::size_t kKeyWrapBytes = 72;
constexpr std::int32_t kSealedKeyAlgorithmX25519 = 1;
constexpr std::int32_t kSealedKeyAlgorithmMlKem768 = 2;

QString failure_text(const std::exception& error, const char* fallback) {
    const QString text = QString::fromUtf8(error.what());
    return text.isEmpty() ? QString::fromLatin1(fallback) : text;
}

// Runs `body`; a throw leaves `result` failed with the library's sentence, or `fallback` when it
// gives none.
template <typename Result, typename Body>
void run_guarded(Result& result, const char* fallback, Body&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        result.ok = false;
        result.error = failure_text(error, fallback);
    } catch (...) {
        result.ok = false;
        result.error = QString::fromLatin1(fallback);
    }
}

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

bool is_team_scope(const VaultUnlockMaterial& material) {
    return material.scope.trimmed().compare(QLatin1String("team"), Qt::CaseInsensitive) == 0;
}

std::int32_t vault_access_key_algorithm(const VaultUnlockMaterial& material, const Bytes& public_key) {
    if (material.access_key_algorithm == 1 || material.access_key_algorithm == 2) return material.access_key_algorithm;
    return public_key.size() == kX25519PublicKeyBytes ? 1 : 2;
}

std::int32_t vault_sealed_key_algorithm(std::int32_t wrap_algorithm, const Bytes& sealed) {
    if (wrap_algorithm == kSealedKeyAlgorithmX25519 || wrap_algorithm == kSealedKeyAlgorithmMlKem768) {
        return wrap_algorithm;
    }
    return sealed.size() == kX25519SealedKeyBytes ? kSealedKeyAlgorithmX25519 : kSealedKeyAlgorithmMlKem768;
}

Bytes32 key_unwrap(const Bytes32& key, const Bytes& wrapped) {
    const csc::Bytes72 blob = csc::require_72_bytes(wrapped);
    return csc::xchacha_unwrap(key, blob);
}

// The access public key and its algorithm, shared by every unlock.
void take_access_key(const VaultUnlockMaterial& material, Bytes& public_key, std::int32_t& algorithm) {
    public_key = decode_b64(material.access_public_key_b64);
    if (!public_key.empty()) algorithm = vault_access_key_algorithm(material, public_key);
}

Bytes32 labelled_share_key(const Bytes32& key, std::string_view label, const Bytes32& context) {
    Bytes info(label.size() + 1 + context.size(), 0x00);
    std::copy(label.begin(), label.end(), info.begin());
    std::copy(context.begin(), context.end(), info.begin() + static_cast<std::ptrdiff_t>(label.size() + 1));
    return csc::hkdf_sha256(key, csc::ByteView(info));
}

void unlock_rest_with_umk(VaultUnlockedKeys& keys, const VaultUnlockMaterial& material, const Bytes32& umk) {
    keys.umk = umk;
    take_access_key(material, keys.access_public_key, keys.access_key_algorithm);
    const Bytes wrapped_root = decode_b64(material.wrapped_root_dir_key_b64);
    if (wrapped_root.empty()) throw std::runtime_error("Vault root directory key is missing");
    if (!is_team_scope(material)) {
        keys.root_dir_key = key_unwrap(umk, wrapped_root);
        keys.vault_intake = unwrap_vault_intake_key_material(material, umk);
    } else {
        keys.tmk =
            open_vault_sealed_key(umk, material, decode_b64(material.sealed_tmk_b64), material.tmk_wrap_algorithm);
        keys.is_team = true;
        keys.root_dir_key = key_unwrap(keys.tmk, wrapped_root);
        keys.vault_intake = unwrap_vault_intake_key_material(material, keys.tmk);
    }
    keys.ok = true;
}

void unlock_scope_with_umk(VaultUnlockedKeys& keys, const VaultUnlockMaterial& material,
                           const VaultScopeKeyMaterial& scope, const Bytes32& umk) {
    keys.umk = umk;
    take_access_key(material, keys.access_public_key, keys.access_key_algorithm);
    const Bytes wrapped_scope = decode_b64(scope.wrapped_scope_key_b64);
    if (wrapped_scope.empty()) throw std::runtime_error("Shared folder key material is missing");
    if (scope.scope_key_wrap_mode.trimmed().compare(QLatin1String("root_dir_key_xchacha"), Qt::CaseInsensitive) == 0) {
        // Such a folder is keyed by the root directory key: only a full unlock opens it.
        throw std::runtime_error("Full Vault key material is required for this shared folder.");
    }
    keys.root_dir_key = open_vault_sealed_key(umk, material, wrapped_scope, scope.wrap_algorithm);
    keys.ok = true;
}

} // namespace

QString vault_wrap_type_name(std::int32_t wrap_type) {
    return wrap_type == kVaultWrapTypeRecovery ? QStringLiteral("recovery") : QStringLiteral("passphrase");
}

std::int32_t parse_vault_wrap_type(const QString& text) {
    return text.trimmed().compare(QLatin1String("recovery"), Qt::CaseInsensitive) == 0 ? kVaultWrapTypeRecovery
                                                                                       : kVaultWrapTypePassphrase;
}

Bytes32 unwrap_vault_umk(const VaultUnlockMaterial& material, const QString& secret, std::int32_t wrap_type) {
    if (secret.isEmpty()) throw std::runtime_error("Vault secret is required");
    const csc::Bytes72 wrapped = csc::require_72_bytes(decode_b64(material.wrapped_umk_b64));
    std::string secret_utf8 = utf8(secret);
    Bytes32 wrap_key{};
    try {
        if (wrap_type == kVaultWrapTypeRecovery) {
            wrap_key = csc::vault_recovery_wrap_key(secret_utf8);
        } else {
            const Bytes16 salt = csc::require_16_bytes(decode_b64(material.umk_salt_b64));
            wrap_key = csc::argon2id(secret_utf8, salt, csc::kVaultArgon2idOpsLimit, csc::kVaultArgon2idMemLimitBytes);
        }
        wipe_bytes(secret_utf8.data(), secret_utf8.size());
        const Bytes32 umk = csc::xchacha_unwrap(wrap_key, wrapped);
        wipe(wrap_key);
        return umk;
    } catch (...) {
        wipe_bytes(secret_utf8.data(), secret_utf8.size());
        wipe(wrap_key);
        throw;
    }
}

Bytes32 open_vault_sealed_key(const Bytes32& umk, const VaultUnlockMaterial& material, const Bytes& sealed_key,
                              std::int32_t wrap_algorithm) {
    const std::int32_t algorithm = vault_sealed_key_algorithm(wrap_algorithm, sealed_key);
    if (material.access_key_algorithm == kSealedKeyAlgorithmX25519 || algorithm == kSealedKeyAlgorithmX25519) {
        const csc::Bytes80 sealed = csc::require_80_bytes(sealed_key);
        const Bytes32 public_key = csc::require_32_bytes(decode_b64(material.access_public_key_b64));
        const csc::Bytes72 wrapped_secret = csc::require_72_bytes(decode_b64(material.wrapped_access_private_key_b64));
        return csc::open_wrapped_x25519_sealed_box(umk, wrapped_secret, public_key, sealed);
    }
    Bytes private_key = csc::xchacha_unwrap_secret(umk, decode_b64(material.wrapped_access_private_key_b64));
    WipeOnExit<Bytes> wipe_private(private_key);
    return csc::ml_kem_768_decapsulate(private_key, sealed_key);
}

VaultIntakeKeyMaterial unwrap_vault_intake_key_material(const VaultUnlockMaterial& material, const Bytes32& key) {
    VaultIntakeKeyMaterial intake;
    if (!material.is_vault_intake) return intake;
    const Bytes wrapped_private = decode_b64(material.wrapped_vault_intake_private_key_b64);
    Bytes public_key = decode_b64(material.vault_intake_public_key_b64);
    if (wrapped_private.empty() || public_key.empty()) throw std::runtime_error("Vault Intake key material is missing");
    intake.private_key = csc::xchacha_unwrap_secret(key, wrapped_private);
    intake.algorithm = material.vault_intake_key_algorithm != 0
                           ? material.vault_intake_key_algorithm
                           : (public_key.size() == csc::kMlKem768PublicKeyBytes ? kVaultIntakeKeyAlgorithmMlKem768
                                                                                : kVaultIntakeKeyAlgorithmSealedBox);
    intake.public_key = std::move(public_key);
    return intake;
}

VaultUnlockedKeys unlock_vault_keys_with_umk(const VaultUnlockMaterial& material, const Bytes32& umk) {
    VaultUnlockedKeys keys;
    run_guarded(keys, "Could not unlock Vault key material.", [&] { unlock_rest_with_umk(keys, material, umk); });
    return keys;
}

VaultUnlockedKeys unlock_vault_key_material(const VaultUnlockMaterial& material, const QString& secret,
                                            std::int32_t wrap_type) {
    VaultUnlockedKeys keys;
    run_guarded(keys, "Could not unlock Vault key material.", [&] {
        Bytes32 umk = unwrap_vault_umk(material, secret, wrap_type);
        WipeOnExit<Bytes32> wipe_umk(umk);
        unlock_rest_with_umk(keys, material, umk);
    });
    return keys;
}

VaultUnlockedKeys unlock_shared_folder_keys_with_umk(const VaultUnlockMaterial& material,
                                                     const VaultScopeKeyMaterial& scope, const Bytes32& umk) {
    VaultUnlockedKeys keys;
    run_guarded(keys, "Could not unlock shared folder key material.",
                [&] { unlock_scope_with_umk(keys, material, scope, umk); });
    return keys;
}

VaultUnlockedKeys unlock_shared_folder_key_material(const VaultUnlockMaterial& material,
                                                    const VaultScopeKeyMaterial& scope, const QString& secret,
                                                    std::int32_t wrap_type) {
    VaultUnlockedKeys keys;
    run_guarded(keys, "Could not unlock shared folder key material.", [&] {
        Bytes32 umk = unwrap_vault_umk(material, secret, wrap_type);
        WipeOnExit<Bytes32> wipe_umk(umk);
        unlock_scope_with_umk(keys, material, scope, umk);
    });
    return keys;
}

VaultAccessKeyUnlock unlock_vault_access_key(const VaultUnlockMaterial& material, const QString& secret,
                                             std::int32_t wrap_type) {
    VaultAccessKeyUnlock unlock;
    unlock.umk = unwrap_vault_umk(material, secret, wrap_type);
    take_access_key(material, unlock.access_public_key, unlock.access_key_algorithm);
    if (unlock.access_public_key.empty()) throw std::runtime_error("Vault access public key is missing");
    unlock.ok = true;
    return unlock;
}

Bytes32 unwrap_vault_file_key(const Bytes32& directory_key, const VaultIntakeKeyMaterial& intake_keys,
                              const QString& file_key_wrap_mode, std::int32_t key_wrap_version,
                              std::int32_t vault_intake_key_algorithm, const QString& wrapped_file_key_b64) {
    const QString mode = file_key_wrap_mode.trimmed().toLower();
    const auto is = [&mode](const char* name) { return mode == QLatin1String(name); };
    if ((mode.isEmpty() && key_wrap_version <= 1) || is("root_dir_key_xchacha") ||
        is("root_dir_key_xchacha20poly1305") || is("scope_key_xchacha") || is("scope_key_xchacha20poly1305")) {
        return key_unwrap(directory_key, decode_b64(wrapped_file_key_b64));
    }
    if (is("vault_intake_sealed_box") || key_wrap_version == 2) {
        throw std::runtime_error("Legacy Vault Intake sealed-box downloads are not supported by the desktop app.");
    }
    if (is("vault_intake_ml_kem_768_xchacha20poly1305") || is("vault_intake_mlkem_768_xchacha20poly1305") ||
        key_wrap_version == 3) {
        const std::int32_t algorithm =
            vault_intake_key_algorithm != 0 ? vault_intake_key_algorithm : intake_keys.algorithm;
        if (algorithm != 0 && algorithm != kVaultIntakeKeyAlgorithmMlKem768) {
            throw std::runtime_error("Vault Intake file key is not wrapped for ML-KEM-768.");
        }
        if (intake_keys.private_key.empty()) {
            throw std::runtime_error("Vault Intake private key is unavailable for this download.");
        }
        return csc::ml_kem_768_decapsulate(intake_keys.private_key, decode_b64(wrapped_file_key_b64));
    }
    throw std::runtime_error("This Vault file key wrap is not supported by the desktop app yet.");
}

NewVaultUnlockMaterial create_vault_unlock_material(const QString& passphrase, const QString& recovery_phrase) {
    NewVaultUnlockMaterial created;
    Bytes32 passphrase_key{};
    Bytes32 recovery_key{};
    WipeOnExit<Bytes32> wipe_passphrase_key(passphrase_key);
    WipeOnExit<Bytes32> wipe_recovery_key(recovery_key);
    run_guarded(created, "Could not create Vault unlock material.", [&] {
        if (passphrase.isEmpty()) throw std::runtime_error("Vault password is required");
        if (recovery_phrase.trimmed().isEmpty()) throw std::runtime_error("Recovery phrase is required");
        const Bytes16 salt = csc::random_bytes16();
        created.umk = csc::random_key32();
        std::string passphrase_utf8 = utf8(passphrase);
        std::string recovery_utf8 = utf8(recovery_phrase);
        try {
            passphrase_key =
                csc::argon2id(passphrase_utf8, salt, csc::kVaultArgon2idOpsLimit, csc::kVaultArgon2idMemLimitBytes);
            recovery_key = csc::vault_recovery_wrap_key(recovery_utf8);
        } catch (...) {
            wipe_bytes(passphrase_utf8.data(), passphrase_utf8.size());
            wipe_bytes(recovery_utf8.data(), recovery_utf8.size());
            throw;
        }
        wipe_bytes(passphrase_utf8.data(), passphrase_utf8.size());
        wipe_bytes(recovery_utf8.data(), recovery_utf8.size());
        const csc::WrappedMlKem768KeyPair access = csc::make_wrapped_ml_kem_768_keypair(created.umk);
        created.umk_salt_b64 = encode_b64(salt);
        created.wrapped_umk_b64 = encode_b64(csc::xchacha_wrap(passphrase_key, created.umk));
        created.wrapped_recovery_umk_b64 = encode_b64(csc::xchacha_wrap(recovery_key, created.umk));
        created.wrapped_access_private_key_b64 = encode_b64(access.wrapped_private_key);
        created.access_public_key_b64 = encode_b64(access.public_key);
        created.access_public_key = access.public_key;
        created.access_key_algorithm = access.version;
        created.key_version = 1;
        created.ok = true;
    });
    return created;
}

NewVaultIntakeKeyPair create_vault_intake_key_pair(const Bytes32& wrapping_key) {
    const csc::WrappedMlKem768KeyPair pair = csc::make_wrapped_ml_kem_768_keypair(wrapping_key);
    NewVaultIntakeKeyPair created;
    created.vault_intake_public_key_b64 = encode_b64(pair.public_key);
    created.wrapped_vault_intake_private_key_b64 = encode_b64(pair.wrapped_private_key);
    created.vault_intake_key_algorithm = kVaultIntakeKeyAlgorithmMlKem768;
    created.public_key = pair.public_key;
    created.private_key = csc::xchacha_unwrap_secret(wrapping_key, pair.wrapped_private_key);
    return created;
}

QString random_key_b64() {
    Bytes32 key = csc::random_key32();
    const QString text = encode_b64(key);
    wipe(key);
    return text;
}

QString wrap_key_b64(const Bytes32& key, const Bytes32& data) {
    return encode_b64(csc::xchacha_wrap(key, data));
}

QString seal_key_b64(const Bytes& public_key, const Bytes32& key) {
    return encode_b64(csc::ml_kem_768_encapsulate(public_key, key));
}

QString seal_json_with_key_b64(const Bytes32& key, const QJsonObject& object) {
    Bytes plain = to_bytes(QJsonDocument(object).toJson(QJsonDocument::Compact));
    WipeOnExit<Bytes> wipe_plain(plain);
    return encode_b64(csc::xchacha_wrap_secret(key, plain));
}

QString key32_base64url(const Bytes32& key) {
    return QString::fromLatin1(to_qbytes(key).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

Bytes32 share_guest_wrap_key(const Bytes32& key, const Bytes32& context) {
    return labelled_share_key(key, "zorvan-vault-share-guest-wrap-v2", context);
}

Bytes32 share_management_locator_wrap_key(const Bytes32& key, const Bytes32& context) {
    return labelled_share_key(key, "zorvan-vault-share-management-locator-wrap-v2", context);
}

Bytes32 share_management_secret_wrap_key(const Bytes32& key, const Bytes32& context) {
    return labelled_share_key(key, "zorvan-vault-share-management-secret-wrap-v2", context);
}

Bytes32 share_locator(const Bytes32& secret) {
    constexpr std::string_view kLabel = "zorvan-vault-share-locator-v2";
    Bytes input(kLabel.size() + 1 + secret.size(), 0x00);
    std::copy(kLabel.begin(), kLabel.end(), input.begin());
    std::copy(secret.begin(), secret.end(), input.begin() + static_cast<std::ptrdiff_t>(kLabel.size() + 1));
    const Bytes digest = csc::sha256_bytes(input);
    wipe(input);
    if (digest.size() != 32) throw std::runtime_error("SHA-256 failed");
    return csc::require_32_bytes(digest);
}

} // namespace zorvan::desktop::vault
