#include "desktop_client/config/desktop_executable_identity.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/native_secure_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <vector>

namespace zorvan::desktop {
namespace {

using zorvan::test_support::write_file;

TEST(ExecutableIdentityTest, HashesFilesAndNamesEachFailure) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    write_file(root + "/empty", {});
    write_file(root + "/abc", "abc");
    write_file(root + "/large", QByteArray(3 * 1048576 + 5, 'z'));
    ASSERT_TRUE(QFile::link(root + "/abc", root + "/link"));
    QDir(root).mkdir("folder");

    struct Case {
        const char* name;
        QString path;
        QString expected_path;
        QString sha256;
        QString error;
    };
    const std::vector<Case> cases = {
        {"empty path", "  ", "", "", "Executable path is empty."},
        {"empty file", root + "/empty", root + "/empty",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""},
        {"known bytes with spaces around", "  " + root + "/abc ", root + "/abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""},
        {"link resolves to its target", root + "/link", root + "/abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""},
        // Independent value: python3 hashlib.sha256(b"z" * (3 * 1048576 + 5)).
        {"several read chunks", root + "/large", root + "/large",
         "c2b61a09caa7ff7f3b0bfebb384e86923018b17022a071bb61af2c3d925db99e", ""},
        {"folder", root + "/folder", root + "/folder", "", "Executable was not found: " + root + "/folder"},
        {"missing", root + "/x/../missing", root + "/missing", "", "Executable was not found: " + root + "/missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentExecutableIdentity identity = expected_agent_identity(c.path);
        EXPECT_EQ(identity.path, c.expected_path);
        EXPECT_EQ(identity.sha256, c.sha256);
        EXPECT_EQ(identity.error, c.error);
        EXPECT_EQ(identity.is_valid(), c.error.isEmpty());
        EXPECT_EQ(identity.fingerprint(), c.sha256.left(12));
    }
}

TEST(ExecutableIdentityTest, UnreadableFileNamesTheReadError) {
    QTemporaryDir dir;
    const QString path = QFileInfo(dir.path()).canonicalFilePath() + "/locked";
    write_file(path, "x");
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));
    QFile probe(path);
    if (probe.open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "running with permission to read any file";
    }
    const AgentExecutableIdentity identity = expected_agent_identity(path);
    EXPECT_TRUE(identity.error.startsWith("Could not read executable " + path + ": ")) << identity.error.toStdString();
    EXPECT_FALSE(identity.is_valid());
}

TEST(ExecutableIdentityTest, SamePathResolvesDotSegmentsAndLinksButKeepsLetterCase) {
    QTemporaryDir dir;
    const QString real = QFileInfo(dir.path()).canonicalFilePath() + "/agent";
    write_file(real, "x");
    const QString link = QFileInfo(dir.path()).canonicalFilePath() + "/linked-agent";
    ASSERT_TRUE(QFile::link(real, link));
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    struct Case {
        const char* name;
        QString left;
        QString right;
        bool same;
    };
    const std::vector<Case> cases = {
        {"dot segments of a missing file", "/opt/zorvanta/./bin/../bin/agent", "/opt/zorvanta/bin/agent", true},
        {"surrounding white space", "  /opt/zorvanta/bin/agent ", "/opt/zorvanta/bin/agent", true},
        {"letter case differs", "/opt/Zorvanta/bin/agent", "/opt/zorvanta/bin/AGENT", false},
        {"another file name", "/opt/zorvanta/bin/agent", "/opt/zorvanta/bin/agent2", false},
        {"a link to the file", link, real, true},
        {"dot segments of an existing file", dir.path() + "/sub/../agent", real, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_executable_path(c.left, c.right), c.same);
    }
}

// The credential store seam: an in-memory store that can be told to fail.
class MemorySecureStore : public native::NativeSecureStore {
public:
    bool write(const QString& key, const QString& value, QString* error) override {
        if (!write_error.isEmpty()) {
            *error = write_error;
            return false;
        }
        values[key] = value;
        error->clear();
        return true;
    }
    std::optional<QString> read(const QString& key, QString* error) override {
        if (!read_error.isEmpty()) {
            *error = read_error;
            return std::nullopt;
        }
        error->clear();
        if (!values.contains(key)) {
            return std::nullopt;
        }
        return values.value(key);
    }
    bool remove(const QString& key, QString* error) override {
        values.remove(key);
        error->clear();
        return true;
    }

    QHash<QString, QString> values;
    QString read_error;
    QString write_error;
};

QString encoded(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

TEST(IpcAuthKeyTest, KeepsAValidKeyAndReplacesAnUnusableOne) {
    const QByteArray valid(32, '\xfb'); // encodes with the URL-safe characters "-" and "_"
    struct Case {
        const char* name;
        std::optional<QString> stored;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, true},
        {"valid key", encoded(valid), false},
        {"31 bytes", encoded(QByteArray(31, 'a')), true},
        {"33 bytes", encoded(QByteArray(33, 'a')), true},
        {"padded standard alphabet", QString::fromLatin1(valid.toBase64()), true},
        {"not base64", "not a key!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecureStore store;
        if (c.stored) {
            store.values["ipc_auth_key.v1"] = *c.stored;
        }
        QString error = "stale";
        const QByteArray key = load_or_create_ipc_auth_key(&store, &error);
        EXPECT_EQ(key.size(), 32);
        EXPECT_TRUE(error.isEmpty());
        const QString now_stored = store.values.value("ipc_auth_key.v1");
        EXPECT_EQ(now_stored.size(), 43);
        EXPECT_EQ(now_stored, encoded(key));
        EXPECT_EQ(key == valid, !c.replaced);
        EXPECT_EQ(load_or_create_ipc_auth_key(&store, &error), key) << "the second call finds the same key";
    }
}

TEST(IpcAuthKeyTest, FailuresYieldNoKeyAndLeaveTheEntry) {
    QString error;
    EXPECT_TRUE(load_or_create_ipc_auth_key(nullptr, &error).isEmpty());
    EXPECT_EQ(error, "No secure store configured");

    MemorySecureStore unreadable;
    unreadable.values["ipc_auth_key.v1"] = "kept";
    unreadable.read_error = "store locked";
    EXPECT_TRUE(load_or_create_ipc_auth_key(&unreadable, &error).isEmpty());
    EXPECT_EQ(error, "store locked");
    EXPECT_EQ(unreadable.values.value("ipc_auth_key.v1"), "kept");

    MemorySecureStore unwritable;
    unwritable.write_error = "disk full";
    EXPECT_TRUE(load_or_create_ipc_auth_key(&unwritable, &error).isEmpty());
    EXPECT_EQ(error, "disk full");
}

TEST(IpcAuthKeyTest, TwoFirstRunsDoNotShareAKey) {
    MemorySecureStore first;
    MemorySecureStore second;
    QString error;
    EXPECT_NE(load_or_create_ipc_auth_key(&first, &error), load_or_create_ipc_auth_key(&second, &error));
}

} // namespace
} // namespace zorvan::desktop
