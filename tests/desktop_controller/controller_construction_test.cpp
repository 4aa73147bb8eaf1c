#include "controller_test_support.h"

#include "desktop_client/config/desktop_config.h"

#include <QDesktopServices>
#include <QTemporaryDir>

namespace {

using zorvan::desktop::AgentLaunchOutcome;

class UrlRecorder : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

class ControllerConstructionTest : public ::testing::Test {
protected:
    zorvan::test_support::ScopedRuntimeFolder runtime;
    SilentEndpoint silent;
    SwitchableSecureStore store;
    ControllerParts parts() {
        ControllerParts p;
        p.store = &store;
        return p;
    }
};

TEST_F(ControllerConstructionTest, FirstStateFollowsTheLaunchOutcome) {
    struct Case {
        const char* name;
        AgentLaunchOutcome outcome;
        QString status;
        QString agent_status;
        QString agent_error;
        bool connected;
        bool issue;
        bool client;
    };
    AgentLaunchOutcome unavailable;
    unavailable.endpoint = kUnservedEndpoint;
    unavailable.error = "IPC authentication failed: bad proof";
    AgentLaunchOutcome blank_error;
    blank_error.endpoint = kUnservedEndpoint;
    blank_error.error = "  ";
    AgentLaunchOutcome no_endpoint;
    no_endpoint.connected = true;
    no_endpoint.endpoint = "   ";
    const std::vector<Case> cases = {
        {"connected", connected_outcome(), "Checking saved session", "Agent connected", "", true, false, true},
        {"start pending", pending_outcome(), "Agent starting", "Agent starting", "", false, false, true},
        {"neither", unavailable, "Agent unavailable", "Agent unavailable", "IPC authentication failed: bad proof",
         false, true, true},
        {"neither, blank error", blank_error, "Agent unavailable", "Agent unavailable",
         "Zorvanta Agent is not available.", false, true, true},
        {"no endpoint", no_endpoint, "Agent unavailable", "Agent unavailable", "Zorvanta Agent is not configured.",
         false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = make_controller(c.outcome, parts());
        DesktopAppControllerProbe probe(*controller);
        EXPECT_EQ(controller->statusText(), c.status);
        EXPECT_EQ(controller->agentStatusText(), c.agent_status);
        EXPECT_EQ(controller->agentErrorText(), c.agent_error);
        EXPECT_EQ(controller->agentConnected(), c.connected);
        EXPECT_EQ(controller->agentIssueVisible(), c.issue);
        EXPECT_EQ(probe.client() != nullptr, c.client);
    }
}

TEST_F(ControllerConstructionTest, HelloGivesVersionPidAndReadinessAndOnlyAFullHelloIsASnapshot) {
    auto plain = make_controller(connected_outcome(QJsonObject{{"version", "2.3.4"}, {"pid", "4242"}}), parts());
    EXPECT_TRUE(plain->agentReady()) << "a hello without \"ready\" counts as ready";
    EXPECT_EQ(plain->agentVersion(), "2.3.4");
    EXPECT_EQ(plain->agentPid(), 4242);
    EXPECT_EQ(plain->agentLastSequence(), 0) << "no sequence and session: no snapshot";
    EXPECT_EQ(plain->agentStatusText(), "Agent connected");

    auto not_ready = make_controller(connected_outcome(QJsonObject{{"ready", false}, {"sequence", 5}}), parts());
    EXPECT_FALSE(not_ready->agentReady());
    EXPECT_EQ(not_ready->agentLastSequence(), 0);

    auto full = make_controller(
        connected_outcome(QJsonObject{{"ready", true}, {"sequence", 12}, {"session", QJsonObject{{"signed_in", false}}}}),
        parts());
    EXPECT_EQ(full->agentLastSequence(), 12);
    EXPECT_EQ(full->agentStatusText(), "Agent ready");
    EXPECT_EQ(full->statusText(), "Checking saved session");

    auto checked = make_controller(
        connected_outcome(QJsonObject{{"ready", true}, {"sequence", 3}, {"session", QJsonObject{{"restore_checked", true}}}}),
        parts());
    EXPECT_NE(checked->statusText(), "Checking saved session") << "a checked saved session keeps its own status";
}

TEST_F(ControllerConstructionTest, NoObtainableKeyCreatesNoClient) {
    store.failing = true;
    auto controller = make_controller(pending_outcome(), parts());
    DesktopAppControllerProbe probe(*controller);
    EXPECT_EQ(probe.client(), nullptr);
    EXPECT_EQ(controller->agentStatusText(), "Agent unavailable");
    EXPECT_EQ(controller->agentErrorText(), "store locked");
    EXPECT_EQ(controller->statusText(), "Agent unavailable");

    store.silent = true;
    auto without_text = make_controller(pending_outcome(), parts());
    EXPECT_EQ(without_text->agentErrorText(), "Zorvanta Agent IPC authentication failed.")
        << "\"Agent authentication is not available.\" passes through the IPC error mapping";
}

TEST_F(ControllerConstructionTest, AlwaysAgreeOnlyForTheExactValueOne) {
    QTemporaryDir dir;
    zorvan::desktop::SqliteDesktopStateStore state(dir.filePath("state.sqlite"));
    ASSERT_TRUE(state.open());
    struct Case {
        const char* name;
        std::optional<QString> value;
        bool always;
    };
    const std::vector<Case> cases = {
        {"one", QString("1"), true},       {"missing", std::nullopt, false}, {"space before", QString(" 1"), false},
        {"true", QString("true"), false},  {"two", QString("2"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            ASSERT_TRUE(state.set_setting("cloud_transfer_always_agree_policy_revision", *c.value));
        } else {
            ASSERT_TRUE(state.remove_setting("cloud_transfer_always_agree_policy_revision"));
        }
        ControllerParts p = parts();
        p.state = &state;
        auto controller = make_controller(pending_outcome(), p);
        EXPECT_EQ(controller->relayCloudAlwaysAgreePolicy(), c.always);
    }
    auto without_store = make_controller(pending_outcome(), parts());
    EXPECT_FALSE(without_store->relayCloudAlwaysAgreePolicy());
}

TEST_F(ControllerConstructionTest, StoredSettingsAreLoaded) {
    QTemporaryDir dir;
    zorvan::desktop::SqliteDesktopStateStore state(dir.filePath("state.sqlite"));
    ASSERT_TRUE(state.open());
    ASSERT_TRUE(state.set_setting("app.appearance.theme", "light"));
    ASSERT_TRUE(state.set_setting("sidebar_collapsed", "true"));
    ASSERT_TRUE(state.set_setting("app.power.prevent_sleep.v1", "no"));
    ASSERT_TRUE(state.set_setting("app.vault_sync.trash.retention_days.v1", "30"));
    ControllerParts p = parts();
    p.state = &state;
    auto controller = make_controller(pending_outcome(), p);
    EXPECT_EQ(controller->appSettingTheme(), "light");
    EXPECT_TRUE(controller->sidebarCollapsed());
    EXPECT_FALSE(controller->appSettingPreventSleepDuringTransfers());
    EXPECT_EQ(controller->vaultSyncTrashRetentionDays(), 30);

    auto defaults = make_controller(pending_outcome(), parts());
    EXPECT_EQ(defaults->appSettingTheme(), "system");
    EXPECT_TRUE(defaults->appSettingPreventSleepDuringTransfers());
    EXPECT_EQ(defaults->transferMemoryPercent(), 70);
    EXPECT_EQ(defaults->transferAvailableCpuWorkers(), 1);
    EXPECT_EQ(defaults->relayCloudRetentionSeconds(), 604800);
    EXPECT_EQ(defaults->relayTransportMode(), "live");
    EXPECT_TRUE(defaults->relayClientEncryptionEnabled());
    EXPECT_TRUE(defaults->activeWorkspacePrivate());
}

TEST_F(ControllerConstructionTest, WebBaseOverrideWinsOverTheResolver) {
    zorvan::desktop::DesktopEndpointConfig config = zorvan::desktop::default_desktop_endpoint_config();
    config.bootstrap_app_base_url = QUrl("https://resolved.zorvanta.example");
    config.bootstrap_api_base_url = QUrl("https://api.zorvanta.example");
    zorvan::desktop::DesktopEndpointResolver resolver(config, nullptr);

    ControllerParts p = parts();
    p.resolver = &resolver;
    auto resolved = make_controller(pending_outcome(), p);
    EXPECT_EQ(DesktopAppControllerProbe(*resolved).web_base_url(), QUrl("https://resolved.zorvanta.example"));

    p.web_overridden = true;
    auto overridden = make_controller(pending_outcome(), p);
    EXPECT_EQ(DesktopAppControllerProbe(*overridden).web_base_url(), QUrl("https://web.zorvanta.example"));

    config.bootstrap_app_base_url = QUrl();
    zorvan::desktop::DesktopEndpointResolver empty_app(config, nullptr);
    p.web_overridden = false;
    p.resolver = &empty_app;
    auto kept = make_controller(pending_outcome(), p);
    EXPECT_EQ(DesktopAppControllerProbe(*kept).web_base_url(), QUrl("https://web.zorvanta.example"));
}

TEST_F(ControllerConstructionTest, UpdateCapabilityComesFromTheBuild) {
    auto controller = make_controller(pending_outcome(), parts());
    // The Linux build is updated by its package manager.
    EXPECT_TRUE(controller->updateSupported());
    EXPECT_EQ(controller->updateStatusText(), "Updates available for this build");
    EXPECT_EQ(controller->updateInstallMethod(), "package_manager");
    EXPECT_EQ(controller->updatePackageManager(), "apt");
    EXPECT_FALSE(controller->updateUpgradeCommand().isEmpty());
}

TEST_F(ControllerConstructionTest, AccountIsWiredOnceAndResetWhenSignedOutOrNotReady) {
    auto controller = make_controller(connected_outcome(), parts());
    DesktopAppControllerProbe probe(*controller);
    auto* model = &probe.account_model();
    QSignalSpy resets(model, &zorvan::native::AccountModel::resetOccurred);

    emit controller->signedInChanged();
    EXPECT_EQ(resets.count(), 0) << "nothing is wired before QML reads the property";

    for (int read = 0; read < 3; ++read) {
        EXPECT_EQ(controller->account(), model);
    }
    EXPECT_EQ(controller->property("account").value<QObject*>(), model);
    emit controller->signedInChanged();
    EXPECT_EQ(resets.count(), 1) << "signed out: one reset however often the property was read";

    probe.agent_ready() = true;
    emit controller->agentStateChanged();
    EXPECT_EQ(resets.count(), 1) << "a ready agent keeps the account";
    probe.agent_ready() = false;
    emit controller->agentStateChanged();
    EXPECT_EQ(resets.count(), 2);
}

TEST_F(ControllerConstructionTest, OnlyActivityTextChangesScheduleAQueueRebuild) {
    auto controller = make_controller(pending_outcome(), parts());
    DesktopAppControllerProbe probe(*controller);
    RelayTransferListModel& model = probe.relay_model();
    const QModelIndex none;
    emit model.dataChanged(none, none, {});
    emit model.dataChanged(none, none, {Qt::DisplayRole, RelayTransferListModel::TransferIdRole});
    EXPECT_FALSE(probe.rebuild_timer().isActive());
    EXPECT_FALSE(probe.rows_dirty());

    emit model.dataChanged(none, none, {RelayTransferListModel::ActivityTextRole});
    EXPECT_TRUE(probe.rebuild_timer().isActive());
    EXPECT_TRUE(probe.rows_dirty());
    EXPECT_EQ(probe.rebuild_timer().interval(), 250);
}

TEST_F(ControllerConstructionTest, OnlyWebPagesAreOpenedInTheBrowser) {
    UrlRecorder recorder;
    for (const char* scheme : {"http", "https", "file", "ftp", "zorvanta"}) {
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    }
    auto controller = make_controller(pending_outcome(), parts());
    DesktopAppControllerProbe probe(*controller);
    struct Case {
        const char* name;
        QUrl url;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"https", QUrl("https://zorvanta.example/challenge"), true},
        {"http", QUrl("http://127.0.0.1:8080/challenge"), true},
        {"file", QUrl("file:///etc/passwd"), false},
        {"ftp", QUrl("ftp://zorvanta.example/x"), false},
        {"custom scheme", QUrl("zorvanta://open"), false},
        {"no scheme", QUrl("zorvanta.example"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.opened.clear();
        EXPECT_EQ(probe.open_external(c.url), c.opened);
        EXPECT_EQ(recorder.opened.size(), c.opened ? 1 : 0);
    }

    recorder.opened.clear();
    probe.open_browser_action(1, "Could not open", "Continue in your browser", "");
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_TRUE(controller->browserInteractionPromptVisible());
    EXPECT_EQ(controller->browserInteractionPromptTitle(), "Continue in your browser");
    EXPECT_TRUE(probe.browser_prompt_timer().isActive());
    for (const char* scheme : {"http", "https", "file", "ftp", "zorvanta"}) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
}

TEST_F(ControllerConstructionTest, CloudPolicyChoiceIsSavedOrReported) {
    QTemporaryDir dir;
    zorvan::desktop::SqliteDesktopStateStore state(dir.filePath("state.sqlite"));
    ASSERT_TRUE(state.open());
    ControllerParts p = parts();
    p.state = &state;
    auto controller = make_controller(pending_outcome(), p);
    DesktopAppControllerProbe probe(*controller);
    EXPECT_TRUE(probe.save_policy(true));
    EXPECT_TRUE(controller->relayCloudAlwaysAgreePolicy());
    EXPECT_EQ(state.setting("cloud_transfer_always_agree_policy_revision"), std::optional<QString>("1"));
    EXPECT_TRUE(probe.save_policy(false));
    EXPECT_FALSE(state.setting("cloud_transfer_always_agree_policy_revision").has_value());

    auto without_store = make_controller(pending_outcome(), parts());
    DesktopAppControllerProbe bare(*without_store);
    EXPECT_FALSE(bare.save_policy(true));
    EXPECT_FALSE(without_store->relayCloudAlwaysAgreePolicy()) << "a failed write keeps the earlier choice";
    EXPECT_EQ(without_store->relayError(), "The Cloud agreement choice could not be saved on this device.");

    EXPECT_TRUE(bare.normalize_retention(90000, 86400, 30 * 86400));
    EXPECT_EQ(without_store->relayCloudRetentionSeconds(), 86400);
    EXPECT_FALSE(bare.normalize_retention(86400, 86400, 30 * 86400));
}

TEST_F(ControllerConstructionTest, DestroyingWithoutAClientWritesNothing) {
    QTemporaryDir dir;
    zorvan::desktop::SqliteDesktopStateStore state(dir.filePath("state.sqlite"));
    ASSERT_TRUE(state.open());
    ControllerParts p = parts();
    p.state = &state;
    AgentLaunchOutcome no_endpoint;
    {
        auto controller = make_controller(no_endpoint, p);
        DesktopAppControllerProbe(*controller).reset_cloud(true);
    }
    QSqlQuery query(state.connection());
    ASSERT_TRUE(query.exec("SELECT COUNT(*) FROM settings"));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toInt(), 0);
}

} // namespace

#include "controller_construction_test.moc"
