#include "desktop_client/files/desktop_upload_source.h"
#include "desktop_client/files/local_file_stat.h"
#include "native_relay/cloud_recipient_cleanup.h"
#include "native_relay/cloud_test_support.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

using namespace cloud_test;
using Result = CloudPartialCleanupResult;

constexpr char kUnverifiable[] = "Cloud staging ownership could not be verified.";
constexpr char kDirectoryChanged[] = "Cloud staging directory ownership changed.";
constexpr char kPartialChanged[] = "Cloud partial file ownership changed.";

class CloudRecipientCleanupTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = QDir(dir.path()).canonicalPath();
        staging = root + QStringLiteral("/staging");
        marker = root + QStringLiteral("/marker.txt");
        ASSERT_TRUE(QDir().mkpath(staging));
        ASSERT_TRUE(test_support::write_file(marker, "keep"));
    }
    void TearDown() override { EXPECT_TRUE(QFile::exists(marker)) << "a file outside the staging folder went"; }

    QString partial(const QString& suffix = QStringLiteral(".part")) const {
        return staging + QLatin1Char('/') + QString::fromLatin1(kFileId) + suffix;
    }
    // A partial file and the checkpoint that recorded its identity when it was made.
    CloudCheckpoint make_partial(const QString& suffix = QStringLiteral(".part")) {
        EXPECT_TRUE(test_support::write_file(partial(suffix), "partial bytes"));
        CloudCheckpoint c = receive_checkpoint(staging);
        c.partial_path = partial(suffix);
        QFile file(c.partial_path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QString error;
        c.recipient_destination_identity = desktop::read_open_file_identity(file, &error);
        EXPECT_FALSE(c.recipient_destination_identity.isEmpty());
        return c;
    }

    QTemporaryDir dir;
    QString root;
    QString staging;
    QString marker;
};

TEST_F(CloudRecipientCleanupTest, IdentityTextIsTheOpenFileIdentityForm) {
    QString error = QStringLiteral("stale");
    const QString identity = owned_directory_identity(staging, &error);
    EXPECT_TRUE(error.isEmpty());
    const auto st = desktop::stat_path_no_follow(staging);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(identity, QStringLiteral("%1:%2").arg(st->device_id).arg(st->inode, 32, 16, QLatin1Char('0')));
    const CloudCheckpoint c = make_partial();
    const int fd = ::open(QFile::encodeName(c.partial_path).constData(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(file_handle_identity(fd, false), c.recipient_destination_identity);
    EXPECT_TRUE(file_handle_identity(fd, true).isEmpty());
    ::close(fd);
    EXPECT_TRUE(owned_directory_identity(staging + QLatin1Char('/'), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Cloud staging directory is invalid."));
    EXPECT_TRUE(owned_directory_identity(QStringLiteral("/"), &error).isEmpty());
    EXPECT_TRUE(owned_directory_identity(root + QStringLiteral("/absent"), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Could not verify cloud staging directory ownership."));
}

TEST_F(CloudRecipientCleanupTest, PartialRemovalTable) {
    struct Case {
        const char* name;
        // Prepares the disk and returns the checkpoint; may change the staging folder path used.
        std::function<CloudCheckpoint(CloudRecipientCleanupTest&, QString& staging_arg, bool& creation)> arrange;
        Result result;
        const char* message;
        bool partial_remains;
    };
    const std::vector<Case> cases = {
        {"an owned partial", [](auto& t, QString&, bool&) { return t.make_partial(); }, Result::removed, "", false},
        {"an owned .partial", [](auto& t, QString&, bool&) { return t.make_partial(QStringLiteral(".partial")); },
         Result::removed, "", false},
        {"the creation form",
         [](auto& t, QString&, bool& creation) {
             creation = true;
             return t.make_partial(QStringLiteral(".partial.cloud-creation"));
         },
         Result::removed, "", false},
        {"a creation name in the ordinary form",
         [](auto& t, QString&, bool&) { return t.make_partial(QStringLiteral(".partial.cloud-creation")); },
         Result::refused, kUnverifiable, true},
        {"a partial named F.tmp", [](auto& t, QString&, bool&) { return t.make_partial(QStringLiteral(".tmp")); },
         Result::refused, kUnverifiable, true},
        {"a missing partial",
         [](auto& t, QString&, bool&) {
             CloudCheckpoint c = t.make_partial();
             QFile::remove(c.partial_path);
             return c;
         },
         Result::absent, "", false},
        {"a missing staging folder",
         [](auto& t, QString&, bool&) {
             CloudCheckpoint c = t.make_partial();
             QDir(t.staging).removeRecursively();
             return c;
         },
         Result::absent, "", false},
        {"no destination identity recorded",
         [](auto& t, QString&, bool&) {
             CloudCheckpoint c = t.make_partial();
             c.recipient_destination_identity.clear();
             return c;
         },
         Result::refused, kPartialChanged, true},
        {"a partial replaced by another file",
         [](auto& t, QString&, bool&) {
             CloudCheckpoint c = t.make_partial();
             QFile::rename(c.partial_path, t.root + QStringLiteral("/moved"));
             test_support::write_file(c.partial_path, "other");
             return c;
         },
         Result::refused, kPartialChanged, true},
        {"a partial replaced by a link to the marker",
         [](auto& t, QString&, bool&) {
             CloudCheckpoint c = t.make_partial();
             QFile::remove(c.partial_path);
             QFile::link(t.marker, c.partial_path);
             return c;
         },
         Result::refused, kPartialChanged, true},
        {"a staging path with /./",
         [](auto& t, QString& staging_arg, bool&) {
             staging_arg = t.root + QStringLiteral("/./staging");
             return t.make_partial();
         },
         Result::refused, kUnverifiable, true},
        {"a staging folder replaced by a link",
         [](auto& t, QString&, bool&) {
             CloudCheckpoint c = t.make_partial();
             QDir().rename(t.staging, t.root + QStringLiteral("/elsewhere"));
             QFile::link(t.root + QStringLiteral("/elsewhere"), t.staging);
             return c;
         },
         Result::refused, kUnverifiable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(root).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(staging));
        ASSERT_TRUE(test_support::write_file(marker, "keep"));
        QString identity_error;
        const QString identity = owned_directory_identity(staging, &identity_error);
        ASSERT_FALSE(identity.isEmpty());
        QString staging_arg = staging;
        bool creation = false;
        const CloudCheckpoint checkpoint = c.arrange(*this, staging_arg, creation);
        const bool existed = QFileInfo(checkpoint.partial_path).exists() || QFileInfo(checkpoint.partial_path).isSymLink();
        QString error = QStringLiteral("stale");
        EXPECT_EQ(remove_owned_cloud_partial(checkpoint, staging_arg, identity, &error, creation), c.result);
        EXPECT_EQ(error, QString::fromLatin1(c.message));
        const QFileInfo after(checkpoint.partial_path);
        EXPECT_EQ(after.exists() || after.isSymLink(), existed && c.partial_remains);
        EXPECT_TRUE(QFile::exists(marker));
        if (QFileInfo(root + QStringLiteral("/elsewhere")).exists()) {
            EXPECT_TRUE(QFile::exists(root + QStringLiteral("/elsewhere/") + QString::fromLatin1(kFileId) +
                                      QStringLiteral(".part")));
        }
    }
}

TEST_F(CloudRecipientCleanupTest, DirectoryRemovalTable) {
    QString error;
    // Deleted and made again while the test holds the old folder open, so the inode differs.
    {
        const QString identity = owned_directory_identity(staging, &error);
        const int held = ::open(QFile::encodeName(staging).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_TRUE(QDir().rmdir(staging));
        ASSERT_TRUE(QDir().mkdir(staging));
        EXPECT_NE(owned_directory_identity(staging, &error), identity);
        EXPECT_FALSE(remove_owned_directory(staging, identity, &error));
        EXPECT_EQ(error, QString::fromLatin1(kDirectoryChanged));
        EXPECT_TRUE(QFileInfo(staging).isDir());
        const CloudCheckpoint c = make_partial();
        EXPECT_EQ(remove_owned_cloud_partial(c, staging, identity, &error), Result::refused);
        EXPECT_EQ(error, QString::fromLatin1(kDirectoryChanged));
        EXPECT_TRUE(QFile::exists(c.partial_path));
        ::close(held);
        QFile::remove(c.partial_path);
    }
    // A non-empty folder stays and counts as done.
    {
        const QString identity = owned_directory_identity(staging, &error);
        ASSERT_TRUE(test_support::write_file(staging + QStringLiteral("/left.bin"), "x"));
        EXPECT_TRUE(remove_owned_directory(staging, identity, &error));
        EXPECT_TRUE(error.isEmpty());
        EXPECT_TRUE(QFile::exists(staging + QStringLiteral("/left.bin")));
        QFile::remove(staging + QStringLiteral("/left.bin"));
    }
    // Paths that are not clean are refused before anything is opened.
    {
        const QString identity = owned_directory_identity(staging, &error);
        for (const QString& path : {staging + QLatin1Char('/'), root + QStringLiteral("/./staging"), QStringLiteral("/"),
                                    QStringLiteral("staging")}) {
            SCOPED_TRACE(path.toStdString());
            EXPECT_FALSE(remove_owned_directory(path, identity, &error));
            EXPECT_EQ(error, QStringLiteral("Cloud staging directory ownership could not be verified."));
        }
        EXPECT_FALSE(remove_owned_directory(staging, QString(), &error));
        EXPECT_TRUE(QFileInfo(staging).isDir());
    }
    // Replaced by a link to another folder: refused, and the other folder keeps its files.
    {
        const QString identity = owned_directory_identity(staging, &error);
        const QString elsewhere = root + QStringLiteral("/elsewhere");
        ASSERT_TRUE(QDir().mkdir(elsewhere));
        ASSERT_TRUE(QDir().rmdir(staging));
        ASSERT_TRUE(QFile::link(elsewhere, staging));
        EXPECT_FALSE(remove_owned_directory(staging, identity, &error));
        EXPECT_EQ(error, QString::fromLatin1(kUnverifiable));
        EXPECT_TRUE(QFileInfo(elsewhere).isDir());
        EXPECT_TRUE(QFileInfo(staging).isSymLink());
        ASSERT_TRUE(QFile::remove(staging));
        ASSERT_TRUE(QDir().mkdir(staging));
    }
    // An empty owned folder goes; once gone, it counts as removed.
    {
        const QString identity = owned_directory_identity(staging, &error);
        EXPECT_TRUE(remove_owned_directory(staging, identity, &error));
        EXPECT_FALSE(QFileInfo::exists(staging));
        EXPECT_TRUE(remove_owned_directory(staging, identity, &error));
        EXPECT_TRUE(error.isEmpty());
    }
    EXPECT_TRUE(owned_directory_root_ready(root, &error));
}

}  // namespace
}  // namespace zorvan::native
