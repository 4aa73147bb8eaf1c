// The update service with the release client against the stand-in service on loopback.

#include "update_service_harness.h"

#include "desktop_client/updates/desktop_update_launcher.h"
#include "service/test_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>

namespace zorvan::desktop::agent_detail {
namespace {

using namespace update_test;
using zorvan::test_support::Fault;
using zorvan::test_support::PublishedPackage;
using zorvan::test_support::TestService;

const QString kTicketPath = "/api/v1/components/releases/download-ticket";
const QString kLatestPath = "/api/v1/components/releases/latest";

struct RecordingLauncher : DesktopUpdateLauncher {
    int launches = 0;
    bool open_package(const QUrl&, QString*) override { return false; }
    bool launch(const QString&, const QStringList&, QString*) override {
        ++launches;
        return true;
    }
};

struct ReleaseServiceHarness : UpdateHarness {
    TestService service_stand_in;
    QTemporaryDir staging;
    RecordingLauncher launcher;
    QByteArray content = QByteArray(200000, 'z');

    explicit ReleaseServiceHarness(const DesktopBuildMetadata& record) : UpdateHarness(record) {
        EXPECT_TRUE(service_stand_in.start());
        real_calls = make_desktop_update_release_calls(&launcher);
    }

    AgentUpdateServiceCallbacks release_callbacks() {
        AgentUpdateServiceCallbacks with = callbacks();
        with.client_config = [this] {
            DesktopUpdateClientConfig config;
            config.site_base_url = service_stand_in.base_url();
            config.request_timeout_ms = 5000;
            config.download_timeout_ms = 10000;
            config.staging_directory = staging.filePath("updates");
            return config;
        };
        return with;
    }

    void publish_release(const QString& component, bool mandatory, const QJsonArray& assets) {
        service_stand_in.set_latest_release(component, {{"update_available", true},
                                                        {"mandatory", mandatory},
                                                        {"latest_version", "2.4.0"},
                                                        {"latest_version_code", 405},
                                                        {"release_notes_url", "https://zorvanta.example/notes/2.4.0"},
                                                        {"component_code", component},
                                                        {"distribution_channel", "stable"},
                                                        {"assets", assets}});
    }

    QJsonArray package_asset() const {
        const QString sha = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
        return {QJsonObject{{"asset_id", "a-1"},
                            {"asset_role", "primary"},
                            {"filename", "Zorvanta-2.4.0.msi"},
                            {"byte_size", content.size()},
                            {"sha256", sha}}};
    }

    QStringList staged_entries() const {
        return QDir(staging.filePath("updates")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
};

TEST(UpdateReleaseTest, SelfHostedBuildStagesThePackageOnlyWhileBackgroundWorkIsAllowed) {
    ReleaseServiceHarness harness(windows_desktop_build_metadata());
    harness.publish_release("ZV_DESKTOP_WIN", false, harness.package_asset());
    harness.service_stand_in.publish_package(
        PublishedPackage{"a-1", "Zorvanta-2.4.0.msi", harness.content, {}, {}, {}});
    harness.start(harness.release_callbacks());
    const AgentUpdateState& state = harness.service->state();
    ASSERT_EQ(state.status_text, "Update 2.4.0 available") << state.error.toStdString();

    harness.background_allowed = false;
    ASSERT_TRUE(harness.service->download());
    spin_for(150);
    EXPECT_TRUE(harness.service_stand_in.requests_to(kTicketPath).isEmpty());
    harness.background_allowed = true;
    ASSERT_TRUE(wait_until([&] { return !state.downloading; }, kUpdateWaitMs));

    EXPECT_EQ(state.status_text, "Update ready to install") << state.error.toStdString();
    EXPECT_TRUE(state.ready_to_install);
    EXPECT_EQ(state.bytes_total, harness.content.size());
    EXPECT_EQ(state.bytes_received, harness.content.size());
    EXPECT_EQ(state.staged_filename, "Zorvanta-2.4.0.msi");
    QFile staged(state.staged_file_path);
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
    EXPECT_EQ(staged.readAll(), harness.content);
    EXPECT_FALSE(harness.progress_seen.isEmpty());
}

TEST(UpdateReleaseTest, MismatchedPackageLeavesNothingStaged) {
    struct Case {
        const char* name;
        std::optional<QString> sha;
        std::optional<qint64> size;
    };
    const std::vector<Case> cases = {
        {"digest", QString(64, u'0'), std::nullopt},
        {"size", std::nullopt, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseServiceHarness harness(windows_desktop_build_metadata());
        harness.publish_release("ZV_DESKTOP_WIN", false, harness.package_asset());
        harness.service_stand_in.publish_package(
            PublishedPackage{"a-1", "Zorvanta-2.4.0.msi", harness.content, c.sha, c.size, {}});
        harness.start(harness.release_callbacks());
        ASSERT_TRUE(harness.service->download());
        ASSERT_TRUE(wait_until([&] { return !harness.service->state().downloading; }, kUpdateWaitMs));
        EXPECT_EQ(harness.service->state().status_text, "Update download failed");
        EXPECT_FALSE(harness.service->state().error.isEmpty());
        EXPECT_FALSE(harness.service->state().ready_to_install);
        EXPECT_TRUE(harness.staged_entries().isEmpty()) << harness.staged_entries().join(", ").toStdString();
    }
}

TEST(UpdateReleaseTest, MandatoryReleaseIsStoredAndSurvivesAFailedCheck) {
    ReleaseServiceHarness harness(windows_desktop_build_metadata());
    harness.publish_release("ZV_DESKTOP_WIN", true, harness.package_asset());
    harness.start(harness.release_callbacks());
    EXPECT_TRUE(harness.service->state().hard_gate_active);
    const QString key = "updates.mandatory_requirement.v1.ZV_DESKTOP_WIN.stable";
    EXPECT_TRUE(harness.store->setting(key).has_value());

    Fault fault;
    fault.replace = zorvan::test_support::json_reply(503, {{"error", "unavailable"}, {"message", "Down."}});
    harness.service_stand_in.set_fault(kLatestPath, fault);
    harness.run_check(true);
    EXPECT_EQ(harness.service->state().status_text, "Could not check for updates");
    EXPECT_TRUE(harness.service->state().hard_gate_active);
    EXPECT_EQ(harness.service->state().required_version_code, 405);
    EXPECT_TRUE(harness.store->setting(key).has_value());
}

TEST(UpdateReleaseTest, PackageManagerBuildOffersTheReleaseWithoutAPackage) {
    ReleaseServiceHarness harness(linux_desktop_build_metadata());
    harness.publish_release("ZV_DESKTOP_DEB", false, {});
    harness.start(harness.release_callbacks());
    const AgentUpdateState& state = harness.service->state();
    EXPECT_EQ(state.status_text, "Update 2.4.0 available") << state.error.toStdString();
    EXPECT_EQ(state.install_method, "package_manager");
    EXPECT_EQ(state.package_manager, "apt");

    EXPECT_FALSE(harness.service->download());
    EXPECT_EQ(state.error, "Use the system package manager to install this update.");
    EXPECT_TRUE(harness.service_stand_in.requests_to(kTicketPath).isEmpty());

    // The package-manager helper is not installed beside the test program.
    EXPECT_FALSE(harness.service->install());
    EXPECT_EQ(state.status_text, "System updater launch failed");
    EXPECT_EQ(state.error, "The Zorvanta package-manager update helper is not installed.");
    EXPECT_EQ(harness.launcher.launches, 0);
}

} // namespace
} // namespace zorvan::desktop::agent_detail
