#include "native_relay/relay_transport.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace zorvan::desktop::relay {
namespace {

// Clients made from the transport's configuration report rotated cookies through a wrapper that
// knows when the client was made; only the newest news wins.
TEST(RelayTransportCookies, OnlyTheNewestCookieIsAdoptedAndReported) {
    struct Case {
        const char* name;
        std::function<void(QWebSocketRelayTransport&, QStringList&)> run;
        QString expected_cookie; // what the next client carries
        QStringList expected_reports;
    };
    const std::vector<Case> cases = {
        {"an owner's cookie beats a rotation from an older client",
         [](QWebSocketRelayTransport& t, QStringList&) {
             const RelayClientConfig older = t.make_http_client_config();
             t.update_session_cookie("A");
             older.on_session_cookie_rotated("B");
         },
         "A", {}},
        {"a client made after the owner's cookie may rotate it",
         [](QWebSocketRelayTransport& t, QStringList&) {
             t.update_session_cookie("A");
             t.make_http_client_config().on_session_cookie_rotated("C");
         },
         "C", {"C"}},
        {"the newer of two clients wins even when it reports first",
         [](QWebSocketRelayTransport& t, QStringList&) {
             const RelayClientConfig first = t.make_http_client_config();
             const RelayClientConfig second = t.make_http_client_config();
             second.on_session_cookie_rotated("new");
             first.on_session_cookie_rotated("old");
         },
         "new", {"new"}},
        {"an empty cookie changes nothing",
         [](QWebSocketRelayTransport& t, QStringList&) {
             const RelayClientConfig client = t.make_http_client_config();
             t.update_session_cookie("");
             client.on_session_cookie_rotated("D");
         },
         "D", {"D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList reports;
        RelayClientConfig config;
        config.session_cookie = "start";
        config.on_session_cookie_rotated = [&reports](const QString& cookie) { reports.append(cookie); };
        QWebSocketRelayTransport transport(config);
        c.run(transport, reports);
        EXPECT_EQ(transport.make_http_client_config().session_cookie, c.expected_cookie);
        EXPECT_EQ(reports, c.expected_reports);
    }
}

TEST(RelayTransportOperations, HooksAnswerForTheOwnerOrStandInWhenAbsent) {
    RelayClientConfig config;
    QWebSocketRelayTransport bare(config);
    EXPECT_TRUE(bare.send_gate_open());
    EXPECT_TRUE(bare.persist_resume_metadata("t", {}));
    EXPECT_TRUE(bare.is_transfer_idle("never-seen"));

    QStringList notified;
    bool gate = false;
    config.send_gate = [&gate] { return gate; };
    config.resume_notifier = [&notified](const QString& id) { notified.append(id); };
    QWebSocketRelayTransport notifying(config);
    EXPECT_FALSE(notifying.send_gate_open());
    gate = true;
    EXPECT_TRUE(notifying.send_gate_open());
    EXPECT_TRUE(notifying.persist_resume_metadata("t1", {}));
    EXPECT_EQ(notified, QStringList{"t1"});

    config.resume_persister = [](const QString&, const RelayResumeMetadata&) { return false; };
    QWebSocketRelayTransport persisting(config);
    EXPECT_FALSE(persisting.persist_resume_metadata("t2", {}));
    EXPECT_EQ(notified, QStringList{"t1"}) << "a persister takes the place of the notifier";
}

TEST(RelayTransportOperations, ASendWithTwoFilesFailsAtOnceAndLeavesNothing) {
    StartRelaySendRequest request;
    request.files = {RelayFileSnapshot{}, RelayFileSnapshot{}};
    auto transfer = std::make_shared<RelayTransfer>("t", request, RelayRetryPolicy{});
    transfer->mark_preparing();
    QWebSocketRelayTransport transport(RelayClientConfig{});
    transport.start_send(transfer, request);
    EXPECT_EQ(transfer->snapshot().state, RelayTransferState::failed);
    EXPECT_EQ(transfer->snapshot().last_error_category, RelayErrorCategory::unsupported);
    EXPECT_EQ(transfer->snapshot().safe_error_message, "Phase 4A supports one file per Relay transfer.");
    EXPECT_TRUE(transport.is_transfer_idle("t"));
}

} // namespace
} // namespace zorvan::desktop::relay
