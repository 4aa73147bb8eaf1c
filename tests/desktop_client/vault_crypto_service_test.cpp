// The Vault crypto from end to end: key material, metadata envelopes and search indexes made on this
// side are stored by the stand-in as opaque blobs, fetched back by the Vault REST client over TLS and
// opened or matched there.

#include "vault_crypto_test_support.h"

#include "client_side_crypto/crypto_primitives.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_file_format.h"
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

using zorvan::test_support::CannedReply;
using zorvan::test_support::Fault;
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

// The checks a download makes, run on preparations the client read from the stand-in's
// prepare-download replies: a one-block file of the vectors, stored with its V1 format record and
// the metadata bound to it, then stored (or answered) wrongly in one way per case.
TEST_F(VaultCryptoServiceTest, DownloadChecksRefusePreparationsReadFromTheService) {
    const QString vault_id = vectors()["vault_id"].toString();
    const QString parent_id = vectors()["parent_id"].toString();
    const QString object_id = vectors()["object_id"].toString();
    const Bytes32 directory_key = unhex32(vectors()["directory_key"]);
    const Bytes32 file_key = unhex32(vectors()["file_key"]);
    const QJsonArray manifests = vectors()["manifests"].toArray();
    constexpr int kAuthenticatedVersion = 3;
    const QString store_key = object_id + QStringLiteral("/part-0");

    const auto format_json = [](const QString& tag_b64) {
        return QJsonObject{{"format_id", "zorvanta-vault"},
                           {"format_version", 1},
                           {"chunk_nonce_scheme", "fixed-zero32-be64-index-v1"},
                           {"manifest_auth_algorithm", "HMAC-SHA-256"},
                           {"manifest_auth_tag_b64", tag_b64}};
    };
    // The one-byte file of the vectors.
    const QJsonObject good_format = format_json(manifests[1].toObject()["tag_b64"].toString());
    // Metadata as the upload writer binds it: the commitment and the object id inside the envelope.
    const auto bound_metadata = [&](const QJsonObject& format, const QString& bound_object_id) {
        QJsonObject metadata =
            make_file_metadata_json(QStringLiteral("one.bin"), QStringLiteral("application/octet-stream"), 0);
        metadata.insert("object_uuid", bound_object_id);
        for (auto it = format.begin(); it != format.end(); ++it) metadata.insert(it.key(), it.value());
        const VaultEncryptedMetadataResult sealed = encrypt_vault_metadata(directory_key, metadata, vault_id, parent_id,
                                                                           QStringLiteral("file"), 2, 1, QString(), 1);
        EXPECT_TRUE(sealed.ok);
        return vault_encrypted_metadata_to_json(sealed.envelope);
    };
    // A reply in place of the stand-in's own, with the stored format record or another value.
    const auto canned = [&](const QString& answered_object_id, const std::optional<QJsonValue>& format) {
        QJsonObject reply{{"vault_id", vault_id},         {"object_id", answered_object_id},
                          {"parent_object_id", parent_id}, {"object_kind", "file"},
                          {"plain_byte_size", 1},          {"block_size_bytes", 33554432},
                          {"block_count", 1},              {"object_version", kAuthenticatedVersion},
                          {"blocks", QJsonArray()}};
        if (format) reply.insert("encrypted_file_format", *format);
        return CannedReply{200, "application/json", QJsonDocument(reply).toJson(QJsonDocument::Compact), {}};
    };

    QJsonObject legacy_format = good_format;
    legacy_format.insert("legacy_file_base_nonce_b64", QStringLiteral("AAAAAAAAAAAAAAAA"));
    QJsonObject version_two_format = good_format;
    version_two_format["format_version"] = 2;
    const QJsonObject other_tag_format = format_json(QString::fromLatin1(QByteArray(32, 'o').toBase64()));
    const QJsonObject empty_file_format = format_json(manifests[0].toObject()["tag_b64"].toString());
    const QJsonObject short_tag_format = format_json(QString::fromLatin1(QByteArray(31, 't').toBase64()));

    struct Case {
        const char* name;
        QJsonObject format;  // stored, authenticated when queued and bound into the metadata
        std::function<void(VaultStandInObject&, QByteArray&)> change;  // the object and its stored block
        std::optional<CannedReply> reply;
        bool authenticated;
        const char* error;  // null: every check passes
    };
    const auto keep = [](VaultStandInObject&, QByteArray&) {};
    const std::vector<Case> cases = {
        {"as stored", good_format, keep, std::nullopt, true, nullptr},
        {"reply without a format record", good_format, keep, canned(object_id, std::nullopt), true,
         "Vault encrypted-file format descriptor is invalid."},
        {"format record as a text", good_format, keep, canned(object_id, QJsonValue(QStringLiteral("v1"))), true,
         "Vault encrypted-file format descriptor is invalid."},
        {"stored format with the legacy nonce key", legacy_format, keep, std::nullopt, true,
         "Vault encrypted-file format is unsupported or malformed."},
        {"stored format version 2", version_two_format, keep, std::nullopt, true,
         "Vault encrypted-file format is unsupported or malformed."},
        {"reply names another object", good_format, keep,
         canned(QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302"), good_format), true,
         "Vault download response did not match the requested object."},
        {"object changed since it was queued", good_format,
         [](auto& o, auto&) { o.version = kAuthenticatedVersion + 1; }, std::nullopt, true,
         "Vault download object version did not match the authenticated object."},
        {"format not authenticated when queued", good_format, keep, std::nullopt, false,
         "Vault download format was not authenticated before the download was queued."},
        {"stored format with another tag", good_format,
         [&](auto& o, auto&) { o.encrypted_file_format = other_tag_format; }, std::nullopt, true,
         "Vault download response descriptor did not match the authenticated V1 format commitment."},
        {"no stored metadata", good_format, [](auto& o, auto&) { o.encrypted_metadata = QJsonObject(); }, std::nullopt,
         true, "Vault V1 download metadata is unavailable."},
        {"object moved under another parent", good_format,
         [](auto& o, auto&) { o.parent_object_id = QStringLiteral("elsewhere"); }, std::nullopt, true,
         "AES-GCM metadata authentication failed"},
        {"metadata bound to another tag", good_format,
         [&](auto& o, auto&) { o.encrypted_metadata = bound_metadata(other_tag_format, object_id); }, std::nullopt,
         true, "Vault V1 download descriptor does not match authenticated metadata."},
        {"metadata naming no object", good_format,
         [&](auto& o, auto&) { o.encrypted_metadata = bound_metadata(good_format, QStringLiteral(" ")); }, std::nullopt,
         true, "Vault metadata object binding failed"},
        {"stored block one byte long", good_format, [](auto&, auto& block) { block.append('x'); }, std::nullopt, true,
         "Vault V1 download format is invalid."},
        {"block size other than 32 MiB", good_format, [](auto& o, auto&) { o.block_size_bytes = 1048576; },
         std::nullopt, true, "Vault V1 download format is invalid."},
        {"tag of the empty file throughout", empty_file_format, keep, std::nullopt, true,
         "Vault V1 manifest authentication failed."},
        {"31-byte tag throughout", short_tag_format, keep, std::nullopt, true,
         "Vault V1 manifest authentication data is invalid."},
    };

    VaultClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.clear_faults();
        service_.with_state([&](ServiceState& state) {
            VaultStandInObject object;
            object.object_id = object_id;
            object.parent_object_id = parent_id;
            object.plain_byte_size = 1;
            object.version = kAuthenticatedVersion;
            object.wrapped_file_key_b64 = QStringLiteral("a2V5");
            object.block_size_bytes = 33554432;
            object.encrypted_file_format = c.format;
            object.encrypted_metadata = bound_metadata(c.format, object_id);
            object.block_keys = {store_key};
            QByteArray block(17, 'c');
            c.change(object, block);
            VaultStandInVault vault;
            vault.vault_id = vault_id;
            vault.objects = {object};
            state.vault.vaults = {vault};
            state.vault.object_store.insert(store_key, block);
        });
        if (c.reply) {
            service_.set_fault(QStringLiteral("/api/v1/vaults/%1/prepare-download").arg(vault_id),
                               Fault{0, false, c.reply});
        }

        VaultDownloadPrepareRequest request;
        request.object_id = object_id;
        request.max_blocks = 25;
        const VaultDownloadPreparation read = client.prepare_download(vault_id, request);
        ASSERT_TRUE(read.ok) << read.error_message.toStdString();

        VaultUnlockedKeys keys;
        keys.root_dir_key = directory_key;
        keys.ok = true;
        const VaultFileFormatExpectation authenticated = vault_file_format_expectation_from_json(c.format);
        // The download path's order; the first sentence wins.
        const std::optional<QString> refusal = [&]() -> std::optional<QString> {
            if (auto m = validate_download_format_descriptor(read)) return m;
            if (auto m = validate_download_object_identity(read, object_id)) return m;
            if (auto m = validate_download_object_version(read, kAuthenticatedVersion)) return m;
            if (auto m = validate_download_format_commitment(read, authenticated, c.authenticated)) return m;
            if (auto m = validate_download_metadata_binding(read, object_id, keys)) return m;
            return authenticate_v1_manifest(file_key, read, read.blocks);
        }();
        if (c.error == nullptr) {
            EXPECT_EQ(refusal, std::nullopt);
            EXPECT_EQ(read.blocks.size(), 1);
        } else {
            EXPECT_EQ(refusal, std::optional<QString>(QString::fromLatin1(c.error)));
        }
    }
}

} // namespace
} // namespace zorvan::desktop::vault::test
