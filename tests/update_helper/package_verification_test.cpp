// Package signatures against signatures made by an independent Ed25519ph (RFC 8032 in Python,
// tests/support/update_signing/make_update_signing_fixtures.py), the SHA-256 check, and the file
// versions that the build writes into the programs.

#include "desktop_app/windows_update_helper/package_verification.h"
#include "update_helper_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <fcntl.h>
#include <unistd.h>

namespace zorvan::desktop::update_helper_test {
namespace {

using namespace update_helper;

struct FixtureCase {
    QString name;
    qint64 length = 0;
    QString sha256;
    QByteArray signature;
    QByteArray other_signature;
};

QJsonObject fixtures()
{
    return QJsonDocument::fromJson(read_text(QStringLiteral(ZV_TEST_DATA_DIR "/signature_fixtures.json")).toUtf8())
        .object();
}

QList<FixtureCase> fixture_cases()
{
    QList<FixtureCase> cases;
    for (const QJsonValue value : fixtures().value("cases").toArray()) {
        const QJsonObject object = value.toObject();
        cases.append({object.value("name").toString(), object.value("length").toInteger(),
                      object.value("sha256").toString(), QByteArray::fromHex(object.value("signature").toString().toLatin1()),
                      QByteArray::fromHex(object.value("other_signature").toString().toLatin1())});
    }
    return cases;
}

// The fixture message as the generator builds it.
QByteArray fixture_message(const FixtureCase& fixture)
{
    if (fixture.name == "abc") {
        return QByteArrayLiteral("abc");
    }
    QByteArray message(fixture.length, Qt::Uninitialized);
    for (qint64 i = 0; i < fixture.length; ++i) {
        message[i] = static_cast<char>((i * 7 + i / 65536) % 251);
    }
    return message;
}

class OpenFile {
public:
    OpenFile(const QTemporaryDir& dir, const QByteArray& bytes) : path_(dir.filePath("package.msi"))
    {
        write_file(path_, bytes);
        fd_ = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
    }
    ~OpenFile() { ::close(fd_); }
    int fd() const { return fd_; }
    const QString& path() const { return path_; }

private:
    QString path_;
    int fd_ = -1;
};

TEST(PackageVerificationTest, PinnedKeyIsTheTestKeyOfTheFixtures)
{
    EXPECT_EQ(pinned_update_signing_key().toHex(), fixtures().value("public_key").toString().toLatin1());
    EXPECT_EQ(read_hex_file("test_public_key.hex").toHex(), fixtures().value("public_key").toString().toLatin1());
}

TEST(PackageVerificationTest, OurSignerMatchesTheIndependentSignatures)
{
    const QList<FixtureCase> cases = fixture_cases();
    ASSERT_EQ(cases.size(), 4);
    for (const FixtureCase& fixture : cases) {
        SCOPED_TRACE(fixture.name.toStdString());
        const QByteArray message = fixture_message(fixture);
        ASSERT_EQ(sha256_hex(message), fixture.sha256);
        // Ed25519 is deterministic: libsodium and the RFC 8032 code must give the same bytes.
        EXPECT_EQ(sign_prehashed(message, test_signing_seed()).toHex(), fixture.signature.toHex());
        EXPECT_EQ(sign_prehashed(message, other_signing_seed()).toHex(), fixture.other_signature.toHex());
    }
}

TEST(PackageVerificationTest, SignatureVerifiesOnlyForTheSignedBytesAndThePinnedKey)
{
    const QByteArray key = pinned_update_signing_key();
    const QByteArray other_key = QByteArray::fromHex(fixtures().value("other_public_key").toString().toLatin1());
    QTemporaryDir dir;
    for (const FixtureCase& fixture : fixture_cases()) {
        const QByteArray message = fixture_message(fixture);
        const QByteArray good = message + fixture.signature + "ZVSIG-01";
        QByteArray flipped_content = good;
        if (!message.isEmpty()) {
            flipped_content[message.size() / 2] = static_cast<char>(flipped_content[message.size() / 2] ^ 0x01);
        }
        QByteArray flipped_signature = good;
        flipped_signature[message.size() + 5] = static_cast<char>(flipped_signature[message.size() + 5] ^ 0x80);
        struct Case {
            const char* name;
            QByteArray bytes;
            QByteArray key;
            bool verified;
        };
        const std::vector<Case> cases = {
            {"signed by the pinned key", good, key, true},
            {"checked against another key", good, other_key, false},
            {"signed by another key", message + fixture.other_signature + "ZVSIG-01", key, false},
            {"another key's package against that key", message + fixture.other_signature + "ZVSIG-01", other_key, true},
            {"no key pinned", good, QByteArray(), false},
            {"short key", good, key.left(31), false},
            {"signature bytes changed", flipped_signature, key, false},
            {"no marker", message + fixture.signature, key, false},
            {"other marker", message + fixture.signature + "ZVSIG-02", key, false},
            {"no signature", message, key, false},
            {"byte appended", good + "x", key, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(fixture.name.toStdString() + ": " + c.name);
            OpenFile file(dir, c.bytes);
            EXPECT_EQ(verify_package_signature(file.fd(), c.key), c.verified);
            // The position is left alone for the checks that follow.
            EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 0);
        }
        if (!message.isEmpty()) {
            SCOPED_TRACE(fixture.name.toStdString() + ": content changed after signing");
            OpenFile file(dir, flipped_content);
            EXPECT_FALSE(verify_package_signature(file.fd(), key));
        }
    }
}

TEST(PackageVerificationTest, PathCheckUsesThePinnedKeyAndNeverFollowsLinks)
{
    QTemporaryDir dir;
    const FixtureCase fixture = fixture_cases().at(1);
    const QString package = dir.filePath("real.msi");
    write_file(package, fixture_message(fixture) + fixture.signature + "ZVSIG-01");
    EXPECT_TRUE(verify_authenticode_signature(package));
    ASSERT_TRUE(QFile::link(package, dir.filePath("link.msi")));
    EXPECT_FALSE(verify_authenticode_signature(dir.filePath("link.msi")));
    EXPECT_FALSE(verify_authenticode_signature(dir.filePath("missing.msi")));
}

TEST(PackageVerificationTest, Sha256IsComparedAsLowerCaseHexFromTheCurrentPosition)
{
    QTemporaryDir dir;
    const QByteArray bytes = fixture_message(fixture_cases().at(3));
    const QString digest = sha256_hex(bytes);
    struct Case {
        const char* name;
        qint64 position;
        QString expected;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"whole file", 0, digest, true},
        {"upper-case text", 0, digest.toUpper(), false},
        {"another digest", 0, sha256_hex("other"), false},
        {"empty text", 0, QString(), false},
        {"from an offset", 1048576, sha256_hex(bytes.mid(1048576)), true},
        {"whole digest from an offset", 1048576, digest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenFile file(dir, bytes);
        ASSERT_EQ(::lseek(file.fd(), c.position, SEEK_SET), c.position);
        EXPECT_EQ(file_matches_sha256(file.fd(), c.expected), c.matches);
    }
    EXPECT_FALSE(file_matches_sha256(-1, sha256_hex(QByteArray())));
}

TEST(PackageVerificationTest, ProgramsCarryTheirBuildInTheFileVersion)
{
    QTemporaryDir dir;
    write_file(dir.filePath("text"), "not a program");
    write_file(dir.filePath("elf-header-only"), QByteArray("\x7f" "ELF", 4) + QByteArray(60, '\0'));
    struct Case {
        const char* name;
        QString path;
        std::optional<FileVersionParts> parts;
    };
    const std::vector<Case> cases = {
        {"update helper", ZV_UPDATE_HELPER_PROGRAM, FileVersionParts{2, 3, 4, 404}},
        {"agent", ZV_AGENT_PROGRAM, FileVersionParts{2, 3, 4, 404}},
        {"crash handler", ZV_CRASH_HANDLER_PROGRAM, FileVersionParts{2, 3, 4, 404}},
        {"desktop stand-in of the next build", ZV_FAKE_DESKTOP_405, FileVersionParts{2, 3, 4, 405}},
        {"installer stand-in without a version", ZV_FAKE_INSTALLER, std::nullopt},
        {"text file", dir.filePath("text"), std::nullopt},
        {"truncated ELF file", dir.filePath("elf-header-only"), std::nullopt},
        {"missing file", dir.filePath("missing"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_file_version_parts(c.path), c.parts);
        EXPECT_EQ(read_file_version(c.path, 404), c.parts && (*c.parts)[3] == 404);
    }
    // The fourth part is 16 bits: a larger build number never matches.
    EXPECT_FALSE(read_file_version(ZV_UPDATE_HELPER_PROGRAM, 404 + 65536));
}

} // namespace
} // namespace zorvan::desktop::update_helper_test
