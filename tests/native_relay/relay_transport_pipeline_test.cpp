#include "relay_transport_test_support.h"

#include "native_client/transfer_resources.h"

#include <QTimer>

namespace zorvan::desktop::relay {
namespace {

using native::TransferManagedMemoryLimit;
using native::TransferResourceLimits;
using native::TransferResources;
using test::SendCase;

constexpr std::int64_t kMiB = 1048576;
const QString kConnectionMetaPath = QStringLiteral("/api/v1/get-conx-meta");

// Sends through the send pipeline on a real governor with a fixed memory ceiling.
class RelayTransportPipelineTest : public test::RelayTransportTest {
protected:
    void use_governor(quint64 ceiling) {
        governor = std::make_shared<TransferResources>(TransferManagedMemoryLimit{ceiling}, TransferResourceLimits{});
    }
    void SetUp() override {
        test::RelayTransportTest::SetUp();
        use_governor(256 * kMiB);
    }

    std::shared_ptr<RelayTransfer> start_and_wait_for_receiver(QWebSocketRelayTransport& transport,
                                                               const StartRelaySendRequest& request) {
        const auto transfer = new_transfer(request);
        transport.start_send(transfer, request);
        EXPECT_TRUE(test_support::wait_until(
            [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs))
            << transfer->snapshot().safe_error_message.toStdString();
        return transfer;
    }
};

TEST_P(RelayTransportPipelineTest, SendsThroughTheGovernorArriveByteExact) {
    const std::vector<SendCase> cases = {
        {"empty plain", 0, false},
        {"empty encrypted", 0, true},
        {"1 MiB + 1 plain", kMiB + 1, false},
        {"1 MiB + 1 encrypted", kMiB + 1, true},
        {"5 MiB + 3 encrypted", 5 * kMiB + 3, true},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        run_send_case(c);
        if (HasFatalFailure()) return;
    }
}

TEST_P(RelayTransportPipelineTest, MemoryNeverGoesAboveTheBudget) {
    // Room for the standing reservation and one more frame.
    const quint64 budget = 20 * kMiB;
    use_governor(budget);
    quint64 peak = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { peak = std::max(peak, governor->snapshot().managed_reserved_bytes); });
    sampler.start(1);
    run_send_case({"6 MiB + 1 encrypted", 6 * kMiB + 1, true});
    sampler.stop();
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, budget);
    // The last stage work and the reader's retirement let go of the rest on the workers.
    EXPECT_TRUE(test_support::wait_until([&] { return governor->snapshot().managed_reserved_bytes == 0; },
                                         test::kTransferWaitMs))
        << "a finished send holds no memory";
}

TEST_P(RelayTransportPipelineTest, ASendWaitsForTransferMemoryUntilItComes) {
    use_governor(16 * kMiB);
    QObject holder;
    const auto other = governor->register_owner(&holder, 1);
    auto held = governor->reserve(other, 10 * kMiB);
    ASSERT_TRUE(held);
    const int uploads_before = relay.upload_connections();
    const StartRelaySendRequest request = request_for(kMiB + 1, true);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(config());
    transport.start_send(transfer, request);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return transfer->snapshot().activity.phase == "waiting_for_transfer_memory"; }, test::kTransferWaitMs));
    test_support::spin_for(50);
    EXPECT_EQ(relay.upload_connections(), uploads_before) << "no socket opens without memory";

    held.reset();
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
    EXPECT_TRUE(transfer->snapshot().activity.phase.isEmpty());
    test::ReceiverPeer receiver(transfer->snapshot().share_url);
    receiver.open();
    ASSERT_TRUE(test_support::wait_until(
        [&] { return receiver.eof() && state(transfer) == RelayTransferState::completed; }, test::kTransferWaitMs));
    EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
}

TEST_P(RelayTransportPipelineTest, AFileChangedDuringTheSendFailsItAsChanged) {
    struct Case {
        const char* name;
        bool governed;
        bool encrypted;
    };
    const std::vector<Case> cases = {
        {"inline plain", false, false},
        {"inline encrypted", false, true},
        {"pipeline plain", true, false},
        {"pipeline encrypted", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.governed) {
            use_governor(256 * kMiB);
        } else {
            governor.reset();
        }
        relay.switches() = {};
        relay.switches().auto_grant = false;
        relay.switches().initial_credit_bytes = kMiB + (c.encrypted ? 28 : 0);
        const StartRelaySendRequest request = request_for(4 * kMiB, c.encrypted);
        QWebSocketRelayTransport transport(config());
        const auto transfer = start_and_wait_for_receiver(transport, request);
        ASSERT_FALSE(HasFailure());
        const QString server_id = transfer->snapshot().server_transfer_id;
        test::ReceiverPeer receiver(transfer->snapshot().share_url);
        receiver.open();
        const auto channel = relay.channel_for_transfer(server_id);
        ASSERT_TRUE(channel);
        ASSERT_TRUE(test_support::wait_until(
            [&] { return channel->wire_bytes_received == relay.switches().initial_credit_bytes; },
            test::kTransferWaitMs));
        // Same size, other bytes: only the file's stamps tell.
        QFile file(request.files.first().local_path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(2 * kMiB));
        ASSERT_EQ(file.write("changed"), 7);
        file.close();
        ASSERT_TRUE(relay.send_to_upload(server_id, QJsonObject{{"status", "fc_grant"}, {"bytes", qint64(8 * kMiB)}}));
        ASSERT_TRUE(test_support::wait_until([&] { return state(transfer) == RelayTransferState::failed; },
                                             test::kTransferWaitMs));
        const RelayTransferSnapshot failed = transfer->snapshot();
        EXPECT_EQ(failed.last_error_category, RelayErrorCategory::local_file_changed);
        EXPECT_EQ(failed.safe_error_message, "The selected file changed and cannot be resumed safely.");
        EXPECT_EQ(channel->wire_bytes_received, relay.switches().initial_credit_bytes)
            << "nothing read after the change goes out";
    }
}

TEST_P(RelayTransportPipelineTest, AResumedEncryptedSendResendsKeptFramesOrStopsAtAForgedTag) {
    struct Case {
        const char* name;
        bool forged;
    };
    for (const Case& c : std::vector<Case>{{"genuine checkpoint", false}, {"forged checkpoint", true}}) {
        SCOPED_TRACE(c.name);
        relay.switches() = {};
        relay.switches().drop_upload_after_bytes = kMiB + 28 + 10;
        relay.switches().forge_checkpoint_tag = c.forged;
        const int uploads_before = relay.upload_connections();
        const StartRelaySendRequest request = request_for(3 * kMiB, true);
        QWebSocketRelayTransport transport(config());
        const auto transfer = start_and_wait_for_receiver(transport, request);
        ASSERT_FALSE(HasFailure());
        const auto channel = relay.channel_for_transfer(transfer->snapshot().server_transfer_id);
        ASSERT_TRUE(channel);
        const RelayDownloadLink link = parse_relay_download_link(transfer->snapshot().share_url.toString());
        // The resume point the receiving side would have staked: after frame 0.
        channel->last_resume_state =
            QJsonObject{{"staked_offset", qint64(kMiB)},
                        {"encryption_profile", "fixed-v1"},
                        {"encryption_attempt_id", link.encryption_attempt_id},
                        {"encrypted_next_frame_index", 1},
                        {"checkpoint_tag", encode_base64url(fixed_v1_checkpoint_tag(
                                               link.content_key, link.encryption_attempt_id, kMiB, 1))}};
        test::ReceiverPeer receiver(transfer->snapshot().share_url);
        receiver.open();
        if (c.forged) {
            ASSERT_TRUE(test_support::wait_until([&] { return state(transfer) == RelayTransferState::failed; },
                                                 test::kTransferWaitMs));
            EXPECT_EQ(transfer->snapshot().safe_error_message, "Relay encryption resume checkpoint is invalid.");
            continue;
        }
        ASSERT_TRUE(test_support::wait_until(
            [&] { return receiver.eof() && state(transfer) == RelayTransferState::completed; }, test::kTransferWaitMs))
            << transfer->snapshot().safe_error_message.toStdString();
        EXPECT_EQ(relay.upload_connections(), uploads_before + 2);
        EXPECT_FALSE(receiver.frame_error());
        EXPECT_EQ(receiver.frames(), 3);
        EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
        // Below the staked offset nothing went twice.
        for (const auto& [offset, count] : channel->binary_offsets) EXPECT_EQ(count, 1) << "offset " << offset;
    }
}

TEST_P(RelayTransportPipelineTest, ACorruptedFrameFailsToOpenAtTheReceiver) {
    relay.switches().corrupt_frame = 1;
    const StartRelaySendRequest request = request_for(3 * kMiB, true);
    QWebSocketRelayTransport transport(config());
    const auto transfer = start_and_wait_for_receiver(transport, request);
    ASSERT_FALSE(HasFailure());
    test::ReceiverPeer receiver(transfer->snapshot().share_url);
    receiver.open();
    ASSERT_TRUE(test_support::wait_until([&] { return receiver.frame_error(); }, test::kTransferWaitMs));
    EXPECT_EQ(receiver.frames(), 1) << "the frame before the corrupted one opens";
    EXPECT_EQ(receiver.plain_bytes(), kMiB);
}

TEST_P(RelayTransportPipelineTest, AClosedSendGateHoldsTheSetUpUntilItOpens) {
    bool open = false;
    RelayClientConfig gated = config();
    gated.send_gate = [&open] { return open; };
    const int before = int(service.requests_to(kConnectionMetaPath).size());
    const StartRelaySendRequest request = request_for(10, false);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(gated);
    transport.start_send(transfer, request);
    test_support::spin_for(100);
    EXPECT_EQ(int(service.requests_to(kConnectionMetaPath).size()), before);
    EXPECT_FALSE(transport.is_transfer_idle(transfer->id())) << "a restart is pending";
    open = true;
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
}

TEST_P(RelayTransportPipelineTest, AReconnectWaitsForAdmissionAndGivesItBack) {
    relay.switches().drop_upload_after_bytes = kMiB + kMiB / 2;
    std::function<void(bool)> pending;
    int requests = 0;
    int releases = 0;
    RelayClientConfig admitted = config();
    admitted.acquire_admission = [&](const QString&, RelayTransferDirection direction, std::function<void(bool)> done) {
        EXPECT_EQ(direction, RelayTransferDirection::send);
        ++requests;
        pending = std::move(done);
    };
    admitted.release_admission = [&](const QString&, RelayTransferDirection) { ++releases; };
    const StartRelaySendRequest request = request_for(3 * kMiB + 5, false);
    const auto transfer = new_transfer(request);
    QWebSocketRelayTransport transport(admitted);
    transport.start_send(transfer, request);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
    EXPECT_EQ(requests, 0) << "a first connection needs no admission";
    test::ReceiverPeer receiver(transfer->snapshot().share_url);
    receiver.open();
    ASSERT_TRUE(test_support::wait_until([&] { return bool(pending); }, test::kTransferWaitMs));
    const int uploads = relay.upload_connections();
    test_support::spin_for(50);
    EXPECT_EQ(relay.upload_connections(), uploads) << "nothing opens before the answer";
    EXPECT_EQ(requests, 1);
    auto done = std::move(pending);
    done(true);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return receiver.eof() && state(transfer) == RelayTransferState::completed; }, test::kTransferWaitMs));
    EXPECT_EQ(requests, 1);
    EXPECT_GE(releases, 1) << "the finished send gives its admission back";
    EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    // The new pipeline starts at the relay's staked offset: nothing below it goes twice.
    const auto channel = relay.channel_for_transfer(transfer->snapshot().server_transfer_id);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->wire_bytes_received, 3 * kMiB + 5);
    for (const auto& [offset, count] : channel->binary_offsets) EXPECT_EQ(count, 1) << "offset " << offset;
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, RelayTransportPipelineTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

} // namespace
} // namespace zorvan::desktop::relay
