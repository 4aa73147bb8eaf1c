// Transfer limits, the memory observation and sleep prevention through the running agent.

#include "desktop_client/state/desktop_state_store.h"
#include "logind_stand_in.h"
#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>

namespace zorvan::desktop::agent_test {
namespace {

const QString kProfile = QStringLiteral("t1");
const QString kInvalidLimitsText =
    QStringLiteral("Choose automatic CPU workers or an available thread count, and 10 to 90 percent RAM.");

int thread_count() {
    return std::max(1, QThread::idealThreadCount());
}

QJsonObject limits(int cpu_workers, int memory_percent) {
    return QJsonObject{{"cpu_workers", cpu_workers}, {"memory_percent", memory_percent}};
}

void store_setting(const AgentHome& home, const QString& key, const QString& value) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(home.database_path(kProfile)).path()));
    SqliteDesktopStateStore store(home.database_path(kProfile));
    ASSERT_TRUE(store.open());
    ASSERT_TRUE(store.set_setting(key, value));
}

std::optional<QString> stored_setting(const AgentHome& home, const QString& key) {
    SqliteDesktopStateStore store(home.database_path(kProfile));
    EXPECT_TRUE(store.open());
    return store.setting(key);
}

qsizetype ready_lines(const AgentHome& home) {
    return read_text(home.log_path(kProfile)).count("desktop_agent ready");
}

// One agent of the profile, started and stopped by the test.
class RunningAgent {
public:
    explicit RunningAgent(const AgentHome& home, const QProcessEnvironment& environment = QProcessEnvironment())
        : home_(home),
          earlier_ready_lines_(ready_lines(home)),
          process_(home, {"--profile", kProfile}, environment.isEmpty() ? home.environment() : environment) {
        // A restarted agent appends to the log of the one before it.
        ready_ = wait_until([&] { return ready_lines(home) > earlier_ready_lines_; }, kBusWaitMs);
    }
    ~RunningAgent() { EXPECT_EQ(stop(), 0); }

    bool ready() const { return ready_; }

    ipc::RpcResponse call(const QString& method, const QJsonObject& params = {}) {
        AgentIpcClient client(home_, kProfile);
        return client.call(method, params);
    }

    int stop() {
        if (!process_.running()) {
            return exit_code_;
        }
        process_.signal(SIGTERM);
        exit_code_ = process_.wait_for_exit();
        return exit_code_;
    }

private:
    const AgentHome& home_;
    qsizetype earlier_ready_lines_;
    AgentProcess process_;
    bool ready_ = false;
    int exit_code_ = 0;
};

// An application-side connection that subscribed and collects every agent.snapshotChanged.
class SnapshotSubscriber {
public:
    explicit SnapshotSubscriber(const AgentHome& home) : environment_(home) {
        AgentIpcClient keys(home, kProfile);
        client_.set_auth_secret(keys.key());
        QObject::connect(&client_, &ipc::LocalRpcAsyncClient::request_finished,
                         [this](const ipc::RpcResponse& response) { responses_.push_back(response); });
        QObject::connect(&client_, &ipc::LocalRpcAsyncClient::event_received,
                         [this](const ipc::RpcEvent& event) { events_.push_back(event); });
        client_.connect_to_endpoint(keys.endpoint());
        if (wait_until([this] { return client_.is_connected(); }, 10000)) {
            client_.send_request("agent.subscribe", {});
            subscribed_ = wait_until([this] { return !responses_.empty(); }, 10000) && responses_[0].ok;
        }
    }
    ~SnapshotSubscriber() { client_.stop(); }

    bool subscribed() const { return subscribed_; }

    // The first event after `after` whose payload passes `predicate`.
    template <typename Predicate>
    std::optional<ipc::RpcEvent> wait_for_event(Predicate predicate, qint64 after = 0, int timeout_ms = 15000) {
        std::optional<ipc::RpcEvent> found;
        wait_until(
            [&] {
                for (const ipc::RpcEvent& event : events_) {
                    if (event.event == "agent.snapshotChanged" && event.sequence > after && predicate(event.payload)) {
                        found = event;
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
        return found;
    }

    // That snapshot or a later one: a busy subscriber's mailbox merges snapshots into the newest.
    std::optional<ipc::RpcEvent> wait_for_sequence(qint64 sequence) {
        return wait_for_event(
            [sequence](const QJsonObject& payload) { return payload.value("sequence").toInteger() >= sequence; });
    }

private:
    ScopedAgentEnvironment environment_;
    ipc::LocalRpcAsyncClient client_;
    std::vector<ipc::RpcResponse> responses_;
    std::vector<ipc::RpcEvent> events_;
    bool subscribed_ = false;
};

void expect_invalid_params(const ipc::RpcResponse& response, const QString& message) {
    EXPECT_TRUE(response.valid);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error_code, "invalid_params");
    EXPECT_EQ(response.error_message, message);
    EXPECT_FALSE(response.retryable);
}

QJsonObject section_of(const QJsonObject& snapshot) {
    return snapshot.value("transfer_resources").toObject();
}

TEST(AgentTransferLimitsProgramTest, SetLimitsAcceptsOnlyWholeInRangeNumbersUpToTheThreadCount) {
    AgentHome home;
    RunningAgent agent(home);
    ASSERT_TRUE(agent.ready());
    const int n = thread_count();
    struct Case {
        const char* name;
        QJsonObject params;
        std::optional<QJsonObject> applied; // none: refused
    };
    const std::vector<Case> cases = {
        {"automatic workers", limits(0, 70), limits(0, 70)},
        {"the thread count", limits(n, 50), limits(n, 50)},
        {"one above the thread count", limits(n + 1, 50), std::nullopt},
        {"2.0 as 2",
         {{"cpu_workers", 2.0}, {"memory_percent", 50}},
         n >= 2 ? std::optional<QJsonObject>(limits(2, 50)) : std::nullopt},
        {"2.5 workers", {{"cpu_workers", 2.5}, {"memory_percent", 50}}, std::nullopt},
        {"50.5 percent", {{"cpu_workers", 0}, {"memory_percent", 50.5}}, std::nullopt},
        {"10 percent", limits(0, 10), limits(0, 10)},
        {"90 percent", limits(0, 90), limits(0, 90)},
        {"9 percent", limits(0, 9), std::nullopt},
        {"91 percent", limits(0, 91), std::nullopt},
        {"workers as a string", {{"cpu_workers", "1"}, {"memory_percent", 50}}, std::nullopt},
        {"no params", {}, std::nullopt},
    };
    qint64 previous_sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ipc::RpcResponse response = agent.call("transfers.resources.setLimits", c.params);
        if (!c.applied) {
            expect_invalid_params(response, kInvalidLimitsText);
            continue;
        }
        ASSERT_TRUE(response.ok) << response.error_message.toStdString();
        const QJsonObject& result = response.result;
        EXPECT_EQ(result.keys(), (QStringList{"error", "ok", "sequence", "snapshot"}));
        EXPECT_TRUE(result.value("ok").toBool());
        EXPECT_EQ(result.value("error").toString("absent"), "");
        const QJsonObject snapshot = result.value("snapshot").toObject();
        EXPECT_EQ(result.value("sequence").toInteger(), snapshot.value("sequence").toInteger());
        EXPECT_GT(result.value("sequence").toInteger(), previous_sequence);
        previous_sequence = result.value("sequence").toInteger();
        EXPECT_EQ(section_of(snapshot).value("limits").toObject(), *c.applied);
    }
}

TEST(AgentTransferLimitsProgramTest, RepliesArePublishedAndSavedLimitsComeBackAfterARestart) {
    AgentHome home;
    {
        RunningAgent agent(home);
        ASSERT_TRUE(agent.ready());
        SnapshotSubscriber subscriber(home);
        ASSERT_TRUE(subscriber.subscribed());
        const ipc::RpcResponse response = agent.call("transfers.resources.setLimits", limits(1, 35));
        ASSERT_TRUE(response.ok);
        ASSERT_TRUE(response.result.value("ok").toBool()) << response.result.value("error").toString().toStdString();
        const std::optional<ipc::RpcEvent> event =
            subscriber.wait_for_sequence(response.result.value("sequence").toInteger());
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(section_of(event->payload).value("limits").toObject(), limits(1, 35));
        EXPECT_EQ(agent.stop(), 0);
    }
    EXPECT_EQ(stored_setting(home, "app.transfer.resources.v1"),
              std::optional<QString>(R"({"cpu_workers":1,"memory_percent":35})"));

    RunningAgent restarted(home);
    ASSERT_TRUE(restarted.ready());
    const ipc::RpcResponse status = restarted.call("agent.status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(section_of(status.result).value("limits").toObject(), limits(1, 35));
    EXPECT_EQ(section_of(status.result).value("effective_cpu_workers").toInt(), 1);
}

TEST(AgentTransferLimitsProgramTest, StoredInvalidLimitsStartWithTheDefault) {
    struct Case {
        const char* name;
        QString stored;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}"},
        {"not json", "cpu=2"},
        {"workers out of range", R"({"cpu_workers":9999,"memory_percent":70})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentHome home;
        store_setting(home, "app.transfer.resources.v1", c.stored);
        RunningAgent agent(home);
        ASSERT_TRUE(agent.ready());
        const ipc::RpcResponse status = agent.call("agent.status");
        ASSERT_TRUE(status.ok);
        EXPECT_EQ(section_of(status.result).value("limits").toObject(), limits(0, 70));
    }
}

TEST(AgentTransferLimitsProgramTest, EverySnapshotCarriesTheTransferResourcesSection) {
    AgentHome home;
    RunningAgent agent(home);
    ASSERT_TRUE(agent.ready());
    SnapshotSubscriber subscriber(home);
    ASSERT_TRUE(subscriber.subscribed());
    const std::optional<ipc::RpcEvent> event = subscriber.wait_for_event([](const QJsonObject&) { return true; });
    ASSERT_TRUE(event.has_value());
    const ipc::RpcResponse status = agent.call("agent.status");
    const ipc::RpcResponse snapshot = agent.call("agent.snapshot");
    ASSERT_TRUE(status.ok);
    ASSERT_TRUE(snapshot.ok);
    const std::vector<std::pair<const char*, QJsonObject>> documents = {
        {"event", event->payload},
        {"agent.status", status.result},
        {"agent.snapshot", snapshot.result.value("snapshot").toObject()},
    };
    for (const auto& [name, document] : documents) {
        SCOPED_TRACE(name);
        const QJsonObject section = section_of(document);
        EXPECT_EQ(section.keys(),
                  (QStringList{"available_cpu_workers", "effective_cpu_workers", "limits", "managed_reserved_bytes",
                               "memory_budget_bytes", "memory_probe_valid", "supported"}));
        EXPECT_TRUE(section.value("supported").toBool());
        EXPECT_EQ(section.value("limits").toObject(), limits(0, 70));
        EXPECT_EQ(section.value("available_cpu_workers").toInt(), thread_count());
        EXPECT_TRUE(section.value("memory_budget_bytes").isString());
        EXPECT_EQ(section.value("managed_reserved_bytes").toString(), "0");
        EXPECT_TRUE(section.value("memory_probe_valid").isBool());
    }
}

TEST(AgentTransferLimitsProgramTest, MemoryObservationIsTheThirtySixMemberRecord) {
    AgentHome home;
    RunningAgent agent(home);
    ASSERT_TRUE(agent.ready());
    const ipc::RpcResponse response = agent.call("transfers.resources.memoryObservation");
    ASSERT_TRUE(response.ok) << response.error_message.toStdString();
    const QJsonObject& record = response.result;
    EXPECT_EQ(record.size(), 36);
    EXPECT_EQ(record.value("schema").toString(), "zorvan.transfer-memory-observation.v1");
    EXPECT_EQ(record.value("birth_identity_kind").toString(), "windows_creation_filetime_100ns");
    EXPECT_EQ(record.value("memory_percent").toInt(), 70);
    EXPECT_FALSE(record.value("closed").toBool(true));
    for (const char* key : {"sample_generation",
                            "windows_job_budget_bytes",
                            "windows_job_committed_bytes",
                            "windows_job_allocation_error",
                            "memory_budget_bytes",
                            "managed_reserved_bytes",
                            "managed_resident_bytes",
                            "running_cpu",
                            "outstanding_cpu",
                            "outstanding_io",
                            "outstanding_network",
                            "outstanding_checkpoint",
                            "retirement_records",
                            "memory_waiters",
                            "physical_total_bytes",
                            "physical_available_bytes",
                            "agent_resident_bytes",
                            "peer_resident_bytes",
                            "peer_generation_before",
                            "peer_generation_after"}) {
        SCOPED_TRACE(key);
        bool number = false;
        record.value(key).toString().toULongLong(&number);
        EXPECT_TRUE(number) << "a count written as decimal text";
    }
    EXPECT_TRUE(record.value("peers").isArray());
    EXPECT_TRUE(record.value("pressure").isArray());
}

bool lists_peer(const QJsonObject& record, qint64 process_id) {
    for (const QJsonValue& peer : record.value("peers").toArray()) {
        if (peer.toObject().value("process_id").toString() == QString::number(process_id)) {
            return true;
        }
    }
    return false;
}

TEST(AgentTransferLimitsProgramTest, AConnectedApplicationShowsAsASampledPeer) {
    AgentHome home;
    RunningAgent agent(home);
    ASSERT_TRUE(agent.ready());
    SnapshotSubscriber subscriber(home);
    ASSERT_TRUE(subscriber.subscribed());
    // The server records the enrolled connection; the sampler (once a second) picks it up.
    QJsonObject record;
    const bool listed = wait_until(
        [&] {
            const ipc::RpcResponse response = agent.call("transfers.resources.memoryObservation");
            record = response.result;
            if (response.ok && lists_peer(record, QCoreApplication::applicationPid())) {
                return true;
            }
            QThread::msleep(200);
            return false;
        },
        kBusWaitMs);
    EXPECT_TRUE(listed) << QJsonDocument(record).toJson().toStdString();
    EXPECT_NE(record.value("sample_generation").toString(), "0");
}

TEST(AgentPreventSleepProgramTest, NeedsABooleanAndTheSavedChoiceComesBackAfterARestart) {
    AgentHome home;
    {
        RunningAgent agent(home);
        ASSERT_TRUE(agent.ready());
        expect_invalid_params(agent.call("power.setPreventSleep", {{"enabled", "true"}}), "enabled must be a boolean");
        expect_invalid_params(agent.call("power.setPreventSleep", {}), "enabled must be a boolean");

        const ipc::RpcResponse response = agent.call("power.setPreventSleep", {{"enabled", false}});
        ASSERT_TRUE(response.ok) << response.error_message.toStdString();
        const QJsonObject& result = response.result;
        EXPECT_EQ(result.keys(), (QStringList{"ok", "power", "sequence", "snapshot"}));
        EXPECT_TRUE(result.value("ok").toBool());
        const QJsonObject snapshot = result.value("snapshot").toObject();
        EXPECT_EQ(result.value("sequence").toInteger(), snapshot.value("sequence").toInteger());
        EXPECT_EQ(result.value("power").toObject(), snapshot.value("power").toObject());
        EXPECT_EQ(result.value("power").toObject(),
                  (QJsonObject{{"prevent_sleep_enabled", false}, {"inhibited", false}, {"system_suspended", false}}));
        EXPECT_EQ(agent.stop(), 0);
    }
    EXPECT_EQ(stored_setting(home, "app.power.prevent_sleep.v1"), std::optional<QString>("false"));

    RunningAgent restarted(home);
    ASSERT_TRUE(restarted.ready());
    const ipc::RpcResponse status = restarted.call("agent.status");
    ASSERT_TRUE(status.ok);
    EXPECT_FALSE(status.result.value("power").toObject().value("prevent_sleep_enabled").toBool(true));
    const ipc::RpcResponse enable = restarted.call("power.setPreventSleep", {{"enabled", true}});
    ASSERT_TRUE(enable.ok);
    EXPECT_TRUE(enable.result.value("power").toObject().value("prevent_sleep_enabled").toBool());
}

TEST(AgentStorageMissingProgramTest, SavesAnswerOkFalseWithTheirTextsAndStillPublish) {
    AgentHome home;
    // A folder where the database file belongs: the state database cannot open.
    ASSERT_TRUE(QDir().mkpath(home.database_path(kProfile)));
    RunningAgent agent(home);
    ASSERT_TRUE(agent.ready());
    SnapshotSubscriber subscriber(home);
    ASSERT_TRUE(subscriber.subscribed());

    const ipc::RpcResponse limits_reply = agent.call("transfers.resources.setLimits", limits(0, 50));
    ASSERT_TRUE(limits_reply.ok);
    EXPECT_FALSE(limits_reply.result.value("ok").toBool(true));
    EXPECT_EQ(limits_reply.result.value("error").toString(),
              "Local state storage is required to save transfer settings.");
    EXPECT_EQ(section_of(limits_reply.result.value("snapshot").toObject()).value("limits").toObject(), limits(0, 70));
    EXPECT_TRUE(subscriber.wait_for_sequence(limits_reply.result.value("sequence").toInteger()).has_value());

    const ipc::RpcResponse power_reply = agent.call("power.setPreventSleep", {{"enabled", false}});
    ASSERT_TRUE(power_reply.ok);
    EXPECT_FALSE(power_reply.result.value("ok").toBool(true));
    EXPECT_TRUE(power_reply.result.value("power").toObject().value("prevent_sleep_enabled").toBool());
    EXPECT_TRUE(subscriber.wait_for_sequence(power_reply.result.value("sequence").toInteger()).has_value());
    EXPECT_TRUE(wait_for_text(home.log_path(kProfile),
                              "desktop_agent power_setting_save_failed error=Local state storage is required for app "
                              "settings."));
}

TEST(AgentPowerReportsProgramTest, WithoutLogindTheAgentRunsWithoutPowerReports) {
    AgentHome home;
    QProcessEnvironment environment = home.environment();
    // Nothing listens there: no system bus, so no logind either.
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path("runtime/no-system-bus"));
    RunningAgent agent(home, environment);
    ASSERT_TRUE(agent.ready());
    const ipc::RpcResponse status = agent.call("agent.status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.result.value("power").toObject(),
              (QJsonObject{{"prevent_sleep_enabled", true}, {"inhibited", false}, {"system_suspended", false}}));
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_FALSE(read_text(home.log_path(kProfile)).contains("power_notification_register_failed"));
}

TEST(AgentPowerReportsProgramTest, SuspendAndResumeFromLogindReachTheSnapshot) {
    if (!PrivateLogindBus::available()) {
        GTEST_SKIP() << "dbus-daemon is not installed";
    }
    PrivateLogindBus bus("zv-agent-logind");
    const QString started = bus.start();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();

    AgentHome home;
    QProcessEnvironment environment = home.environment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    RunningAgent agent(home, environment);
    ASSERT_TRUE(agent.ready());
    SnapshotSubscriber subscriber(home);
    ASSERT_TRUE(subscriber.subscribed());

    const auto suspended_is = [](bool value) {
        return [value](const QJsonObject& payload) {
            return payload.value("power").toObject().value("system_suspended").toBool(!value) == value;
        };
    };
    // The agent's match rule may reach the bus after its ready line; a repeated suspend report
    // changes nothing in the agent.
    std::optional<ipc::RpcEvent> suspend;
    wait_until(
        [&] {
            bus.logind().send_prepare_for_sleep(true);
            suspend = subscriber.wait_for_event(suspended_is(true), 0, 250);
            return suspend.has_value();
        },
        15000, 0);
    ASSERT_TRUE(suspend.has_value());
    const auto vault_sync_suspended = [](const ipc::RpcEvent& event) {
        return event.payload.value("vault").toObject().value("sync").toObject().value("suspended");
    };
    EXPECT_EQ(vault_sync_suspended(*suspend), QJsonValue(true));
    bus.logind().send_prepare_for_sleep(false);
    const std::optional<ipc::RpcEvent> resume = subscriber.wait_for_event(suspended_is(false), suspend->sequence);
    ASSERT_TRUE(resume.has_value());
    EXPECT_EQ(vault_sync_suspended(*resume), QJsonValue(false));
    EXPECT_FALSE(resume->payload.value("power").toObject().value("inhibited").toBool(true));
    // Nothing is running, so no lock was ever asked for.
    EXPECT_EQ(bus.logind().inhibit_calls, 0);
}

} // namespace
} // namespace zorvan::desktop::agent_test
