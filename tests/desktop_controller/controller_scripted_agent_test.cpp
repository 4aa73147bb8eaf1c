#include "controller_test_support.h"

#include "desktop_app/agent_launch_scene.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "support/agent_program/agent_program.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace {

using zorvan::desktop::agent_test::AgentHome;
using zorvan::test_support::wait_until;

constexpr int kLongWaitMs = 30000;

QString test_agent_program() {
    return QStringLiteral(ZV_BINARY_DIR "/tests/support/test_agent/zorvanta-test-agent");
}

QString fixture(const char* name) {
    return QStringLiteral(ZV_TEST_DATA_DIR "/") + QLatin1String(name);
}

// The scripted stand-in agent of one profile as a child process, with its script and request log.
class ScriptedAgent {
public:
    ScriptedAgent(const AgentHome& home, const QString& profile, const QJsonObject& script,
                  const char* fixture_name = "agent_ready.json")
        : log_path_(home.path(QStringLiteral("requests-%1.jsonl").arg(reinterpret_cast<quintptr>(this)))) {
        const QString script_path = log_path_ + ".script.json";
        zorvan::test_support::write_file(script_path, QJsonDocument(script).toJson());
        QProcessEnvironment environment = home.environment();
        environment.insert("ZV_TEST_AGENT_FIXTURE", fixture(fixture_name));
        environment.insert("ZV_TEST_AGENT_SCRIPT", script_path);
        environment.insert("ZV_TEST_AGENT_LOG", log_path_);
        process_.setProcessEnvironment(environment);
        process_.start(test_agent_program(), {"--profile", profile});
        ready_ = process_.waitForReadyRead(kLongWaitMs) && process_.readLine().trimmed() == "ready";
    }
    ~ScriptedAgent() {
        process_.kill();
        process_.waitForFinished(kLongWaitMs);
    }

    bool ready() const { return ready_; }
    void command(const QByteArray& line) {
        process_.write(line + '\n');
        process_.waitForBytesWritten(kLongWaitMs);
    }

    // Methods of the logged requests, in order.
    QStringList methods() const { return requests(QString()).second; }
    QList<QJsonObject> params_of(const QString& method) const { return requests(method).first; }
    bool wait_for_count(const QString& method, int count) const {
        return wait_until([&] { return params_of(method).size() >= count; }, kLongWaitMs, 10);
    }

private:
    std::pair<QList<QJsonObject>, QStringList> requests(const QString& method) const {
        QList<QJsonObject> params;
        QStringList methods;
        for (const QString& line : zorvan::test_support::read_text(log_path_).split('\n', Qt::SkipEmptyParts)) {
            const QJsonObject entry = QJsonDocument::fromJson(line.toUtf8()).object();
            methods << entry.value("method").toString();
            if (entry.value("method").toString() == method) {
                params << entry.value("params").toObject();
            }
        }
        return {params, methods};
    }

    QString log_path_;
    QProcess process_;
    bool ready_ = false;
};

QJsonObject holds(std::initializer_list<const char*> methods, int times = 4) {
    QJsonObject script;
    for (const char* method : methods) {
        QJsonArray replies;
        for (int i = 0; i < times; ++i) {
            replies.append(QJsonObject{{"hold", true}});
        }
        script.insert(method, replies);
    }
    return script;
}

class ControllerScriptedAgentTest : public ::testing::Test {
protected:
    AgentHome home;
    zorvan::desktop::launch_test::ScopedEnvironment environment{home.environment()};
    zorvan::desktop::launch_test::ScopedApplicationNames names;
    QString profile = QStringLiteral("scripted");
    QString endpoint = zorvan::desktop::ipc::endpoint_name_for_scope(profile);
    std::unique_ptr<zorvan::desktop::SecureStore> store =
        zorvan::desktop::make_secure_store(zorvan::desktop::secure_store_service_name(profile), 3500);

    std::unique_ptr<DesktopAppController> connect_controller(zorvan::desktop::SqliteDesktopStateStore* state = nullptr) {
        auto controller = std::make_unique<DesktopAppController>(nullptr, store.get(), QUrl("https://web.zorvanta.example"),
                                                                 false, state, nullptr, pending_outcome(endpoint));
        EXPECT_TRUE(wait_until(
            [&] { return controller->agentReady() && !controller->agentReconnecting() && controller->agentLastSequence() > 0; },
            kLongWaitMs));
        return controller;
    }
};

TEST_F(ControllerScriptedAgentTest, SendersTrimRefuseAndRecordAsTheAgentLogShows) {
    ScriptedAgent agent(home, profile, holds({"relay.beginReceive", "relay.beginSend", "transfers.resources.setLimits"}));
    ASSERT_TRUE(agent.ready());
    auto controller = connect_controller();
    DesktopAppControllerProbe probe(*controller);
    ASSERT_TRUE(agent.wait_for_count("agent.subscribe", 1));
    EXPECT_EQ(controller->agentVersion(), "9.8.7");

    EXPECT_TRUE(probe.send_auth("  auth.startSignIn  ", QJsonObject{{"identifier", " a@b "}}));
    EXPECT_FALSE(probe.send_auth("   "));
    EXPECT_FALSE(probe.send_vault(""));
    EXPECT_TRUE(probe.send_vault(" vault.refresh"));
    EXPECT_TRUE(probe.send_updates("updates.check "));
    EXPECT_FALSE(probe.pending_update_check().isEmpty()) << "the trimmed method chooses the slot";
    EXPECT_TRUE(probe.send_updates("updates.install"));
    EXPECT_FALSE(probe.pending_update_other().isEmpty());

    // Admissions: one receive and one send at a time; other relay requests pass.
    EXPECT_TRUE(probe.send_relay("relay.beginReceive", QJsonObject{{"download_link", "https://zorvanta.example/r/1"}}));
    EXPECT_EQ(probe.relay_receive_link(), "https://zorvanta.example/r/1");
    EXPECT_TRUE(controller->relayBeginReceiveAdmissionBusy());
    EXPECT_FALSE(probe.send_relay("relay.beginReceive", QJsonObject{{"download_link", "https://zorvanta.example/r/2"}}));
    EXPECT_TRUE(probe.send_relay("relay.cancelTransfer", QJsonObject{{"transfer_id", "t1"}}));
    EXPECT_TRUE(probe.send_relay_begin_send());
    EXPECT_FALSE(probe.send_relay_begin_send());
    EXPECT_TRUE(controller->relayBeginSendAdmissionBusy());

    EXPECT_FALSE(probe.send_product_context(" ", "private", false));
    EXPECT_TRUE(probe.send_product_context("ctx-key", " private ", true));
    EXPECT_EQ(probe.latest_product_context(), probe.pending_product_context().key("ctx-key"));
    EXPECT_FALSE(probe.send_teams_select("  "));
    EXPECT_TRUE(probe.send_teams_select(" team-1 "));

    // Two snapshot requests before the answer send one.
    probe.request_snapshot();
    probe.request_snapshot();

    // Transfer limits: the refusals send nothing, the valid pair goes out.
    probe.transfer_supported() = true;
    probe.available_cpu_workers() = 4;
    for (const auto& [cpu, memory] : std::vector<std::pair<int, int>>{{4097, 50}, {-1, 50}, {2, 9}, {2, 91}, {8, 50}}) {
        SCOPED_TRACE(QStringLiteral("%1/%2").arg(cpu).arg(memory).toStdString());
        EXPECT_FALSE(controller->setTransferResourceLimits(cpu, memory));
    }
    EXPECT_TRUE(controller->setTransferResourceLimits(0, 10));
    EXPECT_TRUE(controller->transferResourcesBusy());
    EXPECT_FALSE(controller->setTransferResourceLimits(1, 20)) << "one limits request at a time";

    ASSERT_TRUE(agent.wait_for_count("transfers.resources.setLimits", 1));
    ASSERT_TRUE(agent.wait_for_count("agent.snapshot", 1));
    ASSERT_TRUE(agent.wait_for_count("teams.selectWorkspace", 1));
    zorvan::test_support::spin_for(200);
    EXPECT_EQ(agent.params_of("auth.startSignIn"), (QList<QJsonObject>{QJsonObject{{"identifier", " a@b "}}}))
        << "params go unchanged";
    EXPECT_EQ(agent.params_of("vault.refresh").size(), 1);
    EXPECT_EQ(agent.params_of("updates.check").size(), 1);
    EXPECT_EQ(agent.params_of("relay.beginReceive").size(), 1);
    EXPECT_EQ(agent.params_of("relay.cancelTransfer").size(), 1);
    EXPECT_EQ(agent.params_of("relay.beginSend").size(), 1);
    EXPECT_EQ(agent.params_of("relay.refreshProductContext"),
              (QList<QJsonObject>{QJsonObject{{"expected_workspace_id", "private"}, {"force", true}}}));
    EXPECT_EQ(agent.params_of("teams.selectWorkspace"), (QList<QJsonObject>{QJsonObject{{"workspace_id", "team-1"}}}));
    EXPECT_EQ(agent.params_of("agent.snapshot").size(), 1);
    EXPECT_EQ(agent.params_of("transfers.resources.setLimits"),
              (QList<QJsonObject>{QJsonObject{{"cpu_workers", 0}, {"memory_percent", 10}}}));
    for (const QString& method : agent.methods()) {
        EXPECT_EQ(method, method.trimmed());
        EXPECT_FALSE(method.isEmpty());
    }
}

TEST_F(ControllerScriptedAgentTest, TheUnavailableResetFailsAdmissionsTheAgentStillHolds) {
    QJsonObject script = holds({"relay.beginReceive", "transfers.resources.setLimits", "power.setPreventSleep"});
    script.insert("agent.snapshot",
                  QJsonArray{QJsonObject{{"error", QJsonObject{{"code", "denied"},
                                                               {"message", "IPC Authentication failed: peer"}}}}});
    ScriptedAgent agent(home, profile, script);
    ASSERT_TRUE(agent.ready());
    auto controller = connect_controller();
    DesktopAppControllerProbe probe(*controller);
    probe.transfer_supported() = true;
    probe.available_cpu_workers() = 4;
    ASSERT_TRUE(probe.send_relay("relay.beginReceive", QJsonObject{{"download_link", "https://zorvanta.example/r"}}));
    ASSERT_TRUE(controller->setTransferResourceLimits(2, 50));
    ASSERT_TRUE(agent.wait_for_count("transfers.resources.setLimits", 1));

    QSignalSpy agent_state(controller.get(), &DesktopAppController::agentStateChanged);
    probe.request_snapshot();
    ASSERT_TRUE(wait_until([&] { return controller->agentStatusText() == "Agent unavailable"; }, kLongWaitMs));
    EXPECT_EQ(controller->agentErrorText(), "Zorvanta Agent IPC authentication failed.");
    EXPECT_EQ(controller->relayReceiveError(),
              "Download admission is unknown after reconnecting. Check the transfer list before retrying.");
    EXPECT_TRUE(probe.pending_relay_receive().isEmpty());
    EXPECT_EQ(controller->transferResourcesError(), "Reconnect to confirm transfer settings.");
    EXPECT_FALSE(controller->transferResourcesBusy());
    EXPECT_EQ(agent_state.count(), 1) << "one announcement for the whole reset";
    EXPECT_FALSE(controller->agentIssueVisible() && controller->agentReconnecting());
}

TEST_F(ControllerScriptedAgentTest, ARetryWhileRequestsAreHeldReleasesTheAdmissions) {
    ScriptedAgent agent(home, profile, holds({"relay.beginReceive", "teams.refreshWorkspaces"}));
    ASSERT_TRUE(agent.ready());
    auto controller = connect_controller();
    DesktopAppControllerProbe probe(*controller);
    probe.slow_timer().setInterval(10 * 60 * 1000);
    ASSERT_TRUE(probe.send_relay("relay.beginReceive", QJsonObject{{"download_link", "https://zorvanta.example/r"}}));
    ASSERT_TRUE(probe.send_teams_refresh_workspaces());
    const QString teams_id = probe.pending_teams_workspaces();
    ASSERT_TRUE(agent.wait_for_count("teams.refreshWorkspaces", 1));

    const int subscribes = agent.params_of("agent.subscribe").size();
    controller->retryAgentConnection();
    EXPECT_EQ(controller->agentStatusText(), "Reconnecting to agent");
    ASSERT_TRUE(wait_until([&] { return probe.pending_relay_receive().isEmpty(); }, kLongWaitMs));
    EXPECT_EQ(controller->relayReceiveError(),
              "Download admission is unknown after reconnecting. Check the transfer list before retrying.");
    EXPECT_EQ(probe.pending_teams_workspaces(), teams_id) << "the lost-connection rule leaves other requests";
    ASSERT_TRUE(wait_until([&] { return controller->agentReady() && !controller->agentReconnecting(); }, kLongWaitMs));
    EXPECT_TRUE(agent.wait_for_count("agent.subscribe", subscribes + 1)) << "a fresh connection subscribes again";
}

TEST_F(ControllerScriptedAgentTest, PushedSnapshotsAndEventsFollowTheAgentsCommands) {
    ScriptedAgent agent(home, profile, QJsonObject(), "agent_starting.json");
    ASSERT_TRUE(agent.ready());
    auto controller = std::make_unique<DesktopAppController>(nullptr, store.get(), QUrl("https://web.zorvanta.example"),
                                                             false, nullptr, nullptr, pending_outcome(endpoint));
    ASSERT_TRUE(wait_until([&] { return controller->agentConnected() && controller->agentLastSequence() > 0; },
                           kLongWaitMs));
    EXPECT_FALSE(controller->agentReady());
    EXPECT_EQ(controller->agentStatusText(), "Agent starting");

    const qlonglong before = controller->agentLastSequence();
    agent.command("snapshot " + fixture("agent_ready_newer_version.json").toUtf8());
    ASSERT_TRUE(wait_until([&] { return controller->agentVersion() == "9.8.8"; }, kLongWaitMs));
    EXPECT_TRUE(controller->agentReady());
    EXPECT_GT(controller->agentLastSequence(), before);

    QSignalSpy relay(controller.get(), &DesktopAppController::relayStateChanged);
    const qlonglong after_snapshot = controller->agentLastSequence();
    agent.command(R"(event agent.relayTransfersChanged {"reset":true})");
    ASSERT_TRUE(wait_until([&] { return relay.count() > 0; }, kLongWaitMs));
    EXPECT_EQ(controller->agentLastSequence(), after_snapshot) << "a delta leaves the sequence";

    AgentStateTrail trail(*controller);
    DesktopAppControllerProbe(*controller).slow_timer().setInterval(10 * 60 * 1000);
    agent.command("drop");
    ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }, kLongWaitMs));
    EXPECT_FALSE(controller->agentIssueVisible());
    ASSERT_TRUE(wait_until([&] { return controller->agentReady() && !controller->agentReconnecting(); }, kLongWaitMs));
    EXPECT_TRUE(trail.entries.contains("Reconnecting to agent|connected|reconnecting|-"))
        << "connected again but reconnecting until the subscribe answer\n"
        << trail.entries.join('\n').toStdString();
    EXPECT_EQ(trail.entries.last(), "Agent ready|connected|-|-") << trail.entries.join('\n').toStdString();
}

TEST_F(ControllerScriptedAgentTest, DestroyingWithRequestsInFlightFailsThemWhileTheControllerIsWhole) {
    QTemporaryDir dir;
    zorvan::desktop::SqliteDesktopStateStore state(dir.filePath("state.sqlite"));
    ASSERT_TRUE(state.open());
    ScriptedAgent agent(home, profile, holds({"account.execute", "vault.refresh", "relay.beginReceive"}));
    ASSERT_TRUE(agent.ready());
    auto controller = connect_controller(&state);
    DesktopAppControllerProbe probe(*controller);
    auto* model = qobject_cast<zorvan::native::AccountModel*>(controller->account());
    ASSERT_NE(model, nullptr);
    QStringList finished;
    QObject watcher;
    QObject::connect(model, &zorvan::native::AccountModel::completed, &watcher,
                     [&](const QString& operation, bool ok) {
                         finished << QStringLiteral("%1:%2:%3").arg(operation, ok ? "true" : "false", model->message());
                     });
    ASSERT_TRUE(model->request("profile"));
    ASSERT_TRUE(probe.send_vault("vault.refresh"));
    ASSERT_TRUE(probe.send_relay("relay.beginReceive", QJsonObject{{"download_link", "https://zorvanta.example/r"}}));
    ASSERT_TRUE(agent.wait_for_count("relay.beginReceive", 1));
    ASSERT_TRUE(agent.wait_for_count("account.execute", 1));

    controller.reset();
    EXPECT_EQ(finished, (QStringList{"profile:false:The account request could not be completed."}))
        << "the held command failed with the client's stop while the model was still there";
    QSqlQuery query(state.connection());
    ASSERT_TRUE(query.exec("SELECT COUNT(*) FROM settings"));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toInt(), 0) << "the controller writes nothing on its way out";
}

} // namespace
