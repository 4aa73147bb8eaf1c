// Files the client library creates for a user are the user's alone, whatever the umask says.

#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace zorvan::desktop {
namespace {

int mode_of(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return static_cast<int>(info.st_mode & 0777);
}

TEST(PrivateDataTest, ANewStateDatabaseAndItsLogFilesAreOwnerOnly) {
    const mode_t saved = ::umask(022);
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString path = root.filePath("profiles/work/zorvanta-desktop.sqlite");
    {
        SqliteDesktopStateStore store(path);
        QString error;
        ASSERT_TRUE(store.open(&error)) << error.toStdString();
        ASSERT_TRUE(store.set_setting("app.appearance.theme", "dark", &error)) << error.toStdString();
        struct Case {
            QString path;
            int mode;
        };
        const std::vector<Case> cases = {
            {root.filePath("profiles"), 0700},
            {root.filePath("profiles/work"), 0700},
            {path, 0600},
            {path + "-wal", 0600},
            {path + "-shm", 0600},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path.toStdString());
            ASSERT_TRUE(QFile::exists(c.path));
            EXPECT_EQ(mode_of(c.path), c.mode);
        }
    }
    ::umask(saved);
}

TEST(PrivateDataTest, AnExistingDatabaseFolderIsUsedAsItIs) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    SqliteDesktopStateStore store(root.filePath("zorvanta-desktop.sqlite"));
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();
    EXPECT_EQ(mode_of(root.path()), 0755) << "tightening an installation is the start-up's job";
    EXPECT_EQ(mode_of(root.filePath("zorvanta-desktop.sqlite")), 0600);
}

} // namespace
} // namespace zorvan::desktop
