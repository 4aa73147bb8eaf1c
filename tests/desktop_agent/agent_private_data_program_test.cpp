// The real agent keeps what it writes for a user to that user: a fresh data folder holds nothing
// that the group or others may read, and an installation left open by an earlier version is
// closed at start.

#include "support/agent_program/agent_program.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::desktop::agent_test {
namespace {

struct OpenEntry {
    QString path;
    int mode;
};

// Every folder and file under `root` (not `root` itself) that the group or others can use.
std::vector<OpenEntry> open_entries(const QString& root) {
    std::vector<OpenEntry> found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || S_ISLNK(info.st_mode) ||
            S_ISSOCK(info.st_mode)) {
            continue;
        }
        if ((info.st_mode & 077) != 0) {
            found.push_back({path, static_cast<int>(info.st_mode & 0777)});
        }
    }
    return found;
}

QString describe(const std::vector<OpenEntry>& entries) {
    QString text;
    for (const OpenEntry& entry : entries) {
        text += QStringLiteral("%1 %2\n").arg(entry.mode, 0, 8).arg(entry.path);
    }
    return text;
}

int mode_of(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return static_cast<int>(info.st_mode & 0777);
}

void stop(AgentProcess& agent) {
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0) << agent.standard_error().toStdString();
}

TEST(AgentPrivateDataProgramTest, AFreshDataFolderHoldsNothingOthersCanRead) {
    AgentHome home;
    AgentProcess agent(home, {"--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
    // While it runs the database has its -wal and -shm files beside it.
    const QStringList expected = {home.database_path("t1"), home.database_path("t1") + "-wal",
                                  home.database_path("t1") + "-shm", home.log_path("t1"),
                                  home.path("data/Zorvanta/Zorvanta/credentials")};
    for (const QString& path : expected) {
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    }
    std::vector<OpenEntry> open = open_entries(home.path("data"));
    EXPECT_TRUE(open.empty()) << describe(open).toStdString();
    stop(agent);
    open = open_entries(home.path("data"));
    EXPECT_TRUE(open.empty()) << describe(open).toStdString();
}

TEST(AgentPrivateDataProgramTest, AnInstallationLeftOpenIsClosedAtStart) {
    AgentHome home;
    const QString profile = home.path("data/Zorvanta/Zorvanta/profiles/t1");
    ASSERT_TRUE(QDir().mkpath(profile + "/logs"));
    ASSERT_TRUE(QDir().mkpath(home.path("data/Zorvanta/Zorvanta/updates")));
    for (const QString& name : {QString("zorvanta-desktop.sqlite"), QString("logs/ZorvantaAgent_20240101.log"),
                                QString("../../updates/Zorvanta-update.partial")}) {
        QFile file(profile + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        ASSERT_TRUE(QFile::setPermissions(file.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                               QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    // A file the user keeps elsewhere and links in is not ours to change.
    QFile outside(home.path("home/notes.txt"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    ASSERT_EQ(::chmod(QFile::encodeName(outside.fileName()).constData(), 0644), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside.fileName()).constData(),
                        QFile::encodeName(profile + "/notes-link").constData()),
              0);
    ASSERT_FALSE(open_entries(home.path("data")).empty());

    AgentProcess agent(home, {"--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
    const std::vector<OpenEntry> open = open_entries(home.path("data"));
    EXPECT_TRUE(open.empty()) << describe(open).toStdString();
    EXPECT_EQ(mode_of(outside.fileName()), 0644);
    stop(agent);
}

TEST(AgentPrivateDataProgramTest, AConfiguredSharedLogFolderKeepsItsModeButOurLogsAreClosed) {
    AgentHome home;
    const QString shared = home.path("shared-logs");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0755), 0);
    QFile other(shared + "/someone-else.txt");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    ASSERT_EQ(::chmod(QFile::encodeName(other.fileName()).constData(), 0644), 0);
    QProcessEnvironment environment = home.environment();
    environment.insert("ZORVANTA_DESKTOP_LOG_DIR", shared);

    AgentProcess agent(home, {"--profile", "t1"}, environment);
    ASSERT_TRUE(wait_for_text(shared + "/ZorvantaAgent.log", "desktop_agent ready"));
    EXPECT_EQ(mode_of(shared + "/ZorvantaAgent.log"), 0600);
    EXPECT_EQ(mode_of(shared), 0755);
    EXPECT_EQ(mode_of(other.fileName()), 0644);
    stop(agent);
}

} // namespace
} // namespace zorvan::desktop::agent_test
