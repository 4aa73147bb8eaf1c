#include "relay_transport_test_support.h"

#include "desktop_client/relay/relay_single_link.h"

namespace zorvan::desktop::relay {
namespace {

using RelayTransportReceiveTest = test::RelayTransportTest;

constexpr std::int64_t kSize = 1048576 + 1;

std::shared_ptr<RelayTransfer> receive_transfer(const StartRelayReceiveRequest& request) {
    RelayRetryPolicy policy;
    policy.max_attempts = 1;
    auto transfer = std::make_shared<RelayTransfer>(QStringLiteral("receive-1"), request, policy);
    transfer->mark_preparing();
    return transfer;
}

// Answers once, whenever the transport delivers.
struct MetadataAnswer {
    int calls = 0;
    RelayDownloadMetadata metadata;
    std::function<void(RelayDownloadMetadata)> callback() {
        return [this](RelayDownloadMetadata m) {
            ++calls;
            metadata = std::move(m);
        };
    }
};

TEST_P(RelayTransportReceiveTest, MetadataOfALiveSendComesFromTheRelayWithoutPairing) {
    struct Case {
        const char* name;
        bool encrypted;
        QString lookup;
    };
    const std::vector<Case> cases = {
        {"plain download link", false, ""},
        {"encrypted download link", true, ""},
        {"single-file link", true, "v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.relay().set_single_link_lookup(c.lookup);
        const StartRelaySendRequest request = request_for(kSize, c.encrypted);
        const auto transfer = new_transfer(request);
        QWebSocketRelayTransport sender(config());
        sender.start_send(transfer, request);
        ASSERT_TRUE(test_support::wait_until(
            [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
        const QString share = transfer->snapshot().share_url.toString();
        EXPECT_EQ(c.lookup.isEmpty(), !share.contains("single")) << share.toStdString();

        const int before = relay.metadata_requests();
        QWebSocketRelayTransport receiver(config());
        MetadataAnswer answer;
        receiver.fetch_download_metadata(share, answer.callback());
        ASSERT_TRUE(test_support::wait_until([&] { return answer.calls > 0; }, test::kTransferWaitMs));
        test_support::spin_for(20);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_TRUE(answer.metadata.ok) << answer.metadata.error.toStdString();
        EXPECT_EQ(answer.metadata.file_name, "file.bin");
        EXPECT_EQ(answer.metadata.file_size, kSize);
        EXPECT_EQ(answer.metadata.transfer_id, transfer->snapshot().server_transfer_id);
        EXPECT_FALSE(answer.metadata.transfer_url.isEmpty());
        EXPECT_EQ(relay.metadata_requests(), before + 1);
        EXPECT_FALSE(relay.channel_for_transfer(transfer->snapshot().server_transfer_id)->receiver_started);
        EXPECT_EQ(state(transfer), RelayTransferState::waiting_for_receiver);
    }
}

TEST_P(RelayTransportReceiveTest, MetadataRequestsThatCannotBeMadeAnswerAtOnce) {
    const QString pointer = encode_base64url(QByteArray("ws://relay.example/?token=abc"));
    struct Case {
        const char* name;
        QString link;
        QString error;
    };
    const std::vector<Case> cases = {
        {"malformed single-file link", "https://relay.example/r#single=1&x", "Relay single-file link is invalid."},
        {"not a link", "nothing here", parse_relay_download_link("nothing here").error},
        {"plain ws endpoint off this machine",
         build_relay_download_link(QUrl("http://relay.example"), pointer).toString(),
         "Download link has an invalid Relay endpoint."},
    };
    QWebSocketRelayTransport transport(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = relay.metadata_requests();
        MetadataAnswer answer;
        transport.fetch_download_metadata(c.link, answer.callback());
        EXPECT_EQ(answer.calls, 1) << "answered before the call returns";
        EXPECT_FALSE(answer.metadata.ok);
        EXPECT_EQ(answer.metadata.error, c.error);
        EXPECT_EQ(relay.metadata_requests(), before);
    }
}

TEST_P(RelayTransportReceiveTest, StartsAndRestoresFailWithTheirSentences) {
    // A send to point links at, and its fixed-v1 key and attempt.
    const StartRelaySendRequest sent = request_for(kSize, true);
    const auto sending = new_transfer(sent);
    QWebSocketRelayTransport sender(config());
    sender.start_send(sending, sent);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(sending) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
    const QString share = sending->snapshot().share_url.toString();
    const RelayDownloadLink link = parse_relay_download_link(share);
    ASSERT_TRUE(link.ok);
    // A second send published behind a single-file link.
    service.relay().set_single_link_lookup("v1");
    const StartRelaySendRequest sent_single = request_for(10, false);
    const auto single_sending = std::make_shared<RelayTransfer>(QStringLiteral("transfer-2"), sent_single, RelayRetryPolicy{});
    single_sending->mark_preparing();
    sender.start_send(single_sending, sent_single);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return state(single_sending) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
    const QString single_share = single_sending->snapshot().share_url.toString();
    ASSERT_TRUE(parse_relay_single_link(single_share).ok) << single_share.toStdString();

    RelayResumeMetadata record;
    record.transfer_id = sending->snapshot().server_transfer_id;
    record.transfer_url = sending->snapshot().transfer_url;
    record.file.display_name = QStringLiteral("file.bin");
    record.file.size = kSize;
    record.staked_offset = 1048576;
    record.encryption_profile = QStringLiteral("fixed-v1");
    record.encryption_attempt_id = link.encryption_attempt_id;
    record.encrypted_next_frame_index = 1;
    record.checkpoint_tag = encode_base64url(fixed_v1_checkpoint_tag(link.content_key, link.encryption_attempt_id,
                                                                     1048576, 1));

    struct Case {
        const char* name;
        std::function<void(StartRelayReceiveRequest&, RelayResumeMetadata&)> change;
        bool restore;
        RelayErrorCategory category;
        QString message; // empty: the receive is taken up and does not fail
    };
    const std::vector<Case> cases = {
        {"destination changed",
         [](StartRelayReceiveRequest& r, RelayResumeMetadata&) {
             r.destination_check = [](QString* error) {
                 *error = "The transfer destination changed. Its contents were preserved.";
                 return false;
             };
         },
         false, RelayErrorCategory::local_file_changed,
         "The transfer destination changed. Its contents were preserved."},
        {"malformed single-file link",
         [](StartRelayReceiveRequest& r, RelayResumeMetadata&) { r.download_link = "https://relay.example/r#single=1&x"; },
         false, RelayErrorCategory::invalid_transition, "Relay single-file link is invalid."},
        {"not a link", [](StartRelayReceiveRequest& r, RelayResumeMetadata&) { r.download_link = "nothing here"; },
         false, RelayErrorCategory::invalid_transition, parse_relay_download_link("nothing here").error},
        {"bundle child with a 31-byte capability",
         [](StartRelayReceiveRequest& r, RelayResumeMetadata&) {
             r.bundle_id = "bundle-1";
             r.bundle_child_id = "child-1";
             r.bundle_receiver_capability = QByteArray(31, 'c');
             r.content_key = QByteArray(32, 'k');
             r.file_size = 10;
             r.transfer_url = QUrl("https://127.0.0.1:9/path?q=1#f");
         },
         false, RelayErrorCategory::invalid_transition, "Bundle download metadata is invalid."},
        {"restore of a bundle child without a usable link",
         [](StartRelayReceiveRequest& r, RelayResumeMetadata&) {
             r.bundle_id = "bundle-1";
             r.bundle_child_id = "child-1";
         },
         true, RelayErrorCategory::invalid_transition, "Bundle download resume metadata is invalid."},
        {"restore with a staked chunk index of -1",
         [](StartRelayReceiveRequest&, RelayResumeMetadata& m) { m.encrypted_staked_chunk_index = -1; }, true,
         RelayErrorCategory::invalid_transition, "Relay encryption resume index is invalid."},
        {"restore with a staked chunk index of 4294967296",
         [](StartRelayReceiveRequest&, RelayResumeMetadata& m) { m.encrypted_staked_chunk_index = 4294967296LL; },
         true, RelayErrorCategory::invalid_transition, "Relay encryption resume index is invalid."},
        {"restore with a checkpoint one byte off",
         [](StartRelayReceiveRequest&, RelayResumeMetadata& m) { m.staked_offset += 1; }, true,
         RelayErrorCategory::invalid_transition, "Encrypted Relay resume state is invalid."},
        {"restore of a single-file receive whose link no longer resolves",
         [](StartRelayReceiveRequest&, RelayResumeMetadata& m) { m.single_link_transfer_id = "other-transfer"; },
         true, RelayErrorCategory::invalid_transition,
         "Relay single-file link could not be resolved. Check your connection and retry."},
        {"restore with a single-file link that now names another transfer",
         [&](StartRelayReceiveRequest& r, RelayResumeMetadata& m) {
             r.download_link = single_share;
             m.single_link_transfer_id = "other-transfer";
         },
         true, RelayErrorCategory::invalid_transition, "Relay single-file link identity changed."},
        {"restore from a sound checkpoint", [](StartRelayReceiveRequest&, RelayResumeMetadata&) {}, true,
         RelayErrorCategory::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRelayReceiveRequest request;
        request.download_link = share;
        request.output_path = files.filePath("out.bin");
        RelayResumeMetadata metadata = record;
        c.change(request, metadata);
        const auto transfer = receive_transfer(request);
        QWebSocketRelayTransport transport(config());
        if (c.restore) {
            transport.restore_receive(transfer, request, metadata);
        } else {
            transport.start_receive(transfer, request);
        }
        const RelayTransferSnapshot after = transfer->snapshot();
        if (c.message.isEmpty()) {
            EXPECT_NE(after.state, RelayTransferState::failed) << after.safe_error_message.toStdString();
            EXPECT_FALSE(transport.is_transfer_idle(transfer->id())) << "the restored receive is registered";
            continue;
        }
        EXPECT_EQ(after.state, RelayTransferState::failed);
        EXPECT_EQ(after.last_error_category, c.category);
        EXPECT_EQ(after.safe_error_message, c.message);
    }
}

TEST_P(RelayTransportReceiveTest, AStartWaitsAtAClosedGate) {
    bool open = false;
    RelayClientConfig gated = config();
    gated.send_gate = [&open] { return open; };
    StartRelayReceiveRequest request;
    request.download_link = "nothing here";
    const auto transfer = receive_transfer(request);
    QWebSocketRelayTransport transport(gated);
    transport.start_receive(transfer, request);
    test_support::spin_for(50);
    EXPECT_NE(state(transfer), RelayTransferState::failed) << "nothing is looked at while the gate is closed";
    open = true;
    ASSERT_TRUE(test_support::wait_until([&] { return state(transfer) == RelayTransferState::failed; },
                                         test::kTransferWaitMs));
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, RelayTransportReceiveTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

} // namespace
} // namespace zorvan::desktop::relay
