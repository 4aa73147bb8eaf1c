// run_install as a library call beside a running installation, for what the program runs cannot
// arrange: the product started again while it was being closed.

#include "desktop_app/windows_update_helper/update_installation.h"
#include "update_helper_test_support.h"

#include <gtest/gtest.h>

namespace zorvan::desktop::update_helper_test {
namespace {

using namespace update_helper;
using agent_test::ScopedAgentEnvironment;

// Real readings; before the second process list is taken, the desktop is started again.
class DesktopRestartsDuringClosing : public ProcessInformation {
public:
    std::function<void()> on_second_snapshot;
    int snapshots = 0;

    std::optional<std::vector<std::uint32_t>> snapshot() override
    {
        if (++snapshots == 2 && on_second_snapshot) {
            on_second_snapshot();
        }
        return ProcessInformation::snapshot();
    }
};

TEST(RunInstallTest, ProductStartedAgainWhileClosingStopsBeforeTheInstaller)
{
    TestInstallation installation;
    QProcess* agent = installation.start_agent("p");
    QProcess* desktop = installation.start_desktop(installation.environment());
    const ScopedAgentEnvironment scope(installation.home);

    const QByteArray package = signed_package("Zorvanta 2.4.0");
    const QString package_path = installation.home.path("staging/Zorvanta-2.4.0.msi");
    ASSERT_TRUE(write_file(package_path, package));
    const QString helper_directory = installation.home.path("handoff-1");
    ASSERT_TRUE(write_file(helper_directory + "/handoff.json",
                           compact(QJsonObject{{"agent_pid", agent->processId()},
                                               {"byte_size", package.size()},
                                               {"config", ""},
                                               {"installed_bin", installation.bin()},
                                               {"package", package_path},
                                               {"profile", "p"},
                                               {"sha256", sha256_hex(package)},
                                               {"version_code", 405}})));

    DesktopRestartsDuringClosing readings;
    QProcess* restarted = nullptr;
    readings.on_second_snapshot = [&] { restarted = installation.start_desktop(installation.environment()); };
    bool launched = false;
    InstallContext context;
    context.helper_directory = helper_directory;
    context.processes = &readings;
    context.exit_wait_ms = 15000;
    context.launch_installer = [&](const QString&, const QStringList&) {
        launched = true;
        return 0u;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_install(context), 1);
    EXPECT_EQ(QString::fromLocal8Bit(testing::internal::GetCapturedStderr()),
              "Zorvanta setup: Zorvanta restarted during setup preparation. Close it and retry the update.\n");
    EXPECT_FALSE(launched);
    EXPECT_EQ(readings.snapshots, 2);
    EXPECT_FALSE(QFile::exists(helper_directory + "/handoff.json"));
    // Everything of the first scan was closed; the new desktop runs.
    EXPECT_TRUE(agent->waitForFinished(15000));
    EXPECT_EQ(agent->exitCode(), 0);
    EXPECT_TRUE(desktop->waitForFinished(15000));
    ASSERT_NE(restarted, nullptr);
    EXPECT_EQ(restarted->state(), QProcess::Running);
}

} // namespace
} // namespace zorvan::desktop::update_helper_test
