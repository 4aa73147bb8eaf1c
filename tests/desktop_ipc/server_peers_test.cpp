// Peer admission, bounded read passes and what a change of the shared secret does to connected peers.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "server_test_access.h"
#include "server_test_support.h"

namespace zorvan::desktop::ipc::server_test {
namespace {

using Access = LocalRpcServerTestAccess;

class ServerPeers : public ::testing::Test {
protected:
    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
};

TEST_F(ServerPeers, TheSixtyFifthPeerIsAbortedOnlyWhenThePeerLimitApplies) {
    struct Case {
        const char* name;
        bool queued_mode;
        int admitted;
    };
    const std::vector<Case> cases = {
        {"queued mode admits 64", true, 64},
        {"plain inline mode has no limit", false, 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalRpcServer server;
        if (c.queued_mode) {
            Access::enable_dedicated_io(server);
        }
        ASSERT_TRUE(server.listen(endpoint, nullptr));
        int count_signals = 0;
        QObject::connect(&server, &LocalRpcServer::connected_client_count_changed, [&](int) { ++count_signals; });
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < 65; ++i) {
            peers.push_back(std::make_unique<RawPeer>(endpoint, QByteArray()));
            peers.back()->set_pump_events(true);
            ASSERT_TRUE(peers.back()->connect_to_agent());
        }
        ASSERT_TRUE(wait_until([&]() { return count_signals >= c.admitted; }, kServerWaitMs));
        QCoreApplication::processEvents();
        EXPECT_EQ(server.connected_client_count(), c.admitted);
        EXPECT_EQ(count_signals, c.admitted) << "a refused peer is not counted";
        if (!c.queued_mode) {
            continue;
        }
        EXPECT_TRUE(peers.back()->wait_disconnected(kServerWaitMs));
        // The 64 others still talk.
        peers.front()->send_request(QStringLiteral("any"), {}, false);
        EXPECT_TRUE(peers.front()->read_message(2000).has_value());
    }
}

TEST_F(ServerPeers, AReadPassTakesAtMostSixteenFrames) {
    LocalRpcServer server;
    server.set_runtime_handler(
        [](const QJsonObject& request) { return make_success_response(request_id(request), {}); }, nullptr);
    ASSERT_TRUE(server.listen(endpoint, nullptr));
    int started = 0;
    QObject::connect(&server, &LocalRpcServer::request_started, [&]() { ++started; });
    RawPeer peer(endpoint, QByteArray());
    peer.set_pump_events(true);
    ASSERT_TRUE(peer.connect_to_agent());
    ASSERT_TRUE(wait_until([&]() { return Access::peers(server).size() == 1; }, kServerWaitMs));
    QLocalSocket* socket = Access::peers(server).front();

    QByteArray seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen += encode_json_frame(make_request(QString::number(i), QStringLiteral("m"), {}));
    }
    peer.write_raw(seventeen);
    ASSERT_TRUE(peer.flush());
    // The server's socket takes the bytes in and emits readyRead, which runs one pass.
    ASSERT_TRUE(socket->waitForReadyRead(2000));
    // Sixteen normally; fewer when the pass's 3 ms run out first (a loaded or sanitized build).
    EXPECT_LE(started, 16);
    EXPECT_GE(started, 1);
    EXPECT_TRUE(wait_until([&]() { return started == 17; }, kServerWaitMs)) << "the rest goes in the queued pass";
}

TEST_F(ServerPeers, ASecretChangeMakesConnectedPeersStartOverAndAbandonsTheirRequests) {
    const QByteArray secret = test_secret();
    AgentProcess agent(endpoint, secret);
    ASSERT_TRUE(agent.start());
    RawPeer holder(endpoint, secret);
    ASSERT_TRUE(holder.connect_to_agent());
    ASSERT_TRUE(holder.handshake());
    const QString held = holder.send_request(QStringLiteral("test.hold"));
    ASSERT_TRUE(holder.read_message().has_value()); // accepted

    RawPeer changer(endpoint, secret);
    ASSERT_TRUE(changer.connect_to_agent());
    ASSERT_TRUE(changer.handshake());
    ASSERT_TRUE(changer
                    .read_response(changer.send_request(
                        QStringLiteral("test.setSecret"),
                        QJsonObject{{QStringLiteral("secret_hex"), QString::fromLatin1(secret.toHex())}}))
                    .has_value());
    QThread::msleep(400); // the agent applies the change 200 ms after its reply

    // The old session is gone: the next sealed frame is not a hello and closes the peer.
    EXPECT_TRUE(holder.is_connected());
    holder.send_request(QStringLiteral("agent.hello"));
    EXPECT_TRUE(holder.wait_disconnected(kServerWaitMs));

    // A fresh connection works, and the held request was abandoned rather than answered.
    RawPeer fresh(endpoint, secret);
    ASSERT_TRUE(fresh.connect_to_agent());
    ASSERT_TRUE(fresh.handshake());
    agent.command("release");
    const auto stats = fresh.read_response(fresh.send_request(QStringLiteral("test.stats")));
    ASSERT_TRUE(stats.has_value());
    EXPECT_GE(result_of(*stats).value(QStringLiteral("abandoned")).toInt(), 1);
    Q_UNUSED(held);
}

} // namespace
} // namespace zorvan::desktop::ipc::server_test
