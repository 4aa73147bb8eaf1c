#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QLocale>

#include <cmath>
#include <limits>

#include "desktop_app/desktop_transfer_format.h"
#include "desktop_app/desktop_transfer_queue_model.h"
#include "list_model_test_support.h"

namespace {

TEST(TransferFormat, ByteSizes) {
    struct Case {
        const char* name;
        double bytes;
        int decimals;
        QString expected;
    };
    const double pib = std::pow(1024.0, 5);
    const std::vector<Case> cases = {
        {"zero", 0, 1, "0 B"},
        {"negative", -5, 1, "0 B"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 1, "0 B"},
        {"infinite", std::numeric_limits<double>::infinity(), 1, "0 B"},
        {"rounds down below half", 1023.4, 1, "1023 B"},
        {"rounds half away from zero", 1023.5, 1, "1024 B"},
        {"one and a half KiB", 1536, 1, "1.5 KiB"},
        {"exactly one KiB", 1024, 1, "1.0 KiB"},
        {"MiB", 5.5 * 1024 * 1024, 1, "5.5 MiB"},
        {"two decimals", 1536, 2, "1.50 KiB"},
        {"one PiB", pib, 1, "1.0 PiB"},
        {"stays in PiB", pib * 1024, 1, "1024.0 PiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_byte_size(c.bytes, c.decimals), c.expected);
    }
}

TEST(TransferFormat, RatesIgnoreTheLocale) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    struct Case {
        const char* name;
        double rate;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"no rate", -1, "--"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), "--"},
        {"infinite", std::numeric_limits<double>::infinity(), "--"},
        {"zero", 0, "0 B/s"},
        {"just under a megabit", 124999, "122.1 KiB/s"},
        {"one megabit", 125000, "1.0 Mbps"},
        {"one gigabit", 125000000, "1.0 Gbps"},
        {"two and a half gigabits", 312500000, "2.5 Gbps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_transfer_rate(c.rate), c.expected);
    }
    QLocale::setDefault(QLocale::c());
}

class QueueTexts : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

TEST_F(QueueTexts, SizesItemsPercentagesSpeedsAndTimeLeft) {
    struct Case {
        const char* name;
        QString actual;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"bytes with a total", queue_bytes_text(1536, 1048576), "1.5 kB of 1.0 MB"},
        {"bytes without a total", queue_bytes_text(2048, 0), "2.0 kB"},
        {"negative bytes count as none", queue_bytes_text(-7, 0), queue_size_text(0)},
        {"items with a total", queue_items_text(3, 10), "3 of 10 items"},
        {"items written in the locale", queue_items_text(1500, 2000), "1,500 of 2,000 items"},
        {"items without a total", queue_items_text(4, 0), "4 items"},
        {"no items", queue_items_text(0, 0), "Working"},
        {"percentage drops the fraction", queue_progress_text(0.999, 10), "99%"},
        {"percentage held to 100", queue_progress_text(1.7, 10), "100%"},
        {"percentage held to 0", queue_progress_text(-0.3, 10), "0%"},
        {"percentage without a total", queue_progress_text(0.5, 0), "Waiting"},
        {"no rate yet", queue_speed_text(-1), "Calculating"},
        {"measured rate", queue_speed_text(2000000), "16.0 Mbps"},
        {"59 seconds", queue_eta_text(1000, 0, 59999), "59s left"},
        {"one minute", queue_eta_text(1000, 0, 60000), "1m left"},
        {"one hour", queue_eta_text(1000, 0, 3600000), "1h left"},
        {"done", queue_eta_text(1000, 500, 500), ""},
        {"no rate", queue_eta_text(0, 0, 500), ""},
        {"no total", queue_eta_text(1000, 0, 0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

DesktopTransferQueueRow running_row(const QString& id, qint64 done, qint64 total) {
    DesktopTransferQueueRow row;
    row.queue_id = id;
    row.product = "vault";
    row.state = "running";
    row.active = true;
    row.bytes_done = done;
    row.bytes_total = total;
    row.progress = total > 0 ? double(done) / double(total) : 0;
    return row;
}

class QueueModel : public QueueTexts {
protected:
    void SetUp() override {
        QueueTexts::SetUp();
        model.set_clock([this] { return now; });
    }
    QString text(int row, int role) const { return model.data(model.index(row), role).toString(); }

    qint64 now = 1700000000000;
    TransferQueueListModel model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    ModelSignals signals_{&model};
};

TEST_F(QueueModel, MeasuresTheRateBetweenRebuilds) {
    model.set_rows({running_row("vault:1", 0, 10000000)});
    EXPECT_EQ(text(0, TransferQueueListModel::SpeedTextRole), "Calculating");
    EXPECT_EQ(text(0, TransferQueueListModel::EtaTextRole), "");
    EXPECT_EQ(text(0, TransferQueueListModel::BytesTextRole), "0 bytes of 9.5 MB");
    EXPECT_EQ(text(0, TransferQueueListModel::ProgressTextRole), "0%");

    now += 1000;
    model.set_rows({running_row("vault:1", 2000000, 10000000)});
    EXPECT_EQ(text(0, TransferQueueListModel::SpeedTextRole), "16.0 Mbps");
    EXPECT_EQ(text(0, TransferQueueListModel::EtaTextRole), "4s left");

    // The average runs from the start of the measurement, not from the previous rebuild.
    now += 1000;
    model.set_rows({running_row("vault:1", 3000000, 10000000)});
    EXPECT_EQ(text(0, TransferQueueListModel::SpeedTextRole), "12.0 Mbps");
}

TEST_F(QueueModel, RestartsOnAStateChangeOrBytesGoingBack) {
    struct Case {
        const char* name;
        DesktopTransferQueueRow next;
        QString expected_speed;
        QString expected_eta;
    };
    DesktopTransferQueueRow retried = running_row("vault:1", 3000000, 10000000);
    DesktopTransferQueueRow back = running_row("vault:1", 500000, 10000000);
    DesktopTransferQueueRow paused = running_row("vault:1", 3000000, 10000000);
    paused.state = "paused";
    paused.active = false;
    DesktopTransferQueueRow not_moving = running_row("vault:1", 3000000, 10000000);
    not_moving.transferring = false;
    DesktopTransferQueueRow kept_text = running_row("vault:1", 3000000, 10000000);
    kept_text.speed_text = QLatin1String("");
    const std::vector<Case> cases = {
        {"state changes", [&] { auto r = retried; r.state = "retrying"; return r; }(), "Calculating", ""},
        {"bytes go back", back, "Calculating", ""},
        {"no longer active", paused, "", ""},
        {"not transferring", not_moving, "", ""},
        {"builder's empty text stays", kept_text, "", "4s left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferQueueListModel fresh;
        qint64 clock = 1000;
        fresh.set_clock([&clock] { return clock; });
        fresh.set_rows({running_row("vault:1", 0, 10000000)});
        clock += 1000;
        fresh.set_rows({running_row("vault:1", 1000000, 10000000)});
        ASSERT_EQ(fresh.data(fresh.index(0), TransferQueueListModel::SpeedTextRole).toString(), "8.0 Mbps");
        clock += 1000;
        fresh.set_rows({c.next});
        EXPECT_EQ(fresh.data(fresh.index(0), TransferQueueListModel::SpeedTextRole).toString(), c.expected_speed);
        EXPECT_EQ(fresh.data(fresh.index(0), TransferQueueListModel::EtaTextRole).toString(), c.expected_eta);
    }
}

TEST_F(QueueModel, RowsThatLeaveLoseTheirMeasurement) {
    model.set_rows({running_row("vault:1", 0, 10000000)});
    now += 1000;
    model.set_rows({running_row("vault:1", 1000000, 10000000)});
    ASSERT_EQ(text(0, TransferQueueListModel::SpeedTextRole), "8.0 Mbps");
    now += 1000;
    model.set_rows({});
    now += 1000;
    model.set_rows({running_row("vault:1", 2000000, 10000000)});
    EXPECT_EQ(text(0, TransferQueueListModel::SpeedTextRole), "Calculating");
}

TEST_F(QueueModel, SyncRowsCountItemsAndAreNeverMeasured) {
    DesktopTransferQueueRow sync;
    sync.queue_id = "sync:root";
    sync.product = "sync";
    sync.state = "running";
    sync.active = true;
    sync.bytes_done = 3;
    sync.bytes_total = 10;
    sync.progress = 0.3;
    sync.speed_text = "left over";
    sync.eta_text = "left over";
    DesktopTransferQueueRow empty_sync = sync;
    empty_sync.queue_id = "sync:other";
    empty_sync.bytes_done = 0;
    empty_sync.bytes_total = 0;
    model.set_rows({sync, empty_sync});
    now += 1000;
    sync.bytes_done = 5;
    model.set_rows({sync, empty_sync});
    EXPECT_EQ(text(0, TransferQueueListModel::BytesTextRole), "5 of 10 items");
    EXPECT_EQ(text(0, TransferQueueListModel::ProgressTextRole), "30%");
    EXPECT_TRUE(model.data(model.index(0), TransferQueueListModel::SpeedTextRole).toString().isEmpty());
    EXPECT_TRUE(model.data(model.index(0), TransferQueueListModel::EtaTextRole).toString().isEmpty());
    EXPECT_EQ(text(1, TransferQueueListModel::BytesTextRole), "Working");
    EXPECT_EQ(text(1, TransferQueueListModel::ProgressTextRole), "Waiting");
}

TEST_F(QueueModel, AnnouncesOnlyWhatChanged) {
    std::vector<DesktopTransferQueueRow> rows;
    for (int i = 0; i < 10; ++i) {
        DesktopTransferQueueRow row = running_row(QStringLiteral("vault:%1").arg(i), 100, 1000);
        row.active = false; // not measured, so the clock moving changes nothing
        rows.push_back(row);
    }
    model.set_rows(rows);
    EXPECT_EQ(signals_.resets, 1);
    signals_.clear();

    now += 1000;
    model.set_rows(rows);
    EXPECT_TRUE(signals_.quiet());

    rows[3].detail_text = "changed";
    model.set_rows(rows);
    ASSERT_EQ(signals_.changes.size(), 1U);
    EXPECT_EQ(signals_.changes[0].first, 3);
    EXPECT_EQ(signals_.changes[0].last, 3);
    EXPECT_TRUE(signals_.changes[0].roles.isEmpty());
    EXPECT_EQ(signals_.resets, 0);
    signals_.clear();

    rows[2].error_text = "x";
    rows[7].error_text = "y";
    model.set_rows(rows);
    ASSERT_EQ(signals_.changes.size(), 1U);
    EXPECT_EQ(signals_.changes[0].first, 2);
    EXPECT_EQ(signals_.changes[0].last, 7);
    signals_.clear();

    std::swap(rows[0], rows[1]);
    model.set_rows(rows);
    EXPECT_EQ(signals_.resets, 1);
    EXPECT_TRUE(signals_.changes.empty());
    EXPECT_EQ(text(0, TransferQueueListModel::QueueIdRole), "vault:1");
}

TEST_F(QueueModel, AMeasuredRateCountsAsAChange) {
    model.set_rows({running_row("vault:1", 0, 10000000)});
    signals_.clear();
    now += 1000;
    model.set_rows({running_row("vault:1", 0, 10000000)});
    EXPECT_TRUE(signals_.quiet()); // still "Calculating": nothing moved
    now += 1000;
    model.set_rows({running_row("vault:1", 1000000, 10000000)});
    EXPECT_EQ(signals_.changes.size(), 1U);
}

TEST(TransferQueueRow, EqualityTreatsNullAsEmptyAndNaNAsUnequal) {
    DesktopTransferQueueRow a;
    DesktopTransferQueueRow b;
    b.bytes_text = QLatin1String("");
    EXPECT_TRUE(a == b);
    b.bundle_child_details = QJsonArray{1};
    EXPECT_FALSE(a == b);
    a.progress = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(a == a);
    DesktopTransferQueueRow c;
    EXPECT_TRUE(c.transferring);
    EXPECT_TRUE(c.bytes_text.isNull());
}

} // namespace
