#include "desktop_client/vault/vault_download_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::desktop::vault {
namespace {

class VaultDownloadPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = QDir(folder_.path()).filePath("root");
        ASSERT_TRUE(QDir().mkpath(root_ + "/sub/deeper"));
        ASSERT_TRUE(QDir().mkpath(root_ + "/.zorvanta-sync"));
        ASSERT_TRUE(QDir().mkpath(folder_.path() + "/elsewhere"));
        ASSERT_TRUE(QFile::link(folder_.path() + "/elsewhere", root_ + "/linked"));
        ASSERT_TRUE(QDir().mkpath(root_ + "/sub/.x.bin.t.part"));
        ASSERT_TRUE(test_support::write_file(folder_.path() + "/elsewhere/target", "x"));
        ASSERT_TRUE(QFile::link(folder_.path() + "/elsewhere/target", root_ + "/sub/link.bin"));
    }
    QTemporaryDir folder_;
    QString root_;
};

TEST_F(VaultDownloadPathsTest, OutputAndPartialStayInsideTheRootAndAwayFromLinks) {
    struct Case {
        const char* name;
        QString output;
        QString partial;
        QString batch_id;
        const char* error; // null: accepted
    };
    const QString r = root_;
    const std::vector<Case> cases = {
        {"plain file in a sub folder", r + "/sub/a.bin", r + "/sub/.a.bin.t.part", "", nullptr},
        {"the root itself", r, r + "/.x.part", "", "Vault refused an unsafe local download path."},
        {"outside the root", folder_.path() + "/elsewhere/a.bin", r + "/.a.part", "",
         "Vault refused an unsafe local download path."},
        {"dot-dot out of the root", r + "/../x.bin", r + "/.x.part", "", "Vault refused an unsafe local download path."},
        {"a symlinked folder on the way", r + "/linked/a.bin", r + "/sub/.a.part", "",
         "A linked or non-folder item blocks the Vault download path."},
        {"a folder at the partial path", r + "/sub/x.bin", r + "/sub/.x.bin.t.part", "",
         "A linked or non-file item blocks the Vault download path."},
        {"a link at the output path", r + "/sub/link.bin", r + "/sub/.l.part", "",
         "A linked or non-file item blocks the Vault download path."},
        {"a missing folder on the way", r + "/missing/a.bin", r + "/sub/.a.part", "",
         "A linked or non-folder item blocks the Vault download path."},
        {"sync metadata folder of a sync batch", r + "/.zorvanta-sync/a.bin", r + "/sub/.a.part", "vault-sync:root",
         "Vault refused an unsafe local download path."},
        {"sync metadata folder in another letter case", r + "/.Zorvanta-Sync/a.bin", r + "/sub/.a.part",
         "vault-sync:root", "Vault refused an unsafe local download path."},
        {"sync metadata folder of an ordinary download", r + "/.zorvanta-sync/a.bin", r + "/sub/.a.part", "batch-1",
         nullptr},
        {"sync prefix is case-sensitive", r + "/.zorvanta-sync/a.bin", r + "/sub/.a.part", "Vault-Sync:root",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error = "stale";
        const bool accepted = check_download_paths(root_, c.batch_id, c.output, c.partial, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(accepted) << error.toStdString();
            EXPECT_TRUE(error.isEmpty());
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(error.toStdString(), c.error);
        }
    }
    QString error;
    EXPECT_TRUE(check_download_paths(QString(), "", folder_.path() + "/elsewhere/a.bin", folder_.path() + "/.a.part",
                                     &error))
        << "no root: any place";
}

TEST(VaultDownloadNames, SanitizerPartialNameAndLongPathForms) {
    struct NameCase {
        const char* name;
        QString input;
        QString expected;
    };
    const std::vector<NameCase> names = {
        {"reserved characters", "a<b>:c?.txt", "a_b__c_.txt"},
        {"trailing dots and spaces", " report.pdf. . ", "report.pdf"},
        {"only dots", "...", "vault-download.bin"},
        {"only dots and spaces", ". . ", "vault-download.bin"},
        {"folders are dropped", "dir/sub\\file.txt", "file.txt"},
        {"control characters", QString("a") + QChar(0x01) + "b", "a_b"},
        {"quote pipe star", "x\"y|z*", "x_y_z_"},
        {"empty", "", "vault-download.bin"},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_vault_download_file_name(c.input), c.expected);
    }
    EXPECT_EQ(download_partial_path("/data/report.pdf", "", "T"), "/data/.report.pdf.T.part");
    EXPECT_EQ(download_partial_path("/data/report.pdf", "/other/p.part", "T"), "/other/p.part");
    EXPECT_EQ(download_partial_path("/data/", "", "T"), "/data/.vault-download.T.part");
    struct PathCase {
        const char* name;
        QString input;
        QString expected;
    };
    const std::vector<PathCase> paths = {
        {"UNC", "\\\\server\\share\\f", "\\\\?\\UNC\\server\\share\\f"},
        {"drive", "C:\\x", "\\\\?\\C:\\x"},
        {"drive with slashes", "C:/x/y", "\\\\?\\C:\\x\\y"},
        {"already long", "\\\\?\\C:\\x", "\\\\?\\C:\\x"},
        {"device", "\\\\.\\pipe", "\\\\.\\pipe"},
        {"relative", "x\\y", "x\\y"},
    };
    for (const PathCase& c : paths) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_windows_long_path(c.input), c.expected);
    }
}

TEST(VaultLocalFileIdentity, IdentityTextNamesTheFileAndIgnoresOnlyTheChangeTime) {
    QTemporaryDir folder;
    const QString path = folder.filePath("f.bin");
    ASSERT_TRUE(test_support::write_file(path, "abc"));
    const LocalFileIdentity identity = file_identity_of_path(path);
    ASSERT_TRUE(identity.valid);
    const QJsonObject object = QJsonDocument::fromJson(identity.text.toUtf8()).object();
    EXPECT_EQ(object.keys(), (QStringList{"change_time", "file_id", "last_write", "size", "volume_serial"}));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    QByteArray id(16, '\0');
    for (int i = 0; i < 8; ++i) id[i] = static_cast<char>((static_cast<quint64>(st.st_ino) >> (8 * i)) & 0xFF);
    EXPECT_EQ(object["file_id"].toString(), QString::fromLatin1(id.toHex()));
    EXPECT_EQ(object["size"].toString(), "3");
    const qint64 mtime_100ns = static_cast<qint64>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
    EXPECT_EQ(object["last_write"].toString().toLongLong(), mtime_100ns + 116444736000000000LL);
    EXPECT_TRUE(identity.text.startsWith("{\"change_time\":\""));

    QJsonObject other_ctime = object;
    other_ctime["change_time"] = "1";
    QJsonObject four = object;
    four.remove("change_time");
    QJsonObject other_size = object;
    other_size["size"] = "4";
    QJsonObject numeric_size = object;
    numeric_size["size"] = 3;
    QJsonObject extra = object;
    extra["extra"] = "x";
    const auto text = [](const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); };
    struct Case {
        const char* name;
        QString stored;
        LocalFileIdentity current;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"same", identity.text, identity, true},
        {"only the change time differs", text(other_ctime), identity, true},
        {"stored without change time", text(four), identity, true},
        {"size differs", text(other_size), identity, false},
        {"size as a number", text(numeric_size), identity, false},
        {"current lacks the change time", identity.text, {text(four), true}, false},
        {"current has an extra key", identity.text, {text(extra), true}, false},
        {"not JSON", "x", identity, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_identity_matches_ignoring_change_time(c.stored, c.current), c.matches);
    }
    EXPECT_NE(text(other_ctime), identity.text) << "the exact comparison sees the change time";

    ASSERT_TRUE(QFile::link(path, folder.filePath("link")));
    EXPECT_FALSE(file_identity_of_path(folder.filePath("link")).valid) << "links are not followed";
    EXPECT_FALSE(file_identity_of_path(folder.path()).valid) << "folders have no identity";
    EXPECT_FALSE(file_identity_of_path(folder.filePath("missing")).valid);
    EXPECT_TRUE(path_exists(folder.filePath("link")));
    EXPECT_FALSE(path_exists(folder.filePath("missing")));
}

TEST(VaultPartialFile, NewPartialIsOwnerOnlyExclusiveAndWritesAreBoundToTheFile) {
    QTemporaryDir folder;
    const QString path = folder.filePath(".f.bin.t.part");
    const mode_t old_mask = ::umask(0);
    QFile partial;
    QString error;
    const bool created = create_download_output_file(&partial, path, false, &error);
    ::umask(old_mask);
    ASSERT_TRUE(created) << error.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only whatever the umask";
    EXPECT_TRUE(is_owned_by_current_user(partial.handle()));

    QFile again;
    EXPECT_FALSE(create_download_output_file(&again, path, false, &error)) << "never over an existing file";
    EXPECT_EQ(error, "Could not create the output file.");
    ASSERT_TRUE(QFile::link(path, folder.filePath("link.part")));
    EXPECT_FALSE(create_download_output_file(&again, folder.filePath("link.part"), true, &error))
        << "a link is not reopened";

    ASSERT_TRUE(partial.resize(8));
    const auto native = open_file_native_identity(partial);
    ASSERT_TRUE(native.has_value());
    const VaultDurableWriteReceipt written = write_block_at(native->first, native->second, 4, "wxyz");
    EXPECT_TRUE(written.written && written.closed);
    const VaultDurableWriteReceipt wrong = write_block_at(native->first, "0:other", 0, "ABCD");
    EXPECT_FALSE(wrong.written || wrong.closed) << "another file behind the descriptor";
    EXPECT_EQ(test_support::read_file(path).value_or(""), QByteArray("\0\0\0\0wxyz", 8));
    char back[4];
    EXPECT_TRUE(read_block_at(native->first, native->second, 4, back, 4));
    EXPECT_EQ(QByteArray(back, 4), "wxyz");
    partial.close();
}

TEST(VaultOutputCommit, NoReplaceCommitRefusesAnExistingOutputAndReplaceOverwrites) {
    QTemporaryDir folder;
    const QString root = folder.path();
    ASSERT_TRUE(QDir().mkpath(root + "/sub"));
    const QString partial = root + "/sub/.a.part";
    ASSERT_TRUE(test_support::write_file(partial, "data"));
    ASSERT_TRUE(test_support::write_file(root + "/sub/a.bin", "old"));
    EXPECT_EQ(commit_download_no_replace(partial, root + "/sub/a.bin", root), 1);
    EXPECT_EQ(test_support::read_file(root + "/sub/a.bin").value_or(""), "old");
    EXPECT_EQ(commit_download_no_replace(partial, root + "/sub/b.bin", QString()), 2) << "no root: no commit";
    EXPECT_EQ(commit_download_no_replace(partial, root + "/sub/b.bin", root), 0);
    EXPECT_EQ(test_support::read_file(root + "/sub/b.bin").value_or(""), "data");
    EXPECT_FALSE(QFile::exists(partial));
    ASSERT_TRUE(test_support::write_file(partial, "new"));
    EXPECT_TRUE(commit_download_replace(partial, root + "/sub/a.bin"));
    EXPECT_EQ(test_support::read_file(root + "/sub/a.bin").value_or(""), "new");
}

} // namespace
} // namespace zorvan::desktop::vault
