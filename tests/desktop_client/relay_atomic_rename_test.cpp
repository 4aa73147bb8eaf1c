#include "desktop_client/files/relay_atomic_rename.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <vector>

namespace zorvan::desktop::relay {
namespace {

using test_support::read_file;
using test_support::write_file;

class RelayAtomicRenameTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }
    QTemporaryDir dir_;
};

TEST_F(RelayAtomicRenameTest, RequestsRefusedBeforeAnyCall) {
    ASSERT_TRUE(write_file(path("src"), "s"));
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder"));
    ASSERT_TRUE(QFile::link(path("src"), path("link")));
    struct Case {
        const char* name;
        QString source;
        QString target;
    };
    const std::vector<Case> cases = {
        {"blank source", "  ", path("t")},
        {"blank target", path("src"), ""},
        {"same after ./ and trailing slash", path("./src"), path("src/")},
        {"missing source", path("none"), path("t")},
        {"source is a folder", path("folder"), path("t")},
        {"source is a link", path("link"), path("t")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        RelayAtomicRenameOperations operations;
        operations.rename = [&calls](const QString&, const QString&) {
            ++calls;
            return RelayAtomicNoReplaceRenameResult{};
        };
        const auto result = relay_atomic_replace_rename_with(c.source, c.target, operations);
        EXPECT_EQ(result.status, RelayAtomicRenameStatus::rejected);
        EXPECT_EQ(result.win32_error, 0);
        EXPECT_TRUE(result.message.isEmpty());
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(read_file(path("src")), QByteArray("s"));
    EXPECT_FALSE(QFile::exists(path("t")));
}

TEST_F(RelayAtomicRenameTest, NoReplaceKeepsAnExistingTargetAndReplacingFlavourSucceeds) {
    ASSERT_TRUE(write_file(path("partial"), "new"));
    ASSERT_TRUE(write_file(path("final"), "old"));
    RelayAtomicRenameOperations none;
    const auto result = relay_atomic_replace_rename_with(path("partial"), path("final"), none);
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::target_exists);
    EXPECT_EQ(result.win32_error, EEXIST);
    EXPECT_FALSE(result.message.isEmpty());
    EXPECT_EQ(read_file(path("final")), QByteArray("old"));
    EXPECT_EQ(read_file(path("partial")), QByteArray("new"));

    EXPECT_TRUE(relay_atomic_replace_rename(path("partial"), path("final")));
    EXPECT_EQ(read_file(path("final")), QByteArray("new"));
    EXPECT_FALSE(QFile::exists(path("partial")));

    // Onto a free name the non-replacing flavour moves the file, telling the observer first.
    QStringList seen;
    RelayAtomicRenameOperations observed;
    observed.before_rename = [&seen](const QString& from, const QString& to) { seen << from << to; };
    EXPECT_EQ(relay_atomic_replace_rename_with(path("final"), dir_.path() + "/./moved", observed).status,
              RelayAtomicRenameStatus::ok);
    EXPECT_EQ(seen, QStringList({path("final"), path("moved")}));
    EXPECT_EQ(read_file(path("moved")), QByteArray("new"));
}

TEST_F(RelayAtomicRenameTest, LinkInTheParentChainOrMissingParentFails) {
    ASSERT_TRUE(QDir(dir_.path()).mkpath("real"));
    ASSERT_TRUE(QFile::link(path("real"), path("via")));
    ASSERT_TRUE(write_file(path("real/src"), "s"));
    ASSERT_TRUE(write_file(path("src"), "s"));
    struct Case {
        const char* name;
        QString source;
        QString target;
    };
    const std::vector<Case> cases = {
        {"link in the target's chain", path("src"), path("via/t")},
        {"link in the source's chain", path("via/src"), path("t")},
        {"missing target parent", path("src"), path("absent/t")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayAtomicRenameOperations none;
        const auto result = relay_atomic_replace_rename_with(c.source, c.target, none);
        EXPECT_EQ(result.status, RelayAtomicRenameStatus::failed);
        EXPECT_EQ(result.win32_error, EINVAL);
    }
    EXPECT_TRUE(QFile::exists(path("real/src")));
    EXPECT_TRUE(QFile::exists(path("src")));
    EXPECT_FALSE(QFile::exists(path("real/t")));
}

TEST_F(RelayAtomicRenameTest, MoveToAnotherFileSystemIsCrossVolume) {
    const QString tmpfs = QStringLiteral("/dev/shm");
    struct stat here {};
    struct stat there {};
    if (::stat(QFile::encodeName(dir_.path()).constData(), &here) != 0 ||
        ::stat(QFile::encodeName(tmpfs).constData(), &there) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    QTemporaryDir other(tmpfs + "/relay-rename-XXXXXX");
    ASSERT_TRUE(other.isValid());
    ASSERT_TRUE(write_file(path("src"), "s"));
    RelayAtomicRenameOperations none;
    const auto result = relay_atomic_replace_rename_with(path("src"), other.filePath("t"), none);
    EXPECT_EQ(result.status, RelayAtomicRenameStatus::cross_volume);
    EXPECT_EQ(result.win32_error, EXDEV);
    EXPECT_TRUE(QFile::exists(path("src")));
}

TEST_F(RelayAtomicRenameTest, ParentCreationAndPresence) {
    EXPECT_TRUE(ensure_relay_parent_directories(path("a/b/c")));
    EXPECT_TRUE(QFileInfo(path("a/b/c")).isDir());
    EXPECT_TRUE(ensure_relay_parent_directories(path("a/b/c")));
    ASSERT_TRUE(write_file(path("a/file"), "x"));
    EXPECT_FALSE(ensure_relay_parent_directories(path("a/file/d")));
    ASSERT_TRUE(QFile::link(path("a"), path("link")));
    EXPECT_FALSE(ensure_relay_parent_directories(path("link/b/new")));
    EXPECT_FALSE(QFileInfo::exists(path("a/b/new")));
    EXPECT_FALSE(ensure_relay_parent_directories(" "));

    EXPECT_TRUE(relay_path_entry_exists(path("a/file")));
    EXPECT_TRUE(relay_path_entry_exists(path("a")));
    ASSERT_TRUE(QFile::link(path("nowhere"), path("dangling")));
    EXPECT_TRUE(relay_path_entry_exists(path("dangling")));
    EXPECT_FALSE(relay_path_entry_exists(path("nowhere")));
    EXPECT_FALSE(relay_path_entry_exists(""));
    ASSERT_TRUE(write_file(path("locked"), "x"));
    ASSERT_TRUE(QFile::setPermissions(path("locked"), QFileDevice::Permissions()));
    EXPECT_TRUE(relay_path_entry_exists(path("locked")));
}

} // namespace
} // namespace zorvan::desktop::relay
