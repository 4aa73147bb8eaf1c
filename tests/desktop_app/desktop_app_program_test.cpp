#include "desktop_app/desktop_windows_job_launch.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "support/agent_program/agent_program.h"
#include "support/test_support.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace zorvan::desktop {
namespace {

using agent_test::AgentHome;

struct ProgramRun {
    int exit_code = 0;
    QProcess::ExitStatus status = QProcess::NormalExit;
    QString out;
    QString err;
};

// Every log file under a folder, recursively.
QStringList log_files_under(const QString& root) {
    QStringList found;
    QDirIterator it(root, {"*.log"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        found << it.next();
    }
    return found;
}

class DesktopAppProgramTest : public ::testing::Test {
protected:
    QProcessEnvironment environment() const {
        QProcessEnvironment env = home_.environment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ZV_AGENT_PATH", home_.path("no-agent-here"));
        env.remove("ZORVANTA_WEB_BASE_URL");
        env.remove(kWindowsJobLaunchMarker);
        env.remove("OPENSSL_CONF");
        return env;
    }

    ProgramRun run(const QString& program, const QStringList& arguments, const QProcessEnvironment& env) const {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted(30000));
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished(30000);
            ADD_FAILURE() << "program did not finish";
        }
        return {process.exitCode(), process.exitStatus(), QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }

    // A configuration that keeps the logs in one known folder.
    QString write_config(const QJsonObject& extra = {}) const {
        QJsonObject object = extra;
        object.insert("log_dir", home_.path("logs"));
        const QString path = home_.path("desktop-config.json");
        EXPECT_TRUE(test_support::write_file(path, QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return path;
    }

    QString desktop_log() const { return test_support::read_text(home_.path("logs/ZorvantaDesktop.log")); }

    AgentHome home_;
};

TEST_F(DesktopAppProgramTest, CommandLineAnswersWithoutStartingAnything) {
    const QString version = current_desktop_build_metadata().version;
    ASSERT_FALSE(version.isEmpty());
    const ProgramRun help = run(ZV_DESKTOP_PROGRAM, {"--help"}, environment());
    ASSERT_EQ(help.exit_code, 0) << help.err.toStdString();
    EXPECT_TRUE(help.out.contains("Usage: zorvanta_desktop")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("Load desktop config from <path>.")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("Displays help on commandline options.")) << help.out.toStdString();
    EXPECT_FALSE(help.out.contains("<executable_name>"));

    struct Case {
        std::string name;
        QStringList arguments;
        int exit_code;
        QString out;  // exact standard output; ignored when empty
    };
    const std::vector<Case> cases = {
        {"version", {"--version"}, 0, "Zorvanta " + version + "\n"},
        {"short version", {"-v"}, 0, "Zorvanta " + version + "\n"},
        {"help after an unknown option", {"--frobnicate", "-h"}, 0, help.out},
        {"help-all", {"--help-all"}, 0, help.out},
        {"question mark", {"-?"}, 0, help.out},
        {"help wins over version", {"--version", "--help"}, 0, help.out},
        {"unknown option", {"--frobnicate"}, 1, ""},
        {"missing value", {"--config"}, 1, ""},
        {"missing value of the long name", {"--config-file"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(ZV_DESKTOP_PROGRAM, c.arguments, environment());
        EXPECT_EQ(result.status, QProcess::NormalExit);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err.toStdString();
        if (!c.out.isEmpty()) {
            EXPECT_EQ(result.out, c.out);
        }
        EXPECT_EQ(log_files_under(home_.path()), QStringList{});
    }
}

TEST_F(DesktopAppProgramTest, UnusableConfigurationEndsBeforeLogging) {
    // An OpenSSL without SHA-256 cannot name the configuration's profile.
    const QString openssl_conf = home_.path("no-digests.cnf");
    ASSERT_TRUE(test_support::write_file(openssl_conf, "openssl_conf = openssl_init\n"
                                                       "[openssl_init]\nproviders = provider_sect\n"
                                                       "[provider_sect]\nnull = null_sect\n"
                                                       "[null_sect]\nactivate = 1\n"));
    QProcessEnvironment env = environment();
    env.insert("OPENSSL_CONF", openssl_conf);
    const ProgramRun result = run(ZV_DESKTOP_PROGRAM, {"--config", write_config()}, env);
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_EQ(result.exit_code, 1);
    // OpenSSL itself may complain first; the last line is ours.
    EXPECT_TRUE(result.err == "Could not hash the desktop config profile.\n" ||
                result.err.endsWith("\nCould not hash the desktop config profile.\n"))
        << result.err.toStdString();
    EXPECT_EQ(log_files_under(home_.path()), QStringList{});
}

TEST_F(DesktopAppProgramTest, EntryThatCannotBeCreatedEndsWithMinusOne) {
    const QString config = write_config({{"bootstrap_app_base_url", "http://127.0.0.1:9"},
                                         {"bootstrap_api_base_url", "http://127.0.0.1:9"}});
    const ProgramRun result =
        run(ZV_DESKTOP_APP_PROBE, {"run", "qrc:/qml/NoSuchEntry.qml", "--config", config}, environment());
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_EQ(result.exit_code, 255) << result.err.toStdString();  // -1 as a process status
    const QString log = desktop_log();
    EXPECT_TRUE(log.contains("desktop_agent unavailable")) << log.toStdString();
    // Qt names the missing entry in the log.
    EXPECT_TRUE(log.contains("qt category=") && log.contains("NoSuchEntry.qml")) << log.toStdString();
}

// A missing explicit file leaves the defaults usable: the start goes on and says why.
TEST_F(DesktopAppProgramTest, MissingExplicitConfigurationIsReportedAndStartUpGoesOn) {
    const QString missing = home_.path("missing-config.json");
    const ProgramRun result =
        run(ZV_DESKTOP_APP_PROBE, {"run", "qrc:/qml/NoSuchEntry.qml", "--config", missing}, environment());
    EXPECT_EQ(result.exit_code, 255) << result.err.toStdString();
    const QStringList logs = log_files_under(home_.path());
    ASSERT_EQ(logs.size(), 1) << logs.join(", ").toStdString();
    EXPECT_TRUE(logs.first().endsWith("/logs/ZorvantaDesktop.log")) << logs.first().toStdString();
    const QString log = test_support::read_text(logs.first());
    const qsizetype build = log.indexOf("desktop_build version=");
    const qsizetype config = log.indexOf("desktop_config error=");
    const qsizetype agent = log.indexOf("desktop_agent unavailable");
    EXPECT_TRUE(build >= 0 && build < config && config < agent) << log.toStdString();
    EXPECT_TRUE(log.contains("config_path=" + missing + " config_source=explicit")) << log.toStdString();
}

TEST_F(DesktopAppProgramTest, QtMessagesReachTheLogByLevel) {
    struct Case {
        std::string name;
        QString debug;
        bool debug_line;
    };
    const std::vector<Case> cases = {{"info level", "0", false}, {"debug level", "1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = home_.path("messages-" + c.debug);
        const ProgramRun result = run(ZV_DESKTOP_APP_PROBE, {"messages", dir, c.debug}, environment());
        EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
        const QString log = test_support::read_text(dir + "/ZorvantaDesktop.log");
        EXPECT_EQ(log.contains("qt category=zv.probe message=debug line"), c.debug_line) << log.toStdString();
        EXPECT_TRUE(log.contains("qt category=zv.probe message=info line")) << log.toStdString();
        EXPECT_TRUE(log.contains("qt category=zv.probe message=warning line")) << log.toStdString();
        EXPECT_TRUE(log.contains("qt category=zv.probe message=critical line")) << log.toStdString();
        EXPECT_TRUE(log.contains("qt category=default message=uncategorised line")) << log.toStdString();
    }
}

TEST_F(DesktopAppProgramTest, FatalQtMessageAborts) {
    const QString dir = home_.path("messages-fatal");
    const ProgramRun result = run(ZV_DESKTOP_APP_PROBE, {"messages", dir, "0", "fatal"}, environment());
    EXPECT_EQ(result.status, QProcess::CrashExit);
    // The abort waits for the log: the lines before it and the fatal line are all written.
    const QString log = test_support::read_text(dir + "/ZorvantaDesktop.log");
    EXPECT_TRUE(log.contains("qt category=default message=uncategorised line")) << log.toStdString();
    QString fatal_line;
    for (const QString& line : log.split('\n')) {
        fatal_line = line.contains("fatal_message=") ? line : fatal_line;
    }
    EXPECT_TRUE(fatal_line.contains("[ERROR]") && fatal_line.endsWith("qt category=default fatal_message=fatal line"))
        << log.toStdString();
}

} // namespace
} // namespace zorvan::desktop
