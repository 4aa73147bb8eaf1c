#include "update_service_harness.h"

#include "support/agent_program/agent_ipc_client.h"
#include "update_handoff_folders.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace zorvan::desktop::agent_detail {
namespace {

using namespace update_test;

DesktopUpdateDownloadTicket good_ticket() {
    return download_ticket(true, 200, DesktopUpdateErrorCode::none, "", "http://127.0.0.1:1/pkg", "5f", 300,
                           "Zorvanta-2.4.0.msi");
}

DesktopUpdateDownloadResult good_staging() {
    return {true, DesktopUpdateErrorCode::none, "", "/home/u/updates/Zorvanta-2.4.0.msi", "Zorvanta-2.4.0.msi", "5f00",
            300};
}

// Hands off through the real hand-off, with the fake helper standing beside a pretend agent.
struct RealHandoff {
    desktop::update_test::HandoffFolders folders;
    QList<WindowsUpdateHandoffRequest> requests;

    UpdateHandoffLauncher launcher() {
        return [this](const WindowsUpdateHandoffRequest& request, QString* error) {
            requests << request;
            return windows_update_detail::start_handoff(request, folders.place(), error);
        };
    }

    void release_helpers() {
        for (const QString& name : folders.handoff_folders()) {
            QFile file(QDir(folders.staging_root).filePath(name + "/release"));
            file.open(QIODevice::WriteOnly);
        }
    }
};

// A Windows-record service whose start-up check found release 2.4.0.
struct WindowsInstallHarness : UpdateHarness {
    RealHandoff handoff;

    explicit WindowsInstallHarness(bool mandatory = false) {
        release.checks = {update_test::release("2.4.0", 405, mandatory)};
        release.ticket = good_ticket();
        release.staging = good_staging();
        AgentUpdateServiceCallbacks with = callbacks();
        with.launch_handoff = handoff.launcher();
        start(std::move(with));
    }

    ~WindowsInstallHarness() {
        handoff.release_helpers();
        if (service) {
            service->stop_worker();
        }
    }
};

TEST(UpdateInstallationTest, PackageManagerBuildStartsTheSystemUpdater) {
    struct Case {
        const char* name;
        DesktopUpdateCheckResult found;
        DesktopUpdateLaunchResult launch;
        bool installed;
        QString status_text;
        QString error;
        int launches;
    };
    const std::vector<Case> cases = {
        {"nothing offered",
         up_to_date(),
         {true, DesktopUpdateErrorCode::none, "", false},
         false,
         "",
         "No package-manager update is available.",
         0},
        {"launch succeeds",
         release("2.4.0", 405, false, {}),
         {true, DesktopUpdateErrorCode::none, "", false},
         true,
         "System updater started",
         "",
         1},
        {"launch fails without a message",
         release("2.4.0", 405, false, {}),
         {false, DesktopUpdateErrorCode::file_error, " ", false},
         false,
         "System updater launch failed",
         "Could not start the system package manager.",
         1},
        {"helper missing",
         release("2.4.0", 405, false, {}),
         {false, DesktopUpdateErrorCode::file_error, "The Zorvanta package-manager update helper is not installed.",
          false},
         false,
         "System updater launch failed",
         "The Zorvanta package-manager update helper is not installed.",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness harness(linux_desktop_build_metadata());
        harness.release.checks = {c.found};
        harness.release.launch = c.launch;
        harness.start();
        EXPECT_EQ(harness.service->install(), c.installed);
        EXPECT_EQ(harness.release.launch_calls.load(), c.launches);
        EXPECT_EQ(harness.service->state().error, c.error);
        if (!c.status_text.isEmpty()) {
            EXPECT_EQ(harness.service->state().status_text, c.status_text);
        }
    }
}

TEST(UpdateInstallationTest, PackageManagerBuildRefusesToDownload) {
    UpdateHarness harness(linux_desktop_build_metadata());
    harness.release.checks = {release("2.4.0", 405, false, {})};
    harness.start();
    EXPECT_EQ(harness.service->state().status_text, "Update 2.4.0 available");
    EXPECT_FALSE(harness.service->download());
    EXPECT_EQ(harness.service->state().error, "Use the system package manager to install this update.");
    EXPECT_EQ(harness.service->state().status_text, "System package manager update available");
    EXPECT_EQ(harness.release.ticket_calls.load(), 0);
}

TEST(UpdateInstallationTest, WindowsBuildWithNothingAvailableRefusesQuietly) {
    UpdateHarness harness;
    harness.start();
    EXPECT_FALSE(harness.service->install());
    EXPECT_TRUE(harness.service->state().error.isEmpty());
    EXPECT_EQ(harness.release.ticket_calls.load(), 0);
}

TEST(UpdateInstallationTest, InstallDownloadsWaitsForIdleTransfersAndWatchesTheHelper) {
    WindowsInstallHarness harness;
    harness.idle = false;
    const AgentUpdateState& state = harness.service->state();

    ASSERT_TRUE(harness.service->install()) << "an unstaged package is downloaded first";
    EXPECT_FALSE(harness.service->check(true)) << "no check while an install is requested";
    EXPECT_FALSE(harness.service->download());
    ASSERT_TRUE(wait_until([&] { return state.waiting_for_idle; }, kUpdateWaitMs));
    EXPECT_TRUE(state.ready_to_install);
    EXPECT_EQ(state.status_text, "Waiting for transfers to finish");
    const int published = harness.publications;
    spin_for(1200);
    EXPECT_EQ(harness.publications, published) << "waiting is published once, not on every tick";
    EXPECT_TRUE(harness.handoff.requests.isEmpty());

    harness.idle = true;
    ASSERT_TRUE(wait_until([&] { return !harness.handoff.requests.isEmpty(); }, kUpdateWaitMs));
    const WindowsUpdateHandoffRequest request = harness.handoff.requests.first();
    EXPECT_EQ(request.package, "/home/u/updates/Zorvanta-2.4.0.msi");
    EXPECT_EQ(request.sha256, "5f00");
    EXPECT_EQ(request.byte_size, 300);
    EXPECT_EQ(request.version_code, 405);
    EXPECT_EQ(request.profile, "default");
    EXPECT_EQ(request.config, "/etc/zorvanta/agent.json");
    EXPECT_EQ(harness.in_progress_changes, std::vector<bool>({true}));

    // The fake helper ends at once instead of asking the agent to shut down.
    ASSERT_TRUE(wait_until([&] { return !state.installing; }, kUpdateWaitMs));
    EXPECT_EQ(state.status_text, "Windows update stopped");
    EXPECT_EQ(state.error, "The Windows update helper exited before setup could proceed.");
    EXPECT_EQ(harness.in_progress_changes, std::vector<bool>({true, false}));
    EXPECT_EQ(harness.gate_changes, std::vector<bool>({false}));
    EXPECT_TRUE(state.ready_to_install) << "the staged package stays";
    EXPECT_EQ(harness.handoff.requests.size(), 1);
    EXPECT_TRUE(harness.service->check(false)) << "checks run again";
}

TEST(UpdateInstallationTest, FailedHandoffStopsWithItsSentenceAndKeepsAMandatoryGate) {
    for (const bool mandatory : {false, true}) {
        SCOPED_TRACE(mandatory ? "mandatory" : "optional");
        UpdateHarness harness;
        harness.release.checks = {release("2.4.0", 405, mandatory)};
        harness.release.ticket = good_ticket();
        harness.release.staging = good_staging();
        AgentUpdateServiceCallbacks with = harness.callbacks();
        with.launch_handoff = [](const WindowsUpdateHandoffRequest&, QString* error) {
            *error = "Could not stage the Windows update helper.";
            return std::shared_ptr<void>();
        };
        harness.start(std::move(with));
        harness.gate_changes.clear();
        ASSERT_TRUE(harness.service->download());
        ASSERT_TRUE(wait_until([&] { return harness.service->state().ready_to_install; }, kUpdateWaitMs));
        ASSERT_TRUE(harness.service->install());
        const AgentUpdateState& state = harness.service->state();
        EXPECT_FALSE(state.installing);
        EXPECT_EQ(state.status_text, "Windows update stopped");
        EXPECT_EQ(state.error, "Could not stage the Windows update helper.");
        EXPECT_TRUE(state.ready_to_install);
        EXPECT_EQ(state.hard_gate_active, mandatory);
        EXPECT_EQ(harness.gate_changes, mandatory ? std::vector<bool>{} : std::vector<bool>{false});
        EXPECT_EQ(harness.stored().has_value(), mandatory);
    }
}

TEST(UpdateInstallationTest, FailedDownloadEndsTheRequestedInstall) {
    WindowsInstallHarness harness;
    harness.release.ticket = download_ticket(false, 404, DesktopUpdateErrorCode::not_found,
                                             "The update package was withdrawn.", "", "", 0, "");
    ASSERT_TRUE(harness.service->install());
    ASSERT_TRUE(wait_until([&] { return !harness.service->state().downloading; }, kUpdateWaitMs));
    EXPECT_EQ(harness.service->state().status_text, "Update download failed");
    EXPECT_EQ(harness.service->state().error, "The update package was withdrawn.");
    EXPECT_TRUE(harness.service->check(false)) << "the install request is gone";
}

TEST(UpdateInstallationTest, DismissStopsAWaitingInstallButNotARunningHandoff) {
    WindowsInstallHarness harness;
    harness.idle = false;
    const AgentUpdateState& state = harness.service->state();
    ASSERT_TRUE(harness.service->download());
    ASSERT_TRUE(wait_until([&] { return state.ready_to_install; }, kUpdateWaitMs));
    ASSERT_TRUE(harness.service->install());
    EXPECT_TRUE(state.waiting_for_idle);

    EXPECT_TRUE(harness.service->dismiss());
    EXPECT_FALSE(state.waiting_for_idle);
    EXPECT_EQ(state.status_text, "Update ready to install");
    harness.idle = true;
    spin_for(700);
    EXPECT_TRUE(harness.handoff.requests.isEmpty()) << "the pending tick is stale";

    qputenv("ZV_FAKE_UPDATE_HELPER_MODE", "wait");
    ASSERT_TRUE(harness.service->install());
    qunsetenv("ZV_FAKE_UPDATE_HELPER_MODE");
    EXPECT_TRUE(state.installing);
    EXPECT_EQ(state.status_text, "Installing update");
    spin_for(700);
    EXPECT_TRUE(state.installing) << "a running helper keeps the install going";
    EXPECT_FALSE(harness.service->dismiss());
    harness.service->mark_installer_started();
    EXPECT_EQ(state.status_text, "Installer started");
    EXPECT_TRUE(state.error.isEmpty());
}

TEST(UpdateInstallationTest, HelperAsksTheRealAgentToShutDownWhileTheInstallKeepsRunning) {
    agent_test::AgentHome home;
    agent_test::AgentProcess agent(home, {"--profile", "default"});
    ASSERT_TRUE(agent_test::wait_for_text(home.log_path("default"), "desktop_agent ready"));
    // The helper inherits this process's environment: the agent's folders and the mode that asks it to shut down.
    const agent_test::ScopedAgentEnvironment agent_environment(home);
    qputenv("ZV_FAKE_UPDATE_HELPER_MODE", "shutdown");
    WindowsInstallHarness harness;
    const AgentUpdateState& state = harness.service->state();
    ASSERT_TRUE(harness.service->install());
    const bool handed_off = wait_until([&] { return !harness.handoff.requests.isEmpty(); }, kUpdateWaitMs);
    qunsetenv("ZV_FAKE_UPDATE_HELPER_MODE");
    ASSERT_TRUE(handed_off);
    EXPECT_TRUE(state.installing);
    EXPECT_EQ(state.status_text, "Installing update");

    EXPECT_EQ(agent.wait_for_exit(), 0) << "the agent gives up its endpoint for the installer";
    EXPECT_TRUE(
        agent_test::read_text(home.log_path("default")).contains("desktop_agent shutdown_for_update response_written"));
    const QStringList handoffs = harness.handoff.folders.handoff_folders();
    ASSERT_EQ(handoffs.size(), 1);
    const QString report_path =
        QDir(harness.handoff.folders.staging_root).filePath(handoffs.first() + "/helper-report.json");
    ASSERT_TRUE(wait_until([&] { return QFile::exists(report_path); }, kUpdateWaitMs));
    QFile report_file(report_path);
    ASSERT_TRUE(report_file.open(QIODevice::ReadOnly));
    const QJsonObject shutdown = QJsonDocument::fromJson(report_file.readAll()).object().value("shutdown").toObject();
    EXPECT_TRUE(shutdown.value("ok").toBool()) << shutdown.value("error_code").toString().toStdString();
    EXPECT_TRUE(shutdown.value("result").toObject().value("accepted").toBool());

    // The helper now runs the installer: the service keeps watching it.
    spin_for(1200);
    EXPECT_TRUE(state.installing);
    EXPECT_EQ(state.status_text, "Installing update");
    EXPECT_TRUE(state.error.isEmpty());
}

} // namespace
} // namespace zorvan::desktop::agent_detail
