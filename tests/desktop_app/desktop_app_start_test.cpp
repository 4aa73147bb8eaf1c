#include "desktop_app/agent_launch_scene.h"
#include "desktop_app/desktop_windows_job_launch.h"
#include "service/test_service.h"
#include "support/agent_program/agent_program.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvan::desktop {
namespace {

using agent_test::AgentHome;

// The line of the log that holds `needle`, or an empty text.
QString line_with(const QString& log, const QString& needle) {
    for (const QString& line : log.split('\n')) {
        if (line.contains(needle)) {
            return line;
        }
    }
    return {};
}

// The application against the stand-in service, in its own temporary home, with the agent that
// lies beside it in the build's program folder.
class DesktopAppStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        config_path_ = home_.path("desktop-config.json");
        const QString url = service_.base_url().toString();
        const QJsonObject config{
            {"bootstrap_app_base_url", url}, {"bootstrap_api_base_url", url}, {"log_dir", home_.path("logs")}};
        ASSERT_TRUE(test_support::write_file(config_path_, QJsonDocument(config).toJson(QJsonDocument::Compact)));
    }

    void TearDown() override {
        for (const qint64 pid : launch_test::processes_mentioning(config_path_)) {
            EXPECT_TRUE(launch_test::stop_process(pid)) << "process " << pid << " did not stop on SIGTERM";
        }
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = home_.environment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("ZV_AGENT_PATH");
        env.remove("ZORVANTA_WEB_BASE_URL");
        env.remove(kWindowsJobLaunchMarker);
        return env;
    }

    // Starts the application, waits until `ready` (by default: the last start-up line is in the
    // log), stops it with SIGTERM and returns its exit code; its standard error goes to `err`.
    int run_until_started(const QProcessEnvironment& env, QString* err = nullptr,
                          const std::function<bool()>& ready = {}) {
        QProcess app;
        app.setProcessEnvironment(env);
        const qsizetype earlier = desktop_log().count("desktop_bootstrap endpoint=");
        app.start(ZV_DESKTOP_PROGRAM, {"--config-file", "  " + config_path_ + "  "});
        EXPECT_TRUE(app.waitForStarted(30000));
        const bool started = test_support::wait_until(
            [&] { return ready ? ready() : desktop_log().count("desktop_bootstrap endpoint=") > earlier; }, 60000,
            10);
        EXPECT_TRUE(started) << desktop_log().toStdString();
        // The window is still there when the stop arrives.
        EXPECT_EQ(app.state(), QProcess::Running) << app.readAllStandardError().toStdString();
        test_support::signal_process(app.processId(), SIGTERM);
        if (!app.waitForFinished(60000)) {
            app.kill();
            app.waitForFinished(30000);
            ADD_FAILURE() << "the application did not end on SIGTERM";
        }
        if (err != nullptr) {
            *err = QString::fromLocal8Bit(app.readAllStandardError());
        }
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        return app.exitCode();
    }

    QString desktop_log() const { return test_support::read_text(home_.path("logs/ZorvantaDesktop.log")); }

    void expect_no_qrc_complaints() const {
        for (const QString& line : desktop_log().split('\n')) {
            if (line.contains("qt category=") && line.contains("qrc:/")) {
                ADD_FAILURE() << "Qt reported: " << line.toStdString();
            }
        }
    }

    test_support::TestService service_;
    AgentHome home_;
    QString config_path_;
};

TEST_F(DesktopAppStartTest, NormalStartLogsInOrderStartsTheAgentAndEndsOnSigterm) {
    QProcessEnvironment env = environment();
    // A relaunched copy reports its parent's flags and passes the marker to nobody.
    env.insert(kWindowsJobLaunchMarker, "4096");
    ASSERT_EQ(run_until_started(env), 0) << desktop_log().toStdString();
    const QString log = desktop_log();
    const std::vector<QString> order = {
        "Starting Application",
        "desktop_app windows_launch pid=",
        "desktop_app crash_dumps enabled=",
        "desktop_app start config_path=" + config_path_ + " config_source=explicit",
        "desktop_build version=",
        "desktop_agent connected endpoint=",
        "desktop_state path=",
        "desktop_bootstrap endpoint=" + service_.base_url().toString(QUrl::RemovePath),
    };
    qsizetype at = 0;
    for (const QString& needle : order) {
        SCOPED_TRACE(needle.toStdString());
        const qsizetype found = log.indexOf(needle, at);
        ASSERT_GE(found, 0) << log.toStdString();
        at = found + needle.size();
    }
    const QString launch = line_with(log, "desktop_app windows_launch");
    EXPECT_TRUE(launch.contains("in_job=false job_flags=unknown origin_job_flags=4096 "
                                "outcome=replacement_outside_jobs win32_error=0"))
        << launch.toStdString();
    EXPECT_TRUE(line_with(log, "desktop_agent connected").contains(" started=true ")) << log.toStdString();
    EXPECT_TRUE(line_with(log, "desktop_state path=").contains("open=true error=")) << log.toStdString();
    EXPECT_FALSE(log.contains("desktop_config error=")) << log.toStdString();
    EXPECT_FALSE(log.contains("legacy_web_base_override"));
    expect_no_qrc_complaints();

    // The agent outlives the application and never saw the marker.
    const QList<qint64> agents = launch_test::processes_mentioning(config_path_);
    ASSERT_EQ(agents.size(), 1);
    const QByteArray environ = test_support::read_file("/proc/" + QString::number(agents.first()) + "/environ")
                                   .value_or(QByteArray());
    EXPECT_FALSE(environ.isEmpty());
    EXPECT_FALSE(environ.contains(kWindowsJobLaunchMarker));

    // Started again, the application finds that agent and starts no second one.
    ASSERT_EQ(run_until_started(environment()), 0);
    const QString again = desktop_log();
    EXPECT_EQ(again.count(" started=false "), 1) << again.toStdString();
    EXPECT_TRUE(line_with(again.mid(log.size()), "desktop_agent connected").contains(" started=false "));
    EXPECT_EQ(launch_test::processes_mentioning(config_path_), agents);
    expect_no_qrc_complaints();
}

TEST_F(DesktopAppStartTest, WindowOpensWhateverStartUpCouldNotHave) {
    struct Case {
        std::string name;
        std::vector<std::pair<QString, QString>> environment;
        QString blocking_file;  // made a plain file before the start
        std::vector<QString> lines;
        std::vector<QString> absent;
    };
    const std::vector<Case> cases = {
        {"missing agent",
         {{"ZV_AGENT_PATH", home_.path("no-agent-here")}},
         {},
         {"[WARNING]", "desktop_agent unavailable endpoint="},
         {"desktop_agent connected"}},
        {"blank web override",
         {{"ZV_AGENT_PATH", home_.path("no-agent-here")}, {"ZORVANTA_WEB_BASE_URL", "   "}},
         {},
         {"desktop_bootstrap endpoint="},
         {"legacy_web_base_override"}},
        {"web override",
         {{"ZV_AGENT_PATH", home_.path("no-agent-here")},
          {"ZORVANTA_WEB_BASE_URL", " https://Web.Example:8443/app "}},
         {},
         {"[WARNING]", "legacy_web_base_override endpoint=https://web.example\n"},
         {"8443"}},
        {"state folder is a file",
         {{"ZV_AGENT_PATH", home_.path("no-agent-here")}},
         "data/Zorvanta",
         {"desktop_state path=", "open=false error="},
         {"open=true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(home_.path("logs/ZorvantaDesktop.log"));
        QDir(home_.path("data")).removeRecursively();
        QDir().mkpath(home_.path("data"));
        if (!c.blocking_file.isEmpty()) {
            ASSERT_TRUE(test_support::write_file(home_.path(c.blocking_file), "not a folder"));
        }
        QProcessEnvironment env = environment();
        for (const auto& [name, value] : c.environment) {
            env.insert(name, value);
        }
        EXPECT_EQ(run_until_started(env), 0);
        const QString log = desktop_log();
        qsizetype at = 0;
        for (const QString& needle : c.lines) {
            const qsizetype found = log.indexOf(needle, at);
            EXPECT_GE(found, 0) << needle.toStdString() << "\n" << log.toStdString();
            at = found < 0 ? at : found;
        }
        for (const QString& needle : c.absent) {
            EXPECT_FALSE(log.contains(needle)) << needle.toStdString();
        }
        expect_no_qrc_complaints();
    }
}

// Without a log file the application still runs: every later log call is dropped.
TEST_F(DesktopAppStartTest, LogFolderThatIsAFileLeavesTheWindowRunning) {
    ASSERT_TRUE(test_support::write_file(home_.path("logs"), "not a folder"));
    QProcessEnvironment env = environment();
    env.insert("ZV_AGENT_PATH", home_.path("no-agent-here"));
    // The state database is opened after the logger: once it exists, start-up went past it.
    const auto state_created = [this] {
        QDirIterator it(home_.path("data"), {"zorvanta-desktop.sqlite"}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext();
    };
    QString err;
    EXPECT_EQ(run_until_started(env, &err, state_created), 0);
    EXPECT_FALSE(err.isEmpty());
    EXPECT_TRUE(QFileInfo(home_.path("logs")).isFile());
}

// The agent that ZV_AGENT_PATH names (here the scripted stand-in) is started and subscribed to.
TEST_F(DesktopAppStartTest, TheAgentNamedByTheEnvironmentIsStartedAndSubscribedTo) {
    QProcessEnvironment env = environment();
    const QString requests = home_.path("agent-requests.log");
    env.insert("ZV_AGENT_PATH", ZV_TEST_AGENT_PROGRAM);
    env.insert("ZV_TEST_AGENT_FIXTURE", ZV_AGENT_READY_FIXTURE);
    env.insert("ZV_TEST_AGENT_LOG", requests);
    ASSERT_EQ(run_until_started(env, nullptr,
                                [&] { return test_support::read_text(requests).contains("agent.subscribe"); }),
              0)
        << desktop_log().toStdString();
    EXPECT_FALSE(line_with(desktop_log(), "desktop_agent connected").isEmpty()) << desktop_log().toStdString();
    expect_no_qrc_complaints();
}

// On a real X server the window shows: a screenshot of the screen (kept under build/) is not all black.
TEST_F(DesktopAppStartTest, TheWindowShowsOnTheXServer) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "needs an X server (the test command runs under xvfb-run)";
    }
    QProcessEnvironment env = environment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    // As for the QML gallery: libxkbcommon reads past its own strings and the X libraries keep their
    // allocations, so a sanitized X client runs without strict string checks and the leak report.
    if (env.contains("ASAN_OPTIONS")) {
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":strict_string_checks=0:detect_leaks=0");
    }
    ASSERT_TRUE(QDir().mkpath(ZV_SCREENSHOT_DIR));
    const QString shot = QString(ZV_SCREENSHOT_DIR) + "/desktop_window.png";
    QFile::remove(shot);
    QString mean;
    ASSERT_EQ(run_until_started(env, nullptr,
                                [&] {
                                    if (!desktop_log().contains("desktop_bootstrap endpoint=")) return false;
                                    // The window may map a moment after the last start-up line.
                                    QProcess import;
                                    import.start("import", {"-window", "root", shot});
                                    if (!import.waitForFinished(30000) || import.exitCode() != 0) return false;
                                    QProcess measure;
                                    measure.start("convert", {shot, "-format", "%[fx:mean]", "info:"});
                                    measure.waitForFinished(30000);
                                    mean = QString::fromLatin1(measure.readAllStandardOutput()).trimmed();
                                    return mean.toDouble() > 0.0;
                                }),
              0)
        << desktop_log().toStdString();
    EXPECT_GT(mean.toDouble(), 0.0) << "the screen stayed black";
    expect_no_qrc_complaints();
}

} // namespace
} // namespace zorvan::desktop
