#include "vault_crypto_test_support.h"

#include "client_side_crypto/vault_aes_gcm.h"
#include "desktop_client/vault/vault_metadata_crypto.h"

#include <QJsonDocument>

#include <vector>

namespace zorvan::desktop::vault::test {
namespace {

namespace csc = zorvan::client_side_crypto;

Bytes32 directory_key() { return unhex32(vectors()["directory_key"]); }
QString vault_id() { return vectors()["vault_id"].toString(); }
QString parent_id() { return vectors()["parent_id"].toString(); }
QString object_id() { return vectors()["object_id"].toString(); }
const QString kFolderUuid = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

VaultIntakeKeyMaterial intake_keys(const char* name) {
    const QJsonObject keys = vectors()[QLatin1String(name)].toObject();
    VaultIntakeKeyMaterial material;
    material.private_key = unhex_bytes(keys["private_key"]);
    material.public_key = unhex_bytes(keys["public_key"]);
    material.algorithm = kVaultIntakeKeyAlgorithmMlKem768;
    return material;
}

// Opens an envelope with the independently derived metadata key and AAD, not with our decryption.
QJsonObject open_independently(const VaultEncryptedMetadata& envelope, const QByteArray& aad) {
    const Bytes plain = csc::decrypt_vault_metadata(unhex32(vectors()["metadata_key"]), decode_b64(envelope.nonce_b64),
                                                    decode_b64(envelope.ciphertext_b64), to_bytes(aad));
    return QJsonDocument::fromJson(to_qbytes(plain)).object();
}

TEST(VaultMetadataCrypto, AadMatchesTheIndependentByteForms) {
    for (const QJsonValue& value : vectors()["metadata_aads"].toArray()) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c["name"].toString().toStdString());
        const QByteArray aad = vault_metadata_aad(c["alg"].toInt(), vault_id(), c["object_uuid"].toString(),
                                                  c["parent"].toString(), c["kind"].toString(),
                                                  c["generation"].toInt(), c["schema"].toInt());
        EXPECT_EQ(aad.toHex(), c["aad"].toString().toLatin1());
    }
    struct Case {
        const char* name;
        int alg;
        QString uuid;
        const char* error;
    };
    const std::vector<Case> refused = {
        {"upper-case uuid", 2, kFolderUuid.toUpper(), "Vault metadata V2 object UUID is invalid"},
        {"braced uuid", 2, QStringLiteral("{") + kFolderUuid + QStringLiteral("}"),
         "Vault metadata V2 object UUID is invalid"},
        {"version-1 uuid", 2, QStringLiteral("aaaaaaaa-bbbb-1ccc-8ddd-eeeeeeeeeeee"),
         "Vault metadata V2 object UUID is invalid"},
        {"algorithm 3", 3, kFolderUuid, "Unsupported Vault metadata AEAD algorithm"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            vault_metadata_aad(c.alg, vault_id(), c.uuid, parent_id(), QStringLiteral("folder"), 1, 1);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        const VaultEncryptedMetadataResult sealed =
            encrypt_vault_metadata(directory_key(), QJsonObject{{"name", "x"}}, vault_id(), parent_id(),
                                   QStringLiteral("folder"), 1, 1, c.uuid, c.alg);
        EXPECT_FALSE(sealed.ok);
        EXPECT_EQ(sealed.error, QString::fromLatin1(c.error));
    }
}

TEST(VaultMetadataCrypto, OpensEnvelopesSealedByTheIndependentSide) {
    for (const QJsonValue& value : vectors()["metadata_envelopes"].toArray()) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c["name"].toString().toStdString());
        VaultEncryptedMetadata envelope;
        envelope.ciphertext_b64 = c["ciphertext_b64"].toString();
        envelope.nonce_b64 = c["nonce_b64"].toString();
        envelope.metadata_generation = c["generation"].toInt();
        envelope.metadata_aead_alg = c["alg"].toInt();
        const QString expected_uuid = c["alg"].toInt() == 2 ? c["object_uuid"].toString() : object_id();
        const DecryptedVaultMetadata opened =
            decrypt_vault_metadata(directory_key(), envelope, vault_id(), c["parent"].toString(), c["kind"].toString(),
                                   {}, expected_uuid);
        ASSERT_TRUE(opened.ok) << opened.error.toStdString();
        EXPECT_EQ(opened.metadata, c["plaintext"].toObject());

        // Any bound field changed fails the tag.
        struct Change {
            const char* name;
            QString vault;
            QString parent;
            QString kind;
            int generation;
            int schema;
        };
        const std::vector<Change> changes = {
            {"vault", QStringLiteral("other"), c["parent"].toString(), c["kind"].toString(), envelope.metadata_generation, 1},
            {"parent", vault_id(), QStringLiteral("other"), c["kind"].toString(), envelope.metadata_generation, 1},
            {"kind", vault_id(), c["parent"].toString(), QStringLiteral("other"), envelope.metadata_generation, 1},
            {"generation", vault_id(), c["parent"].toString(), c["kind"].toString(), envelope.metadata_generation + 1, 1},
            {"schema", vault_id(), c["parent"].toString(), c["kind"].toString(), envelope.metadata_generation, 2},
        };
        for (const Change& change : changes) {
            SCOPED_TRACE(change.name);
            VaultEncryptedMetadata altered = envelope;
            altered.metadata_generation = change.generation;
            altered.metadata_schema_version = change.schema;
            const DecryptedVaultMetadata refused = decrypt_vault_metadata(
                directory_key(), altered, change.vault, change.parent, change.kind, {}, expected_uuid);
            EXPECT_FALSE(refused.ok);
            EXPECT_EQ(refused.error, QStringLiteral("AES-GCM metadata authentication failed"));
        }
    }
}

TEST(VaultMetadataCrypto, SealsWhatTheIndependentSideOpens) {
    const QJsonObject metadata{{"name", "notes.txt"}, {"metadata_schema_version", 3}};
    const VaultEncryptedMetadataResult v1 = encrypt_vault_metadata(directory_key(), metadata, vault_id(), parent_id(),
                                                                   QStringLiteral("file"), 4, 1, QString(), 1);
    ASSERT_TRUE(v1.ok) << v1.error.toStdString();
    EXPECT_EQ(v1.envelope.metadata_schema_version, 3);
    EXPECT_EQ(v1.envelope.metadata_generation, 4);
    EXPECT_EQ(v1.envelope.metadata_key_source, 1);
    EXPECT_EQ(v1.envelope.metadata_wrap_algorithm, 0);
    EXPECT_TRUE(v1.envelope.metadata_wrapped_key_b64.isEmpty());
    const QByteArray v1_aad = QByteArray("zorvan-vault-metadata-v1\0", 25) + vault_id().toLatin1() + '\0' +
                              parent_id().toLatin1() + QByteArray("\0file\0" "4\0" "3", 9);
    EXPECT_EQ(open_independently(v1.envelope, v1_aad)["name"].toString(), QStringLiteral("notes.txt"));

    const VaultEncryptedMetadataResult v2 = encrypt_vault_metadata(
        directory_key(), QJsonObject{{"name", "Projects"}}, vault_id(), parent_id(), QStringLiteral("folder"), 2, 1,
        kFolderUuid, 2);
    ASSERT_TRUE(v2.ok) << v2.error.toStdString();
    const QJsonObject aad_case = vectors()["metadata_aads"].toArray()[3].toObject();  // v2 folder, generation 2
    const QJsonObject opened = open_independently(v2.envelope, unhex(aad_case["aad"]));
    EXPECT_EQ(opened["object_uuid"].toString(), kFolderUuid);
    EXPECT_EQ(opened["metadata_schema_version"].toInt(), 1);
}

TEST(VaultMetadataCrypto, SchemaVersionIsRaisedToOneAndKeptAboveIt) {
    struct Case {
        const char* name;
        QJsonValue given;
        int default_schema;
        int want;
    };
    const std::vector<Case> cases = {
        {"zero", 0, 1, 1}, {"minus four", -4, 1, 1}, {"three", 3, 1, 3},
        {"absent takes the default", QJsonValue(QJsonValue::Undefined), 5, 5},
        {"a string takes the default", QStringLiteral("7"), 2, 2}, {"default below one", QJsonValue(QJsonValue::Undefined), -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject metadata{{"name", "a"}};
        if (!c.given.isUndefined()) metadata.insert(QStringLiteral("metadata_schema_version"), c.given);
        const VaultEncryptedMetadataResult sealed = encrypt_vault_metadata(
            directory_key(), metadata, vault_id(), parent_id(), QStringLiteral("file"), 0, c.default_schema, QString(), 1);
        ASSERT_TRUE(sealed.ok);
        EXPECT_EQ(sealed.envelope.metadata_schema_version, c.want);
        EXPECT_EQ(sealed.envelope.metadata_generation, 1);
        const QByteArray aad = vault_metadata_aad(1, vault_id(), QString(), parent_id(), QStringLiteral("file"), 1, c.want);
        EXPECT_EQ(open_independently(sealed.envelope, aad)["metadata_schema_version"].toInt(), c.want);
    }
}

TEST(VaultMetadataCrypto, PlaintextLimitIs256KiB) {
    // {"name":"<padding>"} after the schema key is written back.
    const QJsonObject base{{"metadata_schema_version", 1}, {"name", QString()}};
    const qsizetype overhead = QJsonDocument(base).toJson(QJsonDocument::Compact).size();
    const QJsonObject at_limit{{"metadata_schema_version", 1},
                               {"name", QString(kVaultMetadataMaxPlainBytes - overhead, QLatin1Char('a'))}};
    ASSERT_EQ(QJsonDocument(at_limit).toJson(QJsonDocument::Compact).size(), 262144);
    const VaultEncryptedMetadataResult fits = encrypt_vault_metadata(
        directory_key(), at_limit, vault_id(), parent_id(), QStringLiteral("file"), 1, 1, QString(), 1);
    ASSERT_TRUE(fits.ok) << fits.error.toStdString();
    EXPECT_EQ(fits.envelope.ciphertext_b64.size(), kVaultMetadataMaxCiphertextB64Chars);
    const DecryptedVaultMetadata opened = decrypt_vault_metadata(directory_key(), fits.envelope, vault_id(), parent_id(),
                                                                 QStringLiteral("file"), {}, QString());
    EXPECT_TRUE(opened.ok) << opened.error.toStdString();

    const QJsonObject over{{"metadata_schema_version", 1},
                           {"name", QString(kVaultMetadataMaxPlainBytes - overhead + 1, QLatin1Char('a'))}};
    const VaultEncryptedMetadataResult refused = encrypt_vault_metadata(
        directory_key(), over, vault_id(), parent_id(), QStringLiteral("file"), 1, 1, QString(), 1);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, QStringLiteral("Vault metadata exceeds the 256 KiB limit"));

    // 349549 characters are refused before decoding: even characters that are not Base64 at all.
    VaultEncryptedMetadata long_text;
    long_text.ciphertext_b64 = QString(349549, QLatin1Char('!'));
    long_text.nonce_b64 = QStringLiteral("short");
    const DecryptedVaultMetadata too_long = decrypt_vault_metadata(directory_key(), long_text, vault_id(), parent_id(),
                                                                   QStringLiteral("file"), {}, QString());
    EXPECT_EQ(too_long.error, QStringLiteral("Vault metadata exceeds the 256 KiB limit"));
    // Within the character bound but one byte over the decoded bound: the padding of the largest
    // envelope replaced by a Base64 digit decodes to 262161 bytes.
    VaultEncryptedMetadata decoded_over;
    decoded_over.ciphertext_b64 = fits.envelope.ciphertext_b64;
    ASSERT_TRUE(decoded_over.ciphertext_b64.endsWith(QLatin1Char('=')));
    decoded_over.ciphertext_b64.back() = QLatin1Char('A');
    ASSERT_EQ(decoded_over.ciphertext_b64.size(), kVaultMetadataMaxCiphertextB64Chars);
    ASSERT_EQ(decode_b64(decoded_over.ciphertext_b64).size(), 262161u);
    decoded_over.nonce_b64 = fits.envelope.nonce_b64;
    const DecryptedVaultMetadata over_decoded = decrypt_vault_metadata(
        directory_key(), decoded_over, vault_id(), parent_id(), QStringLiteral("file"), {}, QString());
    EXPECT_FALSE(over_decoded.ok);
    EXPECT_EQ(over_decoded.error, QStringLiteral("Vault metadata exceeds the 256 KiB limit"));
}

TEST(VaultMetadataCrypto, ObjectBindingRules) {
    const auto seal = [](const QJsonObject& metadata, const QString& kind, int alg, const QString& uuid) {
        return encrypt_vault_metadata(directory_key(), metadata, vault_id(), parent_id(), kind, 1, 1, uuid, alg).envelope;
    };
    const VaultEncryptedMetadata file_without_uuid = seal({{"name", "a"}}, QStringLiteral("file"), 1, QString());
    const VaultEncryptedMetadata folder_without_uuid = seal({{"name", "a"}}, QStringLiteral("folder"), 1, QString());
    const VaultEncryptedMetadata file_with_uuid =
        seal({{"name", "a"}, {"object_uuid", object_id()}}, QStringLiteral("file"), 1, QString());
    const VaultEncryptedMetadata v2_folder = seal({{"name", "a"}}, QStringLiteral("folder"), 2, kFolderUuid);
    struct Case {
        const char* name;
        VaultEncryptedMetadata envelope;
        QString kind;
        QString expected_uuid;
        const char* error;  // nullptr: opens
    };
    const char* binding = "Vault metadata object binding failed";
    const std::vector<Case> cases = {
        {"v1 file without uuid, expected given", file_without_uuid, QStringLiteral("file"), object_id(), binding},
        {"v1 file without uuid, expected blank", file_without_uuid, QStringLiteral("file"), QStringLiteral("  "), nullptr},
        {"v1 folder without uuid", folder_without_uuid, QStringLiteral("folder"), object_id(), nullptr},
        {"v1 file with its uuid, expected padded", file_with_uuid, QStringLiteral("file"),
         QStringLiteral(" ") + object_id() + QStringLiteral(" "), nullptr},
        {"v1 file with another uuid", file_with_uuid, QStringLiteral("file"), kFolderUuid, binding},
        {"v2 with its uuid", v2_folder, QStringLiteral("folder"), kFolderUuid, nullptr},
        {"v2 without an expected uuid", v2_folder, QStringLiteral("folder"), QString(),
         "Vault metadata V2 requires an expected object UUID"},
        {"v2 with an upper-case expected uuid", v2_folder, QStringLiteral("folder"), kFolderUuid.toUpper(),
         "Vault metadata V2 requires an expected object UUID"},
        {"v2 with another uuid", v2_folder, QStringLiteral("folder"), QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeef"),
         "AES-GCM metadata authentication failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecryptedVaultMetadata opened =
            decrypt_vault_metadata(directory_key(), c.envelope, vault_id(), parent_id(), c.kind, {}, c.expected_uuid);
        if (c.error == nullptr) {
            EXPECT_TRUE(opened.ok) << opened.error.toStdString();
        } else {
            EXPECT_FALSE(opened.ok);
            EXPECT_EQ(opened.error, QString::fromLatin1(c.error));
        }
    }
}

TEST(VaultMetadataCrypto, EnvelopeKeySourcesAndTheirRefusals) {
    VaultEncryptedMetadata base;
    base.ciphertext_b64 = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==");
    base.nonce_b64 = QStringLiteral("AAAAAAAAAAAAAAAA");
    struct Case {
        const char* name;
        int key_source;
        int wrap_algorithm;
        int intake_algorithm;
        bool with_private_key;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"unknown key source", 7, 0, 2, true, "Unsupported Vault metadata key source"},
        {"intake wrap algorithm 2", 2, 2, 2, true, "Unsupported Vault Intake metadata wrap algorithm"},
        {"intake key of a sealed box", 2, 3, 1, true, "Vault Intake metadata is not wrapped for ML-KEM-768"},
        {"intake private key missing", 2, 3, 2, false, "Vault Intake private key is unavailable"},
        {"sealed key too small", 2, 3, 0, true, "ML-KEM sealed key blob is too small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VaultEncryptedMetadata envelope = base;
        envelope.metadata_key_source = c.key_source;
        envelope.metadata_wrap_algorithm = c.wrap_algorithm;
        envelope.metadata_wrapped_key_b64 = QStringLiteral("AAAA");
        VaultIntakeKeyMaterial keys = intake_keys("intake_key");
        keys.algorithm = c.intake_algorithm;
        if (!c.with_private_key) keys.private_key.clear();
        const DecryptedVaultMetadata opened =
            decrypt_vault_metadata(directory_key(), envelope, vault_id(), parent_id(), QStringLiteral("file"), keys, QString());
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(opened.error, QString::fromLatin1(c.error));
    }
    VaultEncryptedMetadata bad_nonce = base;
    bad_nonce.nonce_b64 = QStringLiteral("AAAA");
    EXPECT_EQ(decrypt_vault_metadata(directory_key(), bad_nonce, vault_id(), parent_id(), QStringLiteral("file"), {}, {}).error,
              QStringLiteral("vault metadata nonce must be 12 bytes"));
    VaultEncryptedMetadata short_ciphertext = base;
    short_ciphertext.ciphertext_b64 = QStringLiteral("AAAA");
    EXPECT_EQ(decrypt_vault_metadata(directory_key(), short_ciphertext, vault_id(), parent_id(), QStringLiteral("file"), {}, {})
                  .error,
              QStringLiteral("vault metadata ciphertext is too short"));
}

TEST(VaultMetadataCrypto, IntakeMetadataOpensWithItsPrivateKeyWhateverParentIsPassed) {
    const QJsonObject independent = vectors()["intake_metadata_envelope"].toObject();
    VaultEncryptedMetadata envelope;
    envelope.ciphertext_b64 = independent["ciphertext_b64"].toString();
    envelope.nonce_b64 = independent["nonce_b64"].toString();
    envelope.metadata_wrapped_key_b64 = independent["wrapped_key_b64"].toString();
    envelope.metadata_key_source = 2;
    envelope.metadata_wrap_algorithm = 3;
    envelope.metadata_recipient_key_version = 1;
    for (const QString& parent : {QString(), parent_id(), QStringLiteral("anything")}) {
        SCOPED_TRACE(parent.toStdString());
        const DecryptedVaultMetadata opened = decrypt_vault_metadata(directory_key(), envelope, vault_id(), parent,
                                                                     QStringLiteral("file"), intake_keys("intake_key"), QString());
        ASSERT_TRUE(opened.ok) << opened.error.toStdString();
        EXPECT_EQ(opened.metadata, independent["plaintext"].toObject());
    }

    const VaultIntakeKeyMaterial keys = intake_keys("intake_key");
    const VaultEncryptedMetadataResult sealed = encrypt_vault_intake_metadata(
        keys.public_key, QJsonObject{{"name", "upload.bin"}}, vault_id(), QStringLiteral("file"), 0, 1, 0, QString(), 1);
    ASSERT_TRUE(sealed.ok) << sealed.error.toStdString();
    EXPECT_EQ(sealed.envelope.metadata_key_source, 2);
    EXPECT_EQ(sealed.envelope.metadata_wrap_algorithm, 3);
    EXPECT_EQ(sealed.envelope.metadata_recipient_key_version, 1);
    EXPECT_EQ(decode_b64(sealed.envelope.metadata_wrapped_key_b64).size(), 1160u);
    const DecryptedVaultMetadata opened = decrypt_vault_metadata(Bytes32{}, sealed.envelope, vault_id(), parent_id(),
                                                                 QStringLiteral("file"), keys, QString());
    ASSERT_TRUE(opened.ok) << opened.error.toStdString();
    EXPECT_EQ(opened.metadata["name"].toString(), QStringLiteral("upload.bin"));

    const VaultEncryptedMetadataResult no_key =
        encrypt_vault_intake_metadata({}, QJsonObject{}, vault_id(), QStringLiteral("file"), 1, 1, 1, QString(), 1);
    EXPECT_EQ(no_key.error, QStringLiteral("Vault Intake public key is missing."));
    const VaultEncryptedMetadataResult bad_key = encrypt_vault_intake_metadata(
        Bytes(32, 1), QJsonObject{}, vault_id(), QStringLiteral("file"), 1, 1, 1, QString(), 1);
    EXPECT_EQ(bad_key.error, QStringLiteral("ML-KEM-768 public key has unexpected size"));
}

TEST(VaultMetadataCrypto, ItemNameCheck) {
    const VaultEncryptedMetadata envelope =
        encrypt_vault_metadata(directory_key(), QJsonObject{{"name", " Report.pdf "}}, vault_id(), parent_id(),
                               QStringLiteral("file"), 1, 1, QString(), 1)
            .envelope;
    struct Case {
        const char* name;
        QString expected_name;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"same name trimmed", QStringLiteral("Report.pdf  "), true},
        {"no name to check", QStringLiteral("  "), true},
        {"other case", QStringLiteral("report.pdf"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecryptedVaultMetadata opened = decrypt_vault_metadata_for_item(
            directory_key(), envelope, vault_id(), parent_id(), QStringLiteral("file"), {}, QString(), c.expected_name);
        EXPECT_EQ(opened.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(opened.error, QStringLiteral("Encrypted Vault metadata name does not match the local item."));
            EXPECT_TRUE(opened.metadata.isEmpty());
        }
    }
    const DecryptedVaultMetadata wrong_vault = decrypt_vault_metadata_for_item(
        directory_key(), envelope, QStringLiteral("x"), parent_id(), QStringLiteral("file"), {}, QString(), QString());
    EXPECT_EQ(wrong_vault.error, QStringLiteral("AES-GCM metadata authentication failed"));
}

TEST(VaultIntakeSenderNote, OpensIndependentNotesAndRefusesUntrimmedOnes) {
    const VaultIntakeKeyMaterial keys = intake_keys("note_key");
    for (const QJsonValue& value : vectors()["sender_notes"].toArray()) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c["name"].toString().toStdString());
        VaultIntakeSenderNoteEnvelope envelope;
        envelope.ciphertext_b64 = c["ciphertext_b64"].toString();
        envelope.nonce_b64 = c["nonce_b64"].toString();
        envelope.wrapped_key_b64 = c["wrapped_key_b64"].toString();
        envelope.key_version = 1;
        envelope.schema_version = 1;
        envelope.aead_algorithm = 1;
        envelope.wrap_algorithm = 3;
        envelope.recipient_key_version = 1;
        const DecryptedVaultIntakeSenderNote opened = decrypt_vault_intake_sender_note(keys, envelope, vault_id(), object_id());
        const QString note = c["note"].toString();
        if (note == note.trimmed()) {
            ASSERT_TRUE(opened.ok) << opened.error.toStdString();
            EXPECT_EQ(opened.sender_note, note);
        } else {
            EXPECT_FALSE(opened.ok);
            EXPECT_EQ(opened.error, QStringLiteral("Vault Intake sender note plaintext is invalid."));
        }
    }
}

TEST(VaultIntakeSenderNote, LengthLimitContextAndEnvelopeChecks) {
    const VaultIntakeKeyMaterial keys = intake_keys("note_key");
    const QString thousand(1000, QLatin1Char('n'));
    const EncryptedVaultIntakeSenderNote fits = encrypt_vault_intake_sender_note(
        keys.public_key, QStringLiteral("  \n") + thousand + QStringLiteral("\t "), vault_id(), object_id(), 2);
    ASSERT_TRUE(fits.ok) << fits.error.toStdString();
    EXPECT_EQ(fits.envelope.recipient_key_version, 2);
    EXPECT_EQ(fits.envelope.wrap_algorithm, 3);
    const DecryptedVaultIntakeSenderNote opened = decrypt_vault_intake_sender_note(keys, fits.envelope, vault_id(), object_id());
    ASSERT_TRUE(opened.ok) << opened.error.toStdString();
    EXPECT_EQ(opened.sender_note, thousand);
    // Bound to the recipient key version through the additional data.
    VaultIntakeSenderNoteEnvelope other_version = fits.envelope;
    other_version.recipient_key_version = 1;
    EXPECT_EQ(decrypt_vault_intake_sender_note(keys, other_version, vault_id(), object_id()).error,
              QStringLiteral("AES-GCM metadata authentication failed"));

    struct Case {
        const char* name;
        Bytes public_key;
        QString note;
        QString vault;
        QString object;
        int version;
        const char* error;
    };
    const char* context = "Vault Intake sender note encryption context is invalid.";
    const std::vector<Case> cases = {
        {"1001 characters", keys.public_key, thousand + QStringLiteral("n"), vault_id(), object_id(), 1,
         "Vault Intake sender note exceeds the 1000 character limit."},
        {"short public key", Bytes(1183, 1), QStringLiteral("hi"), vault_id(), object_id(), 1, context},
        {"upper-case vault id", keys.public_key, QStringLiteral("hi"), vault_id().toUpper(), object_id(), 1, context},
        {"braced object id", keys.public_key, QStringLiteral("hi"), vault_id(), QStringLiteral("{") + object_id() + QStringLiteral("}"), 1, context},
        {"recipient version 0", keys.public_key, QStringLiteral("hi"), vault_id(), object_id(), 0, context},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EncryptedVaultIntakeSenderNote sealed =
            encrypt_vault_intake_sender_note(c.public_key, c.note, c.vault, c.object, c.version);
        EXPECT_FALSE(sealed.ok);
        EXPECT_EQ(sealed.error, QString::fromLatin1(c.error));
    }

    const char* invalid = "Vault Intake sender note envelope is invalid.";
    struct EnvelopeCase {
        const char* name;
        std::function<void(VaultIntakeSenderNoteEnvelope&, VaultIntakeKeyMaterial&)> change;
        const char* error;
    };
    const std::vector<EnvelopeCase> envelope_cases = {
        {"no private key", [](auto&, auto& k) { k.private_key.clear(); }, invalid},
        {"algorithm 0", [](auto&, auto& k) { k.algorithm = 0; }, invalid},
        {"key version 2", [](auto& e, auto&) { e.key_version = 2; }, invalid},
        {"schema version 2", [](auto& e, auto&) { e.schema_version = 2; }, invalid},
        {"aead 2", [](auto& e, auto&) { e.aead_algorithm = 2; }, invalid},
        {"wrap 2", [](auto& e, auto&) { e.wrap_algorithm = 2; }, invalid},
        {"recipient 0", [](auto& e, auto&) { e.recipient_key_version = 0; }, invalid},
        {"nonce of 11 bytes", [](auto& e, auto&) { e.nonce_b64 = QStringLiteral("AAAAAAAAAAAAAAA="); },
         "Vault Intake sender note ciphertext is invalid."},
        {"ciphertext of 15 bytes", [](auto& e, auto&) { e.ciphertext_b64 = QStringLiteral("AAAAAAAAAAAAAAAAAAAA"); },
         "Vault Intake sender note ciphertext is invalid."},
    };
    for (const EnvelopeCase& c : envelope_cases) {
        SCOPED_TRACE(c.name);
        VaultIntakeSenderNoteEnvelope envelope = fits.envelope;
        VaultIntakeKeyMaterial material = keys;
        c.change(envelope, material);
        EXPECT_EQ(decrypt_vault_intake_sender_note(material, envelope, vault_id(), object_id()).error,
                  QString::fromLatin1(c.error));
    }
}

TEST(VaultFileMetadata, PlaintextObjectOfAnUploadedFile) {
    struct Case {
        const char* name;
        QString file_name;
        qint64 modified_ms;
        QString base_name;
        QString extension;
        QString modified;
    };
    const std::vector<Case> cases = {
        {"two extensions, time 0", QStringLiteral(" report.tar.gz "), 0, QStringLiteral("report.tar"), QStringLiteral("gz"), QString()},
        {"leading dot only", QStringLiteral(".bashrc"), 1, QStringLiteral(".bashrc"), QString(), QStringLiteral("1970-01-01T00:00:00.001Z")},
        {"trailing dot", QStringLiteral("notes."), -5, QStringLiteral("notes."), QString(), QString()},
        {"a time", QStringLiteral("a.b"), 1714564800000, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("2024-05-01T12:00:00.000Z")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject metadata = make_file_metadata_json(c.file_name, QStringLiteral("text/plain"), c.modified_ms);
        EXPECT_EQ(metadata, (QJsonObject{{"name", c.file_name.trimmed()},
                                         {"base_name", c.base_name},
                                         {"extension", c.extension},
                                         {"mime_hint", "text/plain"},
                                         {"client_modified_at", c.modified},
                                         {"metadata_schema_version", 1}}));
    }
}

TEST(VaultFileMetadata, PlaintextDigestFromTheFirstUsableKey) {
    const QString hex = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    const QString b64 = QString::fromLatin1(QByteArray::fromHex(hex.toLatin1()).toBase64());
    struct Case {
        const char* name;
        QJsonObject metadata;
        QString want;
    };
    const std::vector<Case> cases = {
        {"hex with blanks and upper case", {{"plaintext_sha256_hex", " " + hex.toUpper().left(10) + "\n" + hex.toUpper().mid(10)}}, hex},
        {"short hex falls through to base64", {{"plaintext_sha256_hex", "abc"}, {"sha256_b64", b64}}, hex},
        {"second hex key", {{"sha256_hex", hex}}, hex},
        {"base64 of 31 bytes", {{"plaintext_sha256_b64", QString::fromLatin1(QByteArray(31, 'a').toBase64())}}, QString()},
        {"nothing", {{"name", "x"}}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plaintext_sha256_hex_from_metadata(c.metadata), c.want);
    }
    EXPECT_TRUE(is_vault_uuid(QStringLiteral("aaaaaaaa-bbbb-1ccc-0ddd-eeeeeeeeeeee")));
    EXPECT_FALSE(is_vault_uuid_v4(QStringLiteral("aaaaaaaa-bbbb-1ccc-8ddd-eeeeeeeeeeee")));
    EXPECT_FALSE(is_vault_uuid(QStringLiteral(" aaaaaaaa-bbbb-1ccc-0ddd-eeeeeeeeeeee")));
}

} // namespace
} // namespace zorvan::desktop::vault::test
