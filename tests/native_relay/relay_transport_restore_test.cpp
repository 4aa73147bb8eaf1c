#include "relay_transport_test_support.h"

#include <QJsonObject>

namespace zorvan::desktop::relay {
namespace {

using RelayTransportRestoreTest = test::RelayTransportTest;

// A send stops after its first frame (its transport goes away, as in an agent restart); a new
// transport restores it from the record the persister kept and the relay's resume point.
TEST_P(RelayTransportRestoreTest, ARestoredEncryptedSendGoesOnOnlyFromAnUntouchedRecord) {
    struct Case {
        const char* name;
        std::function<void(RelayResumeMetadata&)> change;
        QString failure; // empty: the send completes
    };
    const std::vector<Case> cases = {
        {"untouched record", [](RelayResumeMetadata&) {}, {}},
        {"staked offset one byte off", [](RelayResumeMetadata& m) { m.staked_offset += 1; },
         "Encrypted Relay resume state is invalid."},
        {"profile tag of another file size",
         [](RelayResumeMetadata& m) { m.file.size += 1; }, "Encrypted Relay resume state is invalid."},
        {"another profile", [](RelayResumeMetadata& m) { m.encryption_profile = "fixed-v2"; },
         "Encrypted Relay resumes require the fixed-v1 profile."},
    };
    constexpr std::int64_t kSize = 2 * 1048576 + 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.switches() = {};
        relay.switches().initial_credit_bytes = 1048576 + 28;
        relay.switches().auto_grant = false;
        saved.clear();
        StartRelaySendRequest request = request_for(kSize, true);
        const auto first = new_transfer(request);
        auto transport = std::make_unique<QWebSocketRelayTransport>(config());
        transport->start_send(first, request);
        ASSERT_TRUE(test_support::wait_until(
            [&] { return state(first) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs));
        const QUrl share_url = first->snapshot().share_url;
        const QString server_id = first->snapshot().server_transfer_id;
        const auto channel = relay.channel_for_transfer(server_id);
        ASSERT_TRUE(channel);
        test::ReceiverPeer receiver(share_url);
        receiver.open();
        ASSERT_TRUE(test_support::wait_until([&] { return receiver.frames() == 1; }, test::kTransferWaitMs));
        transport.reset();
        ASSERT_TRUE(test_support::wait_until([&] { return channel->upload == nullptr; }, test::kTransferWaitMs));
        ASSERT_FALSE(saved.empty());

        RelayResumeMetadata record = saved.back();
        c.change(record);
        const RelayDownloadLink link = parse_relay_download_link(share_url.toString());
        channel->last_resume_state = QJsonObject{
            {"staked_offset", 1048576},
            {"encryption_profile", "fixed-v1"},
            {"encryption_attempt_id", link.encryption_attempt_id},
            {"encrypted_next_frame_index", 1},
            {"checkpoint_tag",
             encode_base64url(fixed_v1_checkpoint_tag(link.content_key, link.encryption_attempt_id, 1048576, 1))}};
        relay.switches().auto_grant = true;

        request.server_transfer_id = server_id;
        request.resume_content_key = link.content_key;
        const auto restored = std::make_shared<RelayTransfer>(first->id(), request, RelayRetryPolicy{3, 1, 5});
        restored->restore(record);
        QWebSocketRelayTransport second(config());
        second.restore_send(restored, request, record);
        if (!c.failure.isEmpty()) {
            EXPECT_EQ(state(restored), RelayTransferState::failed);
            EXPECT_EQ(restored->snapshot().safe_error_message, c.failure);
            EXPECT_TRUE(second.is_transfer_idle(restored->id()));
            continue;
        }
        ASSERT_EQ(state(restored), RelayTransferState::paused);
        ASSERT_TRUE(restored->resume());
        second.resume(restored->id());
        ASSERT_TRUE(test_support::wait_until(
            [&] { return receiver.eof() && state(restored) == RelayTransferState::completed; },
            test::kTransferWaitMs))
            << relay_transfer_state_name(state(restored)).toStdString() << " "
            << restored->snapshot().safe_error_message.toStdString();
        EXPECT_EQ(relay.first_upload_messages().last().value("action").toString(), "resume");
        EXPECT_FALSE(receiver.frame_error());
        EXPECT_EQ(receiver.frames(), 3);
        EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
        for (const auto& [offset, count] : channel->binary_offsets) EXPECT_EQ(count, 1) << "offset " << offset;
    }
}

TEST(RelayRestoredSocketUrl, TakesOnlyAPlainAddressOfTheSameServerTransfer) {
    struct Case {
        const char* name;
        QString url;
        QString transfer_id;
        QString expected; // empty: none
    };
    const std::vector<Case> cases = {
        {"https becomes wss", "https://relay.example/t/1", "t1", "wss://relay.example/t/1"},
        {"http becomes ws", "http://127.0.0.1:4000/t", "t1", "ws://127.0.0.1:4000/t"},
        {"WSS is written in lower case", "WSS://relay.example/t", "t1", "wss://relay.example/t"},
        {"user info", "wss://u:p@relay.example/t", "t1", ""},
        {"query", "wss://relay.example/t?x=1", "t1", ""},
        {"fragment", "wss://relay.example/t#x", "t1", ""},
        {"port 0", "wss://relay.example:0/t", "t1", ""},
        {"other scheme", "ftp://relay.example/t", "t1", ""},
        {"another transfer", "wss://relay.example/t", "t2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRelaySendRequest request;
        request.server_transfer_id = c.transfer_id;
        request.transfer_url = QUrl(c.url);
        RelayResumeMetadata record;
        record.transfer_id = "t1";
        const std::optional<QUrl> url = restored_transfer_socket_url(request, record);
        EXPECT_EQ(url.has_value(), !c.expected.isEmpty());
        if (url) {
            EXPECT_EQ(url->toString(), c.expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ws, RelayTransportRestoreTest, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("ws"); });

} // namespace
} // namespace zorvan::desktop::relay
