#include "vault_crypto_test_support.h"

#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/xchacha_wrap.h"
#include "desktop_client/vault/vault_key_material.h"

#include <new>
#include <vector>

namespace zorvan::desktop::vault::test {
namespace {

const QJsonObject& unlock_vectors() {
    static const QJsonObject loaded = vectors()["unlock"].toObject();
    return loaded;
}

VaultUnlockMaterial material_from(const QJsonObject& o, int wrap_type) {
    VaultUnlockMaterial m;
    m.scope = o["scope"].toString();
    m.umk_salt_b64 = o["umk_salt_b64"].toString();
    m.wrapped_umk_b64 = o[wrap_type == kVaultWrapTypeRecovery ? "wrapped_umk_recovery_b64" : "wrapped_umk_passphrase_b64"]
                            .toString();
    m.wrapped_access_private_key_b64 = o["wrapped_access_private_key_b64"].toString();
    m.access_public_key_b64 = o["access_public_key_b64"].toString();
    m.access_key_algorithm = o["access_key_algorithm"].toInt();
    m.wrapped_root_dir_key_b64 = o["wrapped_root_dir_key_b64"].toString();
    m.tmk_wrap_algorithm = o["tmk_wrap_algorithm"].toInt();
    m.sealed_tmk_b64 = o["sealed_tmk_b64"].toString();
    m.is_vault_intake = o["is_vault_intake"].toBool();
    m.vault_intake_public_key_b64 = o["vault_intake_public_key_b64"].toString();
    m.wrapped_vault_intake_private_key_b64 = o["wrapped_vault_intake_private_key_b64"].toString();
    m.vault_intake_key_algorithm = o["vault_intake_key_algorithm"].toInt();
    return m;
}

VaultUnlockMaterial personal(int wrap_type) { return material_from(unlock_vectors()["personal"].toObject(), wrap_type); }
VaultUnlockMaterial team(int wrap_type) { return material_from(unlock_vectors()["team"].toObject(), wrap_type); }
QString recovery_phrase() { return unlock_vectors()["recovery_phrase"].toString(); }
Bytes32 umk() { return unhex32(unlock_vectors()["umk"]); }

TEST(VaultKeyMaterial, IndependentMaterialOpensByPassphraseAndByRecoveryPhrase) {
    // The one passphrase unlock of the independent material pays the Argon2id cost once.
    const VaultUnlockedKeys by_passphrase = unlock_vault_key_material(
        personal(kVaultWrapTypePassphrase), unlock_vectors()["passphrase"].toString(), kVaultWrapTypePassphrase);
    ASSERT_TRUE(by_passphrase.ok) << by_passphrase.error.toStdString();
    EXPECT_EQ(qbytes(by_passphrase.umk), qbytes(umk()));
    EXPECT_EQ(qbytes(by_passphrase.root_dir_key), unhex(unlock_vectors()["personal"].toObject()["root_dir_key"]));
    EXPECT_FALSE(by_passphrase.is_team);
    EXPECT_EQ(by_passphrase.tmk, Bytes32{});
    EXPECT_EQ(by_passphrase.access_key_algorithm, 2);
    EXPECT_EQ(by_passphrase.access_public_key.size(), 1184u);
    EXPECT_EQ(by_passphrase.vault_intake.algorithm, 0);

    struct Case {
        const char* name;
        QString phrase;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"phrase as entered", recovery_phrase(), true},
        {"trailing blank derives another key", recovery_phrase() + QStringLiteral(" "), false},
        {"leading blank derives another key", QStringLiteral(" ") + recovery_phrase(), false},
        {"other case", recovery_phrase().toUpper(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VaultUnlockedKeys keys = unlock_vault_key_material(personal(kVaultWrapTypeRecovery), c.phrase,
                                                                 parse_vault_wrap_type(QStringLiteral(" Recovery ")));
        EXPECT_EQ(keys.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(qbytes(keys.umk), qbytes(umk()));
            EXPECT_EQ(qbytes(keys.root_dir_key), qbytes(by_passphrase.root_dir_key));
        } else {
            EXPECT_EQ(keys.error, QStringLiteral("xchacha unwrap decrypt failed"));
        }
    }
}

TEST(VaultKeyMaterial, TeamMaterialOpensTheTeamKeyThroughMlKem) {
    const VaultUnlockedKeys keys =
        unlock_vault_key_material(team(kVaultWrapTypeRecovery), recovery_phrase(), kVaultWrapTypeRecovery);
    ASSERT_TRUE(keys.ok) << keys.error.toStdString();
    const QJsonObject t = unlock_vectors()["team"].toObject();
    EXPECT_TRUE(keys.is_team);  // the scope is " Team "
    EXPECT_EQ(qbytes(keys.tmk), unhex(t["tmk"]));
    EXPECT_EQ(qbytes(keys.root_dir_key), unhex(t["root_dir_key"]));
    EXPECT_EQ(keys.vault_intake.algorithm, kVaultIntakeKeyAlgorithmMlKem768);
    EXPECT_EQ(to_qbytes(keys.vault_intake.private_key), unhex(vectors()["intake_key"].toObject()["private_key"]));
    EXPECT_EQ(to_qbytes(keys.vault_intake.public_key), unhex(vectors()["intake_key"].toObject()["public_key"]));

    // The same material with the UMK already at hand, and with broken pieces.
    EXPECT_EQ(qbytes(unlock_vault_keys_with_umk(team(kVaultWrapTypeRecovery), umk()).tmk), unhex(t["tmk"]));
    struct Case {
        const char* name;
        std::function<void(VaultUnlockMaterial&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no root directory key", [](auto& m) { m.wrapped_root_dir_key_b64.clear(); }, "Vault root directory key is missing"},
        {"sealed key cut short", [](auto& m) { m.sealed_tmk_b64 = QStringLiteral("AAAA"); }, "ML-KEM sealed key blob is too small"},
        {"intake private key missing", [](auto& m) { m.wrapped_vault_intake_private_key_b64.clear(); },
         "Vault Intake key material is missing"},
        {"access key wrapped under another key", [](auto& m) { m.wrapped_access_private_key_b64 = m.wrapped_root_dir_key_b64; },
         "xchacha secret unwrap decrypt failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VaultUnlockMaterial material = team(kVaultWrapTypeRecovery);
        c.change(material);
        const VaultUnlockedKeys failed = unlock_vault_keys_with_umk(material, umk());
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.error, QString::fromLatin1(c.error));
    }
}

TEST(VaultKeyMaterial, SharedFolderKeys) {
    const QJsonObject p = unlock_vectors()["personal"].toObject();
    const QJsonObject s = p["scope_key_material"].toObject();
    VaultScopeKeyMaterial scope;
    scope.scope_key_wrap_mode = s["scope_key_wrap_mode"].toString();
    scope.wrap_algorithm = s["wrap_algorithm"].toInt();
    scope.wrapped_scope_key_b64 = s["wrapped_scope_key_b64"].toString();
    const VaultUnlockedKeys keys =
        unlock_shared_folder_key_material(personal(kVaultWrapTypeRecovery), scope, recovery_phrase(), kVaultWrapTypeRecovery);
    ASSERT_TRUE(keys.ok) << keys.error.toStdString();
    EXPECT_EQ(qbytes(keys.root_dir_key), unhex(p["scope_key"]));
    EXPECT_EQ(qbytes(keys.umk), qbytes(umk()));
    EXPECT_EQ(keys.tmk, Bytes32{});
    EXPECT_TRUE(keys.vault_intake.private_key.empty());

    struct Case {
        const char* name;
        QString mode;
        QString wrapped;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"root directory key mode in capitals", QStringLiteral(" ROOT_DIR_KEY_XCHACHA "), scope.wrapped_scope_key_b64,
         "Full Vault key material is required for this shared folder."},
        {"no wrapped scope key", scope.scope_key_wrap_mode, QString(), "Shared folder key material is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VaultScopeKeyMaterial changed = scope;
        changed.scope_key_wrap_mode = c.mode;
        changed.wrapped_scope_key_b64 = c.wrapped;
        const VaultUnlockedKeys failed = unlock_shared_folder_keys_with_umk(personal(1), changed, umk());
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.error, QString::fromLatin1(c.error));
    }
    const VaultUnlockedKeys wrong = unlock_shared_folder_key_material(personal(1), scope, QStringLiteral("x"), 1);
    EXPECT_EQ(wrong.error, QStringLiteral("xchacha unwrap decrypt failed"));
}

TEST(VaultKeyMaterial, CreatedMaterialOpensTheSameMasterKeyWithBlanksKept) {
    // A passphrase of one blank and a phrase with a trailing blank are used exactly as entered.
    const NewVaultUnlockMaterial created = create_vault_unlock_material(QStringLiteral(" "), QStringLiteral("word list "));
    ASSERT_TRUE(created.ok) << created.error.toStdString();
    EXPECT_EQ(created.key_version, 1);
    EXPECT_EQ(created.access_key_algorithm, 2);
    EXPECT_EQ(created.access_public_key.size(), 1184u);
    EXPECT_EQ(decode_b64(created.umk_salt_b64).size(), 16u);
    VaultUnlockMaterial material;
    material.umk_salt_b64 = created.umk_salt_b64;
    material.access_public_key_b64 = created.access_public_key_b64;
    material.wrapped_access_private_key_b64 = created.wrapped_access_private_key_b64;
    material.access_key_algorithm = created.access_key_algorithm;

    material.wrapped_umk_b64 = created.wrapped_umk_b64;
    EXPECT_EQ(qbytes(unwrap_vault_umk(material, QStringLiteral(" "), kVaultWrapTypePassphrase)), qbytes(created.umk));
    material.wrapped_umk_b64 = created.wrapped_recovery_umk_b64;
    EXPECT_EQ(qbytes(unwrap_vault_umk(material, QStringLiteral("word list "), kVaultWrapTypeRecovery)), qbytes(created.umk));
    try {
        unwrap_vault_umk(material, QStringLiteral("word list"), kVaultWrapTypeRecovery);
        ADD_FAILURE() << "a trimmed phrase opened the key";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "xchacha unwrap decrypt failed");
    }
    const VaultAccessKeyUnlock access = unlock_vault_access_key(material, QStringLiteral("word list "), 1);
    EXPECT_TRUE(access.ok);
    EXPECT_EQ(access.access_public_key, created.access_public_key);

    // The access key really opens keys sealed to its public half.
    const Bytes32 secret = unhex32(vectors()["share"].toObject()["key"]);
    const Bytes sealed = decode_b64(seal_key_b64(created.access_public_key, secret));
    EXPECT_EQ(sealed.size(), 1160u);
    EXPECT_EQ(qbytes(open_vault_sealed_key(created.umk, material, sealed, 0)), qbytes(secret));
}

TEST(VaultKeyMaterial, RefusalsBeforeAnyKeyDerivation) {
    struct Case {
        const char* name;
        QString passphrase;
        QString phrase;
        const char* error;
    };
    const std::vector<Case> create_cases = {
        {"empty passphrase", QString(), QStringLiteral("words"), "Vault password is required"},
        {"blank recovery phrase", QStringLiteral("p"), QStringLiteral(" \t"), "Recovery phrase is required"},
    };
    for (const Case& c : create_cases) {
        SCOPED_TRACE(c.name);
        const NewVaultUnlockMaterial created = create_vault_unlock_material(c.passphrase, c.phrase);
        EXPECT_FALSE(created.ok);
        EXPECT_EQ(created.error, QString::fromLatin1(c.error));
    }
    struct UnwrapCase {
        const char* name;
        std::function<void(VaultUnlockMaterial&)> change;
        QString secret;
        const char* error;
    };
    const std::vector<UnwrapCase> unwrap_cases = {
        {"empty secret", [](auto&) {}, QString(), "Vault secret is required"},
        {"salt of 15 bytes", [](auto& m) { m.umk_salt_b64 = QString::fromLatin1(QByteArray(15, 's').toBase64()); },
         QStringLiteral("p"), "vector must contain 16 bytes"},
        {"salt of 17 bytes", [](auto& m) { m.umk_salt_b64 = QString::fromLatin1(QByteArray(17, 's').toBase64()); },
         QStringLiteral("p"), "vector must contain 16 bytes"},
        {"wrap of 71 bytes", [](auto& m) { m.wrapped_umk_b64 = QString::fromLatin1(QByteArray(71, 'w').toBase64()); },
         QStringLiteral("p"), "vector must contain 72 bytes"},
    };
    for (const UnwrapCase& c : unwrap_cases) {
        SCOPED_TRACE(c.name);
        VaultUnlockMaterial material = personal(kVaultWrapTypePassphrase);
        c.change(material);
        const VaultUnlockedKeys keys = unlock_vault_key_material(material, c.secret, kVaultWrapTypePassphrase);
        EXPECT_FALSE(keys.ok);
        EXPECT_EQ(keys.error, QString::fromLatin1(c.error));
    }
    VaultUnlockMaterial no_access = personal(1);
    no_access.access_public_key_b64.clear();
    try {
        unlock_vault_access_key(no_access, recovery_phrase(), 1);
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Vault access public key is missing");
    }
}

TEST(VaultKeyMaterial, FileKeyWrapModes) {
    const QJsonObject wraps = vectors()["file_key_wraps"].toObject();
    const QString under_directory = wraps["directory_wrapped_b64"].toString();
    const QString sealed_to_intake = wraps["intake_sealed_b64"].toString();
    const Bytes32 directory_key = unhex32(vectors()["directory_key"]);
    VaultIntakeKeyMaterial intake;
    intake.private_key = unhex_bytes(vectors()["intake_key"].toObject()["private_key"]);
    intake.public_key = unhex_bytes(vectors()["intake_key"].toObject()["public_key"]);
    intake.algorithm = 2;
    const VaultIntakeKeyMaterial no_intake;
    const char* legacy = "Legacy Vault Intake sealed-box downloads are not supported by the desktop app.";
    struct Case {
        const char* name;
        QString mode;
        int version;
        int intake_algorithm;
        const VaultIntakeKeyMaterial* keys;
        QString wrapped;
        const char* error;  // nullptr: gives the file key
    };
    const std::vector<Case> cases = {
        {"empty mode, version 1", QString(), 1, 0, &no_intake, under_directory, nullptr},
        {"empty mode, version 0", QString(), 0, 0, &no_intake, under_directory, nullptr},
        {"root key mode", QStringLiteral("root_dir_key_xchacha20poly1305"), 1, 0, &no_intake, under_directory, nullptr},
        {"scope mode in mixed case wins over version 7", QStringLiteral(" Scope_Key_XChaCha "), 7, 0, &no_intake,
         under_directory, nullptr},
        {"legacy sealed box", QStringLiteral("vault_intake_sealed_box"), 1, 0, &intake, sealed_to_intake, legacy},
        {"empty mode, version 2", QString(), 2, 0, &intake, sealed_to_intake, legacy},
        {"empty mode, version 3", QString(), 3, 0, &intake, sealed_to_intake, nullptr},
        {"ml-kem mode", QStringLiteral("vault_intake_ml_kem_768_xchacha20poly1305"), 1, 2, &intake, sealed_to_intake, nullptr},
        {"mlkem spelling", QStringLiteral("VAULT_INTAKE_MLKEM_768_XCHACHA20POLY1305"), 1, 0, &intake, sealed_to_intake, nullptr},
        {"intake key of a sealed box", QString(), 3, 1, &intake, sealed_to_intake,
         "Vault Intake file key is not wrapped for ML-KEM-768."},
        {"no intake private key", QString(), 3, 0, &no_intake, sealed_to_intake,
         "Vault Intake private key is unavailable for this download."},
        {"unknown mode", QStringLiteral("aes_key_wrap"), 1, 0, &no_intake, under_directory,
         "This Vault file key wrap is not supported by the desktop app yet."},
        {"wrap cut short", QString(), 1, 0, &no_intake, QStringLiteral("AAAA"), "vector must contain 72 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Bytes32 key = unwrap_vault_file_key(directory_key, *c.keys, c.mode, c.version, c.intake_algorithm, c.wrapped);
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(qbytes(key), unhex(vectors()["file_key"]));
        } catch (const std::exception& error) {
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(VaultKeyMaterial, IntakeAlgorithmFollowsThePublicKeyWhenUnset) {
    const Bytes32 key = umk();
    const Bytes private_key(32, 7);
    VaultUnlockMaterial material;
    material.is_vault_intake = true;
    material.wrapped_vault_intake_private_key_b64 = encode_b64(client_side_crypto::xchacha_wrap_secret(key, private_key));
    material.vault_intake_public_key_b64 = encode_b64(Bytes(32, 9));
    VaultIntakeKeyMaterial intake = unwrap_vault_intake_key_material(material, key);
    EXPECT_EQ(intake.algorithm, kVaultIntakeKeyAlgorithmSealedBox);
    EXPECT_EQ(intake.private_key, private_key);
    // Such keys cannot open ML-KEM wrapped file keys.
    try {
        unwrap_vault_file_key(Bytes32{}, intake, QString(), 3, 0, vectors()["file_key_wraps"].toObject()["intake_sealed_b64"].toString());
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Vault Intake file key is not wrapped for ML-KEM-768.");
    }
    material.is_vault_intake = false;
    EXPECT_EQ(unwrap_vault_intake_key_material(material, key).algorithm, 0);

    const NewVaultIntakeKeyPair pair = create_vault_intake_key_pair(key);
    material.is_vault_intake = true;
    material.vault_intake_key_algorithm = 0;
    material.vault_intake_public_key_b64 = pair.vault_intake_public_key_b64;
    material.wrapped_vault_intake_private_key_b64 = pair.wrapped_vault_intake_private_key_b64;
    intake = unwrap_vault_intake_key_material(material, key);
    EXPECT_EQ(intake.algorithm, kVaultIntakeKeyAlgorithmMlKem768);
    EXPECT_EQ(intake.private_key, pair.private_key);
    EXPECT_EQ(pair.public_key.size(), 1184u);
}

TEST(VaultKeyMaterial, WriteSideAndShareDerivationsMatchTheIndependentValues) {
    const QJsonObject share = vectors()["share"].toObject();
    const Bytes32 key = unhex32(share["key"]);
    const Bytes32 context = unhex32(share["context"]);
    EXPECT_EQ(qbytes(share_guest_wrap_key(key, context)), unhex(share["guest_wrap_key"]));
    EXPECT_EQ(qbytes(share_management_locator_wrap_key(key, context)), unhex(share["management_locator_wrap_key"]));
    EXPECT_EQ(qbytes(share_management_secret_wrap_key(key, context)), unhex(share["management_secret_wrap_key"]));
    EXPECT_EQ(qbytes(share_locator(context)), unhex(share["locator"]));

    const QJsonObject bundle = vectors()["upload_bundle"].toObject();
    EXPECT_EQ(key32_base64url(unhex32(bundle["key"])), bundle["stored"].toString());
    const Bytes wrapped = decode_b64(wrap_key_b64(key, context));
    ASSERT_EQ(wrapped.size(), 72u);
    EXPECT_EQ(qbytes(client_side_crypto::xchacha_unwrap(key, client_side_crypto::require_72_bytes(wrapped))), qbytes(context));
    EXPECT_EQ(decode_b64(random_key_b64()).size(), 32u);
    const Bytes sealed_json = decode_b64(seal_json_with_key_b64(key, QJsonObject{{"a", 1}}));
    EXPECT_EQ(to_qbytes(client_side_crypto::xchacha_unwrap_secret(key, sealed_json)), QByteArray("{\"a\":1}"));
    EXPECT_EQ(vault_wrap_type_name(1), QStringLiteral("recovery"));
    EXPECT_EQ(vault_wrap_type_name(5), QStringLiteral("passphrase"));
    EXPECT_EQ(parse_vault_wrap_type(QStringLiteral("RECOVERY")), 1);
    EXPECT_EQ(parse_vault_wrap_type(QStringLiteral("recovery phrase")), 0);
}

TEST(VaultKeyMaterial, KeysAreWipedWhenTheRecordIsReleased) {
    alignas(VaultUnlockedKeys) unsigned char storage[sizeof(VaultUnlockedKeys)];
    auto* keys = new (storage) VaultUnlockedKeys();
    keys->umk.fill(0xA5);
    keys->root_dir_key.fill(0xA5);
    keys->tmk.fill(0xA5);
    keys->~VaultUnlockedKeys();
    int run = 0;
    int longest = 0;
    for (unsigned char byte : storage) {
        run = byte == 0xA5 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 32);
}

} // namespace
} // namespace zorvan::desktop::vault::test
