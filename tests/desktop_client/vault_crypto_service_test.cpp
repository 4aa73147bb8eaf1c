// The Vault crypto from end to end: key material, metadata envelopes and search indexes made on this
// side are stored by the stand-in as opaque blobs, fetched back by the Vault REST client over TLS and
// opened or matched there.

#include "vault_crypto_test_support.h"

#include "client_side_crypto/crypto_primitives.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_key_material.h"
#include "desktop_client/vault/vault_metadata_crypto.h"
#include "desktop_client/vault/vault_search_tokens.h"
#include "service/test_certificates.h"
#include "service/test_service.h"

#include <QSslConfiguration>
#include <QTemporaryDir>

#include <QSet>

#include <optional>
#include <vector>

namespace zorvan::desktop::vault::test {
namespace {

using zorvan::test_support::ServiceState;
using zorvan::test_support::TestService;
using zorvan::test_support::VaultStandInObject;
using zorvan::test_support::VaultStandInVault;

namespace csc = zorvan::client_side_crypto;

const QString kSession = QStringLiteral("sid-unlock");
const QString kPersonalId = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kTeamId = QStringLiteral("team-vault");
const QString kIndependentTeamId = QStringLiteral("independent-team-vault");
// Blanks are part of the secrets: nothing trims them on the way to the key derivation.
const QString kPassphrase = QStringLiteral(" pass phrase ");
const QString kRecoveryPhrase = QStringLiteral("amber basin cedar ");

// The wrap-independent part of a user's material, as the service stores it.
QJsonObject user_material(const NewVaultUnlockMaterial& created, const QString& scope) {
    return QJsonObject{{"scope", scope},
                       {"key_version", created.key_version},
                       {"umk_salt_b64", created.umk_salt_b64},
                       {"access_key_algorithm", created.access_key_algorithm},
                       {"access_public_key_b64", created.access_public_key_b64},
                       {"wrapped_access_private_key_b64", created.wrapped_access_private_key_b64}};
}

// The material the service answers for each wrap type: the UMK wrapped under that wrap's key.
void set_wraps(VaultStandInVault& vault, QJsonObject material, const QString& by_passphrase, const QString& by_recovery) {
    material.insert("wrap_type", "passphrase");
    material.insert("wrapped_umk_b64", by_passphrase);
    vault.unlock_material = material;
    material.insert("wrap_type", "recovery");
    material.insert("wrapped_umk_b64", by_recovery);
    vault.recovery_unlock_material = material;
}

class VaultCryptoServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        certificates_ = zorvan::test_support::TestCertificates::create(folder_.path());
        ASSERT_TRUE(certificates_.has_value());
        previous_tls_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(certificates_->client_configuration());
        zorvan::test_support::TestServiceOptions options;
        options.tls = certificates_->server_configuration();
        ASSERT_TRUE(service_.start(options));
        ASSERT_EQ(service_.base_url().scheme(), "https");
        service_.with_state([](ServiceState& state) { state.vault.sessions.insert(kSession); });
    }

    void TearDown() override { QSslConfiguration::setDefaultConfiguration(previous_tls_); }

    VaultClientConfig config() const {
        VaultClientConfig config;
        config.base_url = service_.base_url();
        config.session_cookie = kSession;
        config.timeout_ms = 5000;
        return config;
    }

    // The wrap type the last unlock request asked for.
    QString last_wrap_type() const {
        return QJsonDocument::fromJson(service_.requests().last().body).object().value("wrap_type").toString();
    }

    QTemporaryDir folder_;
    std::optional<zorvan::test_support::TestCertificates> certificates_;
    QSslConfiguration previous_tls_;
    TestService service_;
};

TEST_F(VaultCryptoServiceTest, CreatedMaterialFetchedFromTheServiceOpensTheSameMasterKey) {
    // Creation and two of the cases below each pay the Argon2id cost once.
    const NewVaultUnlockMaterial created = create_vault_unlock_material(kPassphrase, kRecoveryPhrase);
    ASSERT_TRUE(created.ok) << created.error.toStdString();
    const Bytes32 root_dir_key = csc::random_key32();
    service_.with_state([&](ServiceState& state) {
        VaultStandInVault personal;
        personal.vault_id = kPersonalId;
        personal.name = QStringLiteral("Personal");
        QJsonObject material = user_material(created, QStringLiteral("private"));
        material.insert("wrapped_root_dir_key_b64", wrap_key_b64(created.umk, root_dir_key));
        set_wraps(personal, material, created.wrapped_umk_b64, created.wrapped_recovery_umk_b64);
        state.vault.vaults.append(personal);
    });

    struct Case {
        const char* name;
        bool session_vault;  // through the session's own Vault rather than the Vault's id
        QString wrap_type;
        QString secret;
        const char* error;  // null: opens
    };
    const std::vector<Case> cases = {
        {"passphrase as entered", false, QStringLiteral("passphrase"), kPassphrase, nullptr},
        {"recovery phrase as entered", false, QStringLiteral("recovery"), kRecoveryPhrase, nullptr},
        {"recovery phrase of the session's Vault", true, QStringLiteral("recovery"), kRecoveryPhrase, nullptr},
        {"recovery phrase trimmed", false, QStringLiteral("recovery"), kRecoveryPhrase.trimmed(),
         "xchacha unwrap decrypt failed"},
        {"recovery phrase with another trailing blank", false, QStringLiteral("recovery"),
         kRecoveryPhrase + QStringLiteral(" "), "xchacha unwrap decrypt failed"},
        {"passphrase given as the recovery phrase", false, QStringLiteral("recovery"), kPassphrase,
         "xchacha unwrap decrypt failed"},
        {"passphrase trimmed", false, QStringLiteral("passphrase"), kPassphrase.trimmed(),
         "xchacha unwrap decrypt failed"},
    };
    VaultClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VaultUnlockResult fetched =
            c.session_vault ? client.unlock_material(c.wrap_type) : client.unlock_vault(kPersonalId, c.wrap_type);
        ASSERT_TRUE(fetched.ok) << fetched.error_message.toStdString();
        EXPECT_EQ(last_wrap_type(), c.wrap_type);
        EXPECT_EQ(fetched.material.vault_id, kPersonalId);
        EXPECT_EQ(fetched.material.wrap_type, c.wrap_type);

        const VaultUnlockedKeys keys =
            unlock_vault_key_material(fetched.material, c.secret, parse_vault_wrap_type(fetched.material.wrap_type));
        if (c.error == nullptr) {
            ASSERT_TRUE(keys.ok) << keys.error.toStdString();
            EXPECT_EQ(qbytes(keys.umk), qbytes(created.umk));
            EXPECT_EQ(qbytes(keys.root_dir_key), qbytes(root_dir_key));
            EXPECT_FALSE(keys.is_team);
            EXPECT_EQ(keys.access_public_key, created.access_public_key);
        } else {
            EXPECT_FALSE(keys.ok);
            EXPECT_EQ(keys.error, QString::fromLatin1(c.error));
            EXPECT_EQ(keys.umk, Bytes32{});
        }
    }
}

TEST_F(VaultCryptoServiceTest, TeamAndSharedFolderMaterialFetchedFromTheServiceOpensItsKeys) {
    // Only the creation pays the Argon2id cost: every unlock here goes by recovery phrase.
    const NewVaultUnlockMaterial created = create_vault_unlock_material(kPassphrase, kRecoveryPhrase);
    ASSERT_TRUE(created.ok) << created.error.toStdString();
    const Bytes32 tmk = csc::random_key32();
    const Bytes32 root_dir_key = csc::random_key32();
    const Bytes32 scope_key = csc::random_key32();
    const NewVaultIntakeKeyPair intake = create_vault_intake_key_pair(tmk);
    const QJsonObject independent = vectors()["unlock"].toObject()["team"].toObject();
    service_.with_state([&](ServiceState& state) {
        VaultStandInVault team;
        team.vault_id = kTeamId;
        team.team_id = QStringLiteral("team-1");
        QJsonObject material = user_material(created, QStringLiteral("team"));
        material.insert("tmk_version", 1);
        material.insert("tmk_wrap_algorithm", 2);
        material.insert("sealed_tmk_b64", seal_key_b64(created.access_public_key, tmk));
        material.insert("wrapped_root_dir_key_b64", wrap_key_b64(tmk, root_dir_key));
        material.insert("is_vault_intake", true);
        material.insert("vault_intake_public_key_b64", intake.vault_intake_public_key_b64);
        material.insert("wrapped_vault_intake_private_key_b64", intake.wrapped_vault_intake_private_key_b64);
        material.insert("vault_intake_key_algorithm", intake.vault_intake_key_algorithm);
        set_wraps(team, material, created.wrapped_umk_b64, created.wrapped_recovery_umk_b64);
        const QString sealed_scope_key = seal_key_b64(created.access_public_key, scope_key);
        team.scope_keys.insert("f1", QJsonObject{{"vault_id", kTeamId},
                                                 {"scope_object_id", "f1"},
                                                 {"scope_key_wrap_mode", "scope_key_xchacha"},
                                                 {"wrap_algorithm", 2},
                                                 {"wrapped_scope_key_b64", sealed_scope_key}});
        team.scope_keys.insert("f2", QJsonObject{{"vault_id", kTeamId},
                                                 {"scope_object_id", "f2"},
                                                 {"scope_key_wrap_mode", "ROOT_DIR_KEY_XCHACHA"},
                                                 {"wrap_algorithm", 2},
                                                 {"wrapped_scope_key_b64", sealed_scope_key}});
        state.vault.vaults.append(team);

        // The same kind of material sealed by an independent implementation.
        VaultStandInVault other;
        other.vault_id = kIndependentTeamId;
        other.team_id = QStringLiteral("team-2");
        QJsonObject stored = independent;
        for (const char* key : {"tmk", "root_dir_key", "wrapped_umk_passphrase_b64", "wrapped_umk_recovery_b64"}) {
            stored.remove(QLatin1String(key));
        }
        set_wraps(other, stored, independent["wrapped_umk_passphrase_b64"].toString(),
                  independent["wrapped_umk_recovery_b64"].toString());
        state.vault.vaults.append(other);
    });

    VaultClient client(config());
    struct VaultCase {
        const char* name;
        QString vault_id;
        QString secret;
        QByteArray tmk;
        QByteArray root_dir_key;
        QByteArray intake_private_key;
        const char* error;  // null: opens
    };
    const std::vector<VaultCase> vault_cases = {
        {"created team material", kTeamId, kRecoveryPhrase, qbytes(tmk), qbytes(root_dir_key),
         to_qbytes(intake.private_key), nullptr},
        {"independent team material", kIndependentTeamId, vectors()["unlock"].toObject()["recovery_phrase"].toString(),
         unhex(independent["tmk"]), unhex(independent["root_dir_key"]),
         unhex(vectors()["intake_key"].toObject()["private_key"]), nullptr},
        {"created team material, phrase trimmed", kTeamId, kRecoveryPhrase.trimmed(), {}, {}, {},
         "xchacha unwrap decrypt failed"},
    };
    for (const VaultCase& c : vault_cases) {
        SCOPED_TRACE(c.name);
        const VaultUnlockResult fetched = client.unlock_vault(c.vault_id, QStringLiteral("recovery"));
        ASSERT_TRUE(fetched.ok) << fetched.error_message.toStdString();
        EXPECT_EQ(fetched.material.vault_id, c.vault_id);
        const VaultUnlockedKeys keys = unlock_vault_key_material(fetched.material, c.secret, kVaultWrapTypeRecovery);
        if (c.error == nullptr) {
            ASSERT_TRUE(keys.ok) << keys.error.toStdString();
            EXPECT_TRUE(keys.is_team);
            EXPECT_EQ(qbytes(keys.tmk), c.tmk);
            EXPECT_EQ(qbytes(keys.root_dir_key), c.root_dir_key);
            EXPECT_EQ(keys.vault_intake.algorithm, kVaultIntakeKeyAlgorithmMlKem768);
            EXPECT_EQ(to_qbytes(keys.vault_intake.private_key), c.intake_private_key);
        } else {
            EXPECT_FALSE(keys.ok);
            EXPECT_EQ(keys.error, QString::fromLatin1(c.error));
            EXPECT_EQ(keys.tmk, Bytes32{});
        }
    }

    // Shared folders of the team Vault, opened with the user's own material.
    const VaultUnlockResult user = client.unlock_vault(kTeamId, QStringLiteral("recovery"));
    ASSERT_TRUE(user.ok);
    struct ScopeCase {
        const char* name;
        QString scope_object_id;
        QString secret;
        const char* error;  // null: opens to the scope key
    };
    const std::vector<ScopeCase> scope_cases = {
        {"sealed scope key", QStringLiteral("f1"), kRecoveryPhrase, nullptr},
        {"root directory key mode in capitals", QStringLiteral("f2"), kRecoveryPhrase,
         "Full Vault key material is required for this shared folder."},
        {"phrase with another trailing blank", QStringLiteral("f1"), kRecoveryPhrase + QStringLiteral(" "),
         "xchacha unwrap decrypt failed"},
    };
    for (const ScopeCase& c : scope_cases) {
        SCOPED_TRACE(c.name);
        const VaultScopeUnlockResult fetched = client.unlock_scope(kTeamId, c.scope_object_id, QStringLiteral("recovery"));
        ASSERT_TRUE(fetched.ok) << fetched.error_message.toStdString();
        EXPECT_EQ(last_wrap_type(), QStringLiteral("recovery"));
        VaultScopeKeyMaterial scope;
        scope.vault_id = fetched.vault_id;
        scope.scope_object_id = fetched.scope_object_id;
        scope.scope_key_wrap_mode = fetched.scope_key_wrap_mode;
        scope.scope_key_version = fetched.scope_key_version;
        scope.wrap_algorithm = fetched.wrap_algorithm;
        scope.wrapped_scope_key_b64 = fetched.wrapped_scope_key_b64;
        EXPECT_EQ(scope.scope_object_id, c.scope_object_id);
        const VaultUnlockedKeys keys =
            unlock_shared_folder_key_material(user.material, scope, c.secret, kVaultWrapTypeRecovery);
        if (c.error == nullptr) {
            ASSERT_TRUE(keys.ok) << keys.error.toStdString();
            EXPECT_EQ(qbytes(keys.root_dir_key), qbytes(scope_key));
            EXPECT_EQ(qbytes(keys.umk), qbytes(created.umk));
            EXPECT_EQ(keys.tmk, Bytes32{});
        } else {
            EXPECT_FALSE(keys.ok);
            EXPECT_EQ(keys.error, QString::fromLatin1(c.error));
            EXPECT_EQ(keys.root_dir_key, Bytes32{});
        }
    }
}

TEST_F(VaultCryptoServiceTest, SealedNamesAndSearchIndexesAnswerSearchesThroughTheService) {
    const Bytes32 directory_key = csc::random_key32();
    const QString root = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    struct File {
        QString object_id;
        QString name;
        QString extension;
    };
    const std::vector<File> files = {
        {QStringLiteral("00000000-0000-4000-8000-00000000000a"), QStringLiteral("Report-Final.txt"), QStringLiteral("txt")},
        {QStringLiteral("00000000-0000-4000-8000-00000000000b"), QStringLiteral("report notes.txt"), QStringLiteral("txt")},
        {QStringLiteral("00000000-0000-4000-8000-00000000000c"), QStringLiteral("holiday.jpg"), QStringLiteral("jpg")},
    };
    service_.with_state([&](ServiceState& state) {
        VaultStandInVault personal;
        personal.vault_id = kPersonalId;
        personal.root_object_id = root;
        VaultStandInObject root_folder;
        root_folder.object_id = root;
        root_folder.kind = QStringLiteral("folder");
        personal.objects.append(root_folder);
        for (const File& file : files) {
            const VaultEncryptedMetadataResult sealed =
                encrypt_vault_metadata(directory_key, make_file_metadata_json(file.name, QString(), 0), kPersonalId,
                                       root, QStringLiteral("file"), 1, 1, file.object_id, 2);
            ASSERT_TRUE(sealed.ok) << sealed.error.toStdString();
            VaultStandInObject object;
            object.object_id = file.object_id;
            object.parent_object_id = root;
            object.encrypted_metadata = vault_encrypted_metadata_to_json(sealed.envelope);
            for (const QJsonValue& token :
                 make_search_index(directory_key, root, file.name, file.extension)["tokens_b64"].toArray()) {
                object.tokens_b64.append(token.toString());
            }
            personal.objects.append(object);
        }
        state.vault.vaults.append(personal);
    });

    struct Case {
        const char* name;
        QString query;
        QSet<QString> names;
    };
    const std::vector<Case> cases = {
        {"separators and case do not matter", QStringLiteral("report final"), {QStringLiteral("Report-Final.txt")}},
        {"one word in two names", QStringLiteral("REPORT"),
         {QStringLiteral("Report-Final.txt"), QStringLiteral("report notes.txt")}},
        {"every word must match", QStringLiteral("final holiday"), {}},
        {"the extension", QStringLiteral("jpg"), {QStringLiteral("holiday.jpg")}},
    };
    VaultClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VaultSearchQuery query = make_search_query(directory_key, root, c.query);
        const VaultPrivateSearchResult found = client.private_search(kPersonalId, query);
        ASSERT_TRUE(found.ok) << found.error_message.toStdString();
        const QJsonObject sent = QJsonDocument::fromJson(service_.requests().last().body).object();
        EXPECT_EQ(sent["operator"].toString(), QStringLiteral("and"));
        EXPECT_EQ(sent["page_size"].toInt(), 100);
        QSet<QString> names;
        for (const VaultEntry& entry : found.listing.entries) {
            ASSERT_TRUE(entry.has_encrypted_metadata);
            const DecryptedVaultMetadata opened =
                decrypt_vault_metadata(directory_key, entry.encrypted_metadata, kPersonalId, entry.parent_object_id,
                                       QStringLiteral("file"), {}, entry.object_id);
            ASSERT_TRUE(opened.ok) << opened.error.toStdString();
            names.insert(opened.metadata["name"].toString());
        }
        EXPECT_EQ(names, c.names);
    }
}

} // namespace
} // namespace zorvan::desktop::vault::test
