#include "relay_transport_test_support.h"

#include "desktop_client/relay/relay_single_link.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace zorvan::desktop::relay {
namespace {

using test::SendCase;
using RelayTransportSendTest = test::RelayTransportTest;

TEST_P(RelayTransportSendTest, SmallAndEmptyFilesArriveByteExact) {
    const std::vector<SendCase> cases = {
        {"empty plain", 0, false},
        {"empty encrypted", 0, true},
        {"1 MiB + 1 plain", 1048577, false},
        {"1 MiB + 1 encrypted", 1048577, true},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        run_send_case(c);
        if (HasFatalFailure()) return;
    }
}

TEST_P(RelayTransportSendTest, TwoHundredMebibytesArriveByteExact) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        run_send_case({"200 MiB", 200LL * 1048576, encrypted});
        if (HasFatalFailure()) return;
    }
}


TEST_P(RelayTransportSendTest, TheShareLinkTakesItsThreeForms) {
    struct Case {
        const char* name;
        bool encrypted;
        QString lookup;
    };
    const std::vector<Case> cases = {
        {"plain download link", false, ""},
        {"encrypted download link", true, ""},
        {"plain single-file link", false, "v1"},
        {"encrypted single-file link", true, "v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.relay().set_single_link_lookup(c.lookup);
        const int puts_before = int(service.requests().size());
        const StartRelaySendRequest request = request_for(1048576 + 3, c.encrypted);
        const auto transfer = new_transfer(request);
        QWebSocketRelayTransport transport(config());
        transport.start_send(transfer, request);
        ASSERT_TRUE(test_support::wait_until(
            [&] { return state(transfer) == RelayTransferState::waiting_for_receiver; }, test::kTransferWaitMs))
            << transfer->snapshot().safe_error_message.toStdString();
        const QString share = transfer->snapshot().share_url.toString();
        RelayDownloadLink link;
        if (c.lookup.isEmpty()) {
            EXPECT_TRUE(share.contains("/dl#dp=")) << share.toStdString();
            EXPECT_EQ(share.contains("enc=v2"), c.encrypted);
            link = parse_relay_download_link(share);
        } else {
            const RelaySingleLink single = parse_relay_single_link(share);
            ASSERT_TRUE(single.ok) << share.toStdString() << " " << single.error.toStdString();
            const auto stored = service.relay().single_link(relay_single_locator_hash(single.locator));
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->revision, 1);
            EXPECT_EQ(stored->transfer_id, transfer->snapshot().server_transfer_id);
            int put_count = 0;
            const QList<test_support::RecordedRequest> requests = service.requests();
            for (int i = puts_before; i < requests.size(); ++i) {
                if (requests[i].method != "PUT") continue;
                ++put_count;
                EXPECT_EQ(QJsonDocument::fromJson(requests[i].body).object().value("expected_revision").toInteger(-1),
                          0);
            }
            EXPECT_EQ(put_count, 1);
            const std::optional<RelaySingleDescriptor> descriptor = decrypt_relay_single_descriptor(
                stored->encrypted_descriptor, single.locator, single.link_key, stored->transfer_id);
            ASSERT_TRUE(descriptor.has_value());
            EXPECT_EQ(descriptor->encryption, c.encrypted ? "v2" : "none");
            const QUrl resolved = c.encrypted ? build_relay_encrypted_download_link(
                                                    single.base, descriptor->direct_url_token,
                                                    descriptor->content_key, descriptor->encryption_attempt_id)
                                              : build_relay_download_link(single.base, descriptor->direct_url_token);
            link = parse_relay_download_link(resolved.toString());
        }
        ASSERT_TRUE(link.ok) << link.error.toStdString();
        test::ReceiverPeer receiver(link);
        receiver.open();
        ASSERT_TRUE(test_support::wait_until(
            [&] { return receiver.eof() && state(transfer) == RelayTransferState::completed; }, test::kTransferWaitMs));
        EXPECT_FALSE(receiver.frame_error());
        EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    }
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, RelayTransportSendTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

} // namespace
} // namespace zorvan::desktop::relay
