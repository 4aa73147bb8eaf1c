#pragma once

// The Vault key hierarchy on the client: the user master key (UMK) wrapped under a passphrase key
// and a recovery key; the root directory key, the access key pair and the Vault Intake key under the
// UMK, or for team Vaults under the team master key (TMK) sealed to the access key; shared-folder
// scope keys sealed to the access key; file keys under the directory key or sealed to the Intake key.
// Pure functions; any thread. Records that hold keys wipe them when they are destroyed.

#include "desktop_client/vault/vault_client_records.h"
#include "desktop_client/vault/vault_crypto_bytes.h"

#include <QJsonObject>
#include <QString>
#include <cstdint>

namespace zorvan::desktop::vault {

inline constexpr std::int32_t kVaultWrapTypePassphrase = 0;
inline constexpr std::int32_t kVaultWrapTypeRecovery = 1;

inline constexpr std::int32_t kVaultIntakeKeyAlgorithmNone = 0;
inline constexpr std::int32_t kVaultIntakeKeyAlgorithmSealedBox = 1;
inline constexpr std::int32_t kVaultIntakeKeyAlgorithmMlKem768 = 2;

struct VaultIntakeKeyMaterial {
    Bytes private_key;
    Bytes public_key;
    std::int32_t algorithm = kVaultIntakeKeyAlgorithmNone;

    VaultIntakeKeyMaterial() = default;
    VaultIntakeKeyMaterial(const VaultIntakeKeyMaterial&) = default;
    VaultIntakeKeyMaterial(VaultIntakeKeyMaterial&&) = default;
    VaultIntakeKeyMaterial& operator=(const VaultIntakeKeyMaterial&) = default;
    VaultIntakeKeyMaterial& operator=(VaultIntakeKeyMaterial&&) = default;
    ~VaultIntakeKeyMaterial() { wipe(private_key); }
};

struct VaultUnlockedKeys {
    bool ok = false;
    QString error;
    Bytes32 umk{};
    Bytes32 root_dir_key{};  // the scope key after a shared-folder unlock
    Bytes32 tmk{};
    Bytes access_public_key;
    std::int32_t access_key_algorithm = 0;
    bool is_team = false;
    VaultIntakeKeyMaterial vault_intake;

    VaultUnlockedKeys() = default;
    VaultUnlockedKeys(const VaultUnlockedKeys&) = default;
    VaultUnlockedKeys(VaultUnlockedKeys&&) = default;
    VaultUnlockedKeys& operator=(const VaultUnlockedKeys&) = default;
    VaultUnlockedKeys& operator=(VaultUnlockedKeys&&) = default;
    ~VaultUnlockedKeys() {
        wipe(umk);
        wipe(root_dir_key);
        wipe(tmk);
    }
};

struct VaultAccessKeyUnlock {
    bool ok = false;
    QString error;
    Bytes32 umk{};
    Bytes access_public_key;
    std::int32_t access_key_algorithm = 0;

    VaultAccessKeyUnlock() = default;
    VaultAccessKeyUnlock(const VaultAccessKeyUnlock&) = default;
    VaultAccessKeyUnlock(VaultAccessKeyUnlock&&) = default;
    VaultAccessKeyUnlock& operator=(const VaultAccessKeyUnlock&) = default;
    VaultAccessKeyUnlock& operator=(VaultAccessKeyUnlock&&) = default;
    ~VaultAccessKeyUnlock() { wipe(umk); }
};

struct NewVaultUnlockMaterial {
    bool ok = false;
    QString error;
    Bytes32 umk{};
    QString umk_salt_b64;
    QString wrapped_umk_b64;
    QString wrapped_recovery_umk_b64;
    QString wrapped_access_private_key_b64;
    QString access_public_key_b64;
    std::int32_t key_version = 1;
    std::int32_t access_key_algorithm = 2;
    Bytes access_public_key;

    NewVaultUnlockMaterial() = default;
    NewVaultUnlockMaterial(const NewVaultUnlockMaterial&) = default;
    NewVaultUnlockMaterial(NewVaultUnlockMaterial&&) = default;
    NewVaultUnlockMaterial& operator=(const NewVaultUnlockMaterial&) = default;
    NewVaultUnlockMaterial& operator=(NewVaultUnlockMaterial&&) = default;
    ~NewVaultUnlockMaterial() { wipe(umk); }
};

struct NewVaultIntakeKeyPair {
    QString vault_intake_public_key_b64;
    QString wrapped_vault_intake_private_key_b64;
    std::int32_t vault_intake_key_algorithm = kVaultIntakeKeyAlgorithmMlKem768;
    Bytes public_key;
    Bytes private_key;

    NewVaultIntakeKeyPair() = default;
    NewVaultIntakeKeyPair(const NewVaultIntakeKeyPair&) = default;
    NewVaultIntakeKeyPair(NewVaultIntakeKeyPair&&) = default;
    NewVaultIntakeKeyPair& operator=(const NewVaultIntakeKeyPair&) = default;
    NewVaultIntakeKeyPair& operator=(NewVaultIntakeKeyPair&&) = default;
    ~NewVaultIntakeKeyPair() { wipe(private_key); }
};

// "recovery" for 1, "passphrase" for anything else.
QString vault_wrap_type_name(std::int32_t wrap_type);
// 1 when the trimmed text is "recovery" in any case, else 0.
std::int32_t parse_vault_wrap_type(const QString& text);

// Never throw: failures come back with `ok` false and the failure's sentence.
VaultUnlockedKeys unlock_vault_key_material(const VaultUnlockMaterial& material, const QString& secret,
                                            std::int32_t wrap_type);
VaultUnlockedKeys unlock_shared_folder_key_material(const VaultUnlockMaterial& material,
                                                    const VaultScopeKeyMaterial& scope, const QString& secret,
                                                    std::int32_t wrap_type);
VaultUnlockedKeys unlock_vault_keys_with_umk(const VaultUnlockMaterial& material, const Bytes32& umk);
VaultUnlockedKeys unlock_shared_folder_keys_with_umk(const VaultUnlockMaterial& material,
                                                     const VaultScopeKeyMaterial& scope, const Bytes32& umk);
NewVaultUnlockMaterial create_vault_unlock_material(const QString& passphrase, const QString& recovery_phrase);

// These throw with the failure's sentence.
VaultAccessKeyUnlock unlock_vault_access_key(const VaultUnlockMaterial& material, const QString& secret,
                                             std::int32_t wrap_type);
Bytes32 unwrap_vault_umk(const VaultUnlockMaterial& material, const QString& secret, std::int32_t wrap_type);
Bytes32 open_vault_sealed_key(const Bytes32& umk, const VaultUnlockMaterial& material, const Bytes& sealed_key,
                              std::int32_t wrap_algorithm);
VaultIntakeKeyMaterial unwrap_vault_intake_key_material(const VaultUnlockMaterial& material, const Bytes32& key);
Bytes32 unwrap_vault_file_key(const Bytes32& directory_key, const VaultIntakeKeyMaterial& intake_keys,
                              const QString& file_key_wrap_mode, std::int32_t key_wrap_version,
                              std::int32_t vault_intake_key_algorithm, const QString& wrapped_file_key_b64);
// The wrapping key is the one unlock opens the Intake private key with: the UMK of a personal Vault,
// the TMK of a team Vault.
NewVaultIntakeKeyPair create_vault_intake_key_pair(const Bytes32& wrapping_key);

// Write side.
QString random_key_b64();
QString wrap_key_b64(const Bytes32& key, const Bytes32& data);
QString seal_key_b64(const Bytes& public_key, const Bytes32& key);
QString seal_json_with_key_b64(const Bytes32& key, const QJsonObject& object);
QString key32_base64url(const Bytes32& key);
Bytes32 share_guest_wrap_key(const Bytes32& key, const Bytes32& context);
Bytes32 share_management_locator_wrap_key(const Bytes32& key, const Bytes32& context);
Bytes32 share_management_secret_wrap_key(const Bytes32& key, const Bytes32& context);
Bytes32 share_locator(const Bytes32& secret);

} // namespace zorvan::desktop::vault
