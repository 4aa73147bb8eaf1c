// The whole update on a copy of an installation: the stand-in service offers build 405 of the Windows
// build, the agent (the Windows build's composition) downloads it and hands it to the real helper,
// which closes the product, runs the stand-in installer and starts the new desktop.

#include "desktop_app/windows_update_helper/package_verification.h"
#include "desktop_client/config/desktop_config.h"
#include "service/test_service.h"
#include "update_helper_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace zorvan::desktop::update_helper_test {
namespace {

using agent_test::AgentIpcClient;
using test_support::PublishedPackage;
using test_support::TestService;

constexpr int kUpdateWaitMs = 60000;

class EndToEndUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service_.start());
        ASSERT_TRUE(place_program(ZV_UPDATE_HELPER_PROGRAM, installation_.bin() + "/zorvanta-update-helper"));
        place_program(ZV_FAKE_DESKTOP_405, next_build() + "/zorvanta_desktop");
        place_program(ZV_WINDOWS_AGENT_405, next_build() + "/zorvanta-agent");
        config_ = installation_.home.path("agent-config.json");
        write_file(config_, compact(QJsonObject{{"bootstrap_app_base_url", service_.base_url().toString()}}));
        agent_test::ScopedAgentEnvironment scope(installation_.home);
        profile_ = config_profile_name(config_);
        environment_ = installation_.environment();
        environment_.insert("ZORVANTA_MSI_INSTALLER", ZV_FAKE_INSTALLER);
        environment_.insert("ZV_FAKE_INSTALLER_RECORD", installer_record());
        environment_.insert("ZV_FAKE_INSTALLER_BUILD", next_build());
    }

    QString next_build() const { return installation_.home.path("next-build"); }
    QString installer_record() const { return installation_.home.path("installer-arguments"); }
    QString staging() const { return installation_.home.path("data/Zorvanta/Zorvanta/updates"); }

    void offer(const QByteArray& package)
    {
        const QJsonObject asset{{"asset_id", "a-405"},
                                {"asset_role", "primary"},
                                {"filename", "Zorvanta-2.4.0.msi"},
                                {"byte_size", package.size()},
                                {"sha256", sha256_hex(package)}};
        service_.set_latest_release("ZV_DESKTOP_WIN", {{"update_available", true},
                                                       {"mandatory", false},
                                                       {"latest_version", "2.4.0"},
                                                       {"latest_version_code", 405},
                                                       {"release_notes_url", "https://zorvanta.example/notes/2.4.0"},
                                                       {"component_code", "ZV_DESKTOP_WIN"},
                                                       {"distribution_channel", "stable"},
                                                       {"assets", QJsonArray{asset}}});
        PublishedPackage published;
        published.asset_id = "a-405";
        published.filename = "Zorvanta-2.4.0.msi";
        published.content = package;
        service_.publish_package(published);
    }

    QProcess* start_agent()
    {
        const QString log = installation_.home.log_path(profile_);
        QProcess* agent = installation_.start(installation_.agent(), {"--config", config_}, environment_);
        EXPECT_TRUE(wait_for_text(log, "desktop_agent ready")) << agent->readAllStandardError().toStdString();
        EXPECT_TRUE(wait_until([&] { return !processes_running(installation_.crash_handler()).isEmpty(); }));
        return agent;
    }

    // Asks the agent to install once its start-up check has found the offer.
    void request_install()
    {
        AgentIpcClient client(installation_.home, profile_);
        ASSERT_TRUE(wait_until([&] {
            const QJsonObject updates = client.call("agent.status").result.value("updates").toObject();
            return updates.value("available").toBool() && !updates.value("checking").toBool(true);
        }));
        const ipc::RpcResponse reply = client.call("updates.install");
        ASSERT_TRUE(reply.ok) << reply.error_code.toStdString();
        EXPECT_TRUE(reply.result.value("ok").toBool()) << QJsonDocument(reply.result).toJson().toStdString();
    }

    TestService service_;
    TestInstallation installation_{ZV_WINDOWS_AGENT_404, ZV_FAKE_DESKTOP_404};
    QString config_;
    QString profile_;
    QProcessEnvironment environment_;
};

TEST_F(EndToEndUpdateTest, AgentHandsOffAndTheHelperInstallsTheNewBuildAndStartsIt)
{
    const QByteArray package = signed_package(QByteArray("Zorvanta 2.4.0 for Windows ") + QByteArray(300000, 'w'));
    offer(package);
    QProcess* agent = start_agent();
    QProcess* desktop = installation_.start_desktop(environment_);
    const qint64 old_desktop = desktop->processId();
    request_install();

    ASSERT_TRUE(agent->waitForFinished(kUpdateWaitMs)) << "the agent never quit for the installer";
    const QString agent_errors = QString::fromLocal8Bit(agent->readAllStandardError());
    EXPECT_EQ(agent->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent->exitCode(), 0) << agent_errors.toStdString();
    ASSERT_TRUE(desktop->waitForFinished(kUpdateWaitMs));
    EXPECT_EQ(desktop->exitStatus(), QProcess::CrashExit); // ended by SIGTERM

    // The new desktop, started from the installation with the agent's configuration.
    const auto new_desktop = [&] {
        for (const DesktopRecord& record : desktop_records(installation_.records())) {
            if (record.pid != old_desktop) {
                return std::optional<DesktopRecord>(record);
            }
        }
        return std::optional<DesktopRecord>();
    };
    ASSERT_TRUE(wait_until([&] { return new_desktop().has_value(); }, kUpdateWaitMs)) << agent_errors.toStdString();
    const DesktopRecord started = *new_desktop();
    EXPECT_EQ(started.arguments, QStringList({"--config", QFileInfo(config_).absoluteFilePath()}));
    EXPECT_EQ(started.directory, QFileInfo(installation_.bin()).canonicalFilePath());
    const auto version = update_helper::read_file_version_parts(QString("/proc/%1/exe").arg(started.pid));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ((*version)[3], 405);
    EXPECT_EQ(update_helper::read_file_version_parts(installation_.agent()),
              update_helper::FileVersionParts({2, 3, 4, 405}));

    const QStringList arguments = read_text(installer_record()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(arguments.size(), 6) << arguments.join(" | ").toStdString();
    EXPECT_EQ(arguments.at(0), "/i");
    EXPECT_EQ(arguments.at(1), staging() + "/Zorvanta-2.4.0.msi");
    EXPECT_EQ(arguments.mid(2), QStringList({"/qn", "/norestart", "MSIDISABLERMRESTART=1",
                                             "INSTALL_ROOT=" + QFileInfo(installation_.root()).absoluteFilePath()}));
    EXPECT_EQ(read_text(arguments.at(1)).toLatin1().size(), package.size());

    // The hand-off was consumed; its folder stays with the agent's staging.
    const QStringList handoffs = QDir(staging()).entryList({"handoff-*"}, QDir::Dirs);
    ASSERT_EQ(handoffs.size(), 1);
    EXPECT_FALSE(QFile::exists(staging() + "/" + handoffs.first() + "/handoff.json"));
    EXPECT_TRUE(processes_running(installation_.crash_handler()).isEmpty());
    EXPECT_FALSE(agent_errors.contains("Zorvanta setup:")) << agent_errors.toStdString();
}

TEST_F(EndToEndUpdateTest, PackageOfAnotherKeyIsRefusedAndTheAgentRunsOn)
{
    offer(signed_package(QByteArray("Zorvanta 2.4.0 for Windows ") + QByteArray(300000, 'w'), other_signing_seed()));
    QProcess* agent = start_agent();
    QProcess* desktop = installation_.start_desktop(environment_);
    request_install();

    AgentIpcClient client(installation_.home, profile_);
    QJsonObject updates;
    EXPECT_TRUE(wait_until([&] {
        updates = client.call("agent.status").result.value("updates").toObject();
        return !updates.value("error").toString().isEmpty();
    }, kUpdateWaitMs));
    EXPECT_EQ(updates.value("error").toString(), "The Windows update helper exited before setup could proceed.");
    EXPECT_EQ(updates.value("status_text").toString(), "Windows update stopped");
    // The helper writes to the standard error it inherited from the agent.
    QString agent_errors;
    EXPECT_TRUE(wait_until([&] {
        agent->waitForReadyRead(10);
        agent_errors += QString::fromLocal8Bit(agent->readAllStandardError());
        return agent_errors.contains(
            "Zorvanta setup: The verified Zorvanta update is unavailable or has changed. Download it again.\n");
    })) << agent_errors.toStdString();
    EXPECT_EQ(agent->state(), QProcess::Running);
    EXPECT_EQ(desktop->state(), QProcess::Running);
    EXPECT_FALSE(QFile::exists(installer_record()));
    EXPECT_EQ(update_helper::read_file_version_parts(installation_.desktop()),
              update_helper::FileVersionParts({2, 3, 4, 404}));
}

} // namespace
} // namespace zorvan::desktop::update_helper_test
