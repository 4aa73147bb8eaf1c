#include "core/private_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace zorvan {
namespace {

class PrivatePathsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.isValid()); }

    std::string path(const QString& relative) const { return QFile::encodeName(root_.filePath(relative)).toStdString(); }

    static int mode_of(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return static_cast<int>(info.st_mode & 07777);
    }

    void make_file(const QString& relative, int mode) const {
        QFile file(root_.filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        ASSERT_EQ(::chmod(path(relative).c_str(), static_cast<mode_t>(mode)), 0);
    }

    QTemporaryDir root_;
};

TEST_F(PrivatePathsTest, MissingFoldersAreCreatedOwnerOnlyAndExistingParentsKeepTheirMode) {
    ASSERT_EQ(::chmod(path("").c_str(), 0755), 0);
    ASSERT_TRUE(make_private_directory(path("data/Zorvanta/profiles/work")));
    for (const char* level : {"data", "data/Zorvanta", "data/Zorvanta/profiles", "data/Zorvanta/profiles/work"}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(mode_of(path(level)), 0700);
    }
    EXPECT_EQ(mode_of(path("")), 0755) << "a folder that was there already is not ours to change";
    // Again on the same path: nothing to do, still true.
    EXPECT_TRUE(make_private_directory(path("data/Zorvanta/profiles/work")));
}

TEST_F(PrivatePathsTest, AFileInTheWayIsRefused) {
    make_file("blocker", 0600);
    errno = 0;
    EXPECT_FALSE(make_private_directory(path("blocker")));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(make_private_directory(path("blocker/below")));
    EXPECT_FALSE(make_private_directory(""));
}

TEST_F(PrivatePathsTest, FilesAreCreatedOwnerOnlyAndExistingOnesLoseOtherAccess) {
    struct Case {
        const char* name;
        int before;  // -1: missing
        int after;
    };
    const std::vector<Case> cases = {
        {"missing", -1, 0600},
        {"readable by all", 0644, 0600},
        {"executable by all", 0755, 0700},
        {"already private", 0600, 0600},
        {"owner read only", 0400, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name).replace(' ', '_');
        if (c.before >= 0) {
            make_file(name, c.before);
        }
        EXPECT_TRUE(make_private_file(path(name)));
        EXPECT_EQ(mode_of(path(name)), c.after);
    }
    ASSERT_TRUE(QDir(root_.path()).mkdir("folder"));
    EXPECT_FALSE(make_private_file(path("folder")));
}

TEST_F(PrivatePathsTest, AnEarlierTreeIsTightenedWithoutFollowingLinks) {
    ASSERT_TRUE(QDir(root_.path()).mkpath("data/profiles/work/logs"));
    for (const char* folder : {"data", "data/profiles", "data/profiles/work", "data/profiles/work/logs"}) {
        ASSERT_EQ(::chmod(path(folder).c_str(), 0755), 0);
    }
    make_file("data/profiles/work/zorvanta-desktop.sqlite", 0644);
    make_file("data/profiles/work/logs/ZorvantaAgent.log", 0664);
    make_file("outside.txt", 0644);
    ASSERT_EQ(::symlink(path("outside.txt").c_str(), path("data/profiles/link").c_str()), 0);

    tighten_private_tree(path("data"));

    struct Case {
        const char* path;
        int mode;
    };
    const std::vector<Case> cases = {
        {"data", 0700},
        {"data/profiles", 0700},
        {"data/profiles/work", 0700},
        {"data/profiles/work/logs", 0700},
        {"data/profiles/work/zorvanta-desktop.sqlite", 0600},
        {"data/profiles/work/logs/ZorvantaAgent.log", 0600},
        {"outside.txt", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mode_of(path(c.path)), c.mode);
    }
    tighten_private_tree(path("missing"));  // nothing there: nothing happens
}

TEST_F(PrivatePathsTest, FoldersOfAnotherUserAreRefusedAndNotEntered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing a folder to another user needs root";
    }
    constexpr uid_t kOtherUser = 65534;
    ASSERT_TRUE(QDir(root_.path()).mkpath("data/foreign"));
    make_file("data/foreign/file", 0644);
    ASSERT_EQ(::chmod(path("data/foreign").c_str(), 0755), 0);
    ASSERT_EQ(::chown(path("data/foreign").c_str(), kOtherUser, kOtherUser), 0);

    errno = 0;
    EXPECT_FALSE(make_private_directory(path("data/foreign")));
    EXPECT_EQ(errno, EPERM);
    tighten_private_tree(path("data"));
    EXPECT_EQ(mode_of(path("data/foreign")), 0755);
    EXPECT_EQ(mode_of(path("data/foreign/file")), 0644);
    EXPECT_EQ(mode_of(path("data")), 0700);
}

} // namespace
} // namespace zorvan
