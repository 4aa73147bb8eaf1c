#include "desktop_agent/resources/resource_service.h"

#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_client/transfer_resources.h"
#include "service_test_workers.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvan::desktop::agent_detail {
namespace {

using agent_test::ReplySink;
using agent_test::TestWorkers;
using native::TransferResourceLimits;
using native::TransferResources;

const QString kInvalidText = "Choose automatic CPU workers or an available thread count, and 10 to 90 percent RAM.";

int thread_count() {
    return std::max(1, QThread::idealThreadCount());
}

std::shared_ptr<TransferResources> make_governor(TransferResourceLimits limits = {0, 70}) {
    return std::make_shared<TransferResources>(limits);
}

struct TransferResourceHarness {
    TransferResourceHarness(TestWorkers& workers, std::shared_ptr<TransferResources> governor, QString path,
                            bool available = true)
        : resources(std::move(governor)) {
        AgentTransferResourceService::Dependencies deps;
        deps.resources = resources;
        deps.state_database_path = std::move(path);
        deps.state_store_available = available;
        deps.context = &context;
        deps.workers = workers.submit();
        deps.publish_snapshot = [this] {
            ++sequence;
            QJsonObject snapshot{{"sequence", sequence}};
            if (resources) {
                snapshot.insert("transfer_resources", transfer_resources_json(*resources));
            }
            return snapshot;
        };
        service = std::make_unique<AgentTransferResourceService>(std::move(deps));
    }

    void set_limits(const QJsonObject& params, ReplySink& sink) {
        service->handle(ipc::make_request("s1", "transfers.resources.setLimits", params), sink.reply());
    }
    void observe(ReplySink& sink) {
        service->handle(ipc::make_request("m1", "transfers.resources.memoryObservation", {}), sink.reply());
    }

    QObject context;
    std::shared_ptr<TransferResources> resources;
    qint64 sequence = 0;
    std::unique_ptr<AgentTransferResourceService> service;
};

struct TransferResourceServiceTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        database = dir.filePath("state.sqlite3");
        SqliteDesktopStateStore store(database);
        ASSERT_TRUE(store.open());
    }

    std::optional<QString> stored() {
        SqliteDesktopStateStore store(database);
        EXPECT_TRUE(store.open());
        return store.setting(transfer_resource_settings_key());
    }

    QTemporaryDir dir;
    QString database;
};

void expect_error(const QJsonObject& response, const QString& code, const QString& message) {
    EXPECT_FALSE(response.value("ok").toBool(true));
    const QJsonObject error = response.value("error").toObject();
    EXPECT_EQ(error.value("code").toString(), code);
    EXPECT_EQ(error.value("message").toString(), message);
    EXPECT_FALSE(error.value("retryable").toBool(true));
}

TEST_F(TransferResourceServiceTest, SetLimitsAcceptsOnlyWholeInRangeNumbers) {
    const int n = thread_count();
    struct Case {
        std::string name;
        QJsonObject params;
        bool accepted;
        TransferResourceLimits applied;
    };
    const std::vector<Case> cases = {
        {"automatic workers", {{"cpu_workers", 0}, {"memory_percent", 70}}, true, {0, 70}},
        {"the thread count", {{"cpu_workers", n}, {"memory_percent", 50}}, true, {quint32(n), 50}},
        {"one above the thread count", {{"cpu_workers", n + 1}, {"memory_percent", 50}}, false, {}},
        {"2.0 as 2", {{"cpu_workers", 2.0}, {"memory_percent", 50}}, n >= 2, {2, 50}},
        {"2.5 workers", {{"cpu_workers", 2.5}, {"memory_percent", 50}}, false, {}},
        {"50.5 percent", {{"cpu_workers", 0}, {"memory_percent", 50.5}}, false, {}},
        {"10 percent", {{"cpu_workers", 0}, {"memory_percent", 10}}, true, {0, 10}},
        {"90 percent", {{"cpu_workers", 0}, {"memory_percent", 90}}, true, {0, 90}},
        {"9 percent", {{"cpu_workers", 0}, {"memory_percent", 9}}, false, {}},
        {"91 percent", {{"cpu_workers", 0}, {"memory_percent", 91}}, false, {}},
        {"workers as a string", {{"cpu_workers", "1"}, {"memory_percent", 50}}, false, {}},
        {"negative workers", {{"cpu_workers", -1}, {"memory_percent", 50}}, false, {}},
        {"percent missing", {{"cpu_workers", 0}}, false, {}},
        {"no params", {}, false, {}},
    };
    TestWorkers workers;
    TransferResourceHarness harness(workers, make_governor({1, 40}), database);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplySink sink;
        const qint64 published = harness.sequence;
        harness.set_limits(c.params, sink);
        ASSERT_TRUE(sink.wait());
        if (!c.accepted) {
            expect_error(sink.replies.back(), "invalid_params", kInvalidText);
            EXPECT_EQ(harness.sequence, published);
            continue;
        }
        const QJsonObject result = sink.last_result();
        EXPECT_TRUE(result.value("ok").toBool()) << result.value("error").toString().toStdString();
        EXPECT_EQ(result.value("error").toString("x"), "");
        const TransferResourceLimits now = harness.resources->snapshot().limits;
        EXPECT_EQ(now.cpu_workers, c.applied.cpu_workers);
        EXPECT_EQ(now.memory_percent, c.applied.memory_percent);
        const QJsonObject snapshot = result.value("snapshot").toObject();
        EXPECT_EQ(result.value("sequence").toInteger(), snapshot.value("sequence").toInteger());
        EXPECT_EQ(snapshot.value("transfer_resources").toObject().value("limits").toObject(),
                  native::transfer_resource_limits_to_json(c.applied));
        const QJsonObject saved = QJsonDocument::fromJson(stored().value_or("").toUtf8()).object();
        EXPECT_EQ(saved, native::transfer_resource_limits_to_json(c.applied));
    }
}

TEST_F(TransferResourceServiceTest, StoresCompactJsonAndARestartComesBackWithIt) {
    TestWorkers workers;
    TransferResourceHarness harness(workers, make_governor(), database);
    ReplySink sink;
    harness.set_limits({{"cpu_workers", 1}, {"memory_percent", 35}}, sink);
    ASSERT_TRUE(sink.wait());
    ASSERT_TRUE(sink.last_result().value("ok").toBool());
    EXPECT_EQ(stored(), std::optional<QString>(R"({"cpu_workers":1,"memory_percent":35})"));

    const TransferResourceLimits restored = transfer_resource_limits_from_setting(stored());
    TransferResources restarted(restored);
    EXPECT_EQ(restarted.snapshot().limits.cpu_workers, 1u);
    EXPECT_EQ(restarted.snapshot().limits.memory_percent, 35u);
}

TEST(TransferResourceSettingTest, InvalidStoredValuesRestoreTheDefault) {
    struct Case {
        const char* name;
        std::optional<QString> stored;
        TransferResourceLimits expected;
    };
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, {0, 70}},
        {"empty text", "", {0, 70}},
        {"not json", "cpu=2", {0, 70}},
        {"an array", "[2,50]", {0, 70}},
        {"empty object", "{}", {0, 70}},
        {"workers out of range", R"({"cpu_workers":9999,"memory_percent":70})", {0, 70}},
        {"percent as a string", R"({"cpu_workers":2,"memory_percent":"50"})", {0, 70}},
        {"fractional workers", R"({"cpu_workers":2.5,"memory_percent":50})", {0, 70}},
        {"valid", R"({"cpu_workers":3,"memory_percent":40})", {3, 40}},
        {"above the thread count is kept", R"({"cpu_workers":4096,"memory_percent":90})", {4096, 90}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferResourceLimits limits = transfer_resource_limits_from_setting(c.stored);
        EXPECT_EQ(limits.cpu_workers, c.expected.cpu_workers);
        EXPECT_EQ(limits.memory_percent, c.expected.memory_percent);
    }
}

TEST_F(TransferResourceServiceTest, BusyWhileSavingAndMemoryObservationStillAnswers) {
    TestWorkers workers(/*hold=*/true);
    TransferResourceHarness harness(workers, make_governor(), database);
    ReplySink first;
    ReplySink second;
    ReplySink observation;
    harness.set_limits({{"cpu_workers", 0}, {"memory_percent", 60}}, first);
    harness.set_limits({{"cpu_workers", 0}, {"memory_percent", 20}}, second);
    harness.observe(observation);
    ASSERT_EQ(second.replies.size(), 1u);
    EXPECT_FALSE(second.last_result().value("ok").toBool(true));
    EXPECT_EQ(second.last_result().value("error").toString(), "Transfer settings are busy. Try again.");
    EXPECT_EQ(second.last_result().value("sequence").toInteger(), 1);
    ASSERT_EQ(observation.replies.size(), 1u);
    EXPECT_TRUE(observation.replies.back().value("ok").toBool());
    EXPECT_TRUE(first.replies.empty());

    workers.run_held();
    ASSERT_TRUE(first.wait());
    EXPECT_TRUE(first.last_result().value("ok").toBool());
    EXPECT_EQ(harness.resources->snapshot().limits.memory_percent, 60u);
    EXPECT_EQ(harness.sequence, 2);
}

TEST_F(TransferResourceServiceTest, RefusedSavesAnswerWithTheirSentenceAndPublish) {
    struct Case {
        const char* name;
        bool governor;
        QString path; // "<db>" for the test's database
        bool available;
        bool refuse;
        QString error;
    };
    const std::vector<Case> cases = {
        {"no governor", false, "<db>", true, false, "Transfer settings are busy. Try again."},
        {"store not opened", true, "<db>", false, false, "Local state storage is required to save transfer settings."},
        {"no path", true, "", true, false, "Local state storage is required to save transfer settings."},
        {"pool refuses", true, "<db>", true, true, "Transfer settings could not be saved. Try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorkers workers(false, c.refuse);
        TransferResourceHarness harness(workers, c.governor ? make_governor({1, 40}) : nullptr,
                                        c.path == "<db>" ? database : c.path, c.available);
        ReplySink sink;
        harness.set_limits({{"cpu_workers", 0}, {"memory_percent", 60}}, sink);
        ASSERT_TRUE(sink.wait());
        EXPECT_FALSE(sink.last_result().value("ok").toBool(true));
        EXPECT_EQ(sink.last_result().value("error").toString(), c.error);
        EXPECT_EQ(harness.sequence, 1);
        if (c.governor) {
            EXPECT_EQ(harness.resources->snapshot().limits.memory_percent, 40u);
        }
        EXPECT_FALSE(stored().has_value());
    }
}

TEST_F(TransferResourceServiceTest, StoreFailureKeepsTheGovernorAndReportsTheStoreText) {
    TestWorkers workers;
    // A folder where the database file should be cannot be opened as one.
    TransferResourceHarness harness(workers, make_governor({1, 40}), dir.path());
    ReplySink sink;
    harness.set_limits({{"cpu_workers", 0}, {"memory_percent", 60}}, sink);
    ASSERT_TRUE(sink.wait());
    EXPECT_FALSE(sink.last_result().value("ok").toBool(true));
    EXPECT_FALSE(sink.last_result().value("error").toString().isEmpty());
    EXPECT_EQ(harness.resources->snapshot().limits.memory_percent, 40u);

    // Not busy afterwards.
    TransferResourceHarness next(workers, harness.resources, database);
    next.set_limits({{"cpu_workers", 0}, {"memory_percent", 60}}, sink);
    ASSERT_TRUE(sink.wait(2));
    EXPECT_TRUE(sink.last_result().value("ok").toBool());
}

TEST(TransferMemoryObservationRequestTest, UnavailableOnlyWithoutAGovernor) {
    TestWorkers workers;
    {
        TransferResourceHarness harness(workers, nullptr, "unused");
        ReplySink sink;
        harness.observe(sink);
        ASSERT_EQ(sink.replies.size(), 1u);
        expect_error(sink.replies.back(), "resources_unavailable", "Transfer memory observation is unavailable.");
    }
    TransferResourceHarness harness(workers, make_governor(), "unused", false);
    ReplySink sink;
    harness.observe(sink);
    ASSERT_EQ(sink.replies.size(), 1u);
    EXPECT_TRUE(sink.replies.back().value("ok").toBool());
    EXPECT_EQ(sink.last_result().value("schema").toString(), "zorvan.transfer-memory-observation.v1");
    EXPECT_EQ(harness.sequence, 0);
}

TEST(TransferResourcesSectionTest, HasSevenKeysWithByteCountsAsText) {
    TransferResources governor(TransferResourceLimits{1, 35});
    const QJsonObject section = transfer_resources_json(governor);
    EXPECT_EQ(section.keys(),
              (QStringList{"available_cpu_workers", "effective_cpu_workers", "limits", "managed_reserved_bytes",
                           "memory_budget_bytes", "memory_probe_valid", "supported"}));
    EXPECT_TRUE(section.value("supported").toBool());
    EXPECT_EQ(section.value("limits").toObject(), (QJsonObject{{"cpu_workers", 1}, {"memory_percent", 35}}));
    EXPECT_EQ(section.value("available_cpu_workers").toInteger(), thread_count());
    EXPECT_EQ(section.value("effective_cpu_workers").toInteger(), governor.snapshot().effective_cpu_workers);
    EXPECT_TRUE(section.value("memory_budget_bytes").isString());
    EXPECT_EQ(section.value("memory_budget_bytes").toString(),
              QString::number(governor.snapshot().memory_budget_bytes));
    EXPECT_TRUE(section.value("managed_reserved_bytes").isString());
    EXPECT_TRUE(section.value("memory_probe_valid").isBool());
}

TEST(TransferResourceObserverTest, AsksForAPublicationOnlyWhenTheSectionChanged) {
    TransferResources governor(TransferResourceLimits{0, 70});
    std::optional<QJsonObject> stored;
    int requests = 0;
    QObject parent;
    new AgentTransferResourceSnapshotObserver(
        &governor, [&] { return stored; }, [&] { ++requests; }, &parent);

    // Requests caused by one emission, once it had its queued turn.
    const auto requests_after_emission = [&] {
        agent_test::drain_events();
        const int before = requests;
        emit governor.capacityChanged();
        EXPECT_EQ(requests, before);
        agent_test::drain_events();
        return requests - before;
    };
    EXPECT_EQ(requests_after_emission(), 1) << "no snapshot yet";
    stored = QJsonObject{{"sequence", 4}, {"transfer_resources", transfer_resources_json(governor)}};
    EXPECT_EQ(requests_after_emission(), 0) << "section as published";
    ASSERT_TRUE(governor.set_limits({0, 50}));
    EXPECT_EQ(requests_after_emission(), 1) << "limits changed since the published snapshot";
}

} // namespace
} // namespace zorvan::desktop::agent_detail
