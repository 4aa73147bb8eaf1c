#include "desktop_agent/power/power_service.h"
#include "desktop_agent/power/power_monitor.h"
#include "desktop_agent/power/power_wiring.h"
#include "desktop_agent/relay/relay_state.h"
#include "desktop_agent/vault/vault_runtime_state.h"

#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "service_test_workers.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_detail {
namespace {

using agent_test::ReplySink;
using agent_test::TestWorkers;

constexpr qint32 kRelayQueued = 0;
constexpr qint32 kRelayTransferring = 4;
constexpr qint32 kRelayPaused = 5;
constexpr qint32 kRelayReconnecting = 6;
constexpr qint32 kVaultPaused = 1;
constexpr qint32 kVaultDownloading = 5;

// A Vault transfer as the decision sees it: its batch and its state.
struct VaultRow {
    QString batch_id;
    qint32 state = 0;
};

struct ApplyRequest {
    bool inhibit = false;
    std::function<void(bool)> done;
};

// The runtime around one power service: its state, transfers, snapshots and apply requests.
struct PowerServiceHarness {
    explicit PowerServiceHarness(TestWorkers& workers) {
        AgentPowerService::Dependencies deps;
        deps.state = &state;
        deps.vault_state = &vault_state;
        deps.state_store = [this] { return store; };
        deps.context = &context;
        deps.workers = workers.submit();
        deps.relay_state = [this]() -> const AgentRelayState& {
            relay_state.transfers.clear();
            for (const qint32 state : relay) {
                relay::RelayTransferSnapshot transfer;
                transfer.state = static_cast<relay::RelayTransferState>(state);
                relay_state.transfers.push_back(transfer);
            }
            return relay_state;
        };
        deps.apply_inhibition = [this](bool inhibit, std::function<void(bool)> done) {
            if (apply) {
                apply(inhibit, std::move(done));
            } else {
                applies.push_back({inhibit, std::move(done)});
            }
        };
        deps.on_resumed = [this] { ++resumed; };
        deps.publish_snapshot = [this] {
            ++sequence;
            return QJsonObject{{"sequence", sequence}, {"power", agent_power_state_to_json(state)}};
        };
        service = std::make_unique<AgentPowerService>(std::move(deps));
    }

    QJsonObject set_prevent_sleep(const QJsonValue& enabled, ReplySink& sink) {
        QJsonObject params;
        if (!enabled.isUndefined()) {
            params.insert("enabled", enabled);
        }
        service->handle_ipc(ipc::make_request("r1", "power.setPreventSleep", params), sink.reply());
        return sink.replies.empty() ? QJsonObject() : sink.replies.back();
    }

    void set_vault(const QList<VaultRow>& rows) {
        vault_state.transfers.clear();
        for (const VaultRow& row : rows) {
            vault::VaultTransferSnapshot transfer;
            transfer.batch_id = row.batch_id;
            transfer.state = static_cast<vault::VaultTransferState>(row.state);
            vault_state.transfers.append(transfer);
        }
    }

    QObject context;
    AgentPowerState state;
    AgentVaultState vault_state;
    AgentRelayState relay_state;
    QList<qint32> relay;
    AgentPowerStoreStatus store;
    std::vector<ApplyRequest> applies;
    std::function<void(bool, std::function<void(bool)>)> apply;
    int resumed = 0;
    qint64 sequence = 0;
    std::unique_ptr<AgentPowerService> service;
};

struct PowerServiceTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        database = dir.filePath("state.sqlite3");
        SqliteDesktopStateStore store(database);
        ASSERT_TRUE(store.open());
    }

    std::optional<QString> stored_setting() {
        SqliteDesktopStateStore store(database);
        EXPECT_TRUE(store.open());
        return store.setting(prevent_sleep_setting_key());
    }

    QTemporaryDir dir;
    QString database;
};

TEST(PreventSleepSettingTest, ParsesStoredTexts) {
    struct Case {
        const char* name;
        std::optional<QString> stored;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, true},
        {"padded upper true", " TRUE ", true},
        {"On", "On", true},
        {"1", "1", true},
        {"yes", "yes", true},
        {"off", "off", false},
        {"No", "No", false},
        {"0", "0", false},
        {"false", " false ", false},
        {"maybe", "maybe", true},
        {"empty", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_prevent_sleep_setting(c.stored), c.expected);
    }
}

TEST_F(PowerServiceTest, RefusesEverythingButAJsonBoolean) {
    struct Case {
        const char* name;
        QJsonValue enabled;
    };
    const std::vector<Case> cases = {
        {"string true", QJsonValue("true")},
        {"number 1", QJsonValue(1)},
        {"missing", QJsonValue(QJsonValue::Undefined)},
        {"null", QJsonValue(QJsonValue::Null)},
    };
    TestWorkers workers;
    PowerServiceHarness harness(workers);
    harness.store = {true, database};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplySink sink;
        const QJsonObject response = harness.set_prevent_sleep(c.enabled, sink);
        ASSERT_EQ(sink.replies.size(), 1u);
        EXPECT_FALSE(response.value("ok").toBool());
        const QJsonObject error = response.value("error").toObject();
        EXPECT_EQ(error.value("code").toString(), "invalid_params");
        EXPECT_EQ(error.value("message").toString(), "enabled must be a boolean");
        EXPECT_FALSE(error.value("retryable").toBool(true));
    }
    EXPECT_EQ(harness.sequence, 0);
    EXPECT_FALSE(stored_setting().has_value());
}

TEST_F(PowerServiceTest, SavesTheChoiceAndRepliesWithTheSnapshotItPublished) {
    TestWorkers workers;
    PowerServiceHarness harness(workers);
    harness.store = {true, database};
    ReplySink sink;
    harness.set_prevent_sleep(false, sink);
    ASSERT_TRUE(sink.wait());
    EXPECT_EQ(sink.replies.back().value("id").toString(), "r1");
    const QJsonObject result = sink.last_result();
    EXPECT_EQ(result.keys(), (QStringList{"ok", "power", "sequence", "snapshot"}));
    EXPECT_TRUE(result.value("ok").toBool());
    EXPECT_EQ(result.value("sequence").toInteger(), harness.sequence);
    EXPECT_EQ(result.value("snapshot").toObject().value("sequence").toInteger(), harness.sequence);
    EXPECT_FALSE(result.value("power").toObject().value("prevent_sleep_enabled").toBool(true));
    EXPECT_FALSE(harness.state.prevent_sleep_enabled);
    EXPECT_EQ(stored_setting(), std::optional<QString>("false"));

    harness.set_prevent_sleep(true, sink);
    ASSERT_TRUE(sink.wait(2));
    EXPECT_EQ(stored_setting(), std::optional<QString>("true"));
    EXPECT_TRUE(harness.state.prevent_sleep_enabled);
}

TEST_F(PowerServiceTest, SecondRequestWhileSavingGetsOkFalseAndTheFirstCompletes) {
    TestWorkers workers(/*hold=*/true);
    PowerServiceHarness harness(workers);
    harness.store = {true, database};
    ReplySink first;
    ReplySink second;
    harness.set_prevent_sleep(false, first);
    harness.set_prevent_sleep(true, second);
    ASSERT_EQ(second.replies.size(), 1u);
    EXPECT_FALSE(second.last_result().value("ok").toBool(true));
    EXPECT_EQ(second.last_result().value("sequence").toInteger(), 1);
    EXPECT_TRUE(first.replies.empty());
    EXPECT_EQ(workers.held(), 1u);

    workers.run_held();
    ASSERT_TRUE(first.wait());
    EXPECT_TRUE(first.last_result().value("ok").toBool());
    EXPECT_EQ(stored_setting(), std::optional<QString>("false"));
}

TEST_F(PowerServiceTest, FailedSavesAnswerOkFalseAndLeaveTheChoice) {
    struct Case {
        const char* name;
        AgentPowerStoreStatus store;
        bool refuse;
    };
    const std::vector<Case> cases = {
        {"store not open", {false, "unused"}, false},
        {"no database path", {true, ""}, false},
        {"database cannot be opened", {true, "/dev/null/state.sqlite3"}, false},
        {"pool refuses the job", {true, "unused"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorkers workers(/*hold=*/false, c.refuse);
        PowerServiceHarness harness(workers);
        harness.store = c.store;
        ReplySink sink;
        harness.set_prevent_sleep(false, sink);
        ASSERT_TRUE(sink.wait());
        EXPECT_FALSE(sink.last_result().value("ok").toBool(true));
        EXPECT_TRUE(harness.state.prevent_sleep_enabled);
        // Nothing is left in flight: the next request is carried out again.
        harness.store = {true, database};
        if (!c.refuse) {
            harness.set_prevent_sleep(false, sink);
            ASSERT_TRUE(sink.wait(2));
            EXPECT_TRUE(sink.last_result().value("ok").toBool());
        }
    }
}

TEST(PowerServiceDecisionTest, OnlyActiveRelayAndVaultTransfersKeepTheSystemAwake) {
    struct Case {
        const char* name;
        QList<qint32> relay;
        QList<VaultRow> vault;
        bool enabled;
        bool want;
    };
    const std::vector<Case> cases = {
        {"nothing running", {}, {}, true, false},
        {"relay transferring", {kRelayTransferring}, {}, true, true},
        {"relay reconnecting", {kRelayReconnecting}, {}, true, true},
        {"relay paused or queued", {kRelayPaused, kRelayQueued}, {}, true, false},
        {"relay states preparing to connecting", {1, 2, 3}, {}, true, true},
        {"relay terminal states", {7, 8, 9}, {}, true, false},
        {"vault download", {}, {{"batch-1", kVaultDownloading}}, true, true},
        {"vault download without batch", {}, {{"", kVaultDownloading}}, true, true},
        {"vault sync download", {}, {{"vault-sync:root-1", kVaultDownloading}}, true, false},
        {"padded vault sync batch", {}, {{"  vault-sync:root-1", kVaultDownloading}}, true, false},
        {"other case is not vault sync", {}, {{"Vault-Sync:root-1", kVaultDownloading}}, true, true},
        {"vault paused", {}, {{"batch-1", kVaultPaused}}, true, false},
        {"vault finalizing", {}, {{"batch-1", 7}}, true, true},
        {"vault past finalizing", {}, {{"batch-1", 8}}, true, false},
        {"setting off", {kRelayTransferring}, {{"batch-1", kVaultDownloading}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorkers workers;
        PowerServiceHarness harness(workers);
        harness.state.prevent_sleep_enabled = c.enabled;
        harness.relay = c.relay;
        harness.set_vault(c.vault);
        harness.service->reconcile();
        if (c.want) {
            ASSERT_EQ(harness.applies.size(), 1u);
            EXPECT_TRUE(harness.applies[0].inhibit);
        } else {
            EXPECT_TRUE(harness.applies.empty());
        }
    }
}

TEST(PowerServiceApplyTest, ResultsOfOlderApplyRequestsAreIgnored) {
    TestWorkers workers;
    PowerServiceHarness harness(workers);
    harness.relay = {kRelayTransferring};
    harness.service->reconcile();
    harness.relay = {};
    harness.service->reconcile();
    harness.relay = {kRelayTransferring};
    harness.service->reconcile();
    ASSERT_EQ(harness.applies.size(), 3u);

    // Late answers to the first two requests: a failed acquire and a release.
    harness.applies[0].done(false);
    harness.applies[1].done(false);
    EXPECT_EQ(harness.sequence, 0);
    harness.applies[2].done(true);
    EXPECT_TRUE(harness.state.inhibited);
    EXPECT_EQ(harness.sequence, 1);
    harness.applies[0].done(true);
    harness.applies[1].done(false);
    EXPECT_TRUE(harness.state.inhibited);
    EXPECT_EQ(harness.sequence, 1);
}

TEST(PowerServiceApplyTest, AFailedAcquireIsRetriedAtTheNextReconcile) {
    TestWorkers workers;
    PowerServiceHarness harness(workers);
    harness.relay = {kRelayTransferring};
    harness.service->reconcile();
    ASSERT_EQ(harness.applies.size(), 1u);
    harness.applies[0].done(false);
    EXPECT_FALSE(harness.state.inhibited);
    EXPECT_EQ(harness.sequence, 0);

    harness.service->reconcile();
    ASSERT_EQ(harness.applies.size(), 2u);
    EXPECT_TRUE(harness.applies[1].inhibit);
    harness.applies[1].done(true);
    EXPECT_TRUE(harness.state.inhibited);
    EXPECT_EQ(harness.sequence, 1);
    // Held now: an unchanged decision sends nothing.
    harness.service->reconcile();
    EXPECT_EQ(harness.applies.size(), 2u);
}

TEST(PowerServiceApplyTest, SuspendAndResumeForceAReconcileAndAnImmediateSnapshot) {
    TestWorkers workers;
    PowerServiceHarness harness(workers);
    harness.relay = {kRelayTransferring};
    harness.service->reconcile();
    harness.applies.back().done(true);
    ASSERT_TRUE(harness.state.inhibited);
    const qint64 before = harness.sequence;

    harness.service->set_system_suspended(true);
    ASSERT_EQ(harness.applies.size(), 2u);
    EXPECT_FALSE(harness.applies.back().inhibit);
    EXPECT_TRUE(harness.vault_state.sync.suspended);
    EXPECT_EQ(harness.sequence, before + 1);
    EXPECT_EQ(harness.resumed, 0);
    harness.applies.back().done(false);
    EXPECT_FALSE(harness.state.inhibited);

    harness.service->set_system_suspended(false);
    ASSERT_EQ(harness.applies.size(), 3u);
    EXPECT_TRUE(harness.applies.back().inhibit);
    EXPECT_FALSE(harness.vault_state.sync.suspended);
    EXPECT_EQ(harness.resumed, 1);
    const qint64 after_resume = harness.sequence;

    harness.service->set_system_suspended(false);
    EXPECT_EQ(harness.applies.size(), 3u);
    EXPECT_EQ(harness.resumed, 1);
    EXPECT_EQ(harness.sequence, after_resume);
}

TEST(PowerServiceApplyTest, ForcedReconcileSendsTheUnchangedDecisionAgain) {
    TestWorkers workers;
    PowerServiceHarness harness(workers);
    harness.service->set_system_suspended(true);
    harness.service->set_system_suspended(false);
    ASSERT_EQ(harness.applies.size(), 2u);
    EXPECT_FALSE(harness.applies[0].inhibit);
    EXPECT_FALSE(harness.applies[1].inhibit);
}

// The composition's apply path: queued to the monitor, result queued back to the context.
struct MonitorRecord {
    int acquire_calls = 0;
    int release_calls = 0;
    bool acquire_result = true;
};

class CountingBackend final : public AgentPowerBackend {
public:
    explicit CountingBackend(std::shared_ptr<MonitorRecord> record) : record_(std::move(record)) {}
    bool acquire_inhibition() override {
        ++record_->acquire_calls;
        return record_->acquire_result;
    }
    void release_inhibition() override { ++record_->release_calls; }
    void set_suspend_handler(std::function<void(bool)>) override {}

private:
    std::shared_ptr<MonitorRecord> record_;
};

void route_to_monitor(PowerServiceHarness& harness, AgentPowerMonitor& monitor) {
    harness.apply = make_sleep_prevention(monitor, &harness.context);
}

TEST(PowerServiceMonitorTest, RepeatedAcquireRequestsReachTheSystemOnce) {
    auto record = std::make_shared<MonitorRecord>();
    AgentPowerMonitor monitor(std::make_unique<CountingBackend>(record));
    TestWorkers workers;
    PowerServiceHarness harness(workers);
    route_to_monitor(harness, monitor);
    harness.relay = {kRelayTransferring};
    harness.service->reconcile();
    agent_test::drain_events();
    // A resume report whose suspend never reached the service forces a second acquire request.
    harness.state.system_suspended = true;
    harness.service->set_system_suspended(false);
    ASSERT_EQ(harness.sequence, 2);
    agent_test::drain_events();
    EXPECT_EQ(record->acquire_calls, 1);
    EXPECT_EQ(record->release_calls, 0);
    EXPECT_TRUE(harness.state.inhibited);
}

TEST(PowerServiceMonitorTest, FallbackBackendTriesEveryReconcileAndNeverInhibits) {
    AgentPowerMonitor monitor(nullptr);
    TestWorkers workers;
    PowerServiceHarness harness(workers);
    route_to_monitor(harness, monitor);
    harness.relay = {kRelayTransferring};
    for (int i = 0; i < 3; ++i) {
        harness.service->reconcile();
        agent_test::drain_events();
    }
    EXPECT_FALSE(harness.state.inhibited);
    EXPECT_EQ(harness.sequence, 0);
}

TEST_F(PowerServiceTest, TurningTheSettingOffReleasesARunningInhibition) {
    auto record = std::make_shared<MonitorRecord>();
    AgentPowerMonitor monitor(std::make_unique<CountingBackend>(record));
    TestWorkers workers;
    PowerServiceHarness harness(workers);
    route_to_monitor(harness, monitor);
    harness.store = {true, database};
    harness.relay = {kRelayTransferring};
    harness.service->reconcile();
    agent_test::drain_events();
    ASSERT_TRUE(harness.state.inhibited);

    ReplySink sink;
    harness.set_prevent_sleep(false, sink);
    ASSERT_TRUE(sink.wait());
    EXPECT_TRUE(sink.last_result().value("ok").toBool());
    agent_test::drain_events();
    EXPECT_EQ(record->release_calls, 1);
    EXPECT_FALSE(harness.state.inhibited);
}

} // namespace
} // namespace zorvan::desktop::agent_detail
