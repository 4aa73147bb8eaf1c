#include "vault_crypto_test_support.h"

#include "desktop_client/vault/vault_block_cipher.h"
#include "desktop_client/vault/vault_block_tag_check.h"

#include <QBuffer>

#include <vector>

namespace zorvan::desktop::vault::test {
namespace {

QString object_id() { return vectors()["object_id"].toString(); }
Bytes32 file_key() { return unhex32(vectors()["file_key"]); }

TEST(VaultBlockCipher, AgreesWithAnIndependentAesGcmOnEveryVector) {
    const QJsonArray blocks = vectors()["blocks"].toArray();
    ASSERT_EQ(blocks.size(), 4);
    for (const QJsonValue& value : blocks) {
        const QJsonObject block = value.toObject();
        const int index = block["index"].toInt();
        const QByteArray plain = unhex(block["plaintext"]);
        const QByteArray stored = unhex(block["stored"]);
        SCOPED_TRACE(testing::Message() << "index " << index << " size " << plain.size());

        const VaultBlockCryptoResult encrypted = encrypt_vault_block(file_key(), object_id(), index, plain);
        ASSERT_TRUE(encrypted.ok) << encrypted.error.toStdString();
        EXPECT_EQ(encrypted.data.toHex(), stored.toHex());

        QByteArray into(plain.size() + 16, '\0');
        QString error;
        ASSERT_TRUE(encrypt_vault_block_into(file_key(), object_id(), index, plain, std::span<char>(into.data(), into.size()),
                                             &error));
        EXPECT_EQ(into, stored);

        const VaultBlockCryptoResult decrypted =
            decrypt_vault_block(file_key(), object_id(), index, stored, static_cast<std::uint64_t>(stored.size()));
        ASSERT_TRUE(decrypted.ok) << decrypted.error.toStdString();
        EXPECT_EQ(decrypted.data, plain);

        QByteArray out(plain.size(), '\0');
        ASSERT_TRUE(decrypt_vault_block_into(file_key(), object_id(), index, stored,
                                             std::span<char>(out.data(), out.size()), &error));
        EXPECT_EQ(out, plain);
    }
}

TEST(VaultBlockCipher, ObjectIdFormsAndIndexRules) {
    const QByteArray stored = unhex(vectors()["blocks"].toArray()[0].toObject()["stored"]);
    const QByteArray plain = unhex(vectors()["blocks"].toArray()[0].toObject()["plaintext"]);
    const QString id = object_id();
    struct Case {
        const char* name;
        QString object_id;
        int index;
        bool same;
    };
    QString unhyphenated = id;
    unhyphenated.remove(QLatin1Char('-'));
    const std::vector<Case> cases = {
        {"upper case", id.toUpper(), 0, true},
        {"braced", QStringLiteral("{") + id + QStringLiteral("}"), 0, true},
        {"without hyphens", unhyphenated, 0, true},
        {"blanks around", QStringLiteral("  ") + id + QStringLiteral(" "), 0, true},
        {"negative index is index 0", id, -5, true},
        {"another index", id, 1, false},
        {"another object", QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302"), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VaultBlockCryptoResult result = encrypt_vault_block(file_key(), c.object_id, c.index, plain);
        ASSERT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(result.data == stored, c.same);
    }
    const Bytes16 bytes = vault_object_id_bytes(id.toUpper());
    EXPECT_EQ(to_qbytes(bytes).toHex(), unhyphenated.toLatin1());
}

TEST(VaultBlockCipher, RefusesBadIdsAndSizesBeforeDecrypting) {
    const QJsonArray blocks = vectors()["blocks"].toArray();
    const QByteArray stored7 = unhex(blocks[2].toObject()["stored"]);
    const QByteArray empty_stored = unhex(blocks[3].toObject()["stored"]);
    ASSERT_EQ(empty_stored.size(), 16);
    const QString id = object_id();
    QString short_id = id;
    short_id.chop(1);
    QString bad_hex = id;
    bad_hex[0] = QLatin1Char('g');

    struct Case {
        const char* name;
        QString object_id;
        int index;
        QByteArray stored;
        std::uint64_t expected;
        const char* error;
    };
    const char* size = "Vault block ciphertext size did not match the expected size";
    const std::vector<Case> cases = {
        {"31 hex digits", short_id, 7, stored7, static_cast<std::uint64_t>(stored7.size()), "Invalid vault object id"},
        {"non-hex digit", bad_hex, 7, stored7, static_cast<std::uint64_t>(stored7.size()), "Invalid vault object id"},
        {"index 7 read as 8", id, 8, stored7, static_cast<std::uint64_t>(stored7.size()), "AES-GCM authentication failed"},
        {"expected 15", id, 0, empty_stored.left(15), 15, size},
        {"expected one above the bound", id, 0, empty_stored, 33554449, size},
        {"expected one more than received", id, 7, stored7, static_cast<std::uint64_t>(stored7.size()) + 1, size},
        {"expected one less than received", id, 7, stored7, static_cast<std::uint64_t>(stored7.size()) - 1, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VaultBlockCryptoResult result = decrypt_vault_block(file_key(), c.object_id, c.index, c.stored, c.expected);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, QString::fromLatin1(c.error));
    }
    // The tag alone is an empty block.
    const VaultBlockCryptoResult empty = decrypt_vault_block(file_key(), id, 0, empty_stored, 16);
    ASSERT_TRUE(empty.ok) << empty.error.toStdString();
    EXPECT_TRUE(empty.data.isEmpty());

    QString error;
    QByteArray wrong(10, '\0');
    EXPECT_FALSE(encrypt_vault_block_into(file_key(), id, 0, QByteArray(11, 'x'), std::span<char>(wrong.data(), 10),
                                          &error));
    EXPECT_EQ(error, QString::fromLatin1(size));
    EXPECT_FALSE(decrypt_vault_block_into(file_key(), id, 0, empty_stored, std::span<char>(wrong.data(), 10), &error));
    EXPECT_EQ(error, QString::fromLatin1(size));
    // A span above the format's bound is refused by its size alone.
    QByteArray huge(33554449, '\0');
    QByteArray huge_out(33554433, '\0');
    EXPECT_FALSE(decrypt_vault_block_into(file_key(), id, 0, huge, std::span<char>(huge_out.data(), huge_out.size()),
                                          &error));
    EXPECT_EQ(error, QString::fromLatin1(size));
}

TEST(VaultBlockTagCheck, RecomputesTheIndependentTagFromThePlaintext) {
    const QJsonObject block7 = vectors()["blocks"].toArray()[2].toObject();  // 70000 bytes: two chunks
    const QByteArray plain = unhex(block7["plaintext"]);
    const QByteArray tag = unhex(block7["tag"]);
    const QByteArray empty_tag = unhex(vectors()["blocks"].toArray()[3].toObject()["tag"]);
    const Bytes32 key = file_key();
    const QString id = object_id();

    QByteArray padded = QByteArray(5, 'p') + plain;
    struct Case {
        const char* name;
        QByteArray device;
        QString object_id;
        int index;
        qint64 offset;
        qint64 length;
        QByteArray tag;
        int want;
    };
    const std::vector<Case> cases = {
        {"matches", plain, id, 7, 0, plain.size(), tag, 0},
        {"at an offset, braced id", padded, QStringLiteral("{") + id + QStringLiteral("}"), 7, 5, plain.size(), tag, 0},
        {"empty block", QByteArray(), id, 0, 0, 0, empty_tag, 0},
        {"another index", plain, id, 8, 0, plain.size(), tag, 1},
        {"another object", plain, QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3302"), 7, 0, plain.size(), tag, 1},
        {"not a uuid", plain, QStringLiteral("report"), 7, 0, plain.size(), tag, 1},
        {"nil uuid", plain, QStringLiteral("00000000-0000-0000-0000-000000000000"), 7, 0, plain.size(), tag, 1},
        {"device too short", plain.left(plain.size() - 1), id, 7, 0, plain.size(), tag, 1},
        {"15-byte tag", plain, id, 7, 0, plain.size(), tag.left(15), 1},
        {"17-byte tag", plain, id, 7, 0, plain.size(), tag + QByteArray(1, '\0'), 1},
        {"negative index", plain, id, -1, 0, plain.size(), tag, 1},
        {"negative offset", plain, id, 7, -1, plain.size(), tag, 1},
        {"one byte above 32 MiB", plain, id, 7, 0, 33554433, tag, 1},
        {"negative length", plain, id, 7, 0, -1, tag, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray data = c.device;
        QBuffer device(&data);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        EXPECT_EQ(verify_vault_block_tag(&device, key.data(), c.object_id, c.index, c.offset, c.length, c.tag, {}),
                  c.want);
    }
}

TEST(VaultBlockTagCheck, AsksToKeepGoingBeforeEachChunkAndStopsWhenTold) {
    const QJsonObject block7 = vectors()["blocks"].toArray()[2].toObject();
    QByteArray plain = unhex(block7["plaintext"]);
    const QByteArray tag = unhex(block7["tag"]);
    const Bytes32 key = file_key();
    {
        QBuffer device(&plain);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        int asked = 0;
        EXPECT_EQ(verify_vault_block_tag(&device, key.data(), object_id(), 7, 0, plain.size(), tag,
                                         [&] { return ++asked > 0; }),
                  0);
        EXPECT_EQ(asked, 2);  // 70000 bytes are two chunks; not asked after the last
    }
    {
        QBuffer device(&plain);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        EXPECT_EQ(verify_vault_block_tag(&device, key.data(), object_id(), 7, 0, plain.size(), tag, [] { return false; }),
                  2);
        EXPECT_EQ(device.pos(), 0);  // nothing read
    }
    {
        QBuffer device(&plain);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        int asked = 0;
        EXPECT_EQ(verify_vault_block_tag(&device, key.data(), object_id(), 7, 0, plain.size(), tag,
                                         [&] { return ++asked < 2; }),
                  2);
        EXPECT_EQ(device.pos(), 65536);
    }
    {
        QByteArray none;
        QBuffer device(&none);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        int asked = 0;
        const QByteArray empty_tag = unhex(vectors()["blocks"].toArray()[3].toObject()["tag"]);
        EXPECT_EQ(verify_vault_block_tag(&device, key.data(), object_id(), 0, 0, 0, empty_tag,
                                         [&] { return ++asked > 0; }),
                  0);
        EXPECT_EQ(asked, 1);
    }
}

TEST(VaultBlockTagCheck, AcceptsAFullBlockOf32MiB) {
    QByteArray plain(33554432, 'z');
    const VaultBlockCryptoResult encrypted = encrypt_vault_block(file_key(), object_id(), 3, plain);
    ASSERT_TRUE(encrypted.ok);
    const QByteArray tag = encrypted.data.right(16);
    QBuffer device(&plain);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    EXPECT_EQ(verify_vault_block_tag(&device, file_key().data(), object_id(), 3, 0, plain.size(), tag, {}), 0);
}

} // namespace
} // namespace zorvan::desktop::vault::test
