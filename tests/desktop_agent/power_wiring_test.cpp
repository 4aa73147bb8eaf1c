#include "desktop_agent/power/power_wiring.h"

#include "desktop_agent/relay/relay_state.h"
#include "desktop_agent/runtime/composition.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "service_test_workers.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_detail {
namespace {

AgentRelayState transferring_relay() {
    AgentRelayState relay;
    relay::RelayTransferSnapshot transfer;
    transfer.state = relay::RelayTransferState::transferring;
    relay.transfers.push_back(transfer);
    return relay;
}

struct BackendRecord {
    int acquire_calls = 0;
    int release_calls = 0;
    std::function<void(bool)> handler;
};

// The system side: counts calls and hands the test the monitor's report function.
class RecordingBackend final : public AgentPowerBackend {
public:
    explicit RecordingBackend(std::shared_ptr<BackendRecord> record) : record_(std::move(record)) {}
    bool acquire_inhibition() override {
        ++record_->acquire_calls;
        return true;
    }
    void release_inhibition() override { ++record_->release_calls; }
    void set_suspend_handler(std::function<void(bool)> handler) override { record_->handler = std::move(handler); }

private:
    std::shared_ptr<BackendRecord> record_;
};

// The composition's power objects over a recording backend; the test thread plays both the
// main thread and the runtime thread.
struct PowerWiringHarness {
    PowerWiringHarness()
        : record(std::make_shared<BackendRecord>()),
          host(*QCoreApplication::instance(), std::make_unique<RecordingBackend>(record)) {
        wiring = std::make_unique<AgentPowerWiring>(AgentPowerWiring::Inputs{
            .host = &host,
            .state = &state,
            .status = &status,
            .context = &context,
            .workers = &workers,
            .relay_state = [this]() -> const AgentRelayState& { return relay; },
            .vault_state = &vault,
            .resume_work = [this] { ++resumed; },
            .publish_snapshot =
                [this] {
                    ++published;
                    return QJsonObject{{"sequence", published}};
                },
        });
    }

    void report(bool suspended) {
        record->handler(suspended);
        agent_test::drain_events();
    }

    std::shared_ptr<BackendRecord> record;
    AgentPowerMonitorHost host;
    AgentPowerState state;
    AgentStateStoreStatus status;
    QObject context;
    AgentIpcBlockingWorkers workers;
    AgentRelayState relay = transferring_relay();
    AgentVaultState vault;
    int resumed = 0;
    qint64 published = 0;
    std::unique_ptr<AgentPowerWiring> wiring;
};

TEST(PowerWiringTest, SuspendAndResumeReportsReachTheServiceOnItsThread) {
    PowerWiringHarness harness;
    harness.wiring->reconcile();
    agent_test::drain_events();
    ASSERT_EQ(harness.record->acquire_calls, 1);
    ASSERT_TRUE(harness.state.inhibited);
    const qint64 before = harness.published;

    harness.report(true);
    EXPECT_TRUE(harness.host.suspend_flag()->load());
    EXPECT_TRUE(harness.state.system_suspended);
    EXPECT_TRUE(harness.vault.sync.suspended);
    EXPECT_EQ(harness.record->release_calls, 1) << "a suspend releases even with transfers running";
    EXPECT_FALSE(harness.state.inhibited);
    // The immediate publication of the report, then the one of the changed inhibition.
    EXPECT_EQ(harness.published, before + 2);
    EXPECT_EQ(harness.resumed, 0);

    harness.report(false);
    EXPECT_FALSE(harness.host.suspend_flag()->load());
    EXPECT_FALSE(harness.state.system_suspended);
    EXPECT_EQ(harness.record->acquire_calls, 2);
    EXPECT_TRUE(harness.state.inhibited);
    EXPECT_EQ(harness.resumed, 1);
    const qint64 after_resume = harness.published;

    harness.report(false);
    EXPECT_EQ(harness.resumed, 1);
    EXPECT_EQ(harness.published, after_resume);
    EXPECT_EQ(harness.record->acquire_calls, 2);
}

TEST(PowerWiringTest, ApplyResultsAreDroppedOnceTheContextIsGone) {
    auto record = std::make_shared<BackendRecord>();
    AgentPowerMonitor monitor(std::make_unique<RecordingBackend>(record));
    auto context = std::make_unique<QObject>();
    const AgentSleepPrevention prevent = make_sleep_prevention(monitor, context.get());
    int results = 0;
    prevent(true, [&](bool held) {
        EXPECT_TRUE(held);
        ++results;
    });
    agent_test::drain_events();
    EXPECT_EQ(results, 1);

    prevent(false, [&](bool) { ++results; });
    context.reset();
    agent_test::drain_events();
    EXPECT_EQ(record->release_calls, 1) << "the monitor still acts";
    EXPECT_EQ(results, 1);
}

TEST(PowerWiringTest, TearDownAndQuitReleaseTheInhibition) {
    {
        PowerWiringHarness harness;
        harness.wiring->reconcile();
        agent_test::drain_events();
        ASSERT_EQ(harness.record->acquire_calls, 1);
        // What the application's aboutToQuit does to the monitor.
        ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
        EXPECT_EQ(harness.record->release_calls, 1);
    }
    {
        PowerWiringHarness harness;
        harness.wiring->reconcile();
        agent_test::drain_events();
        const std::function<void(bool)> report = harness.record->handler;
        harness.wiring.reset();
        EXPECT_EQ(harness.record->release_calls, 1);
        // Detached: a late report reaches nothing.
        report(true);
        agent_test::drain_events();
        EXPECT_FALSE(harness.state.system_suspended);
        EXPECT_FALSE(harness.host.suspend_flag()->load());
    }
}

} // namespace
} // namespace zorvan::desktop::agent_detail
