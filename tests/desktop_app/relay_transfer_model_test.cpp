#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>

#include "desktop_app/desktop_relay_model.h"
#include "desktop_app/desktop_relay_record_key.h"
#include "list_model_test_support.h"

namespace {

using namespace zorvan::desktop::relay;
using Model = RelayTransferListModel;

RelayTransferSnapshot live_row(const QString& id, RelayTransferState state) {
    RelayTransferSnapshot row;
    row.transfer_id = id;
    row.queue_id = "relay:" + id;
    row.state = state;
    return row;
}

RelayTransferSnapshot cloud_row(const QString& id, RelayTransferState state) {
    RelayTransferSnapshot row = live_row(id, state);
    row.transport_mode = "cloud_backed";
    return row;
}

QVariant value_of(const RelayTransferSnapshot& row, int role, const QSet<QString>& used = {},
                  const QSet<QString>& link_states = {}) {
    Model model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.set_cloud_download_used_ids(used);
    model.set_share_link_state_ids(link_states);
    model.set_transfers({row});
    return model.data(model.index(0), role);
}

TEST(RelayRecordKey, QueueIdElseDirectionAndTransferId) {
    RelayTransferSnapshot row;
    row.transfer_id = " t1";
    row.direction = RelayTransferDirection::receive;
    EXPECT_EQ(relay_record_key(row), "receive: t1");
    row.direction = RelayTransferDirection::send;
    EXPECT_EQ(relay_record_key(row), "send: t1");
    row.queue_id = "relay:send:t1";
    EXPECT_EQ(relay_record_key(row), "relay:send:t1");
    EXPECT_EQ(relay_record_keys({row, row}), QSet<QString>{"relay:send:t1"});
}

TEST(RelayTransferModel, StateTexts) {
    struct Case {
        const char* name;
        RelayTransferSnapshot row;
        QString expected;
        QSet<QString> used;
    };
    const auto with = [](RelayTransferSnapshot row, auto change) {
        change(row);
        return row;
    };
    using S = RelayTransferState;
    const std::vector<Case> cases = {
        {"live queued", live_row("a", S::queued), "Queued", {}},
        {"live preparing", live_row("a", S::preparing), "Preparing", {}},
        {"live waiting", live_row("a", S::waiting_for_receiver), "Waiting for receiver", {}},
        {"live connecting", live_row("a", S::connecting), "Connecting", {}},
        {"live transferring", live_row("a", S::transferring), "Transferring", {}},
        {"live paused", live_row("a", S::paused), "Paused", {}},
        {"live reconnecting", live_row("a", S::reconnecting), "Reconnecting", {}},
        {"live completed", live_row("a", S::completed), "Completed", {}},
        {"live failed", live_row("a", S::failed), "Failed", {}},
        {"live cancelled", live_row("a", S::cancelled), "Cancelled", {}},
        {"out of range", live_row("a", static_cast<S>(42)), "Unknown", {}},
        {"live finalizing is still live", with(live_row("a", S::transferring), [](auto& r) { r.finalizing = true; }),
         "Transferring", {}},
        {"cloud needs attention",
         with(cloud_row("a", S::transferring), [](auto& r) { r.cloud_upload_needs_attention = true; r.finalizing = true; }),
         "Verification needs attention", {}},
        {"cloud finalizing send", with(cloud_row("a", S::transferring), [](auto& r) { r.finalizing = true; }),
         "Finalizing upload", {}},
        {"cloud finalizing receive",
         with(cloud_row("a", S::transferring), [](auto& r) { r.finalizing = true; r.direction = RelayTransferDirection::receive; }),
         "Confirming download", {}},
        {"cloud uploading", cloud_row("a", S::transferring), "Uploading", {}},
        {"cloud downloading",
         with(cloud_row("a", S::transferring), [](auto& r) { r.direction = RelayTransferDirection::receive; }),
         "Downloading", {}},
        {"cloud upload complete", cloud_row("a", S::completed), "Upload complete", {}},
        {"cloud download complete",
         with(cloud_row("a", S::completed), [](auto& r) { r.direction = RelayTransferDirection::receive; }),
         "Download complete", {}},
        {"cloud queued", cloud_row("a", S::queued), "Queued", {}},
        {"download used by transfer id", cloud_row("a", S::completed), "Download used", {"a"}},
        {"download used by server id",
         with(cloud_row("a", S::completed), [](auto& r) { r.server_transfer_id = "srv"; }), "Download used", {"srv"}},
        {"server id takes over the transfer id",
         with(cloud_row("a", S::completed), [](auto& r) { r.server_transfer_id = "srv"; }), "Upload complete", {"a"}},
        {"used applies to cloud sends only",
         with(cloud_row("a", S::completed), [](auto& r) { r.direction = RelayTransferDirection::receive; }),
         "Download complete", {"a"}},
        {"case matters in the transport",
         with(cloud_row("a", S::transferring), [](auto& r) { r.transport_mode = "Cloud_Backed"; }), "Transferring", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_of(c.row, Model::StateTextRole, c.used).toString(), c.expected);
        EXPECT_EQ(value_of(c.row, Model::CloudDownloadUsedRole, c.used).toBool(), c.expected == "Download used");
    }
}

TEST(RelayTransferModel, ProgressBytesAndPlainRoles) {
    RelayTransferSnapshot row = live_row("a", RelayTransferState::transferring);
    EXPECT_EQ(value_of(row, Model::ProgressRole).toDouble(), 0.0);
    EXPECT_EQ(value_of(row, Model::ProgressTextRole).toString(), "0.0%");
    row.bytes_total = 2048;
    row.bytes_sent = 870;
    EXPECT_DOUBLE_EQ(value_of(row, Model::ProgressRole).toDouble(), 870.0 / 2048.0);
    EXPECT_EQ(value_of(row, Model::ProgressTextRole).toString(), "42.5%");
    EXPECT_EQ(value_of(row, Model::BytesTextRole).toString(), "870 B / 2.0 KiB");
    row.bytes_sent = 5000;
    EXPECT_EQ(value_of(row, Model::ProgressRole).toDouble(), 1.0);
    EXPECT_EQ(value_of(row, Model::ProgressTextRole).toString(), "100.0%");

    RelayTransferSnapshot background = cloud_row("b", RelayTransferState::transferring);
    background.background_upload = true;
    background.uploaded_bytes = 1024;
    background.bytes_sent = 2048;
    background.bytes_total = 4096;
    EXPECT_EQ(value_of(background, Model::ProgressRole).toDouble(), 0.25);
    EXPECT_EQ(value_of(background, Model::BytesTextRole).toString(), "1.0 KiB / 4.0 KiB");
    EXPECT_EQ(value_of(background, Model::BytesSentRole).toLongLong(), 2048);

    RelayTransferSnapshot done = cloud_row("c", RelayTransferState::completed);
    EXPECT_EQ(value_of(done, Model::ProgressRole).toDouble(), 1.0);
    EXPECT_EQ(value_of(done, Model::ProgressTextRole).toString(), "100.0%");
    RelayTransferSnapshot finishing = cloud_row("d", RelayTransferState::transferring);
    finishing.background_upload = true;
    finishing.finalizing = true;
    EXPECT_EQ(value_of(finishing, Model::ProgressRole).toDouble(), 1.0);
    EXPECT_EQ(value_of(live_row("e", RelayTransferState::completed), Model::ProgressRole).toDouble(), 0.0);

    RelayTransferSnapshot plain = live_row("f", RelayTransferState::failed);
    plain.direction = RelayTransferDirection::receive;
    plain.share_url = QUrl("https://relay.example/s?x=a b#k=1");
    plain.transfer_url = QUrl("https://user:secret@relay.example/t");
    plain.diagnostics.local_file_display_name = "report.pdf";
    plain.peer_client_kind = "desktop";
    EXPECT_EQ(value_of(plain, Model::FileNameRole).toString(), "report.pdf");
    EXPECT_EQ(value_of(live_row("g", RelayTransferState::queued), Model::FileNameRole).toString(), "Selected file");
    EXPECT_EQ(value_of(plain, Model::ShareUrlRole).toString(), "https://relay.example/s?x=a%20b#k=1");
    EXPECT_EQ(value_of(live_row("g", RelayTransferState::queued), Model::ShareUrlRole).toString(), "");
    EXPECT_EQ(value_of(plain, Model::TransferUrlRole).toString(), "https://user@relay.example/t");
    EXPECT_EQ(value_of(plain, Model::StateRole).toString(), "failed");
    EXPECT_EQ(value_of(plain, Model::DirectionRole).toString(), "receive");
    EXPECT_EQ(value_of(plain, Model::DirectionTextRole).toString(), "Receive");
    EXPECT_EQ(value_of(live_row("g", RelayTransferState::queued), Model::DirectionTextRole).toString(), "Send");
    EXPECT_TRUE(value_of(plain, Model::TerminalRole).toBool());
    EXPECT_FALSE(value_of(plain, Model::ActiveRole).toBool());
    EXPECT_FALSE(value_of(plain, Model::CanCancelRole).toBool());
    plain.cloud_job_can_cancel = true;
    EXPECT_TRUE(value_of(plain, Model::CanCancelRole).toBool());
    EXPECT_EQ(value_of(plain, Model::PeerClientKindRole).toString(), "desktop");
}

TEST(RelayTransferModel, ErrorTextsAndResume) {
    struct Case {
        const char* name;
        RelayTransferSnapshot row;
        QString error;
        bool can_resume;
    };
    const auto row = [](RelayTransferState state, RelayErrorCategory category, bool eligible, bool cloud) {
        RelayTransferSnapshot r = cloud ? cloud_row("a", state) : live_row("a", state);
        r.last_error_category = category;
        r.resume_eligible = eligible;
        r.safe_error_message = "The network dropped.";
        return r;
    };
    using S = RelayTransferState;
    using E = RelayErrorCategory;
    RelayTransferSnapshot attention = row(S::transferring, E::none, true, true);
    attention.cloud_upload_needs_attention = true;
    const std::vector<Case> cases = {
        {"exhausted and eligible", row(S::failed, E::retry_exhausted, true, false),
         "Automated retry attempts were exhausted. Select Resume to try again.", true},
        {"exhausted, not eligible", row(S::failed, E::retry_exhausted, false, false),
         "Automated retry attempts were exhausted.", false},
        {"other failure, live", row(S::failed, E::network_error, true, false), "The network dropped.", false},
        {"other failure, cloud", row(S::failed, E::network_error, true, true), "The network dropped.", true},
        {"paused and eligible", row(S::paused, E::none, true, false), "The network dropped.", true},
        {"needs attention", attention, "The network dropped.", true},
        {"running", row(S::transferring, E::none, true, false), "The network dropped.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_of(c.row, Model::ErrorTextRole).toString(), c.error);
        EXPECT_EQ(value_of(c.row, Model::CanResumeRole).toBool(), c.can_resume);
    }
}

TEST(RelayTransferModel, CopyableShareLinks) {
    struct Case {
        const char* name;
        RelayTransferSnapshot row;
        bool copyable;
        QSet<QString> used;
        QSet<QString> link_states;
    };
    using S = RelayTransferState;
    const auto live_send = [](S state, qint64 sent) {
        RelayTransferSnapshot r = live_row("a", state);
        r.share_url = QUrl("https://relay.example/d#t=abc");
        r.bytes_sent = sent;
        return r;
    };
    const auto cloud_send = [](S state, const char* version) {
        RelayTransferSnapshot r = cloud_row("a", state);
        r.share_url = QUrl(QStringLiteral("https://cloud.example/l#cloud=%1&k=2").arg(QLatin1String(version)));
        r.bytes_sent = 100;
        return r;
    };
    RelayTransferSnapshot receive = live_send(S::waiting_for_receiver, 0);
    receive.direction = RelayTransferDirection::receive;
    RelayTransferSnapshot no_url = live_send(S::waiting_for_receiver, 0);
    no_url.share_url = QUrl();
    const std::vector<Case> cases = {
        {"live send waiting", live_send(S::waiting_for_receiver, 0), true, {}, {}},
        {"live send after bytes", live_send(S::waiting_for_receiver, 1), false, {}, {}},
        {"live send transferring", live_send(S::transferring, 0), false, {}, {}},
        {"live send reconnecting", live_send(S::reconnecting, 0), false, {}, {}},
        {"live send completed", live_send(S::completed, 0), false, {}, {}},
        {"live send without link", no_url, false, {}, {}},
        {"receive", receive, false, {}, {}},
        {"cloud v1 completed", cloud_send(S::completed, "v1"), true, {}, {}},
        {"cloud v2 transferring", cloud_send(S::transferring, "v2"), true, {}, {}},
        {"cloud failed", cloud_send(S::failed, "v1"), false, {}, {}},
        {"cloud cancelled", cloud_send(S::cancelled, "v1"), false, {}, {}},
        {"cloud v3 is no cloud link", cloud_send(S::completed, "v3"), false, {}, {}},
        {"cloud download used", cloud_send(S::completed, "v1"), false, {"a"}, {}},
        {"cloud link no longer usable", cloud_send(S::completed, "v1"), false, {}, {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_of(c.row, Model::CanCopyShareUrlRole, c.used, c.link_states).toBool(), c.copyable);
    }
}

TEST(RelayTransferModel, ExpiryTextInLocalTime) {
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", "Asia/Tokyo");
    tzset();
    RelayTransferSnapshot row = live_row("a", RelayTransferState::queued);
    EXPECT_EQ(value_of(row, Model::ShareExpiresAtTextRole).toString(), "");
    row.share_expires_at = 1700000000; // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(value_of(row, Model::ShareExpiresAtTextRole).toString(), "2023-11-15 07:13:20");
    if (saved.isNull()) {
        qunsetenv("TZ");
    } else {
        qputenv("TZ", saved);
    }
    tzset();
}

TEST(RelayTransferModel, SpeedAndRemainingTimeTexts) {
    struct Case {
        const char* name;
        RelayTransferSnapshot row;
        QString speed_text;
        QString eta_text;
        double speed;
        double eta;
    };
    const auto live = [](double speed, double eta) {
        RelayTransferSnapshot r = live_row("a", RelayTransferState::transferring);
        r.speed_bytes_per_second = speed;
        r.eta_seconds = eta;
        return r;
    };
    RelayTransferSnapshot finalizing = live(125000, 30);
    finalizing.finalizing = true;
    RelayTransferSnapshot stalled = live(125000, 30);
    stalled.activity = CloudTransferActivity{"uploading", 0, 10000, -1, "", 0, 0};
    RelayTransferSnapshot paused = live(125000, 30);
    paused.state = RelayTransferState::paused;
    const std::vector<Case> cases = {
        {"minutes", live(125000, 187), "1.0 Mbps", "ETA 3:07 min", 125000, 187},
        {"live seconds keep one decimal", live(125000, 7.5), "1.0 Mbps", "ETA 7.5s", 125000, 7.5},
        {"seconds that round to a whole minute", live(125000, 119.6), "1.0 Mbps", "ETA 2:00 min", 125000, 119.6},
        {"no estimate", live(-1, -1), "--", "ETA --", 0, -1},
        {"finalizing", finalizing, "", "", 125000, -1},
        {"stalled activity", stalled, "1.0 Mbps", "", 125000, -1},
        {"not transferring", paused, "", "", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_of(c.row, Model::SpeedTextRole).toString(), c.speed_text);
        EXPECT_EQ(value_of(c.row, Model::EtaTextRole).toString(), c.eta_text);
        EXPECT_EQ(value_of(c.row, Model::SpeedBytesPerSecondRole).toDouble(), c.speed);
        EXPECT_EQ(value_of(c.row, Model::EtaSecondsRole).toDouble(), c.eta);
    }
}

TEST(RelayTransferModel, CloudRowsShowTheirOwnEstimate) {
    std::int64_t now = 0;
    Model model;
    model.set_now_function([&now] { return now; });
    RelayTransferSnapshot row = cloud_row("a", RelayTransferState::transferring);
    row.speed_bytes_per_second = 1000000;
    row.bytes_total = 44000000;
    model.set_transfers({row});
    EXPECT_EQ(model.data(model.index(0), Model::SpeedTextRole).toString(), "--");
    EXPECT_EQ(model.data(model.index(0), Model::EtaTextRole).toString(), "ETA --");
    for (int second = 1; second <= 2; ++second) {
        now = second * 1000;
        row.bytes_sent = second * 1000000;
        model.set_transfers({row});
    }
    EXPECT_EQ(model.data(model.index(0), Model::SpeedTextRole).toString(), "8.0 Mbps");
    EXPECT_EQ(model.data(model.index(0), Model::EtaTextRole).toString(), "ETA 42s");
    EXPECT_EQ(model.data(model.index(0), Model::EtaSecondsRole).toDouble(), 42.0);
}

TEST(RelayTransferModel, BundleChildrenGetTheirSpeedTexts) {
    RelayTransferSnapshot row = live_row("a", RelayTransferState::transferring);
    row.bundle_child_details = QJsonArray{
        QJsonObject{{"childId", "1"}, {"state", "transferring"}, {"speedBytesPerSecond", 125000}, {"name", "a.txt"}},
        QJsonObject{{"childId", "2"}, {"state", "Transferring"}, {"speedBytesPerSecond", 125000}},
        QJsonObject{{"childId", "3"}, {"state", "transferring"}},
        QJsonObject{{"childId", "4"}, {"state", "transferring"}, {"speedBytesPerSecond", "125000"}},
    };
    const QJsonArray children = value_of(row, Model::BundleChildDetailsRole).toJsonArray();
    ASSERT_EQ(children.size(), 4);
    EXPECT_EQ(children[0].toObject().value("speedText").toString(), "1.0 Mbps");
    EXPECT_EQ(children[0].toObject().value("name").toString(), "a.txt");
    EXPECT_EQ(children[1].toObject().value("speedText").toString(), "");
    EXPECT_EQ(children[2].toObject().value("speedText").toString(), "--");
    EXPECT_EQ(children[3].toObject().value("speedText").toString(), "--");

    // A cloud row shows its children's own estimates, -1 until there is one.
    RelayTransferSnapshot cloud = cloud_row("b", RelayTransferState::transferring);
    cloud.bundle_child_details = row.bundle_child_details;
    const QJsonArray cloud_children = value_of(cloud, Model::BundleChildDetailsRole).toJsonArray();
    EXPECT_EQ(cloud_children[0].toObject().value("speedBytesPerSecond").toDouble(), -1.0);
    EXPECT_EQ(cloud_children[0].toObject().value("speedText").toString(), "--");
}

TEST(RelayTransferModel, ActivityTextOnlyWhileWorking) {
    RelayTransferSnapshot row = cloud_row("a", RelayTransferState::transferring);
    row.activity = CloudTransferActivity{"retry_wait", 0, 0, 5000, "", 0, 0};
    const QString shown = cloud_transfer_activity_message(row.activity);
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(value_of(row, Model::ActivityTextRole).toString(), shown);
    RelayTransferSnapshot paused = row;
    paused.state = RelayTransferState::paused;
    RelayTransferSnapshot done = row;
    done.state = RelayTransferState::completed;
    RelayTransferSnapshot failing = row;
    failing.safe_error_message = "Broken.";
    RelayTransferSnapshot idle = row;
    idle.activity = CloudTransferActivity{};
    for (const RelayTransferSnapshot& quiet : {paused, done, failing, idle}) {
        EXPECT_EQ(value_of(quiet, Model::ActivityTextRole).toString(), "");
    }
}

class RelayModelRows : public ::testing::Test {
protected:
    Model model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    ModelSignals signals_{&model};
};

TEST_F(RelayModelRows, DuplicateKeysKeepTheFirstPositionWithTheLastContent) {
    RelayTransferSnapshot first = live_row("a", RelayTransferState::queued);
    RelayTransferSnapshot other = live_row("b", RelayTransferState::queued);
    RelayTransferSnapshot again = first;
    again.state = RelayTransferState::transferring;
    RelayTransferSnapshot send;
    send.transfer_id = "same";
    RelayTransferSnapshot receive = send;
    receive.direction = RelayTransferDirection::receive;
    model.set_transfers({first, other, again, send, receive});
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.data(model.index(0), Model::QueueIdRole).toString(), "relay:a");
    EXPECT_EQ(model.data(model.index(0), Model::StateRole).toString(), "transferring");
    EXPECT_EQ(model.data(model.index(1), Model::QueueIdRole).toString(), "relay:b");
    EXPECT_EQ(model.data(model.index(2), Model::DirectionRole).toString(), "send");
    EXPECT_EQ(model.data(model.index(3), Model::DirectionRole).toString(), "receive");
}

TEST_F(RelayModelRows, SameKeysInOrderChangeAllRolesElseReset) {
    const RelayTransferSnapshot a = live_row("a", RelayTransferState::queued);
    const RelayTransferSnapshot b = live_row("b", RelayTransferState::queued);
    model.set_transfers({a, b});
    EXPECT_EQ(signals_.resets, 1);
    signals_.clear();

    model.set_transfers({a, b});
    EXPECT_EQ(signals_.resets, 0);
    ASSERT_EQ(signals_.changes.size(), 1U);
    EXPECT_EQ(signals_.changes[0].first, 0);
    EXPECT_EQ(signals_.changes[0].last, 1);
    EXPECT_TRUE(signals_.changes[0].roles.isEmpty());
    signals_.clear();

    model.set_transfers({b, a});
    EXPECT_EQ(signals_.resets, 1);
    EXPECT_TRUE(signals_.changes.empty());
    signals_.clear();
    model.set_transfers({b});
    EXPECT_EQ(signals_.resets, 1);
}

TEST_F(RelayModelRows, IdSetSettersAnnounceTheirRolesOnce) {
    model.set_cloud_download_used_ids({"x"});
    model.set_share_link_state_ids({"x"});
    EXPECT_TRUE(signals_.quiet()); // no rows

    model.set_transfers({cloud_row("x", RelayTransferState::completed), cloud_row("y", RelayTransferState::completed)});
    signals_.clear();
    model.set_cloud_download_used_ids({"x", "y"});
    model.set_cloud_download_used_ids({"x", "y"});
    ASSERT_EQ(signals_.changes.size(), 1U);
    EXPECT_EQ(signals_.changes[0].first, 0);
    EXPECT_EQ(signals_.changes[0].last, 1);
    EXPECT_EQ(signals_.changes[0].roles,
              (QList<int>{Model::StateTextRole, Model::CanCopyShareUrlRole, Model::CloudDownloadUsedRole}));
    signals_.clear();
    model.set_share_link_state_ids({"y"});
    model.set_share_link_state_ids({"y"});
    ASSERT_EQ(signals_.changes.size(), 1U);
    EXPECT_EQ(signals_.changes[0].roles, QList<int>{Model::CanCopyShareUrlRole});
}

} // namespace
