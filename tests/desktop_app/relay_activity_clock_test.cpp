#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>

#include <cmath>
#include <limits>

#include "desktop_app/desktop_relay_model.h"
#include "list_model_test_support.h"

namespace {

using namespace zorvan::desktop::relay;
using Model = RelayTransferListModel;

struct Sample {
    std::int64_t t;
    double speed;
    double bytes;
    double total;
    bool active;
    double expected_speed;
    double expected_eta;
};

TEST(RelayRateEstimator, Cases) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"steady 1 MB/s: nothing for two seconds, then the window's mean",
         {{0, 1e6, 0, 10e6, true, -1, -1},
          {1000, 1e6, 1e6, 10e6, true, -1, -1},
          {2000, 1e6, 2e6, 10e6, true, 1e6, 8},
          {2500, 1e6, 2.5e6, 10e6, true, 1e6, 8}}},
        {"remaining time rounds up",
         {{0, 1e6, 0, 10e6, true, -1, -1},
          {1000, 1e6, 1e6, 10e6, true, -1, -1},
          {2000, 1e6, 2.5e6, 10e6, true, 1e6, 8}}},
        {"the window weighs each speed by its interval",
         {{0, 9e9, 0, 100e6, true, -1, -1},
          {500, 1e6, 1e6, 100e6, true, -1, -1},
          {2000, 3e6, 2e6, 100e6, true, (500 * 1e6 + 1500 * 3e6) / 2000, 40}}},
        {"reporting 0 throughout ends the window at 0 with no remaining time",
         {{0, 0, 0, 10e6, true, -1, -1},
          {1000, 0, 1, 10e6, true, -1, -1},
          {2000, 0, 2, 10e6, true, 0, -1}}},
        {"afterwards the five-second average gives the speed",
         {{0, 1e6, 0, 100e6, true, -1, -1},
          {1000, 1e6, 1e6, 100e6, true, -1, -1},
          {2000, 1e6, 2e6, 100e6, true, 1e6, 98},
          {3000, 2e6, 4e6, 100e6, true, 1e6 - std::expm1(-0.2) * 1e6,
           std::ceil(96e6 / (1e6 - std::expm1(-0.1) * 1e6))}}},
        {"ten seconds without progress stall at 0, then the next growth starts over",
         {{0, 1e6, 0, 10e6, true, -1, -1},
          {1000, 1e6, 1e6, 10e6, true, -1, -1},
          {2000, 1e6, 2e6, 10e6, true, 1e6, 8},
          {7000, 1e6, 2e6, 10e6, true, 1e6, 8},
          {12000, 1e6, 2e6, 10e6, true, 0, -1},
          {13000, 1e6, 3e6, 10e6, true, -1, -1},
          {14000, 1e6, 4e6, 10e6, true, -1, -1},
          {15000, 1e6, 5e6, 10e6, true, 1e6, 5}}},
        {"inactive resets", {{0, 1e6, 0, 10e6, true, -1, -1}, {1000, 1e6, 1e6, 10e6, false, -1, -1}}},
        {"negative speed resets", {{0, -1, 0, 10e6, true, -1, -1}}},
        {"NaN speed resets", {{0, nan, 0, 10e6, true, -1, -1}}},
        {"infinite speed resets", {{0, inf, 0, 10e6, true, -1, -1}}},
        {"a gap over ten seconds restarts",
         {{0, 1e6, 0, 100e6, true, -1, -1},
          {1000, 1e6, 1e6, 100e6, true, -1, -1},
          {2000, 1e6, 2e6, 100e6, true, 1e6, 98},
          {12001, 1e6, 12e6, 100e6, true, -1, -1}}},
        {"a gap of exactly ten seconds continues",
         {{0, 1e6, 0, 100e6, true, -1, -1},
          {1000, 1e6, 1e6, 100e6, true, -1, -1},
          {2000, 1e6, 2e6, 100e6, true, 1e6, 98},
          {12000, 1e6, 12e6, 100e6, true, 1e6, 88}}},
        {"bytes going back restart",
         {{0, 1e6, 0, 100e6, true, -1, -1},
          {1000, 1e6, 1e6, 100e6, true, -1, -1},
          {2000, 1e6, 2e6, 100e6, true, 1e6, 98},
          {3000, 1e6, 1e6, 100e6, true, -1, -1}}},
        {"time going back restarts",
         {{5000, 1e6, 0, 100e6, true, -1, -1},
          {6000, 1e6, 1e6, 100e6, true, -1, -1},
          {7000, 1e6, 2e6, 100e6, true, 1e6, 98},
          {4000, 1e6, 3e6, 100e6, true, -1, -1}}},
        {"published at most once a second",
         {{0, 1e6, 0, 100e6, true, -1, -1},
          {1000, 1e6, 1e6, 100e6, true, -1, -1},
          {2000, 1e6, 2e6, 100e6, true, 1e6, 98},
          {2900, 5e6, 3e6, 100e6, true, 1e6, 98}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRateEstimator estimator;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            const Sample& s = c.samples[i];
            SCOPED_TRACE(i);
            const auto [speed, eta] = estimator.update(s.speed, static_cast<std::int64_t>(s.bytes),
                                                       static_cast<std::int64_t>(s.total), s.active, s.t);
            EXPECT_NEAR(speed, s.expected_speed, 1e-6);
            EXPECT_NEAR(eta, s.expected_eta, 1e-9);
        }
    }
}

QTimer* activity_timer(Model& model) {
    return model.findChild<QTimer*>();
}

void fire(QTimer* timer) {
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
}

void set_application_state(Qt::ApplicationState state) {
    QWindowSystemInterface::handleApplicationStateChanged<QWindowSystemInterface::SynchronousDelivery>(state, true);
    QCoreApplication::processEvents();
}

RelayTransferSnapshot cloud_row(const QString& id, RelayTransferState state, CloudTransferActivity activity = {}) {
    RelayTransferSnapshot row;
    row.transfer_id = id;
    row.queue_id = "relay:" + id;
    row.transport_mode = "cloud_backed";
    row.state = state;
    row.activity = activity;
    return row;
}

class ActivityClock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
        set_application_state(Qt::ApplicationActive);
        model.set_now_function([this] { return now; });
    }
    void TearDown() override { set_application_state(Qt::ApplicationActive); }

    std::int64_t now = 100000;
    Model model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    ModelSignals signals_{&model};
};

TEST_F(ActivityClock, TicksAdvanceWholeSecondsOfWorkingCloudRows) {
    const CloudTransferActivity retry_short{"retry_wait", 0, 0, 400, "", 0, 0};
    const CloudTransferActivity retry_long{"retry_wait", 2000, 3000, 5000, "timeout", 0, 0};
    RelayTransferSnapshot with_children = cloud_row("c", RelayTransferState::preparing, retry_long);
    with_children.bundle_child_details = QJsonArray{
        QJsonObject{{"childId", "1"},
                    {"activity", cloud_transfer_activity_to_json({"retry_wait", 0, 0, 3000, "", 0, 0})},
                    {"activityText", "old"}},
        QJsonObject{{"childId", "2"}, {"activityText", "kept"}},
    };
    RelayTransferSnapshot paused = cloud_row("p", RelayTransferState::paused, retry_long);
    RelayTransferSnapshot finished = cloud_row("f", RelayTransferState::completed, retry_long);
    RelayTransferSnapshot live = cloud_row("l", RelayTransferState::transferring, retry_long);
    live.transport_mode = "live";
    RelayTransferSnapshot quiet = cloud_row("q", RelayTransferState::transferring);
    model.set_transfers({cloud_row("a", RelayTransferState::queued, retry_short), with_children, paused, finished, live,
                         quiet});
    QTimer* timer = activity_timer(model);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);
    EXPECT_EQ(timer->timerType(), Qt::PreciseTimer);
    signals_.clear();

    now += 999;
    fire(timer);
    EXPECT_TRUE(signals_.quiet());
    EXPECT_EQ(model.rows()[0].activity.retry_after_ms, 400);

    now += 1;
    fire(timer);
    const auto& rows = model.rows();
    EXPECT_EQ(rows[0].activity.retry_after_ms, 0);
    EXPECT_EQ(rows[0].activity.elapsed_ms, 1000);
    EXPECT_EQ(rows[0].activity.progress_idle_ms, 1000);
    EXPECT_EQ(rows[1].activity.retry_after_ms, 4000);
    EXPECT_EQ(rows[1].activity.elapsed_ms, 3000);
    EXPECT_EQ(rows[1].activity.progress_idle_ms, 4000);
    const QJsonObject child = rows[1].bundle_child_details[0].toObject();
    const CloudTransferActivity child_activity = cloud_transfer_activity_from_json(child.value("activity").toObject());
    EXPECT_EQ(child_activity.retry_after_ms, 2000);
    EXPECT_EQ(child_activity.elapsed_ms, 1000);
    EXPECT_EQ(child.value("activityText").toString(), cloud_transfer_activity_message(child_activity));
    EXPECT_EQ(rows[1].bundle_child_details[1].toObject().value("activityText").toString(), "kept");
    for (std::size_t i = 2; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const CloudTransferActivity expected = i == 5 ? CloudTransferActivity{} : retry_long;
        EXPECT_EQ(rows[i].activity.retry_after_ms, expected.retry_after_ms);
        EXPECT_EQ(rows[i].activity.elapsed_ms, expected.elapsed_ms);
    }
    ASSERT_EQ(signals_.changes.size(), 1U);
    EXPECT_EQ(signals_.changes[0].first, 0);
    EXPECT_EQ(signals_.changes[0].last, 5);
    EXPECT_EQ(signals_.changes[0].roles,
              (QList<int>{Model::ActivityTextRole, Model::SpeedTextRole, Model::SpeedBytesPerSecondRole,
                          Model::EtaTextRole, Model::EtaSecondsRole, Model::BundleChildDetailsRole}));
    EXPECT_EQ(model.data(model.index(0), Model::ActivityTextRole).toString(),
              cloud_transfer_activity_message(rows[0].activity));

    // A second and a half later only the whole second counts.
    now += 1500;
    fire(timer);
    EXPECT_EQ(model.rows()[1].activity.retry_after_ms, 3000);
    EXPECT_TRUE(timer->isActive()); // ticks never stop or restart the clock
}

TEST_F(ActivityClock, ARowReplacementRestartsTheSecondCount) {
    const RelayTransferSnapshot row = cloud_row("a", RelayTransferState::transferring, {"uploading", 0, 0, -1, "", 0, 0});
    model.set_transfers({row});
    now += 900;
    model.set_transfers({row});
    now += 900;
    fire(activity_timer(model));
    EXPECT_EQ(model.rows()[0].activity.elapsed_ms, 0);
    now += 100;
    fire(activity_timer(model));
    EXPECT_EQ(model.rows()[0].activity.elapsed_ms, 1000);
}

TEST_F(ActivityClock, RunsOnlyWithAnActiveCloudRow) {
    struct Case {
        const char* name;
        RelayTransferSnapshot row;
        bool runs;
    };
    RelayTransferSnapshot live = cloud_row("a", RelayTransferState::transferring);
    live.transport_mode = "live";
    const std::vector<Case> cases = {
        {"cloud transferring", cloud_row("a", RelayTransferState::transferring), true},
        {"cloud with an activity", cloud_row("a", RelayTransferState::queued, {"queued", 0, 0, -1, "", 0, 0}), true},
        {"cloud queued without activity", cloud_row("a", RelayTransferState::queued), false},
        {"cloud paused with an activity", cloud_row("a", RelayTransferState::paused, {"queued", 0, 0, -1, "", 0, 0}),
         false},
        {"cloud completed", cloud_row("a", RelayTransferState::completed, {"queued", 0, 0, -1, "", 0, 0}), false},
        {"live transferring", live, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.set_transfers({c.row});
        EXPECT_EQ(activity_timer(model)->isActive(), c.runs);
        model.set_transfers({});
        EXPECT_FALSE(activity_timer(model)->isActive());
    }
}

TEST_F(ActivityClock, HiddenOrSuspendedStopsTheClockAndDropsCloudEstimates) {
    RelayTransferSnapshot cloud = cloud_row("c", RelayTransferState::transferring);
    cloud.speed_bytes_per_second = 1e6;
    cloud.bytes_total = 100e6;
    RelayTransferSnapshot live = cloud_row("l", RelayTransferState::transferring);
    live.transport_mode = "live";
    live.speed_bytes_per_second = 250000;
    live.eta_seconds = 12;
    for (int second = 0; second <= 2; ++second) {
        now = 100000 + second * 1000;
        cloud.bytes_sent = second * 1000000;
        model.set_transfers({cloud, live});
    }
    ASSERT_EQ(model.data(model.index(0), Model::SpeedBytesPerSecondRole).toDouble(), 1e6);
    ASSERT_TRUE(activity_timer(model)->isActive());

    for (Qt::ApplicationState hidden : {Qt::ApplicationHidden, Qt::ApplicationSuspended}) {
        SCOPED_TRACE(hidden);
        signals_.clear();
        set_application_state(hidden);
        EXPECT_FALSE(activity_timer(model)->isActive());
        EXPECT_EQ(model.data(model.index(0), Model::SpeedBytesPerSecondRole).toDouble(), 0.0);
        EXPECT_EQ(model.data(model.index(0), Model::EtaSecondsRole).toDouble(), -1.0);
        EXPECT_EQ(model.data(model.index(0), Model::SpeedTextRole).toString(), "--");
        EXPECT_EQ(model.data(model.index(1), Model::SpeedBytesPerSecondRole).toDouble(), 250000.0);
        EXPECT_EQ(model.data(model.index(1), Model::EtaSecondsRole).toDouble(), 12.0);
        ASSERT_FALSE(signals_.changes.empty());
        EXPECT_EQ(signals_.changes.back().roles,
                  (QList<int>{Model::SpeedTextRole, Model::SpeedBytesPerSecondRole, Model::EtaTextRole,
                              Model::EtaSecondsRole}));

        // Agent updates while hidden leave cloud rows without an estimate and keep the clock stopped.
        now += 1000;
        cloud.bytes_sent += 1000000;
        model.set_transfers({cloud, live});
        EXPECT_FALSE(activity_timer(model)->isActive());
        EXPECT_EQ(model.data(model.index(0), Model::SpeedBytesPerSecondRole).toDouble(), 0.0);
    }

    set_application_state(Qt::ApplicationInactive);
    EXPECT_TRUE(activity_timer(model)->isActive());
    set_application_state(Qt::ApplicationActive);
    EXPECT_TRUE(activity_timer(model)->isActive());
}

TEST_F(ActivityClock, IdentityChangesRestartTheEstimators) {
    RelayTransferSnapshot row = cloud_row("c", RelayTransferState::transferring);
    row.speed_bytes_per_second = 1e6;
    row.bytes_total = 100e6;
    row.bundle_child_details = QJsonArray{QJsonObject{{"childId", "k"},
                                                      {"state", "transferring"},
                                                      {"size", "100000000"},
                                                      {"bytesTransferred", "0"},
                                                      {"speedBytesPerSecond", 1e6}}};
    for (int second = 0; second <= 2; ++second) {
        now = 100000 + second * 1000;
        row.bytes_sent = second * 1000000;
        QJsonObject child = row.bundle_child_details[0].toObject();
        child["bytesTransferred"] = QString::number(second * 1000000);
        row.bundle_child_details[0] = child;
        model.set_transfers({row});
    }
    const RelayRowActivity* activity = model.row_activity_for("relay:c");
    ASSERT_NE(activity, nullptr);
    EXPECT_EQ(activity->speed_bytes_per_second, 1e6);
    ASSERT_TRUE(activity->child_estimators.contains("k"));
    EXPECT_EQ(activity->child_estimators["k"].published_speed, 1e6);
    EXPECT_EQ(model.data(model.index(0), Model::BundleChildDetailsRole)
                  .toJsonArray()[0]
                  .toObject()
                  .value("speedText")
                  .toString(),
              "8.0 Mbps");

    row.workspace_id = "team-1";
    now += 1000;
    row.bytes_sent += 1000000;
    model.set_transfers({row});
    activity = model.row_activity_for("relay:c");
    EXPECT_EQ(activity->speed_bytes_per_second, -1);
    EXPECT_EQ(activity->identity, "team-1:send:cloud_backed");
    EXPECT_EQ(activity->child_estimators["k"].published_speed, -1);
}

TEST_F(ActivityClock, ChildrenThatDoNotParseCountAsNothing) {
    RelayTransferSnapshot row = cloud_row("c", RelayTransferState::transferring);
    row.speed_bytes_per_second = 1e6;
    row.bundle_child_details = QJsonArray{
        QJsonObject{{"childId", "upper"}, {"state", "Transferring"}, {"speedBytesPerSecond", 1e6}},
        QJsonObject{{"childId", "numeric"}, {"state", "transferring"}, {"size", 5000}, {"speedBytesPerSecond", 1e6}},
    };
    model.set_transfers({row});
    const RelayRowActivity* activity = model.row_activity_for("relay:c");
    ASSERT_NE(activity, nullptr);
    EXPECT_FALSE(activity->child_estimators["upper"].started);  // inactive: reset
    EXPECT_TRUE(activity->child_estimators["numeric"].started); // active, with size 0
    row.bundle_child_details.removeAt(0);
    model.set_transfers({row});
    EXPECT_FALSE(model.row_activity_for("relay:c")->child_estimators.contains("upper"));
    model.set_transfers({});
    EXPECT_EQ(model.row_activity_for("relay:c"), nullptr);
}

} // namespace
