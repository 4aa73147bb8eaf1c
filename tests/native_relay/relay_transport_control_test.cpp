#include "relay_transport_test_support.h"

#include "core/logging.h"
#include "service/child_log_capture.h"
#include "service/relay_endpoints.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

namespace zorvan::desktop::relay {
namespace {

using test_support::Fault;
using test_support::failure_reply;
using RelayTransportControlTest = test::RelayTransportTest;

const QString kConnectionMetaPath = QStringLiteral("/api/v1/get-conx-meta");
const QString kCreateSessionPath = QStringLiteral("/api/v1/create-transfer-session");
const QString kCancelSessionPath = QStringLiteral("/api/v1/cancel-transfer-session");

TEST_P(RelayTransportControlTest, PreparesThenWaitsThenSendsOnlyUnderCreditAndCompletesOnClose) {
    constexpr std::int64_t kSize = 1048577;
    constexpr std::int64_t kFirstFrameWireBytes = 1048576 + 28;
    relay.switches().initial_credit_bytes = kFirstFrameWireBytes - 1;
    const StartRelaySendRequest request = request_for(kSize, true);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));

    // Connection metadata, then the session, then "init" on the socket.
    const QList<test_support::RecordedRequest> requests = service.requests();
    QStringList paths;
    for (const auto& r : requests) paths.append(r.path);
    ASSERT_GE(paths.indexOf(kConnectionMetaPath), 0);
    EXPECT_LT(paths.indexOf(kConnectionMetaPath), paths.indexOf(kCreateSessionPath));
    ASSERT_EQ(relay.first_upload_messages().size(), 1);
    const QJsonObject init = relay.first_upload_messages().first();
    const RelayTransferSnapshot waiting = transfer->snapshot();
    EXPECT_EQ(init.value("action").toString(), "init");
    EXPECT_EQ(init.value("role").toString(), "upload");
    EXPECT_EQ(init.value("transfer_id").toString(), waiting.server_transfer_id);
    EXPECT_EQ(init.value("file_size").toInteger(), kSize);
    EXPECT_TRUE(init.value("using_client_encryption").toBool());
    EXPECT_EQ(init.value("encryption_profile").toString(), "fixed-v1");
    const RelayDownloadLink link = parse_relay_download_link(waiting.share_url.toString());
    ASSERT_TRUE(link.ok);
    EXPECT_EQ(link.encryption_attempt_id, init.value("encryption_attempt_id").toString());
    EXPECT_TRUE(fixed_v1_tag_matches(init.value("checkpoint_tag").toString(),
                                     fixed_v1_checkpoint_tag(link.content_key, link.encryption_attempt_id, 0, 0)));
    const auto session = service.relay().sessions().value(waiting.server_transfer_id);
    EXPECT_EQ(session.file_size, kSize);
    EXPECT_TRUE(session.team_id.isEmpty()) << "a private workspace sends no team";

    ASSERT_TRUE(relay.send_to_upload(waiting.server_transfer_id, QJsonObject{{"zvws_opt_code", "__zv_ping__"}}));
    ASSERT_TRUE(test_support::wait_until([&] { return relay.pongs() == 1; }, test::kTransferWaitMs));
    EXPECT_EQ(state(transfer), RelayTransferState::waiting_for_receiver) << "a ping changes nothing";

    test::ReceiverPeer receiver(waiting.share_url);
    receiver.open();
    ASSERT_TRUE(test_support::wait_until([&] { return state(transfer) == RelayTransferState::transferring; },
                                         test::kTransferWaitMs));
    const auto channel = relay.channel_for_transfer(waiting.server_transfer_id);
    ASSERT_TRUE(channel);
    test_support::spin_for(100);
    EXPECT_EQ(channel->wire_bytes_received, 0) << "credit one byte short of a frame sends nothing";

    ASSERT_TRUE(relay.send_to_upload(waiting.server_transfer_id, QJsonObject{{"status", "fc_grant"}, {"bytes", 1}}));
    ASSERT_TRUE(test_support::wait_until(
        [&] { return receiver.eof() && state(transfer) == RelayTransferState::completed; }, test::kTransferWaitMs));
    EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    EXPECT_FALSE(saved.empty());
    EXPECT_TRUE(saved.back().upload_init_accepted.value_or(false));
}

TEST_P(RelayTransportControlTest, RelayRepliesThatEndTheSend) {
    struct Case {
        const char* name;
        std::function<void(test_support::RelaySocketSwitches&)> set;
        RelayErrorCategory category;
        QString message;
    };
    const std::vector<Case> cases = {
        {"malformed JSON", [](auto& s) { s.malformed_created = true; }, RelayErrorCategory::network_error,
         "Relay server sent malformed JSON."},
        {"policy close keeps its reason",
         [](auto& s) {
             s.close_upload_code = 1008;
             s.close_upload_reason = "Transfer blocked by policy.";
         },
         RelayErrorCategory::invalid_transition, "Transfer blocked by policy."},
        {"resume refused for good",
         [](auto& s) {
             s.close_upload_code = 1011;
             s.close_upload_reason = "Failed resume attempt, should not retry";
         },
         RelayErrorCategory::invalid_transition, "Failed resume attempt, should not retry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.switches() = {};
        c.set(relay.switches());
        const StartRelaySendRequest request = request_for(10, false);
        const auto transfer = new_transfer(request);
        QWebSocketRelayTransport transport(config());
        transport.start_send(transfer, request);
        ASSERT_TRUE(test_support::wait_until([&] { return state(transfer) == RelayTransferState::failed; },
                                             test::kTransferWaitMs));
        const RelayTransferSnapshot snapshot = transfer->snapshot();
        EXPECT_EQ(snapshot.last_error_category, c.category);
        EXPECT_EQ(snapshot.safe_error_message, c.message);
        EXPECT_TRUE(transport.is_transfer_idle(transfer->id()));
    }
}

TEST_P(RelayTransportControlTest, ADroppedSocketResumesFromTheStakedOffsetWithoutResending) {
    constexpr std::int64_t kSize = 3 * 1048576 + 5;
    relay.switches().drop_upload_after_bytes = 1048576 + 1048576 / 2;
    const StartRelaySendRequest request = request_for(kSize, false);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
    test::ReceiverPeer receiver(transfer->snapshot().share_url);
    receiver.open();
    ASSERT_TRUE(test_support::wait_until(
        [&] { return receiver.eof() && state(transfer) == RelayTransferState::completed; }, test::kTransferWaitMs))
        << transfer->snapshot().safe_error_message.toStdString();
    ASSERT_EQ(relay.first_upload_messages().size(), 2);
    EXPECT_EQ(relay.first_upload_messages().at(0).value("action").toString(), "init");
    EXPECT_EQ(relay.first_upload_messages().at(1).value("action").toString(), "resume");
    const auto channel = relay.channel_for_transfer(transfer->snapshot().server_transfer_id);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->wire_bytes_received, kSize);
    for (const auto& [offset, count] : channel->binary_offsets) EXPECT_EQ(count, 1) << "offset " << offset;
    EXPECT_EQ(receiver.plain_bytes(), kSize);
    EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
}

TEST_P(RelayTransportControlTest, AnEncryptedResumeGoesOnOnlyFromACheckpointTheKeyMade) {
    for (const bool genuine : {true, false}) {
        SCOPED_TRACE(genuine ? "genuine checkpoint" : "forged checkpoint");
        relay.switches() = {};
        relay.switches().drop_upload_after_bytes = 1048576 + 28 + 10;
        const int uploads_before = relay.upload_connections();
        const StartRelaySendRequest request = request_for(3 * 1048576, true);
        const auto transfer = new_transfer(request);
        QWebSocketRelayTransport transport(config());
        transport.start_send(transfer, request);
        ASSERT_TRUE(test_support::wait_until(
            [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
        const auto channel = relay.channel_for_transfer(transfer->snapshot().server_transfer_id);
        ASSERT_TRUE(channel);
        const RelayDownloadLink link = parse_relay_download_link(transfer->snapshot().share_url.toString());
        const QByteArray tag = genuine ? fixed_v1_checkpoint_tag(link.content_key, link.encryption_attempt_id,
                                                                 1048576, 1)
                                       : QByteArray(32, '\x11');
        // The relay echoes the resume state it was told; the sender checks the tag against its key.
        channel->last_resume_state = QJsonObject{{"staked_offset", 1048576},
                                                 {"encryption_profile", "fixed-v1"},
                                                 {"encryption_attempt_id", link.encryption_attempt_id},
                                                 {"encrypted_next_frame_index", 1},
                                                 {"checkpoint_tag", encode_base64url(tag)}};
        test::ReceiverPeer receiver(transfer->snapshot().share_url);
        receiver.open();
        if (!genuine) {
            ASSERT_TRUE(test_support::wait_until([&] { return state(transfer) == RelayTransferState::failed; },
                                                 test::kTransferWaitMs));
            EXPECT_EQ(transfer->snapshot().safe_error_message, "Relay encryption resume checkpoint is invalid.");
            continue;
        }
        ASSERT_TRUE(test_support::wait_until(
            [&] { return receiver.eof() && state(transfer) == RelayTransferState::completed; },
            test::kTransferWaitMs))
            << relay_transfer_state_name(state(transfer)).toStdString() << " received "
            << channel->wire_bytes_received << " frames " << receiver.frames() << " eof " << receiver.eof();
        EXPECT_EQ(relay.upload_connections(), uploads_before + 2);
        EXPECT_FALSE(receiver.frame_error());
        EXPECT_EQ(receiver.frames(), 3);
        EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
        for (const auto& [offset, count] : channel->binary_offsets) EXPECT_EQ(count, 1) << "offset " << offset;
    }
}

TEST_P(RelayTransportControlTest, SetUpFailuresAreRetriedOnlyWhereTheyMayBe) {
    struct Case {
        const char* name;
        QString path;
        QString failure;
        bool retried;
        QString message;
    };
    const std::vector<Case> cases = {
        {"connection metadata 503 is retried", kConnectionMetaPath, "service_unavailable_json", true, {}},
        {"session 429 is retried", kCreateSessionPath, "rate_limited", true, {}},
        {"session 503 fails", kCreateSessionPath, "service_unavailable_json", false,
         relay_error_message(RelayErrorCategory::server_error)},
        {"session 401 fails", kCreateSessionPath, "unauthorized", false, "Sign in again to continue this transfer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = int(service.requests_to(c.path).size());
        const std::optional<test_support::CannedReply> reply = failure_reply(c.failure);
        ASSERT_TRUE(reply.has_value());
        Fault fault;
        fault.replace = *reply;
        service.set_fault(c.path, fault);
        const StartRelaySendRequest request = request_for(10, false);
        const auto transfer = new_transfer(request);
        QWebSocketRelayTransport transport(config());
        transport.start_send(transfer, request);
        service.clear_faults();
        if (c.retried) {
            ASSERT_TRUE(test_support::wait_until(
                [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs))
                << transfer->snapshot().safe_error_message.toStdString();
            EXPECT_EQ(service.requests_to(c.path).size(), before + 2);
            EXPECT_EQ(transfer->snapshot().retry_count, 1);
        } else {
            ASSERT_EQ(state(transfer), RelayTransferState::failed);
            EXPECT_EQ(transfer->snapshot().safe_error_message, c.message);
            EXPECT_EQ(service.requests_to(c.path).size(), before + 1);
        }
        transport.cancel(transfer->id());
    }
}

TEST_P(RelayTransportControlTest, CancelBeforeTheRelayAcceptedCancelsTheSession) {
    const StartRelaySendRequest request = request_for(10, false);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_EQ(state(transfer), RelayTransferState::connecting);
    const QString server_id = transfer->snapshot().server_transfer_id;
    ASSERT_FALSE(server_id.isEmpty());
    transfer->cancel();
    transport.cancel(transfer->id());
    ASSERT_TRUE(test_support::wait_until([&] { return service.relay().sessions().value(server_id).cancelled; },
                                         test::kTransferWaitMs));
    EXPECT_EQ(service.requests_to(kCancelSessionPath).size(), 1);
    EXPECT_TRUE(test_support::wait_until([&] { return transport.is_transfer_idle(transfer->id()); }, 5000));
}

TEST_P(RelayTransportControlTest, ConnectToIsFollowedThreeTimesAndTheFourthGoesToTheRetryRules) {
    test_support::RelaySocketServer other;
    ASSERT_TRUE(other.listen());
    const auto redirect_to = [](const test_support::RelaySocketServer& target) {
        return QString::fromUtf8(
            QJsonDocument(QJsonObject{{"connect_to", target.upload_url().toString()}}).toJson(QJsonDocument::Compact));
    };
    relay.switches().close_upload_code = 4000;
    relay.switches().close_upload_reason = redirect_to(other);
    other.switches().close_upload_code = 4000;
    other.switches().close_upload_reason = redirect_to(relay);
    const StartRelaySendRequest request = request_for(10, false);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(test_support::wait_until([&] { return state(transfer) == RelayTransferState::failed; },
                                         test::kTransferWaitMs));
    // The first socket and three redirects; the fourth redirect is not followed.
    EXPECT_EQ(relay.upload_connections(), 2);
    EXPECT_EQ(other.upload_connections(), 2);
    EXPECT_EQ(transfer->snapshot().last_error_category, RelayErrorCategory::network_error);
    EXPECT_EQ(transfer->snapshot().safe_error_message, "The network connection was interrupted.");
}

TEST_P(RelayTransportControlTest, AResumeClaimConnectsDirectThenFallsBackAfterTheClampedDelay) {
    test_support::RelaySocketServer direct;
    ASSERT_TRUE(direct.listen());
    relay.switches().close_upload_code = 4000;
    relay.switches().close_upload_times = 1;
    relay.switches().close_upload_reason = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"error", "relay_resume_claim_pending"},
                                  {"retry_after_ms", 40},
                                  {"connect_to", direct.upload_url().toString()}})
            .toJson(QJsonDocument::Compact));
    direct.switches().close_upload_code = 1001;
    const StartRelaySendRequest request = request_for(10, false);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs))
        << transfer->snapshot().safe_error_message.toStdString();
    ASSERT_EQ(relay.upload_connections(), 2);
    ASSERT_EQ(direct.upload_connections(), 1);
    // 40 ms asked, clamped to the 100 ms floor, counted from the direct node's close.
    EXPECT_GE(relay.first_upload_message_times_ms().at(1) - direct.first_upload_message_times_ms().at(0), 100);
}

TEST_P(RelayTransportControlTest, AStalledSendIsAbortedOnceUnlessTheAcknowledgedCountGrows) {
    for (const bool growing : {false, true}) {
        SCOPED_TRACE(growing ? "acknowledged count grows" : "nothing moves");
        relay.switches() = {};
        relay.switches().stall = true;
        RelayClientConfig c = config();
        c.progress_timeout_ms = 1000;
        const StartRelaySendRequest request = request_for(65536, false);
        const auto transfer = new_transfer(request);
        QWebSocketRelayTransport transport(c);
        if (growing) {
            transport.set_delivered_bytes_probe([count = std::uint64_t(0)](QWebSocket*) mutable {
                return std::optional<std::uint64_t>(++count);
            });
        }
        transport.start_send(transfer, request);
        ASSERT_TRUE(test_support::wait_until(
            [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
        test::ReceiverPeer receiver(transfer->snapshot().share_url);
        receiver.open();
        ASSERT_TRUE(test_support::wait_until([&] { return state(transfer) == RelayTransferState::transferring; },
                                             test::kTransferWaitMs));
        QElapsedTimer since_start;
        since_start.start();
        const int connections = relay.upload_connections();
        if (growing) {
            test_support::spin_for(2500);
            EXPECT_EQ(relay.upload_connections(), connections) << "the watchdog re-armed instead of aborting";
        } else {
            ASSERT_TRUE(test_support::wait_until([&] { return relay.upload_connections() == connections + 1; },
                                                 10000));
            EXPECT_GE(since_start.elapsed(), 900);
            EXPECT_EQ(relay.first_upload_messages().last().value("action").toString(), "resume");
        }
        transfer->cancel();
        transport.cancel(transfer->id());
    }
}

TEST_P(RelayTransportControlTest, PauseAndResumeOfAnAcceptedSendReconnectsAsAResume) {
    constexpr std::int64_t kSize = 3 * 1048576;
    relay.switches().initial_credit_bytes = 1048576;
    relay.switches().auto_grant = false;
    const StartRelaySendRequest request = request_for(kSize, false);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
    test::ReceiverPeer receiver(transfer->snapshot().share_url);
    receiver.open();
    ASSERT_TRUE(test_support::wait_until([&] { return receiver.plain_bytes() == 1048576; }, test::kTransferWaitMs));
    ASSERT_TRUE(transfer->pause());
    transport.pause(transfer->id());
    EXPECT_FALSE(transport.is_transfer_idle(transfer->id())) << "a paused send keeps its context";
    const auto channel = relay.channel_for_transfer(transfer->snapshot().server_transfer_id);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(test_support::wait_until([&] { return channel->upload == nullptr; }, test::kTransferWaitMs));

    relay.switches().auto_grant = true;
    relay.switches().initial_credit_bytes = 4 * 1048576;
    ASSERT_TRUE(transfer->resume());
    transport.resume(transfer->id());
    ASSERT_TRUE(test_support::wait_until(
        [&] { return receiver.eof() && state(transfer) == RelayTransferState::completed; }, test::kTransferWaitMs))
        << transfer->snapshot().safe_error_message.toStdString();
    EXPECT_EQ(relay.first_upload_messages().last().value("action").toString(), "resume");
    for (const auto& [offset, count] : channel->binary_offsets) EXPECT_EQ(count, 1) << "offset " << offset;
    EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
}

TEST_P(RelayTransportControlTest, ARelayAddressThatFailsTheAddressRuleCountsAsAbsent) {
    // Plain ws beyond loopback without the local-http switch: never opened, the set-up is retried
    // until the retries run out.
    service.relay().set_ws_host(QStringLiteral("ws://relay.example/upload"));
    const StartRelaySendRequest request = request_for(10, false);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(test_support::wait_until([&] { return state(transfer) == RelayTransferState::failed; },
                                         test::kTransferWaitMs));
    EXPECT_EQ(relay.upload_connections(), 0);
    EXPECT_TRUE(service.requests_to(kCreateSessionPath).isEmpty());
    EXPECT_EQ(transfer->snapshot().last_error_category, RelayErrorCategory::retry_exhausted);
}

// Runs only as the child of RelayTransportLogTest.SetUpRetriesAndStallsLogTheirLines.
TEST_P(RelayTransportControlTest, ChildLogsASetUpRetryAndAStall) {
    if (!test_support::start_child_logger()) GTEST_SKIP() << "runs as a child of another test";
    Fault fault;
    fault.replace = failure_reply("service_unavailable_json");
    service.set_fault(kConnectionMetaPath, fault);
    relay.switches().stall = true;
    RelayClientConfig c = config();
    c.progress_timeout_ms = 1000;
    const StartRelaySendRequest request = request_for(4096, false);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(c);
    transport.start_send(transfer, request);
    service.clear_faults();
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
    test::ReceiverPeer receiver(transfer->snapshot().share_url);
    receiver.open();
    const int connections = relay.upload_connections();
    ASSERT_TRUE(test_support::wait_until([&] { return relay.upload_connections() == connections + 1; }, 10000));
}

INSTANTIATE_TEST_SUITE_P(Ws, RelayTransportControlTest, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("ws"); });

} // namespace

TEST(RelayTransportLogTest, SetUpRetriesAndStallsLogTheirLines) {
    const QString log =
        test_support::capture_child_log("Ws/RelayTransportControlTest.ChildLogsASetUpRetryAndAStall/ws");
    EXPECT_EQ(log.count("desktop_relay setup_retry_scheduled direction=send transfer_fp=" +
                        zorvan::log_fingerprint("transfer-1", 12) + " state=reconnecting retry_count=1 category=server_error"),
              1)
        << log.toStdString();
    EXPECT_EQ(log.count("desktop_relay transfer_progress_timeout direction=send"), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("timeout_ms=1000"));
    EXPECT_FALSE(log.contains("transfer-1")) << "identifiers appear only as fingerprints";
}

} // namespace zorvan::desktop::relay
