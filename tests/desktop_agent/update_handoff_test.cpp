#include "update_handoff_folders.h"

#include "support/test_support.h"

#include "desktop_client/updates/desktop_update_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace zorvan::desktop {
namespace {

using namespace windows_update_detail;
using update_test::HandoffFolders;
using update_test::kFakeHelper;

// How long a test waits for the helper, and how often it looks.
constexpr int kHelperWaitMs = 20000;
constexpr int kHelperPollMs = 5;

mode_t mode_of(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

void age_by_days(const QString& path, int days) {
    const timespec stamp{::time(nullptr) - days * 24 * 60 * 60, 0};
    const timespec times[2] = {stamp, stamp};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

WindowsUpdateHandoffRequest sample_request() {
    WindowsUpdateHandoffRequest request;
    request.package = QStringLiteral("/home/u/.local/share/updates/Zorvanta-2.3.5.msi");
    request.sha256 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    request.byte_size = 52428800;
    request.version_code = 405;
    request.profile = QStringLiteral("default");
    request.config = QStringLiteral("/etc/zorvanta/agent.json");
    return request;
}

TEST(UpdateHandoffTest, HandoffFileIsCompactWithTheEightKeysInOrder) {
    struct Case {
        const char* name;
        WindowsUpdateHandoffRequest request;
        QString installed_bin;
        qint64 pid;
        QByteArray expected;
    };
    WindowsUpdateHandoffRequest without_config = sample_request();
    without_config.config.clear();
    WindowsUpdateHandoffRequest awkward = sample_request();
    awkward.package = QStringLiteral("/tmp/a \"quoted\" \\ name \u00e9.msi");
    awkward.byte_size = 5000000000LL;
    const std::vector<Case> cases = {
        {"full request", sample_request(), "/opt/zorvanta/bin", 4321,
         R"({"agent_pid":4321,"byte_size":52428800,"config":"/etc/zorvanta/agent.json","installed_bin":"/opt/zorvanta/bin",)"
         R"("package":"/home/u/.local/share/updates/Zorvanta-2.3.5.msi","profile":"default",)"
         R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","version_code":405})"},
        {"no configuration path", without_config, "/opt/zorvanta/bin", 7,
         R"({"agent_pid":7,"byte_size":52428800,"config":"","installed_bin":"/opt/zorvanta/bin",)"
         R"("package":"/home/u/.local/share/updates/Zorvanta-2.3.5.msi","profile":"default",)"
         R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","version_code":405})"},
        {"escaped package path and a size beyond 32 bits", awkward, "/opt/zorvanta/bin", 7,
         "{\"agent_pid\":7,\"byte_size\":5000000000,\"config\":\"/etc/zorvanta/agent.json\","
         "\"installed_bin\":\"/opt/zorvanta/bin\",\"package\":\"/tmp/a \\\"quoted\\\" \\\\ name \xc3\xa9.msi\","
         "\"profile\":\"default\",\"sha256\":\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\","
         "\"version_code\":405}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handoff_json(c.request, c.installed_bin, c.pid), c.expected);
    }
}

TEST(UpdateHandoffTest, StartsTheHelperCopyInItsOwnFolderAndSeesItEnd) {
    HandoffFolders folders;
    qputenv("ZV_FAKE_UPDATE_HELPER_MODE", "wait");
    QString error;
    const std::shared_ptr<void> helper = start_handoff(sample_request(), folders.place(), &error);
    qunsetenv("ZV_FAKE_UPDATE_HELPER_MODE");
    ASSERT_TRUE(helper) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());

    const QStringList handoffs = folders.handoff_folders();
    ASSERT_EQ(handoffs.size(), 1);
    const QDir handoff(QDir(folders.staging_root).filePath(handoffs.first()));
    const QString report_path = handoff.filePath(QStringLiteral("helper-report.json"));
    ASSERT_TRUE(test_support::wait_until([&] { return QFileInfo::exists(report_path); }, kHelperWaitMs, kHelperPollMs));

    EXPECT_EQ(mode_of(folders.staging_root), 0700u);
    EXPECT_EQ(mode_of(handoff.path()), 0700u);
    EXPECT_EQ(handoff.entryList(QDir::Files, QDir::Name),
              (QStringList{"handoff.json", "helper-report.json", "zorvanta-update-helper"}));

    QFile report_file(report_path);
    ASSERT_TRUE(report_file.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(report_file.readAll()).object();
    EXPECT_EQ(report.value("arguments").toArray(), QJsonArray({"--install"}));
    EXPECT_EQ(report.value("working_directory").toString(), handoff.path());
    const QJsonObject seen = report.value("handoff").toObject();
    EXPECT_EQ(seen.size(), 8);
    EXPECT_EQ(seen.value("agent_pid").toInteger(), QCoreApplication::applicationPid());
    EXPECT_EQ(seen.value("installed_bin").toString(), QFileInfo(folders.agent_dir).absoluteFilePath());
    EXPECT_EQ(seen.value("package").toString(), sample_request().package);
    EXPECT_EQ(seen.value("version_code").toInteger(), 405);

    EXPECT_TRUE(process_running(helper));
    test_support::write_file(handoff.filePath(QStringLiteral("release")), "x");
    EXPECT_TRUE(test_support::wait_until([&] { return !process_running(helper); }, kHelperWaitMs, kHelperPollMs));
    EXPECT_FALSE(process_running(helper)) << "a reaped helper stays ended";
    EXPECT_TRUE(handoff.exists()) << "the hand-off folder outlives a started helper";
    EXPECT_FALSE(process_running({}));
}

TEST(UpdateHandoffTest, EachFailureGivesItsSentenceAndLeavesNoHandoffFolder) {
    struct Case {
        const char* name;
        std::function<void(HandoffFolders&)> arrange;
        ProcessStart start;
        QString expected;
    };
    const ProcessStart real = &start_process_in_user_session;
    const ProcessStart refused = [](const SignedInWindowsUser&, const QString&, const QString&, const QString&) {
        return std::shared_ptr<void>();
    };
    const std::vector<Case> cases = {
        {"helper missing beside the agent",
         [](HandoffFolders& f) { QFile::remove(QDir(f.agent_dir).filePath("zorvanta-update-helper")); }, real,
         "Could not stage the Windows update helper."},
        {"staging root below a regular file",
         [](HandoffFolders& f) {
             test_support::write_file(f.temp.filePath("data"), "x");
             f.staging_root = f.temp.filePath("data/updates");
         },
         real, "Could not create the Windows update directory."},
        {"staging root that others can write",
         [](HandoffFolders& f) {
             QDir().mkpath(f.staging_root);
             ::chmod(QFile::encodeName(f.staging_root).constData(), 0777);
         },
         real, "Could not create the Windows update directory."},
        {"staging root that is a symbolic link",
         [](HandoffFolders& f) {
             QDir().mkpath(f.temp.filePath("elsewhere"));
             QDir().mkpath(f.temp.filePath("data"));
             QFile::link(f.temp.filePath("elsewhere"), f.staging_root);
         },
         real, "Could not create the Windows update directory."},
        {"helper that cannot be executed",
         [](HandoffFolders& f) {
             ::chmod(QFile::encodeName(QDir(f.agent_dir).filePath("zorvanta-update-helper")).constData(), 0600);
         },
         real, "Could not start the Windows update helper in the signed-in session."},
        {"process start refused", [](HandoffFolders&) {}, refused,
         "Could not start the Windows update helper in the signed-in session."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandoffFolders folders;
        c.arrange(folders);
        QString error;
        EXPECT_FALSE(start_handoff(sample_request(), folders.place(c.start), &error));
        EXPECT_EQ(error, c.expected);
        EXPECT_TRUE(folders.handoff_folders().isEmpty()) << folders.handoff_folders().join(", ").toStdString();
        EXPECT_TRUE(QDir(folders.temp.filePath("elsewhere")).isEmpty());
    }
}

TEST(UpdateHandoffTest, HandoffFileIsWrittenWholeOrNotAtAll) {
    struct Case {
        const char* name;
        std::function<void(const QDir&)> arrange;
        bool written;
    };
    std::vector<Case> cases = {
        {"fresh folder", [](const QDir&) {}, true},
        {"earlier hand-off file replaced",
         [](const QDir& d) { test_support::write_file(d.filePath("handoff.json"), "{\"old\":1}"); }, true},
        {"name taken by a folder",
         [](const QDir& d) {
             d.mkdir("handoff.json");
             test_support::write_file(d.filePath("handoff.json/kept"), "x");
         },
         false},
    };
    // The superuser writes into a read-only folder anyway.
    if (::geteuid() != 0) {
        cases.push_back(
            {"read-only folder", [](const QDir& d) { ::chmod(QFile::encodeName(d.path()).constData(), 0500); }, false});
    }
    const QByteArray json = handoff_json(sample_request(), "/opt/zorvanta/bin", 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir temp;
        const QDir folder(temp.filePath("handoff-abc123"));
        ASSERT_TRUE(QDir().mkpath(folder.path()));
        c.arrange(folder);
        const QStringList before = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

        EXPECT_EQ(write_handoff_file(folder.path(), json), c.written);
        const QStringList after = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
        if (c.written) {
            EXPECT_EQ(after, QStringList{"handoff.json"});
            QFile file(folder.filePath("handoff.json"));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), json);
        } else {
            EXPECT_EQ(after, before) << "no temporary file is left behind";
            EXPECT_TRUE(QFileInfo::exists(folder.filePath("handoff.json/kept")) || before.isEmpty());
        }
    }
}

TEST(UpdateHandoffTest, SweepRemovesOnlyDayOldHandoffsWhoseHelperEnded) {
    QTemporaryDir temp;
    const QDir root(temp.path());
    auto make_handoff = [&](const QString& name, bool with_helper) {
        root.mkdir(name);
        const QDir folder(root.filePath(name));
        test_support::write_file(folder.filePath("handoff.json"), "{}");
        if (with_helper) {
            QFile::copy(kFakeHelper, folder.filePath("zorvanta-update-helper"));
        }
        return folder;
    };

    make_handoff("handoff-ended1", true);
    make_handoff("handoff-young1", true);
    const QDir running = make_handoff("handoff-runs01", true);
    const QDir foreign = make_handoff("handoff-other1", true);
    test_support::write_file(foreign.filePath("notes.txt"), "x");
    make_handoff("unrelated-old1", true);
    make_handoff("link-target", true);
    QFile::link(root.filePath("link-target"), root.filePath("handoff-link01"));

    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ZV_FAKE_UPDATE_HELPER_MODE", "wait");
    helper.setProcessEnvironment(environment);
    helper.start(running.filePath("zorvanta-update-helper"), {"--install"});
    ASSERT_TRUE(helper.waitForStarted());
    ASSERT_TRUE(test_support::wait_until([&] { return QFileInfo::exists(running.filePath("helper-report.json")); },
                                         kHelperWaitMs, kHelperPollMs));

    for (const char* name : {"handoff-ended1", "handoff-runs01", "handoff-other1", "unrelated-old1", "link-target"}) {
        age_by_days(root.filePath(name), 2);
    }
    age_by_days(root.filePath("handoff-link01"), 2);

    sweep_old_handoffs(root.path(), QDateTime::currentDateTimeUtc());

    EXPECT_FALSE(root.exists("handoff-ended1"));
    EXPECT_TRUE(root.exists("handoff-young1/zorvanta-update-helper"));
    EXPECT_TRUE(root.exists("handoff-runs01/zorvanta-update-helper")) << "its helper still runs";
    EXPECT_TRUE(root.exists("handoff-other1/notes.txt")) << "a folder with files of others is not emptied";
    EXPECT_TRUE(root.exists("unrelated-old1"));
    EXPECT_TRUE(root.exists("link-target/handoff.json")) << "a symbolic link is not followed";

    test_support::write_file(running.filePath("release"), "x");
    ASSERT_TRUE(helper.waitForFinished(20000));
    QFile::remove(running.filePath("release"));
    QFile::remove(running.filePath("helper-report.json"));
    age_by_days(running.path(), 2);
    sweep_old_handoffs(root.path(), QDateTime::currentDateTimeUtc());
    EXPECT_FALSE(root.exists("handoff-runs01")) << "removed once its helper ended";
}

TEST(UpdateHandoffTest, PublicEntryStagesFromTheAgentFolderUnderThePerUserRoot) {
    // The test binary's folder has no helper, so the hand-off stops at the copy, inside the data folder.
    QTemporaryDir temp;
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.path()));
    const QString root = default_update_staging_directory();
    QString error;
    const std::shared_ptr<void> helper = start_windows_update_handoff(sample_request(), &error);
    if (saved.isNull()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", saved);
    }

    EXPECT_FALSE(helper);
    EXPECT_EQ(error, "Could not stage the Windows update helper.");
    EXPECT_TRUE(root.startsWith(temp.path() + "/")) << root.toStdString();
    EXPECT_TRUE(root.endsWith("/updates"));
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_TRUE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
} // namespace zorvan::desktop
