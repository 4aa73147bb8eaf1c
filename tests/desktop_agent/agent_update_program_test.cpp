// The update service inside the real zorvanta-agent (the Linux package-manager build), against the
// stand-in release API on loopback.

#include "desktop_agent/updates/mandatory_requirement.h"
#include "desktop_client/state/desktop_state_store.h"
#include "service/test_service.h"
#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <unistd.h>

#include <functional>

namespace zorvan::desktop::agent_test {
namespace {

using agent_detail::AgentMandatoryUpdateRequirement;
using test_support::Fault;
using test_support::TestService;

const QString kLatestPath = QStringLiteral("/api/v1/components/releases/latest");
const QString kRequirementKey = QStringLiteral("updates.mandatory_requirement.v1.ZV_DESKTOP_DEB.stable");
const QString kProfile = QStringLiteral("t1");

QJsonObject release_reply(bool available, bool mandatory) {
    return {{"update_available", available},
            {"mandatory", mandatory},
            {"latest_version", available ? "2.4.0" : "2.3.4"},
            {"latest_version_code", available ? 405 : 404},
            {"release_notes_url", "https://zorvanta.example/notes/2.4.0"},
            {"component_code", "ZV_DESKTOP_DEB"},
            {"distribution_channel", "stable"},
            {"assets", QJsonArray()}};
}

Fault unavailable(int delay_ms = 0) {
    Fault fault;
    fault.delay_ms = delay_ms;
    fault.replace = test_support::json_reply(503, {{"error", "unavailable"}, {"message", "Down for maintenance."}});
    return fault;
}

QString requirement_text(std::int64_t required, const QString& component, const QString& channel) {
    AgentMandatoryUpdateRequirement requirement;
    requirement.required_version_code = required;
    requirement.latest_version = "2.4.0";
    requirement.component_code = component;
    requirement.distribution_channel = channel;
    requirement.observed_at_ms = 1700000000000;
    return agent_detail::mandatory_requirement_json(requirement);
}

// An agent of profile t1 whose configuration points at the stand-in service.
class AgentUpdateProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.start()); }

    QString write_config(const AgentHome& home) {
        const QString path = home.path("agent-config.json");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"bootstrap_app_base_url", service_.base_url().toString()}})
                       .toJson(QJsonDocument::Compact));
        return path;
    }

    std::unique_ptr<AgentProcess> start_agent(const AgentHome& home) {
        // A restarted agent appends to the log of the earlier one.
        const qsizetype earlier = read_text(home.log_path(kProfile)).count("desktop_agent ready");
        auto agent =
            std::make_unique<AgentProcess>(home, QStringList{"--config", write_config(home), "--profile", kProfile});
        const bool ready = test_support::wait_until(
            [&] { return read_text(home.log_path(kProfile)).count("desktop_agent ready") != earlier; }, 20000, 10);
        EXPECT_TRUE(ready) << agent->standard_error().toStdString();
        return agent;
    }

    static void stop_agent(AgentProcess& agent) {
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_for_exit(), 0);
    }

    // The stored snapshot's updates section once `done` holds for it (the control plane answers
    // agent.status from the last published snapshot).
    static QJsonObject wait_for_updates(AgentIpcClient& client, const std::function<bool(const QJsonObject&)>& done) {
        QJsonObject updates;
        const bool reached = test_support::wait_until(
            [&] {
                updates = client.call("agent.status").result.value("updates").toObject();
                return done(updates);
            },
            20000, 20);
        if (reached) {
            return updates;
        }
        ADD_FAILURE() << "updates never reached the state: " << QJsonDocument(updates).toJson().toStdString();
        return updates;
    }

    // The start-up check has been answered and its result applied.
    QJsonObject wait_for_first_check(AgentIpcClient& client) {
        EXPECT_TRUE(service_.wait_for_requests(kLatestPath, 1, 20000));
        return wait_for_updates(client, [](const QJsonObject& u) { return !u.value("checking").toBool(true); });
    }

    static std::optional<QString> stored_requirement(const AgentHome& home) {
        SqliteDesktopStateStore store(home.database_path(kProfile));
        QString error;
        EXPECT_TRUE(store.open(&error)) << error.toStdString();
        return store.setting(kRequirementKey);
    }

    static void store_requirement(const AgentHome& home, const QString& text) {
        QDir().mkpath(QFileInfo(home.database_path(kProfile)).path());
        SqliteDesktopStateStore store(home.database_path(kProfile));
        QString error;
        ASSERT_TRUE(store.open(&error)) << error.toStdString();
        ASSERT_TRUE(store.set_setting(kRequirementKey, text, &error)) << error.toStdString();
    }

    TestService service_;
};

TEST_F(AgentUpdateProgramTest, MandatoryReleaseGatesTheAgentAndIsRestoredBeforeTheNextCheck) {
    AgentHome home;
    service_.set_latest_release("ZV_DESKTOP_DEB", release_reply(true, true));
    {
        auto agent = start_agent(home);
        AgentIpcClient client(home, kProfile);
        const QJsonObject updates = wait_for_first_check(client);
        EXPECT_TRUE(updates.value("hard_gate_active").toBool());
        EXPECT_EQ(updates.value("required_version_code").toInteger(), 405);
        EXPECT_EQ(updates.value("status_text").toString(), "Required update 2.4.0 available");

        const ipc::RpcResponse held = client.call("updates.dismiss");
        EXPECT_EQ(held.error_code, "client_update_required");
        EXPECT_EQ(held.error_message, "A required Zorvanta update must be installed before continuing.");
        EXPECT_FALSE(held.retryable);
        const ipc::RpcResponse exempt = client.call("updates.download");
        ASSERT_TRUE(exempt.ok) << exempt.error_code.toStdString();
        EXPECT_FALSE(exempt.result.value("ok").toBool(true));
        EXPECT_EQ(exempt.result.value("updates").toObject().value("error").toString(),
                  "Use the system package manager to install this update.");
        stop_agent(*agent);
    }
    const std::optional<QString> saved = stored_requirement(home);
    ASSERT_TRUE(saved.has_value());
    const auto requirement = agent_detail::parse_mandatory_requirement(*saved);
    ASSERT_TRUE(requirement.has_value());
    EXPECT_EQ(requirement->required_version_code, 405);
    EXPECT_EQ(requirement->component_code, "ZV_DESKTOP_DEB");
    EXPECT_EQ(requirement->distribution_channel, "stable");

    // The next start finds the service down: the gate is back before its check and stays after it fails.
    service_.set_fault(kLatestPath, unavailable(1500));
    const qsizetype checks_before = service_.requests_to(kLatestPath).size();
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);
    EXPECT_EQ(client.call("updates.dismiss").error_code, "client_update_required");
    ASSERT_TRUE(wait_for_text(home.log_path(kProfile), "desktop_agent updates check_failed"));
    EXPECT_EQ(service_.requests_to(kLatestPath).size(), checks_before + 1);
    EXPECT_EQ(client.call("updates.dismiss").error_code, "client_update_required");
    const QJsonObject updates =
        wait_for_updates(client, [](const QJsonObject& u) { return !u.value("checking").toBool(true); });
    EXPECT_TRUE(updates.value("hard_gate_active").toBool());
    EXPECT_EQ(updates.value("error").toString(), "Down for maintenance.");

    // The second run's lines: the requirement is back before the agent listens.
    const QStringList events = agent_events(home.log_path(kProfile));
    const qsizetype second_run = events.lastIndexOf(QRegularExpression("desktop_agent state_store .*"));
    const qsizetype restored = events.indexOf(
        QRegularExpression("desktop_agent updates persisted_requirement_active required_version_code=405"), second_run);
    const qsizetype ready = events.indexOf(QRegularExpression("desktop_agent ready .*"), second_run);
    const qsizetype failed = events.indexOf(QRegularExpression("desktop_agent updates check_failed .*"), second_run);
    EXPECT_GT(restored, second_run);
    EXPECT_LT(restored, ready);
    EXPECT_GT(failed, restored);
    stop_agent(*agent);
    EXPECT_TRUE(stored_requirement(home).has_value());
}

TEST_F(AgentUpdateProgramTest, StoredRequirementIsAppliedKeptOrDeletedAtStart) {
    struct Case {
        const char* name;
        QString stored;
        bool gate;
        bool kept;
        QString log;
    };
    const std::vector<Case> cases = {
        {"newer build required", requirement_text(405, "ZV_DESKTOP_DEB", "stable"), true, true,
         "desktop_agent updates persisted_requirement_active required_version_code=405"},
        {"build already satisfies it", requirement_text(404, "ZV_DESKTOP_DEB", "stable"), false, false, ""},
        {"another channel", requirement_text(405, "ZV_DESKTOP_DEB", "beta"), false, true,
         "desktop_agent updates persisted_requirement_scope_mismatch"},
        {"another component", requirement_text(405, "ZV_DESKTOP_WIN", "stable"), false, true,
         "desktop_agent updates persisted_requirement_scope_mismatch"},
    };
    // Every check fails, so only the start-up restore can change what is stored.
    service_.set_fault(kLatestPath, unavailable());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentHome home;
        store_requirement(home, c.stored);
        auto agent = start_agent(home);
        AgentIpcClient client(home, kProfile);
        const QJsonObject updates = wait_for_first_check(client);
        EXPECT_EQ(updates.value("hard_gate_active").toBool(), c.gate);
        EXPECT_EQ(client.call("updates.dismiss").error_code, c.gate ? "client_update_required" : "");
        if (!c.log.isEmpty()) {
            EXPECT_TRUE(read_text(home.log_path(kProfile)).contains(c.log));
        }
        stop_agent(*agent);
        const std::optional<QString> stored = stored_requirement(home);
        EXPECT_EQ(stored.has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(*stored, c.stored);
        }
    }
}

TEST_F(AgentUpdateProgramTest, PackageManagerInstallRefusalsKeepTheAgentRunning) {
    struct Case {
        const char* name;
        bool available;
        QString status;
        QString error;
    };
    const std::vector<Case> cases = {
        {"nothing offered", false, "", "No package-manager update is available."},
        // The build folder holds no package-manager update helper.
        {"helper not installed", true, "System updater launch failed",
         "The Zorvanta package-manager update helper is not installed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.set_latest_release("ZV_DESKTOP_DEB", release_reply(c.available, false));
        AgentHome home;
        const qsizetype checks_before = service_.requests_to(kLatestPath).size();
        auto agent = start_agent(home);
        AgentIpcClient client(home, kProfile);
        ASSERT_TRUE(service_.wait_for_requests(kLatestPath, static_cast<int>(checks_before) + 1, 20000));
        const QJsonObject checked =
            wait_for_updates(client, [](const QJsonObject& u) { return !u.value("checking").toBool(true); });
        EXPECT_EQ(checked.value("available").toBool(), c.available);

        const ipc::RpcResponse reply = client.call("updates.install");
        ASSERT_TRUE(reply.ok) << reply.error_code.toStdString();
        EXPECT_FALSE(reply.result.value("ok").toBool(true));
        const QJsonObject updates = reply.result.value("updates").toObject();
        EXPECT_EQ(updates, reply.result.value("snapshot").toObject().value("updates").toObject());
        EXPECT_EQ(reply.result.value("sequence"), reply.result.value("snapshot").toObject().value("sequence"));
        EXPECT_EQ(updates.value("error").toString(), c.error);
        EXPECT_EQ(updates.value("status_text").toString(), c.status);
        EXPECT_EQ(updates.value("install_method").toString(), "package_manager");
        EXPECT_EQ(updates.value("package_manager").toString(), "apt");
        EXPECT_FALSE(updates.value("can_launch_package_manager").toBool(true));
        EXPECT_TRUE(agent->running());
        stop_agent(*agent);
    }
}

// A copy of the installation: the agent (hard-linked) beside a package-manager update helper, and a
// pkexec first on the search path that records its arguments. Nothing privileged runs.
struct PackageManagerInstallation {
    QTemporaryDir dir;
    QString bin = dir.filePath("bin");
    QString tools = dir.filePath("tools");
    QString record = dir.filePath("pkexec-arguments");

    PackageManagerInstallation() {
        QDir().mkpath(bin);
        QDir().mkpath(tools);
        const QString agent = bin + "/zorvanta-agent";
        if (::link(QFile::encodeName(agent_program_path()).constData(), QFile::encodeName(agent).constData()) != 0) {
            QFile::copy(agent_program_path(), agent);
        }
        write_script(bin + "/zorvanta-package-update-helper", "#!/bin/sh\nexit 0\n");
        write_script(tools + "/pkexec", QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(record));
    }

    static void write_script(const QString& path, const QString& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

TEST_F(AgentUpdateProgramTest, PackageManagerInstallStartsTheSystemUpdaterAndQuits) {
    service_.set_latest_release("ZV_DESKTOP_DEB", release_reply(true, false));
    AgentHome home;
    PackageManagerInstallation installation;
    QProcessEnvironment environment = home.environment();
    environment.insert("PATH", installation.tools + ":" + environment.value("PATH"));
    QProcess agent;
    agent.setProcessEnvironment(environment);
    agent.setWorkingDirectory(home.path("home"));
    agent.start(installation.bin + "/zorvanta-agent", {"--config", write_config(home), "--profile", kProfile});
    ASSERT_TRUE(agent.waitForStarted(10000));
    ASSERT_TRUE(wait_for_text(home.log_path(kProfile), "desktop_agent ready"));

    AgentIpcClient client(home, kProfile);
    const QJsonObject checked = wait_for_first_check(client);
    EXPECT_EQ(checked.value("status_text").toString(), "Update 2.4.0 available");
    EXPECT_TRUE(checked.value("can_launch_package_manager").toBool());

    // The agent quits right after starting the updater, so the reply may or may not make it out.
    const ipc::RpcResponse reply = client.call("updates.install");
    if (reply.valid) {
        EXPECT_TRUE(reply.result.value("ok").toBool());
        EXPECT_EQ(reply.result.value("updates").toObject().value("status_text").toString(), "System updater started");
    }
    ASSERT_TRUE(agent.waitForFinished(20000));
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_TRUE(wait_for_text(installation.record, "apt"));
    EXPECT_EQ(read_text(installation.record),
              QFileInfo(installation.bin + "/zorvanta-package-update-helper").absoluteFilePath() + "\napt\n");
    EXPECT_TRUE(
        read_text(home.log_path(kProfile)).contains("desktop_agent updates package_manager_started manager=apt"));
}

} // namespace
} // namespace zorvan::desktop::agent_test
