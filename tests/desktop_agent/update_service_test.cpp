#include "update_service_harness.h"

#include <QFile>

namespace zorvan::desktop::agent_detail {
namespace {

using agent_test::take_log_lines;
using namespace update_test;

TEST(UpdateServiceTest, ConstructionReadsTheBuildRecord) {
    struct Case {
        const char* name;
        DesktopBuildMetadata build;
        bool supported;
        bool windows_msi_install;
        QString install_method;
        QString status_text;
    };
    const std::vector<Case> cases = {
        {"windows self-hosted", windows_desktop_build_metadata(), true, true, "self_hosted",
         "Updates available for this build"},
        {"linux package manager", linux_desktop_build_metadata(), true, false, "package_manager",
         "Updates available for this build"},
        {"manual updates", manual_build(), false, false, "none", ""},
    };
    ScriptedRelease release;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentUpdateService service(c.build, release.calls());
        EXPECT_EQ(service.state().supported, c.supported);
        EXPECT_EQ(service.state().windows_msi_install, c.windows_msi_install);
        EXPECT_EQ(service.state().install_method, c.install_method);
        EXPECT_EQ(service.state().status_text, c.status_text);
    }
}

TEST(UpdateServiceTest, UnsupportedBuildOnlyAnswersUserChecks) {
    ScriptedRelease release;
    AgentUpdateService service(manual_build(), release.calls());
    EXPECT_FALSE(service.check(false));
    EXPECT_TRUE(service.state().error.isEmpty());
    EXPECT_TRUE(service.state().status_text.isEmpty());
    EXPECT_FALSE(service.check(true));
    EXPECT_EQ(service.state().error, "This build does not use Zorvanta update checks.");
    EXPECT_EQ(service.state().status_text, "Updates are not available for this build.");
    EXPECT_EQ(release.check_calls.load(), 0);
}

TEST(UpdateServiceTest, CheckResultsSetTheirStatusAndKeepWhatAFailureMustNotTouch) {
    struct Case {
        const char* name;
        DesktopBuildMetadata build;
        DesktopUpdateCheckResult first;
        DesktopUpdateCheckResult second;
        bool user_initiated;
        QString status_text;
        QString error;
        bool available;
        bool hard_gate_active;
        QString latest_version;
    };
    const DesktopBuildMetadata windows = windows_desktop_build_metadata();
    const std::vector<Case> cases = {
        {"user check finds nothing newer", windows, release("2.4.0", 405, true), up_to_date(), true,
         "Zorvanta is up to date", "", false, false, "2.3.4"},
        {"background check finds nothing newer", windows, release("2.4.0", 405, true), up_to_date(), false, "", "",
         false, false, "2.3.4"},
        {"user check fails", windows, release("2.4.0", 405, true), check_failure("  "), true,
         "Could not check for updates", "Could not check for updates.", true, true, "2.4.0"},
        {"background check fails", windows, release("2.4.0", 405, true), check_failure("Service is busy."), false,
         "Required update 2.4.0 available", "Service is busy.", true, true, "2.4.0"},
        {"newer optional release", windows, up_to_date(), release("2.4.0", 405, false), false, "Update 2.4.0 available",
         "", true, false, "2.4.0"},
        {"newer mandatory release", windows, up_to_date(), release("2.4.0", 405, true), false,
         "Required update 2.4.0 available", "", true, true, "2.4.0"},
        {"single asset that is not primary", windows, up_to_date(),
         release("2.4.0", 405, false, {update_asset("a", "", "x.msi", 1, "00")}), false, "Update 2.4.0 available", "",
         true, false, "2.4.0"},
        {"no installable asset", windows, up_to_date(),
         release("2.4.0", 405, false,
                 {update_asset("a", "", "x.msi", 1, "00"), update_asset("b", "debug", "y.msi", 1, "00")}),
         true, "Update package unavailable",
         "An update is available, but no installable package was published for this build.", true, false, "2.4.0"},
        {"package manager build", linux_desktop_build_metadata(), up_to_date(), release("2.4.0", 405, false, {}), false,
         "Update 2.4.0 available", "", true, false, "2.4.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness harness(c.build);
        harness.release.checks = {c.first, c.second};
        harness.start();
        harness.run_check(c.user_initiated);
        const AgentUpdateState& state = harness.service->state();
        EXPECT_EQ(state.status_text, c.status_text);
        EXPECT_EQ(state.error, c.error);
        EXPECT_EQ(state.available, c.available);
        EXPECT_EQ(state.hard_gate_active, c.hard_gate_active);
        EXPECT_EQ(state.required_version_code, c.hard_gate_active ? 405 : 0);
        EXPECT_EQ(harness.stored().has_value(), c.hard_gate_active);
        EXPECT_EQ(state.latest_version, c.latest_version);
    }
}

TEST(UpdateServiceTest, MandatoryResultsSaveEachTimeAndSignalTheGateOnlyOnChange) {
    UpdateHarness harness;
    harness.release.checks = {release("2.4.0", 405, true), release("2.4.1", 406, true), release("2.4.1", 406, false),
                              up_to_date()};
    harness.start();
    harness.run_check(false);
    EXPECT_EQ(harness.saves, 2);
    EXPECT_EQ(harness.gate_changes, std::vector<bool>({true}));
    const auto stored = harness.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->required_version_code, 406);
    EXPECT_EQ(stored->latest_version, "2.4.1");
    EXPECT_EQ(stored->component_code, "ZV_DESKTOP_WIN");
    EXPECT_EQ(stored->distribution_channel, "stable");
    EXPECT_GT(stored->observed_at_ms, 1700000000000LL);

    harness.run_check(false);
    harness.run_check(false);
    EXPECT_EQ(harness.clears, 1) << "only the change deletes it";
    EXPECT_EQ(harness.gate_changes, std::vector<bool>({true, false}));
    EXPECT_FALSE(harness.stored());
}

TEST(UpdateServiceTest, StoredRequirementIsRestoredBeforeAnyCheck) {
    struct Case {
        const char* name;
        AgentMandatoryUpdateRequirement stored;
        bool gate;
        QString status_text;
        bool kept;
        QString log;
    };
    auto requirement = [](std::int64_t code, const QString& version, const QString& component, const QString& channel) {
        return AgentMandatoryUpdateRequirement{code,      version, "https://zorvanta.example/notes",
                                               component, channel, 1765000000000LL};
    };
    const std::vector<Case> cases = {
        {"in scope and newer", requirement(410, "2.5.0", "ZV_DESKTOP_WIN", "stable"), true,
         "Required update 2.5.0 available", true, "persisted_requirement_active required_version_code=410"},
        {"without a version text", requirement(410, "", "", ""), true, "Required update available", true,
         "persisted_requirement_active"},
        {"another component", requirement(410, "2.5.0", "ZV_DESKTOP_DEB", "stable"), false,
         "Updates available for this build", true, "persisted_requirement_scope_mismatch"},
        {"another channel", requirement(410, "2.5.0", "ZV_DESKTOP_WIN", "beta"), false,
         "Updates available for this build", true, "persisted_requirement_scope_mismatch"},
        {"already satisfied", requirement(404, "2.3.4", "ZV_DESKTOP_WIN", "stable"), false,
         "Updates available for this build", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness harness;
        ASSERT_TRUE(save_mandatory_requirement(harness.access(), c.stored));
        harness.release.hold = true;
        take_log_lines();
        harness.service = std::make_unique<AgentUpdateService>(harness.build, harness.release.calls());
        harness.service->start(harness.callbacks());
        const AgentUpdateState& state = harness.service->state();
        EXPECT_EQ(harness.release.check_calls.load(), 0);
        EXPECT_EQ(state.hard_gate_active, c.gate);
        EXPECT_EQ(state.available, c.gate);
        EXPECT_EQ(state.required_version_code, c.gate ? 410 : 0);
        EXPECT_EQ(state.status_text, c.status_text);
        EXPECT_EQ(harness.gate_changes, c.gate ? std::vector<bool>{true} : std::vector<bool>{});
        EXPECT_EQ(harness.stored().has_value(), c.kept);
        if (!c.log.isEmpty()) {
            EXPECT_FALSE(agent_test::lines_containing(take_log_lines(), c.log).isEmpty());
        }

        // A failed check leaves a restored gate as it was.
        harness.release.checks = {check_failure("Service is busy.")};
        harness.release.hold = false;
        ASSERT_TRUE(
            wait_until([&] { return harness.release.check_calls.load() == 1 && !state.checking; }, kUpdateWaitMs));
        EXPECT_EQ(state.hard_gate_active, c.gate);
        EXPECT_EQ(harness.stored().has_value(), c.kept);
    }
}

TEST(UpdateServiceTest, CheckAndDownloadRefuseEachOther) {
    UpdateHarness harness;
    harness.release.checks = {release("2.4.0", 405, false)};
    harness.start();

    harness.release.hold = true;
    ASSERT_TRUE(harness.service->check(true));
    const int published = harness.publications;
    EXPECT_FALSE(harness.service->download());
    EXPECT_FALSE(harness.service->check(true));
    EXPECT_EQ(harness.service->state().status_text, "Checking for updates");
    EXPECT_EQ(harness.publications, published);
    harness.release.hold = false;
    ASSERT_TRUE(wait_until([&] { return !harness.service->state().checking; }, kUpdateWaitMs));

    harness.release.checks = {release("2.4.0", 405, false)};
    harness.run_check(false);
    harness.release.hold = true;
    ASSERT_TRUE(harness.service->download());
    EXPECT_FALSE(harness.service->check(true));
    EXPECT_FALSE(harness.service->download());
    EXPECT_TRUE(harness.service->state().downloading);
    EXPECT_EQ(harness.service->state().status_text, "Downloading update");
}

TEST(UpdateServiceTest, WorkersPauseWhileBackgroundWorkIsNotAllowedAndGiveUpOnStop) {
    UpdateHarness harness;
    harness.release.checks = {release("2.4.0", 405, false)};
    harness.start();

    harness.background_allowed = false;
    ASSERT_TRUE(harness.service->download());
    spin_for(120);
    EXPECT_EQ(harness.release.ticket_calls.load(), 0) << "the ticket waits for background work";

    QElapsedTimer stopping;
    stopping.start();
    harness.service->stop_worker();
    EXPECT_LT(stopping.elapsed(), 1000) << "a paused worker notices the stop within its polling interval";
    EXPECT_EQ(harness.release.ticket_calls.load(), 0);
    EXPECT_FALSE(harness.service->state().downloading);

    spin_for(50);
    EXPECT_EQ(harness.service->state().status_text, "Downloading update") << "no late result applies";
    EXPECT_FALSE(harness.service->state().ready_to_install);
}

TEST(UpdateServiceTest, DownloadStagesWithProgressThatNeverShrinks) {
    UpdateHarness harness;
    harness.release.checks = {release("2.4.0", 405, false)};
    harness.release.ticket = download_ticket(true, 200, DesktopUpdateErrorCode::none, "", "http://127.0.0.1:1/pkg",
                                             "5f", 300, "Zorvanta-2.4.0.msi");
    harness.release.progress = {{-5, 100}, {150, 200}, {300, 300}};
    harness.release.staging = {
        true, DesktopUpdateErrorCode::none, "", "/home/u/updates/Zorvanta-2.4.0.msi", "Zorvanta-2.4.0.msi", "5f", 300};
    harness.start();

    ASSERT_TRUE(harness.service->download());
    ASSERT_TRUE(wait_until([&] { return !harness.service->state().downloading; }, kUpdateWaitMs));
    const AgentUpdateState& state = harness.service->state();
    EXPECT_EQ(harness.progress_seen, (QList<std::pair<std::int64_t, std::int64_t>>{{0, 300}, {150, 300}, {300, 300}}));
    EXPECT_TRUE(state.ready_to_install);
    EXPECT_EQ(state.status_text, "Update ready to install");
    EXPECT_EQ(state.staged_file_path, "/home/u/updates/Zorvanta-2.4.0.msi");
    EXPECT_EQ(state.staged_filename, "Zorvanta-2.4.0.msi");
    EXPECT_EQ(state.bytes_received, 300);
    EXPECT_EQ(state.bytes_total, 300);
}

TEST(UpdateServiceTest, NextBackgroundCheckCountsFromTheEndOfTheLastCheck) {
    UpdateHarness harness;
    AgentUpdateServiceCallbacks with = harness.callbacks();
    with.check_interval_ms = 300;
    harness.start(std::move(with));
    QElapsedTimer since_result;
    since_result.start();

    // A user check half-way through the period restarts it from its own result.
    spin_for(150);
    harness.run_check(true);
    QElapsedTimer since_user_check;
    since_user_check.start();
    EXPECT_EQ(harness.release.check_calls.load(), 2);
    ASSERT_TRUE(wait_until([&] { return harness.release.check_calls.load() == 3; }, kUpdateWaitMs));
    EXPECT_GE(since_user_check.elapsed(), 290);
    EXPECT_GE(since_result.elapsed(), 440);
}

TEST(UpdateServiceTest, StagedPackageSurvivesChecksOnlyWhileItsFileRemains) {
    UpdateHarness harness;
    const QString staged_path = harness.dir.filePath("Zorvanta-2.4.0.msi");
    QFile package(staged_path);
    ASSERT_TRUE(package.open(QIODevice::WriteOnly));
    package.write(QByteArray(300, 'x'));
    package.close();
    harness.release.checks = {release("2.4.0", 405, false), release("2.4.0", 405, false), release("2.4.0", 405, false)};
    harness.release.ticket = download_ticket(true, 200, DesktopUpdateErrorCode::none, "", "http://127.0.0.1:1/pkg",
                                             "5f", 300, "Zorvanta-2.4.0.msi");
    harness.release.staging = {true, DesktopUpdateErrorCode::none, "", staged_path, "Zorvanta-2.4.0.msi", "5f", 300};
    harness.start();
    ASSERT_TRUE(harness.service->download());
    ASSERT_TRUE(wait_until([&] { return harness.service->state().ready_to_install; }, kUpdateWaitMs));

    harness.run_check(false);
    EXPECT_TRUE(harness.service->state().ready_to_install);
    EXPECT_EQ(harness.service->state().status_text, "Update ready to install");

    QFile::remove(staged_path);
    harness.run_check(false);
    EXPECT_FALSE(harness.service->state().ready_to_install);
    EXPECT_TRUE(harness.service->state().staged_file_path.isEmpty());
    EXPECT_TRUE(harness.service->state().available);
    EXPECT_EQ(harness.service->state().status_text, "Update 2.4.0 available");
}

TEST(UpdateServiceTest, ResultsArrivingAfterStopChangeNothing) {
    UpdateHarness harness;
    harness.release.checks = {up_to_date(), release("2.4.0", 405, true)};
    AgentUpdateServiceCallbacks with = harness.callbacks();
    with.check_interval_ms = 50;
    harness.start(std::move(with));
    harness.release.hold = true;
    ASSERT_TRUE(harness.service->check(true));
    const std::atomic_bool& gave_up = harness.release.gave_up;
    harness.stop->store(true);
    harness.service->stop_worker();
    EXPECT_TRUE(gave_up.load());
    spin_for(200);
    EXPECT_EQ(harness.release.check_calls.load(), 2) << "a stopped service schedules nothing";
    EXPECT_FALSE(harness.service->state().available);
    EXPECT_FALSE(harness.service->state().checking);
    EXPECT_TRUE(harness.gate_changes.empty());
}

} // namespace
} // namespace zorvan::desktop::agent_detail
