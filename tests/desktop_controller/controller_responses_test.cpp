#include "controller_test_support.h"

namespace {

class ControllerResponsesTest : public ::testing::Test {
protected:
    zorvan::test_support::ScopedRuntimeFolder runtime;
    SilentEndpoint silent;
    SwitchableSecureStore store;
    std::unique_ptr<DesktopAppController> controller = [this] {
        ControllerParts p;
        p.store = &store;
        return make_controller(connected_outcome(), p);
    }();
    DesktopAppControllerProbe probe{*controller};
};

TEST_F(ControllerResponsesTest, ASuccessAppliesTheCarriedSnapshotOrTheResultItself) {
    struct Case {
        const char* name;
        QJsonObject result;
        qint64 sequence;
        QString version;
    };
    const std::vector<Case> cases = {
        {"carried snapshot", QJsonObject{{"sequence", 8}, {"snapshot", QJsonObject{{"ready", true}, {"version", "a"}}}}, 8,
         "a"},
        {"no snapshot member: the result is the snapshot", QJsonObject{{"ready", true}, {"version", "b"}, {"sequence", "11"}},
         11, "b"},
        {"empty snapshot member: the result is the snapshot",
         QJsonObject{{"ready", true}, {"version", "c"}, {"sequence", 12}, {"snapshot", QJsonObject()}}, 12, "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe.pending_snapshot() = "snap-1";
        probe.response(success_response("snap-1", c.result));
        EXPECT_TRUE(probe.pending_snapshot().isEmpty());
        EXPECT_EQ(controller->agentLastSequence(), c.sequence);
        EXPECT_EQ(controller->agentVersion(), c.version);
    }
}

TEST_F(ControllerResponsesTest, UnmatchedIgnoredAndSupersededResponsesAreDropped) {
    probe.pending_snapshot() = "newer";
    probe.response(success_response("older", QJsonObject{{"ready", true}, {"sequence", 30}}));
    EXPECT_EQ(controller->agentLastSequence(), 0) << "a superseded single slot matches nothing";
    EXPECT_EQ(probe.pending_snapshot(), "newer");

    // The cloud ignore set consumes the id even when another member holds it too.
    probe.ignored_cloud().insert("x1");
    probe.pending_snapshot() = "x1";
    probe.response(success_response("x1", QJsonObject{{"ready", true}, {"sequence", 31}}));
    EXPECT_FALSE(probe.ignored_cloud().contains("x1"));
    EXPECT_EQ(probe.pending_snapshot(), "x1");
    EXPECT_EQ(controller->agentLastSequence(), 0);

    // The download-metadata ignore set runs earlier still, before the account requests.
    probe.ignored_download_metadata().insert("m1");
    probe.pending_download_metadata() = "m2";
    probe.response(success_response("m1", QJsonObject{{"ready", true}, {"sequence", 32}}));
    EXPECT_TRUE(probe.ignored_download_metadata().isEmpty());
    EXPECT_EQ(probe.pending_download_metadata(), "m2") << "the second request stays pending";
    EXPECT_EQ(controller->agentLastSequence(), 0);
}

TEST_F(ControllerResponsesTest, TransferLimitsAreHandledFirst) {
    struct Case {
        const char* name;
        zorvan::desktop::ipc::RpcResponse response;
        QString error;
        bool unconfirmed;
    };
    const std::vector<Case> cases = {
        {"accepted", success_response("lim", QJsonObject{{"ok", true}, {"snapshot", QJsonObject{{"ready", true}}}}), "",
         false},
        {"refused without text", success_response("lim", QJsonObject{{"ok", false}}),
         "Could not save transfer settings. Reconnect or try again.", false},
        {"refused with text", success_response("lim", QJsonObject{{"ok", false}, {"error", "Too many workers."}}),
         "Too many workers.", false},
        {"rejection", rejection_response("lim", "agent said no"),
         "Could not save transfer settings. Reconnect or try again.", false},
        {"failure", failure_response("lim", "IPC disconnected"),
         "Could not save transfer settings. Reconnect or try again.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe.pending_transfer_limits() = "lim";
        probe.pending_snapshot() = "lim"; // another member with the same id is never reached
        QSignalSpy changed(controller.get(), &DesktopAppController::transferResourcesChanged);
        probe.response(c.response);
        EXPECT_TRUE(probe.pending_transfer_limits().isEmpty());
        EXPECT_EQ(probe.pending_snapshot(), "lim");
        EXPECT_EQ(controller->transferResourcesError(), c.error);
        EXPECT_EQ(probe.transfer_unconfirmed(), c.unconfirmed);
        EXPECT_GE(changed.count(), 1);
        probe.pending_snapshot().clear();
    }
}

TEST_F(ControllerResponsesTest, SubscribeOrSnapshotFailureReconnectsOrMarksTheAgentUnavailable) {
    struct Case {
        const char* name;
        zorvan::desktop::ipc::RpcResponse response;
        bool reconnecting;
        QString error;
    };
    const std::vector<Case> cases = {
        {"rejection naming authentication", rejection_response("sub", "Peer AUTHENTICATION refused"), false,
         "Zorvanta Agent IPC authentication failed."},
        {"failure naming encryption", failure_response("sub", "IPC encryption failed: tag"), false,
         "Zorvanta Agent IPC encryption failed."},
        {"empty endpoint name", rejection_response("sub", "IPC endpoint name is empty"), false,
         "IPC endpoint name is empty"},
        {"other rejection", rejection_response("sub", "busy"), true, ""},
        {"transport failure", failure_response("sub", "IPC disconnected"), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerParts p;
        p.store = &store;
        auto fresh = make_controller(connected_outcome(), p);
        DesktopAppControllerProbe fresh_probe(*fresh);
        fresh_probe.pending_subscribe() = "sub";
        fresh_probe.pending_teams_workspaces() = "sub"; // nothing else of the response is processed
        fresh_probe.response(c.response);
        EXPECT_TRUE(fresh_probe.pending_subscribe().isEmpty());
        EXPECT_EQ(fresh->agentReconnecting(), c.reconnecting);
        EXPECT_EQ(fresh->agentErrorText(), c.error);
        EXPECT_EQ(fresh->agentStatusText(), c.reconnecting ? "Reconnecting to agent" : "Agent unavailable");
        EXPECT_EQ(fresh_probe.pending_teams_workspaces(), c.reconnecting ? "sub" : "")
            << "only the unavailable transition clears the teams slots";
    }
}

TEST_F(ControllerResponsesTest, WhileReconnectingAFailureOnlyReleasesWhatWaitedForIt) {
    probe.begin_reconnect(false);
    ASSERT_TRUE(controller->agentReconnecting());
    probe.pending_teams_workspaces() = "teams";
    probe.response(failure_response("teams", "IPC disconnected"));
    EXPECT_EQ(probe.pending_teams_workspaces(), "teams") << "the reconnect resets the rest";

    struct Case {
        const char* name;
        QString* slot;
        QString relay_receive_error;
        QString relay_error;
    };
    const std::vector<Case> cases = {
        {"single download", &probe.pending_relay_receive(),
         "Download admission is unknown after reconnecting. Check the transfer list before retrying.", ""},
        {"batch download", &probe.pending_bundle_receive(),
         "Batch download admission is unknown after reconnecting. Check the transfer list before retrying.", ""},
        {"relay send", &probe.pending_relay_send(), "",
         "Relay transfer admission is unknown after reconnecting. Check the transfer list before retrying."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerParts p;
        p.store = &store;
        auto fresh = make_controller(connected_outcome(), p);
        DesktopAppControllerProbe fresh_probe(*fresh);
        fresh_probe.begin_reconnect(false);
        QString* slot = c.slot == &probe.pending_relay_receive()   ? &fresh_probe.pending_relay_receive()
                        : c.slot == &probe.pending_bundle_receive() ? &fresh_probe.pending_bundle_receive()
                                                                    : &fresh_probe.pending_relay_send();
        *slot = "adm";
        fresh_probe.response(failure_response("adm", "IPC disconnected"));
        EXPECT_TRUE(slot->isEmpty());
        EXPECT_EQ(fresh->relayReceiveError(), c.relay_receive_error);
        EXPECT_EQ(fresh->relayError(), c.relay_error);
    }

    probe.pending_product_context().insert("ctx", "key");
    probe.latest_product_context() = "ctx";
    probe.response(failure_response("ctx", "IPC disconnected"));
    EXPECT_TRUE(probe.pending_product_context().isEmpty());
    EXPECT_EQ(controller->relayContextError(), "Zorvanta Agent disconnected while loading workspace limits.");

    QSignalSpy settings(controller.get(), &DesktopAppController::appSettingsChanged);
    probe.pending_prevent_sleep() = "sleep";
    probe.response(failure_response("sleep", "IPC disconnected"));
    EXPECT_FALSE(controller->appSettingPreventSleepBusy());
    EXPECT_EQ(settings.count(), 1);
}

TEST_F(ControllerResponsesTest, ClearingRunsBeforeTheOutcomeAndOlderSelectsStop) {
    QSignalSpy relay(controller.get(), &DesktopAppController::relayStateChanged);
    probe.pending_relay_receive() = "r1";
    probe.relay_receive_link() = "https://link";
    probe.response(rejection_response("r1", "expired"));
    EXPECT_TRUE(probe.pending_relay_receive().isEmpty());
    EXPECT_TRUE(probe.relay_receive_link().isEmpty());
    EXPECT_GE(relay.count(), 1);

    QSignalSpy save_finished(controller.get(), &DesktopAppController::vaultSettingsSaveFinished);
    probe.pending_vault_settings_save() = "v1";
    probe.pending_vault().insert("v1");
    probe.response(failure_response("v1", ""));
    EXPECT_TRUE(probe.pending_vault().isEmpty());
    ASSERT_EQ(save_finished.count(), 1);
    EXPECT_FALSE(save_finished.first().first().toBool());

    probe.pending_update_check() = "u1";
    probe.pending_queue() = "q1";
    probe.response(success_response("u1", QJsonObject{{"ready", true}}));
    probe.response(success_response("q1", QJsonObject{{"ready", true}}));
    EXPECT_TRUE(probe.pending_update_check().isEmpty());
    EXPECT_TRUE(probe.pending_queue().isEmpty());
}

TEST_F(ControllerResponsesTest, AccountCommandsWithoutAConnectionAreAnsweredAtOnce) {
    zorvan::native::AccountModel& model = probe.account_model();
    controller->account();
    ASSERT_TRUE(model.request("profile"));
    EXPECT_FALSE(model.busy()) << "the failure reply arrived during the request";
    EXPECT_EQ(model.message(), "Reconnect to manage your account.");
    EXPECT_TRUE(probe.pending_account().isEmpty());
}

TEST_F(ControllerResponsesTest, AccountRepliesReachTheModel) {
    zorvan::native::AccountModel& model = probe.account_model();
    // The model's command is caught here and answered by hand, as the agent would answer it.
    QJsonObject command;
    QObject::connect(&model, &zorvan::native::AccountModel::command, controller.get(),
                     [&command](const QJsonObject& sent) { command = sent; });
    ASSERT_TRUE(model.request("profile"));
    const QString account_id = command.value("id").toString();
    ASSERT_FALSE(account_id.isEmpty());

    probe.pending_account().insert("acct-1", account_id);
    probe.pending_snapshot() = "acct-1";
    probe.response(rejection_response("acct-1", "Sign in first"));
    EXPECT_EQ(model.message(), "The account request could not be completed.") << "the agent's message is not shown";
    EXPECT_EQ(probe.pending_snapshot(), "acct-1") << "nothing else of the response is processed";
    probe.pending_snapshot().clear();

    ASSERT_TRUE(model.request("profile"));
    const QString second_id = command.value("id").toString();
    probe.pending_account().insert("acct-2", second_id);
    probe.response(success_response(
        "acct-2", QJsonObject{{"id", second_id}, {"ok", true}, {"body", QJsonObject{{"email", "a@zorvanta.example"}}}}));
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(model.profile().value("email").toString(), "a@zorvanta.example") << "the result reaches the model unchanged";
    EXPECT_EQ(controller->agentLastSequence(), 0) << "no snapshot is applied for an account answer";
}

TEST_F(ControllerResponsesTest, TheUnavailableTransitionReleasesAdmissionsAndSettings) {
    probe.pending_relay_receive() = "r";
    probe.pending_bundle_receive() = "b";
    probe.pending_transfer_limits() = "l";
    probe.pending_prevent_sleep() = "p";
    probe.pending_teams_workspaces() = "t";
    probe.pending_vault().insert("v");
    probe.pending_auth().insert("a");
    probe.pending_queue() = "q";
    QSignalSpy agent(controller.get(), &DesktopAppController::agentStateChanged);
    QSignalSpy settings(controller.get(), &DesktopAppController::appSettingsChanged);
    probe.fail_pending("IPC socket error");
    EXPECT_EQ(controller->relayReceiveError(),
              "Batch download admission is unknown after reconnecting. Check the transfer list before retrying.")
        << "with both admissions pending the batch sentence remains";
    EXPECT_EQ(controller->transferResourcesError(), "Reconnect to confirm transfer settings.");
    EXPECT_TRUE(probe.transfer_unconfirmed());
    EXPECT_EQ(controller->relayContextError(), "Zorvanta Agent is not available.");
    EXPECT_TRUE(probe.pending_teams_workspaces().isEmpty());
    EXPECT_TRUE(probe.pending_vault().isEmpty());
    EXPECT_EQ(probe.pending_auth().size(), 1) << "sign-in requests end through their own failed responses";
    EXPECT_EQ(probe.pending_queue(), "q");
    EXPECT_EQ(controller->agentStatusText(), "Agent unavailable");
    EXPECT_EQ(controller->agentErrorText(), "Zorvanta Agent is not available.");
    EXPECT_EQ(agent.count(), 1);
    EXPECT_EQ(settings.count(), 1);

    probe.fail_pending("IPC disconnected");
    EXPECT_EQ(agent.count(), 1) << "same status, same text, no flag set: nothing to announce";
}

TEST_F(ControllerResponsesTest, ConnectionSignalsMoveThroughTheStates) {
    AgentStateTrail trail(*controller);
    probe.connection(false); // connected before: a reconnect begins
    EXPECT_TRUE(controller->agentReconnecting());
    EXPECT_FALSE(controller->agentIssueVisible());
    EXPECT_TRUE(probe.slow_timer().isActive());
    EXPECT_EQ(probe.slow_timer().interval(), 5000);

    probe.connection(true);
    EXPECT_TRUE(probe.resync_pending());
    EXPECT_EQ(controller->agentStatusText(), "Reconnecting to agent");
    EXPECT_TRUE(controller->agentReconnecting());

    probe.pending_subscribe() = "s";
    probe.response(success_response("s", QJsonObject{{"sequence", 3}, {"snapshot", QJsonObject{{"ready", true}}}}));
    EXPECT_FALSE(controller->agentReconnecting());
    EXPECT_FALSE(probe.slow_timer().isActive());
    EXPECT_EQ(controller->agentStatusText(), "Agent ready");

    probe.transport_error("IPC authentication failed.");
    EXPECT_EQ(controller->agentErrorText(), "Zorvanta Agent IPC authentication failed.");
    probe.connection(false);
    EXPECT_EQ(controller->agentErrorText(), "Zorvanta Agent IPC authentication failed.") << "security texts stay";
    EXPECT_FALSE(controller->agentReconnecting());

    probe.connection(true);
    probe.slow_timer().setInterval(0);
    probe.connection(false);
    ASSERT_TRUE(controller->agentReconnecting());
    ASSERT_TRUE(zorvan::test_support::wait_until([&] { return !controller->agentReconnecting(); }, 10000));
    EXPECT_EQ(controller->agentErrorText(), "The Zorvanta Agent is taking longer than expected to reconnect.");
    EXPECT_TRUE(controller->agentIssueVisible());

    probe.connection(false);
    EXPECT_EQ(controller->agentErrorText(), "Zorvanta Agent disconnected.");
    EXPECT_FALSE(trail.entries.isEmpty());
}

TEST_F(ControllerResponsesTest, TransportErrorsWhileAnAgentStarts) {
    ControllerParts p;
    p.store = &store;
    auto starting = make_controller(pending_outcome(), p);
    DesktopAppControllerProbe starting_probe(*starting);
    starting_probe.transport_error("QLocalSocket: connection refused");
    EXPECT_EQ(starting->agentStatusText(), "Agent starting") << "an awaited agent raises no issue";
    EXPECT_FALSE(starting->agentIssueVisible());
    starting_probe.connection(false);
    EXPECT_EQ(starting->agentStatusText(), "Agent starting");
    starting_probe.transport_error("  ");
    EXPECT_EQ(starting->agentStatusText(), "Agent starting");
    starting_probe.transport_error("IPC encryption handshake failed: legacy authenticated IPC endpoint does not "
                                   "support encrypted IPC.");
    EXPECT_EQ(starting->agentErrorText(), "Zorvanta Agent IPC encryption failed.");
}

} // namespace
