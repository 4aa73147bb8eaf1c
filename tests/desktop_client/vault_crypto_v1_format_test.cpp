#include "vault_crypto_test_support.h"

#include "client_side_crypto/vault_manifest.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_file_format.h"
#include "desktop_client/vault/vault_finalize_request.h"
#include "desktop_client/vault/vault_metadata_crypto.h"

#include <QJsonDocument>

#include <vector>

namespace zorvan::desktop::vault::test {
namespace {

QString object_id() { return vectors()["object_id"].toString(); }
Bytes32 file_key() { return unhex32(vectors()["file_key"]); }
Bytes32 directory_key() { return unhex32(vectors()["directory_key"]); }
QString vault_id() { return vectors()["vault_id"].toString(); }
QString parent_id() { return vectors()["parent_id"].toString(); }

QList<VaultUploadBlockDescriptor> descriptors_of(const QJsonArray& blocks) {
    QList<VaultUploadBlockDescriptor> out;
    for (const QJsonValue& value : blocks) {
        const QJsonArray b = value.toArray();
        VaultUploadBlockDescriptor d;
        d.block_index = b[0].toInt();
        d.plain_byte_size = static_cast<std::int64_t>(b[1].toDouble());
        d.cipher_byte_size = static_cast<std::int64_t>(b[2].toDouble());
        out.append(d);
    }
    return out;
}

QList<VaultDownloadBlock> download_blocks_of(const QList<VaultUploadBlockDescriptor>& descriptors) {
    QList<VaultDownloadBlock> out;
    for (const VaultUploadBlockDescriptor& d : descriptors) {
        VaultDownloadBlock b;
        b.block_index = d.block_index;
        b.plain_byte_size = d.plain_byte_size;
        b.cipher_byte_size = d.cipher_byte_size;
        out.append(b);
    }
    return out;
}

VaultFileFormatExpectation v1_format(const QString& tag_b64) {
    VaultFileFormatExpectation f;
    f.format_id = QStringLiteral("zorvanta-vault");
    f.format_version = 1;
    f.chunk_nonce_scheme = QStringLiteral("fixed-zero32-be64-index-v1");
    f.manifest_auth_algorithm = QStringLiteral("HMAC-SHA-256");
    f.manifest_auth_tag_b64 = tag_b64;
    return f;
}

const QJsonObject& manifest_vector(int i) {
    static const QJsonArray all = vectors()["manifests"].toArray();
    static std::vector<QJsonObject> objects = [] {
        std::vector<QJsonObject> out;
        for (const QJsonValue& v : all) out.push_back(v.toObject());
        return out;
    }();
    return objects.at(static_cast<std::size_t>(i));
}

// A prepared download of the 32 MiB + 1 byte file of the vectors.
VaultDownloadPreparation two_block_preparation() {
    const QJsonObject m = manifest_vector(3);
    VaultDownloadPreparation p;
    p.vault_id = vault_id();
    p.object_id = object_id();
    p.parent_object_id = parent_id();
    p.object_kind = QStringLiteral("file");
    p.plain_byte_size = static_cast<std::int64_t>(m["plaintext_size"].toDouble());
    p.block_size_bytes = 33554432;
    p.block_count = 2;
    p.has_encrypted_file_format = true;
    p.encrypted_file_format_is_object = true;
    p.encrypted_file_format = v1_format(m["tag_b64"].toString());
    p.object_version = 3;
    p.blocks = download_blocks_of(descriptors_of(m["blocks"].toArray()));
    return p;
}

TEST(VaultV1Format, ManifestBytesAndTagsAgreeWithTheIndependentComputation) {
    for (int i = 0; i < 4; ++i) {
        const QJsonObject m = manifest_vector(i);
        const auto size = static_cast<std::int64_t>(m["plaintext_size"].toDouble());
        SCOPED_TRACE(testing::Message() << "plaintext size " << size);
        const QList<VaultUploadBlockDescriptor> descriptors = descriptors_of(m["blocks"].toArray());
        const VaultFileFormatExpectation format =
            make_vault_v1_upload_format(file_key(), object_id(), size, 33554432, descriptors);
        EXPECT_EQ(format.manifest_auth_tag_b64, m["tag_b64"].toString());
        EXPECT_TRUE(is_supported_v1_file_format(format));

        client_side_crypto::VaultManifestV1 manifest;
        manifest.object_id = *vault_object_uuid_bytes(object_id());
        manifest.plaintext_size = static_cast<std::uint64_t>(size);
        manifest.ciphertext_size = static_cast<std::uint64_t>(m["ciphertext_size"].toDouble());
        for (const VaultUploadBlockDescriptor& d : descriptors) {
            manifest.chunks.push_back({static_cast<std::uint64_t>(d.block_index),
                                       static_cast<std::uint64_t>(d.plain_byte_size),
                                       static_cast<std::uint64_t>(d.cipher_byte_size)});
        }
        const client_side_crypto::Bytes bytes = client_side_crypto::encode_vault_manifest_v1(manifest);
        EXPECT_EQ(to_qbytes(bytes).toHex(), m["manifest"].toString().toLatin1());
        EXPECT_EQ(bytes.size(), 137u + 24u * descriptors.size());

        VaultDownloadPreparation p = two_block_preparation();
        p.plain_byte_size = size;
        p.block_count = static_cast<std::int32_t>(descriptors.size());
        p.encrypted_file_format = format;
        EXPECT_EQ(authenticate_v1_manifest(file_key(), p, download_blocks_of(descriptors)), std::nullopt);
    }
    EXPECT_EQ(manifest_vector(3)["ciphertext_size"].toDouble(), 33554465.0);
}

TEST(VaultV1Format, WriterRefusesBadInputs) {
    const QList<VaultUploadBlockDescriptor> good = descriptors_of(manifest_vector(3)["blocks"].toArray());
    const auto changed = [&good](int i, std::int64_t plain, std::int64_t stored, int index) {
        QList<VaultUploadBlockDescriptor> out = good;
        out[i].plain_byte_size = plain;
        out[i].cipher_byte_size = stored;
        out[i].block_index = index;
        return out;
    };
    QList<VaultUploadBlockDescriptor> swapped = good;
    std::swap(swapped[0], swapped[1]);
    struct Case {
        const char* name;
        QString object_id;
        std::int64_t size;
        std::int64_t block_size;
        QList<VaultUploadBlockDescriptor> descriptors;
        const char* error;
    };
    const char* invalid = "Vault v1 upload format is invalid.";
    const std::vector<Case> cases = {
        {"nil uuid", QStringLiteral("00000000-0000-0000-0000-000000000000"), 33554433, 33554432, good, invalid},
        {"not a uuid", QStringLiteral("report"), 33554433, 33554432, good, invalid},
        {"negative size", object_id(), -1, 33554432, good, invalid},
        {"other block size", object_id(), 33554433, 1048576, good, invalid},
        {"no blocks", object_id(), 0, 33554432, {}, invalid},
        {"out of order", object_id(), 33554433, 33554432, swapped, invalid},
        {"stored is plain + 15", object_id(), 33554433, 33554432, changed(1, 1, 16, 1), invalid},
        {"negative plain", object_id(), 33554433, 33554432, changed(1, -1, 15, 1), invalid},
        {"sizes do not add up", object_id(), 33554434, 33554432, good, "v1 manifest totals do not match its chunk layout"},
        {"short block that is not the last", object_id(), 33554433, 33554432, changed(0, 1, 17, 0),
         "v1 manifest contains a non-final short chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            make_vault_v1_upload_format(file_key(), c.object_id, c.size, c.block_size, c.descriptors);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    // A braced id is the same object.
    EXPECT_EQ(make_vault_v1_upload_format(file_key(), QStringLiteral("{") + object_id() + QStringLiteral("}"), 33554433,
                                          33554432, good)
                  .manifest_auth_tag_b64,
              manifest_vector(3)["tag_b64"].toString());
}

TEST(VaultV1Format, OneShotManifestCheck) {
    const VaultDownloadPreparation good = two_block_preparation();
    const char* invalid = "Vault V1 download format is invalid.";
    const char* data_invalid = "Vault V1 manifest authentication data is invalid.";
    const char* failed = "Vault V1 manifest authentication failed.";
    struct Case {
        const char* name;
        std::function<void(VaultDownloadPreparation&, QList<VaultDownloadBlock>&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](auto&, auto&) {}, nullptr},
        {"31-byte tag", [](auto& p, auto&) { p.encrypted_file_format.manifest_auth_tag_b64 = QString::fromLatin1(QByteArray(31, 't').toBase64()); }, data_invalid},
        {"33-byte tag", [](auto& p, auto&) { p.encrypted_file_format.manifest_auth_tag_b64 = QString::fromLatin1(QByteArray(33, 't').toBase64()); }, data_invalid},
        {"skipped index", [](auto&, auto& b) { b[1].block_index = 2; }, invalid},
        {"stored size plain + 15", [](auto&, auto& b) { b[1].cipher_byte_size = b[1].plain_byte_size + 15; }, invalid},
        {"fewer blocks than the count", [](auto&, auto& b) { b.removeLast(); }, invalid},
        {"another block size", [](auto& p, auto&) { p.block_size_bytes = 1048576; }, invalid},
        {"unsupported format", [](auto& p, auto&) { p.encrypted_file_format.format_version = 2; }, invalid},
        {"nil object id", [](auto& p, auto&) { p.object_id = QStringLiteral("00000000-0000-0000-0000-000000000000"); }, invalid},
        {"negative size", [](auto& p, auto&) { p.plain_byte_size = -1; }, invalid},
        {"short block that is not the last", [](auto&, auto& b) { b[0].plain_byte_size = 1; b[0].cipher_byte_size = 17; }, failed},
        {"another tag", [](auto& p, auto&) { p.encrypted_file_format.manifest_auth_tag_b64 = QString::fromLatin1(QByteArray(32, 't').toBase64()); }, failed},
        {"another object", [](auto& p, auto&) { p.object_id = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302"); }, failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VaultDownloadPreparation p = good;
        QList<VaultDownloadBlock> blocks = p.blocks;
        c.change(p, blocks);
        const std::optional<QString> result = authenticate_v1_manifest(file_key(), p, blocks);
        if (c.error == nullptr) {
            EXPECT_EQ(result, std::nullopt);
        } else {
            EXPECT_EQ(result, std::optional<QString>(QString::fromLatin1(c.error)));
        }
    }
    Bytes32 other_key = file_key();
    other_key[0] ^= 1;
    EXPECT_EQ(authenticate_v1_manifest(other_key, good, good.blocks), std::optional<QString>(QString::fromLatin1(failed)));
}

TEST(VaultV1Format, FormatRecordsFromJson) {
    const QJsonObject good = vault_file_format_expectation_to_json(v1_format(QStringLiteral("dGFn")));
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
        bool read;
    };
    const std::vector<Case> cases = {
        {"as written", [](auto&) {}, true},
        {"version 1.0", [](auto& o) { o["format_version"] = 1.0; }, true},
        {"version 1.5", [](auto& o) { o["format_version"] = 1.5; }, false},
        {"version as a string", [](auto& o) { o["format_version"] = QStringLiteral("1"); }, false},
        {"version 3e9", [](auto& o) { o["format_version"] = 3e9; }, false},
        {"legacy nonce key, null", [](auto& o) { o["legacy_file_base_nonce_b64"] = QJsonValue(); }, false},
        {"other scheme", [](auto& o) { o["chunk_nonce_scheme"] = QStringLiteral("FIXED-zero32-be64-index-v1"); }, false},
        {"no tag", [](auto& o) { o.remove(QStringLiteral("manifest_auth_tag_b64")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object = good;
        c.change(object);
        EXPECT_EQ(vault_file_format_from_json(object).has_value(), c.read);
    }
    VaultFileFormatExpectation legacy = v1_format(QStringLiteral("dGFn"));
    legacy.has_legacy_file_base_nonce = true;
    EXPECT_FALSE(is_supported_v1_file_format(legacy));
    EXPECT_EQ(validate_v1_file_format(legacy), std::optional<QString>(QStringLiteral("Vault encrypted-file format is unsupported or malformed.")));
    const VaultFileFormatExpectation other_tag = v1_format(QStringLiteral("b3RoZXI="));
    EXPECT_TRUE(is_supported_v1_file_format(other_tag));
    EXPECT_FALSE(same_v1_file_format(other_tag, v1_format(QStringLiteral("dGFn"))));
    EXPECT_TRUE(same_v1_file_format(v1_format(QStringLiteral("dGFn")), v1_format(QStringLiteral("dGFn"))));
}

// Metadata as the upload writer binds it: the commitment and the object id inside the envelope.
VaultEncryptedMetadata bound_metadata(const VaultFileFormatExpectation& format, const std::function<void(QJsonObject&)>& change) {
    QJsonObject metadata = make_file_metadata_json(QStringLiteral("big.bin"), QStringLiteral("application/octet-stream"), 0);
    metadata.insert(QStringLiteral("object_uuid"), object_id());
    metadata.insert(QStringLiteral("format_id"), format.format_id);
    metadata.insert(QStringLiteral("format_version"), format.format_version);
    metadata.insert(QStringLiteral("chunk_nonce_scheme"), format.chunk_nonce_scheme);
    metadata.insert(QStringLiteral("manifest_auth_algorithm"), format.manifest_auth_algorithm);
    metadata.insert(QStringLiteral("manifest_auth_tag_b64"), format.manifest_auth_tag_b64);
    change(metadata);
    const VaultEncryptedMetadataResult sealed = encrypt_vault_metadata(
        directory_key(), metadata, vault_id(), parent_id(), QStringLiteral("file"), 2, 1, QString(), 1);
    EXPECT_TRUE(sealed.ok);
    return sealed.envelope;
}

TEST(VaultDownloadAuth, ChecksInTheirOrderWithEachSentence) {
    const VaultDownloadPreparation good = [] {
        VaultDownloadPreparation p = two_block_preparation();
        p.encrypted_metadata = bound_metadata(p.encrypted_file_format, [](auto&) {});
        p.has_encrypted_metadata = true;
        return p;
    }();
    VaultUnlockedKeys keys;
    keys.root_dir_key = directory_key();
    keys.ok = true;
    const VaultFileFormatExpectation authenticated = good.encrypted_file_format;

    // Runs the checks in the download path's order; the first sentence wins.
    const auto run = [&](const VaultDownloadPreparation& p, const QString& requested_id, int requested_version,
                         const VaultFileFormatExpectation& expected, bool authenticated_flag) -> std::optional<QString> {
        if (auto m = validate_download_format_descriptor(p)) return m;
        if (auto m = validate_download_object_identity(p, requested_id)) return m;
        if (auto m = validate_download_object_version(p, requested_version)) return m;
        if (auto m = validate_download_format_commitment(p, expected, authenticated_flag)) return m;
        return validate_download_metadata_binding(p, requested_id, keys);
    };
    struct Case {
        const char* name;
        std::function<void(VaultDownloadPreparation&)> change;
        QString requested_id;
        int requested_version;
        VaultFileFormatExpectation expected;
        bool authenticated_flag;
        const char* error;
    };
    const QString id = object_id();
    VaultFileFormatExpectation other_tag = authenticated;
    other_tag.manifest_auth_tag_b64 = QString::fromLatin1(QByteArray(32, 'o').toBase64());
    VaultFileFormatExpectation unsupported = authenticated;
    unsupported.format_id = QStringLiteral("zorvanta-vault-2");
    const char* binding = "Vault V1 download descriptor does not match authenticated metadata.";
    const std::vector<Case> cases = {
        {"all good", [](auto&) {}, id, 3, authenticated, true, nullptr},
        {"descriptor missing", [](auto& p) { p.has_encrypted_file_format = false; }, id, 3, authenticated, true,
         "Vault encrypted-file format descriptor is invalid."},
        {"descriptor not an object", [](auto& p) { p.encrypted_file_format_is_object = false; }, id, 3, authenticated, true,
         "Vault encrypted-file format descriptor is invalid."},
        {"descriptor legacy", [](auto& p) { p.encrypted_file_format.has_legacy_file_base_nonce = true; }, id, 3, authenticated,
         true, "Vault encrypted-file format is unsupported or malformed."},
        {"another object", [](auto&) {}, QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302"), 3, authenticated, true,
         "Vault download response did not match the requested object."},
        {"both ids empty", [](auto& p) { p.object_id.clear(); }, QString(), 3, authenticated, true,
         "Vault download response did not match the requested object."},
        {"version 0 in the reply", [](auto& p) { p.object_version = 0; }, id, 3, authenticated, true,
         "Vault download object version did not match the authenticated object."},
        {"version 0 requested", [](auto&) {}, id, 0, authenticated, true,
         "Vault download object version did not match the authenticated object."},
        {"another version", [](auto&) {}, id, 4, authenticated, true,
         "Vault download object version did not match the authenticated object."},
        {"not authenticated when queued", [](auto&) {}, id, 3, authenticated, false,
         "Vault download format was not authenticated before the download was queued."},
        {"commitment with another tag", [](auto&) {}, id, 3, other_tag, true,
         "Vault download response descriptor did not match the authenticated V1 format commitment."},
        {"unsupported commitment", [](auto&) {}, id, 3, unsupported, true,
         "Vault download response descriptor did not match the authenticated V1 format commitment."},
        {"no metadata", [](auto& p) { p.has_encrypted_metadata = false; }, id, 3, authenticated, true,
         "Vault V1 download metadata is unavailable."},
        {"metadata of another parent", [](auto& p) { p.parent_object_id = QStringLiteral("elsewhere"); }, id, 3, authenticated,
         true, "AES-GCM metadata authentication failed"},
        {"empty kind reads as file", [](auto& p) { p.object_kind.clear(); }, id, 3, authenticated, true, nullptr},
        {"metadata names no object: the decryption's binding refuses it",
         [&](auto& p) { p.encrypted_metadata = bound_metadata(authenticated, [](auto& m) { m["object_uuid"] = QStringLiteral(" "); }); },
         id, 3, authenticated, true, "Vault metadata object binding failed"},
        {"metadata names the object with blanks around it",
         [&](auto& p) {
             p.encrypted_metadata = bound_metadata(authenticated, [](auto& m) { m["object_uuid"] = QStringLiteral(" ") + object_id(); });
         },
         id, 3, authenticated, true, binding},
        {"metadata without format version",
         [&](auto& p) { p.encrypted_metadata = bound_metadata(authenticated, [](auto& m) { m.remove(QStringLiteral("format_version")); }); },
         id, 3, authenticated, true, binding},
        {"metadata version as a string",
         [&](auto& p) { p.encrypted_metadata = bound_metadata(authenticated, [](auto& m) { m["format_version"] = QStringLiteral("1"); }); },
         id, 3, authenticated, true, binding},
        {"metadata with another tag",
         [&](auto& p) { p.encrypted_metadata = bound_metadata(other_tag, [](auto&) {}); }, id, 3, authenticated, true, binding},
        {"metadata with another scheme",
         [&](auto& p) { p.encrypted_metadata = bound_metadata(authenticated, [](auto& m) { m["chunk_nonce_scheme"] = 7; }); },
         id, 3, authenticated, true, binding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VaultDownloadPreparation p = good;
        c.change(p);
        const std::optional<QString> result = run(p, c.requested_id, c.requested_version, c.expected, c.authenticated_flag);
        if (c.error == nullptr) {
            EXPECT_EQ(result, std::nullopt);
        } else {
            EXPECT_EQ(result, std::optional<QString>(QString::fromLatin1(c.error)));
        }
    }
    VaultDownloadPreparation unsupported_reply = good;
    unsupported_reply.encrypted_file_format.format_version = 2;
    EXPECT_EQ(validate_download_metadata_binding(unsupported_reply, object_id(), keys),
              std::optional<QString>(QStringLiteral("Vault encrypted-file format is unsupported or malformed.")));
}

VaultFinalizeUploadRequest finalize_request() {
    VaultFinalizeUploadRequest request;
    request.object_id = object_id();
    request.upload_prepare_token = QStringLiteral("token-not-saved");
    request.expected_metadata_generation = 1;
    request.encrypted_metadata.ciphertext_b64 = QStringLiteral("Y2lwaGVy");
    request.encrypted_metadata.nonce_b64 = QStringLiteral("bm9uY2U=");
    request.encrypted_metadata.metadata_generation = 2;
    request.encrypted_metadata.metadata_schema_version = 3;
    request.encrypted_file_format = v1_format(manifest_vector(1)["tag_b64"].toString());
    return request;
}

TEST(VaultFinalizeRequest, SavedTextRoundTripsWithoutTheToken) {
    const VaultFinalizeUploadRequest request = finalize_request();
    const QString text = saved_finalize_request_json(request);
    EXPECT_FALSE(text.contains(QStringLiteral("token")));
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    EXPECT_EQ(object.keys(), (QStringList{"encrypted_file_format", "encrypted_metadata", "expected_metadata_generation",
                                          "object_id"}));
    EXPECT_EQ(object["encrypted_file_format"].toObject().keys().size(), 5);

    const std::optional<VaultFinalizeUploadRequest> read = parse_saved_finalize_request(text, object_id());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->object_id, request.object_id);
    EXPECT_TRUE(read->upload_prepare_token.isEmpty());
    EXPECT_EQ(read->expected_metadata_generation, 1);
    EXPECT_EQ(vault_encrypted_metadata_to_json(read->encrypted_metadata),
              vault_encrypted_metadata_to_json(request.encrypted_metadata));
    EXPECT_TRUE(same_v1_file_format(read->encrypted_file_format, request.encrypted_file_format));
    EXPECT_TRUE(parse_saved_finalize_request(text, QString()));
}

TEST(VaultFinalizeRequest, ReaderRefusals) {
    const QJsonObject good = QJsonDocument::fromJson(saved_finalize_request_json(finalize_request()).toUtf8()).object();
    const auto with_format = [&good](const char* key, const QJsonValue& value) {
        QJsonObject object = good;
        QJsonObject format = object["encrypted_file_format"].toObject();
        format.insert(QLatin1String(key), value);
        object["encrypted_file_format"] = format;
        return object;
    };
    const auto with = [&good](const char* key, const QJsonValue& value) {
        QJsonObject object = good;
        object.insert(QLatin1String(key), value);
        return object;
    };
    QJsonObject without_generation = good;
    without_generation.remove(QStringLiteral("expected_metadata_generation"));
    struct Case {
        const char* name;
        QString text;
        QString expected_id;
        bool read;
    };
    const auto text_of = [](const QJsonObject& object) {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    };
    const std::vector<Case> cases = {
        {"format version 1.0", text_of(with_format("format_version", 1.0)), QString(), true},
        {"format version 1.5", text_of(with_format("format_version", 1.5)), QString(), false},
        {"format version \"1\"", text_of(with_format("format_version", QStringLiteral("1"))), QString(), false},
        {"format version 3e9", text_of(with_format("format_version", 3e9)), QString(), false},
        {"legacy key", text_of(with_format("legacy_file_base_nonce_b64", QStringLiteral("AAAA"))), QString(), false},
        {"generation 0", text_of(with("expected_metadata_generation", 0)), QString(), false},
        {"generation missing", text_of(without_generation), QString(), false},
        {"another object expected", text_of(good), QStringLiteral("other"), false},
        {"empty object id", text_of(with("object_id", QString())), QString(), false},
        {"not an object", QStringLiteral("[1]"), QString(), false},
        {"not json", QStringLiteral("{"), QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_saved_finalize_request(c.text, c.expected_id).has_value(), c.read);
    }
}

TEST(VaultFinalizeRequest, ReplayMustReportTheSameObjectAndFormat) {
    const VaultFinalizeUploadRequest request = finalize_request();
    VaultFinalizeUploadResult response;
    response.ok = true;
    response.object_id = request.object_id;
    response.encrypted_file_format = request.encrypted_file_format;
    EXPECT_NO_THROW(verify_finalize_replay(request, response));
    struct Case {
        const char* name;
        std::function<void(VaultFinalizeUploadResult&)> change;
    };
    const std::vector<Case> cases = {
        {"not ok", [](auto& r) { r.ok = false; }},
        {"no object", [](auto& r) { r.object_id.clear(); }},
        {"another object", [](auto& r) { r.object_id = QStringLiteral("other"); }},
        {"another manifest tag", [](auto& r) { r.encrypted_file_format.manifest_auth_tag_b64 = QStringLiteral("b3RoZXI="); }},
        {"legacy format", [](auto& r) { r.encrypted_file_format.has_legacy_file_base_nonce = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VaultFinalizeUploadResult changed = response;
        c.change(changed);
        try {
            verify_finalize_replay(request, changed);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "Vault finalization replay response did not match the persisted V1 request.");
        }
    }
}

} // namespace
} // namespace zorvan::desktop::vault::test
