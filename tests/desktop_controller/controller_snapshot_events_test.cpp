#include "controller_test_support.h"

namespace {

class ControllerSnapshotEventsTest : public ::testing::Test {
protected:
    zorvan::test_support::ScopedRuntimeFolder runtime;
    SilentEndpoint silent;
    SwitchableSecureStore store;
    std::unique_ptr<DesktopAppController> controller = [this] {
        ControllerParts p;
        p.store = &store;
        return make_controller(pending_outcome(), p);
    }();
    DesktopAppControllerProbe probe{*controller};
};

TEST_F(ControllerSnapshotEventsTest, SequenceRuleTakesTheLargerPositiveValueWithoutAMonotonicCheck) {
    struct Step {
        const char* name;
        QJsonValue member; // Undefined: no "sequence" member
        qint64 event_sequence;
        qint64 expected;
    };
    const std::vector<Step> steps = {
        {"payload 0, event 7", QJsonValue(0), 7, 7},
        {"payload 9 above event 7", QJsonValue(9), 7, 9},
        {"a restarted counter: 3 replaces 9", QJsonValue(3), 3, 3},
        {"payload 7 above event 5", QJsonValue(7), 5, 7},
        {"decimal string", QJsonValue(QStringLiteral("9")), 5, 9},
        {"not a number falls back to the event's", QJsonValue(QStringLiteral("x")), 5, 5},
        {"no member", QJsonValue(QJsonValue::Undefined), 100, 100},
        {"lower value after a restart", QJsonValue(QJsonValue::Undefined), 3, 3},
        {"negative everywhere keeps the last", QJsonValue(-4), -2, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        QJsonObject payload{{"ready", true}};
        if (!s.member.isUndefined()) {
            payload.insert("sequence", s.member);
        }
        probe.event("agent.snapshotChanged", s.event_sequence, payload);
        EXPECT_EQ(controller->agentLastSequence(), s.expected);
    }
}

TEST_F(ControllerSnapshotEventsTest, ASnapshotSetsTheAgentMembersAndEmitsOnceAfterTheSections) {
    QStringList order;
    for (auto signal : {&DesktopAppController::teamsStateChanged, &DesktopAppController::agentStateChanged,
                        &DesktopAppController::relayStateChanged}) {
        QObject::connect(controller.get(), signal, controller.get(), [&order, signal] {
            order << (signal == &DesktopAppController::agentStateChanged ? "agent"
                      : signal == &DesktopAppController::teamsStateChanged ? "teams"
                                                                           : "relay");
        });
    }
    probe.relay_options_verified() = true;
    probe.snapshot(QJsonObject{{"ready", true},
                               {"endpoint", "  cloud.zorvanta.desktop.agent.other  "},
                               {"version", "2.3.4"},
                               {"pid", 321},
                               {"sequence", 4},
                               {"teams", QJsonObject{{"loading", false}}}},
                   0);
    EXPECT_EQ(order, (QStringList{"teams", "agent"}));
    EXPECT_TRUE(controller->agentConnected());
    EXPECT_TRUE(controller->agentReady());
    EXPECT_FALSE(probe.agent_connecting());
    EXPECT_EQ(controller->agentEndpointName(), "cloud.zorvanta.desktop.agent.other");
    EXPECT_EQ(controller->agentVersion(), "2.3.4");
    EXPECT_EQ(controller->agentPid(), 321);
    EXPECT_EQ(controller->agentStatusText(), "Agent ready");
    EXPECT_TRUE(controller->agentErrorText().isEmpty());

    order.clear();
    probe.snapshot(QJsonObject{{"ready", false}, {"sequence", 4}, {"pid", 321}}, 0);
    EXPECT_EQ(order, (QStringList{"agent"}));
    EXPECT_TRUE(controller->agentVersion().isEmpty()) << "a snapshot without a version clears it";
    EXPECT_EQ(controller->agentEndpointName(), "cloud.zorvanta.desktop.agent.other") << "no endpoint keeps it";
    EXPECT_EQ(controller->agentStatusText(), "Agent starting");

    order.clear();
    probe.snapshot(QJsonObject{{"ready", false}, {"sequence", 4}, {"pid", 321}}, 0);
    EXPECT_TRUE(order.isEmpty()) << "nothing changed, nothing emitted";
    probe.snapshot(QJsonObject{{"ready", false}, {"sequence", 5}, {"pid", 321}}, 0);
    EXPECT_EQ(order, (QStringList{"agent"})) << "a new sequence alone is a change";
}

TEST_F(ControllerSnapshotEventsTest, EmptyPayloadsAndOtherNamesChangeNothing) {
    probe.snapshot(QJsonObject{{"ready", true}, {"sequence", 10}}, 0);
    ASSERT_EQ(controller->agentLastSequence(), 10);
    QSignalSpy agent(controller.get(), &DesktopAppController::agentStateChanged);
    QSignalSpy relay(controller.get(), &DesktopAppController::relayStateChanged);
    QSignalSpy queue(controller.get(), &DesktopAppController::transferQueueStateChanged);
    QSignalSpy vault(controller.get(), &DesktopAppController::vaultStateChanged);

    for (const char* name : {"agent.snapshotChanged", "agent.transferQueueChanged", "agent.relayTransfersChanged",
                             "agent.vaultTransfersChanged"}) {
        SCOPED_TRACE(name);
        probe.event(name, 50, QJsonObject());
    }
    const QJsonObject payload{{"ready", false}, {"sequence", 60}, {"reset", true}};
    for (const char* name : {"agent.snapshotchanged", "Agent.SnapshotChanged", "agent.snapshotChanged ",
                             " agent.relayTransfersChanged", "agent.unknown"}) {
        SCOPED_TRACE(name);
        probe.event(name, 61, payload);
    }
    EXPECT_EQ(agent.count(), 0);
    EXPECT_EQ(relay.count(), 0);
    EXPECT_EQ(queue.count(), 0);
    EXPECT_EQ(vault.count(), 0);
    EXPECT_EQ(controller->agentLastSequence(), 10);
    EXPECT_TRUE(controller->agentReady());
}

TEST_F(ControllerSnapshotEventsTest, DeltasReachTheirAppliersAndLeaveTheSequence) {
    probe.snapshot(QJsonObject{{"ready", true}, {"sequence", 10}}, 0);
    QSignalSpy agent(controller.get(), &DesktopAppController::agentStateChanged);
    QSignalSpy relay(controller.get(), &DesktopAppController::relayStateChanged);
    QSignalSpy queue(controller.get(), &DesktopAppController::transferQueueStateChanged);
    QSignalSpy vault(controller.get(), &DesktopAppController::vaultStateChanged);
    probe.event("agent.transferQueueChanged", 42, QJsonObject{{"reset", true}, {"sequence", 99}});
    probe.event("agent.relayTransfersChanged", 43, QJsonObject{{"reset", true}});
    probe.event("agent.vaultTransfersChanged", 44, QJsonObject{{"reset", true}});
    EXPECT_EQ(queue.count(), 1);
    EXPECT_EQ(relay.count(), 1);
    EXPECT_EQ(vault.count(), 1);
    EXPECT_EQ(agent.count(), 0);
    EXPECT_EQ(controller->agentLastSequence(), 10);
}

TEST_F(ControllerSnapshotEventsTest, SnapshotStatusReplacesTheConnectionTexts) {
    probe.connection(true);
    EXPECT_EQ(controller->agentStatusText(), "Agent connected");
    probe.snapshot(QJsonObject{{"ready", true}}, 0);
    EXPECT_EQ(controller->agentStatusText(), "Agent ready");
    probe.begin_reconnect(false);
    EXPECT_EQ(controller->agentStatusText(), "Reconnecting to agent");
    probe.snapshot(QJsonObject{{"ready", false}}, 0);
    EXPECT_EQ(controller->agentStatusText(), "Agent starting");
}

} // namespace
