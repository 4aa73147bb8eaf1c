#include "desktop_client/crash_dumps/desktop_crash_dump.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

using zorvan::desktop::crash_dump_database_dir;
using zorvan::desktop::find_crashpad_handler;
using zorvan::desktop::sanitize_crash_process_name;

namespace {

const QString kHandler = QStringLiteral(ZV_BINARY_DIR "/bin/zorvanta-crash-handler");
const QString kProbe = QStringLiteral(ZV_BINARY_DIR "/tests/support/crash_probe/zorvanta-crash-probe");
constexpr int kProbeTimeoutMs = 30000;

struct ProbeRun {
    QProcess::ExitStatus exit_status = QProcess::NormalExit;
    int exit_code = -1;
    qint64 pid = 0;
    QStringList lines;

    QJsonObject status(int index = 0) const { return QJsonDocument::fromJson(lines.value(index).toUtf8()).object(); }
};

ProbeRun run_probe(const QStringList& arguments, const QString& handler_env = kHandler) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZORVANTA_CRASHPAD_HANDLER"), handler_env);
    // Under AddressSanitizer its own fault handler would otherwise take the crash first.
    const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(
        QStringLiteral("ASAN_OPTIONS"),
        (sanitizer.isEmpty() ? QString() : sanitizer + QLatin1Char(':')) + QStringLiteral("handle_segv=0"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(kProbe, arguments);
    ProbeRun run;
    if (!process.waitForStarted(kProbeTimeoutMs)) {
        return run;
    }
    run.pid = process.processId();
    process.waitForFinished(kProbeTimeoutMs);
    run.exit_status = process.exitStatus();
    run.exit_code = process.exitCode();
    run.lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

QStringList reports_in(const QString& database, const QString& set_name) {
    return QDir(database + QLatin1Char('/') + set_name).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
}

QJsonObject read_json(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(CrashDumpNamesTest, SanitisesProcessNames) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"  Desktop  ", "desktop"},
        {"My App!", "my-app"},
        {"..agent..", "agent"},
        {"", "process"},
        {"!!!", "process"},
        {"_-.", "process"},
        {"a  b\tc", "a-b-c"},
        {"Agent_2.x", "agent_2.x"},
        {"Über", "ber"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sanitize_crash_process_name(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected));
    }
}

TEST(CrashDumpNamesTest, DatabaseLiesInCrashDumpsUnderTheLogFolder) {
    EXPECT_EQ(crash_dump_database_dir("/logs/profiles/../main/", " Desktop "), "/logs/main/crash-dumps/desktop");
    EXPECT_EQ(crash_dump_database_dir("/logs//main", "agent"), "/logs/main/crash-dumps/agent");
}

TEST(CrashDumpNamesTest, HandlerComesFromTheEnvironmentOrBesideTheProgram) {
    const QByteArray saved = qgetenv("ZORVANTA_CRASHPAD_HANDLER");
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/zorvanta-crash-handler");
    struct Case {
        const char* name;
        QByteArray value;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"unset", QByteArray(), beside},
        {"blanks", "   ", beside},
        {"absolute with blanks", "  /opt/zv/handler  ", "/opt/zv/handler"},
        {"relative", "bin/handler", QDir::current().absoluteFilePath("bin/handler")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value.isNull()) {
            qunsetenv("ZORVANTA_CRASHPAD_HANDLER");
        } else {
            qputenv("ZORVANTA_CRASHPAD_HANDLER", c.value);
        }
        EXPECT_EQ(find_crashpad_handler(), c.expected);
    }
    if (saved.isNull()) {
        qunsetenv("ZORVANTA_CRASHPAD_HANDLER");
    } else {
        qputenv("ZORVANTA_CRASHPAD_HANDLER", saved);
    }
}

TEST(CrashDumpSetupTest, ACrashOnPurposeLeavesAReportWithTheAnnotations) {
    struct Case {
        const char* action;
        const char* signal_name;
        int signal_number;
    };
    const std::vector<Case> cases = {{"segv", "SIGSEGV", SIGSEGV}, {"abort", "SIGABRT", SIGABRT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        QTemporaryDir logs;
        const ProbeRun run =
            run_probe({"--base", logs.path(), "--name", " Agent ", "--version", "2.3.4", "--action", c.action});
        ASSERT_TRUE(run.status().value("enabled").toBool()) << run.lines.join('\n').toStdString();
        EXPECT_EQ(run.exit_status, QProcess::CrashExit);
        EXPECT_FALSE(run.lines.contains("still_running"));

        const QString database = logs.path() + "/crash-dumps/agent";
        EXPECT_EQ(run.status().value("database_path").toString(), database);
        const QStringList reports = reports_in(database, "completed");
        ASSERT_EQ(reports.size(), 1);
        const QJsonObject report = read_json(database + "/completed/" + reports.first());
        const QJsonObject annotations = report.value("annotations").toObject();
        EXPECT_EQ(annotations.value("product").toString(), "Zorvanta");
        EXPECT_EQ(annotations.value("process_type").toString(), "agent");
        EXPECT_EQ(annotations.value("version").toString(), "2.3.4");
        EXPECT_EQ(report.value("signal").toObject().value("name").toString(), c.signal_name);
        EXPECT_EQ(report.value("signal").toObject().value("number").toInt(), c.signal_number);
        EXPECT_EQ(report.value("process").toObject().value("pid").toInteger(), run.pid);
        EXPECT_FALSE(report.value("registers").toObject().isEmpty());
        EXPECT_FALSE(report.value("maps").toArray().isEmpty());
        EXPECT_FALSE(report.value("dump_without_crash").toBool());
    }
}

TEST(CrashDumpSetupTest, DumpingNowWritesAReportAndTheProgramGoesOn) {
    QTemporaryDir logs;
    const ProbeRun run = run_probe({"--base", logs.path(), "--name", "desktop", "--action", "dump-now"});
    EXPECT_EQ(run.exit_status, QProcess::NormalExit);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.lines.contains("dump_now=true"));
    EXPECT_TRUE(run.lines.contains("still_running"));
    const QString database = logs.path() + "/crash-dumps/desktop";
    const QStringList reports = reports_in(database, "completed");
    ASSERT_EQ(reports.size(), 1);
    const QJsonObject report = read_json(database + "/completed/" + reports.first());
    EXPECT_TRUE(report.value("dump_without_crash").toBool());
    EXPECT_EQ(report.value("annotations").toObject().value("process_type").toString(), "desktop");
}

TEST(CrashDumpSetupTest, ASecondSetUpReturnsTheFirstStatusAndStartsNothing) {
    QTemporaryDir logs;
    const ProbeRun run = run_probe({"--base", logs.path(), "--name", "agent", "--action", "setup-again"});
    ASSERT_GE(run.lines.size(), 2);
    EXPECT_TRUE(run.status(0).value("enabled").toBool());
    EXPECT_EQ(run.status(1), run.status(0));
    EXPECT_FALSE(QDir(logs.path() + "/other").exists());
}

TEST(CrashDumpSetupTest, AMissingHandlerIsReportedAndTheProgramGoesOn) {
    QTemporaryDir logs;
    struct Case {
        const char* name;
        QString handler_env;
    };
    const std::vector<Case> cases = {{"no such file", logs.path() + "/missing/handler"},
                                     {"a directory", logs.path()},
                                     {"blank falls back beside the program, where there is none", "  "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = run_probe({"--base", logs.path() + "/base", "--name", "agent"}, c.handler_env);
        const QString expected_handler = c.handler_env.trimmed().isEmpty()
                                             ? QFileInfo(kProbe).absolutePath() + "/zorvanta-crash-handler"
                                             : c.handler_env;
        EXPECT_FALSE(run.status().value("enabled").toBool());
        EXPECT_EQ(run.status().value("handler_path").toString(), expected_handler);
        EXPECT_EQ(run.status().value("error").toString(), "Crashpad handler was not found: " + expected_handler);
        EXPECT_EQ(run.status().value("database_path").toString(), logs.path() + "/base/crash-dumps/agent");
        EXPECT_TRUE(run.lines.contains("still_running"));
        EXPECT_FALSE(QDir(logs.path() + "/base").exists());
    }
}

TEST(CrashDumpSetupTest, UploadsAreSwitchedOffBeforeTheHandlerStarts) {
    QTemporaryDir logs;
    const ProbeRun run = run_probe({"--base", logs.path(), "--name", "agent"});
    ASSERT_TRUE(run.status().value("enabled").toBool());
    const QString database = logs.path() + "/crash-dumps/agent";
    EXPECT_EQ(read_json(database + "/settings.json").value("uploads_enabled"), QJsonValue(false));
    EXPECT_TRUE(QFile::exists(database + "/metrics/handler.json"));
}

TEST(CrashDumpSetupTest, WhenUploadsCannotBeSwitchedOffTheHandlerIsNotStarted) {
    QTemporaryDir logs;
    const QString database = logs.path() + "/crash-dumps/agent";
    ASSERT_TRUE(QDir().mkpath(database + "/settings.json")); // a folder where the settings file goes
    const ProbeRun run = run_probe({"--base", logs.path(), "--name", "agent"});
    EXPECT_FALSE(run.status().value("enabled").toBool());
    EXPECT_EQ(run.status().value("error").toString(), "Could not disable crash dump uploads");
    EXPECT_FALSE(QFile::exists(database + "/metrics/handler.json"));
    EXPECT_TRUE(run.lines.contains("still_running"));
}

TEST(CrashDumpSetupTest, AnUnusableLogFolderIsReported) {
    QTemporaryDir logs;
    const QString base = logs.path() + "/not-a-folder";
    QFile blocker(base);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const ProbeRun run = run_probe({"--base", base, "--name", "agent"});
    EXPECT_FALSE(run.status().value("enabled").toBool());
    EXPECT_EQ(run.status().value("error").toString(),
              "Could not create crash dump database: " + base + "/crash-dumps/agent");
}

TEST(CrashDumpSetupTest, PruningKeepsTheNewestTwentyReports) {
    struct Case {
        const char* name;
        int pending;
        int completed;
        int kept;
    };
    const std::vector<Case> cases = {{"25 reports", 10, 15, 20}, {"exactly 20", 8, 12, 20}, {"a few", 2, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir logs;
        const QString database = logs.path() + "/crash-dumps/agent";
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-10);
        QStringList newest_first;
        // Report i was made at start + i hours; they alternate between the two sets.
        for (int i = 0; i < c.pending + c.completed; ++i) {
            const QString set_name = i < c.pending ? "pending" : "completed";
            ASSERT_TRUE(QDir().mkpath(database + "/" + set_name));
            const QString name = QStringLiteral("report-%1.json").arg(i, 2, 10, QLatin1Char('0'));
            QFile file(database + "/" + set_name + "/" + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("{}");
            file.flush(); // a later flush would stamp the file again
            ASSERT_TRUE(file.setFileTime(start.addSecs(3600 * ((i * 7) % 25)), QFileDevice::FileModificationTime));
            file.close();
        }
        const ProbeRun run = run_probe({"--base", logs.path(), "--name", "agent"});
        ASSERT_TRUE(run.status().value("enabled").toBool());
        QStringList remaining = reports_in(database, "pending") + reports_in(database, "completed");
        EXPECT_EQ(remaining.size(), c.kept);
        // Every survivor is newer than every removed report.
        const int total = c.pending + c.completed;
        for (int i = 0; i < total; ++i) {
            const QString name = QStringLiteral("report-%1.json").arg(i, 2, 10, QLatin1Char('0'));
            const int age_rank = (i * 7) % 25;                                 // larger is newer
            const bool should_survive = total <= 20 || age_rank >= total - 20; // ranks are 0..24 at 25
            EXPECT_EQ(remaining.contains(name), should_survive) << name.toStdString();
        }
    }
}

} // namespace
