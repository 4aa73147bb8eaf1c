// Malformed input closes only the peer that sent it; the agent and its other peers go on.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QtEndian>

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "server_test_support.h"

namespace zorvan::desktop::ipc::server_test {
namespace {

QByteArray length_prefix(quint32 length) {
    QByteArray bytes(4, '\0');
    qToBigEndian(length, bytes.data());
    return bytes;
}

class ServerBadInput : public ::testing::Test {
protected:
    void SetUp() override {
        agent = std::make_unique<AgentProcess>(endpoint, secret);
        QString error;
        ASSERT_TRUE(agent->start(&error)) << error.toStdString();
        bystander = connected_peer();
        ASSERT_TRUE(bystander->read_response(bystander->send_request(QStringLiteral("agent.hello"))).has_value());
    }

    std::unique_ptr<RawPeer> connected_peer(bool handshake = true) {
        auto peer = std::make_unique<RawPeer>(endpoint, secret);
        EXPECT_TRUE(peer->connect_to_agent());
        if (handshake) {
            EXPECT_TRUE(peer->handshake());
        }
        return peer;
    }

    // The bystander still gets answers, so the server thread neither crashed nor stalled.
    void expect_bystander_served() {
        const QString id = bystander->send_request(QStringLiteral("test.echo"), QJsonObject{{QStringLiteral("x"), 1}});
        const auto response = bystander->read_response(id);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(result_of(*response).value(QStringLiteral("x")).toInt(), 1);
    }

    // A request whose sealed frame is at least `payload_bytes` long.
    QByteArray sealed_request(RawPeer& peer, int payload_bytes, const QString& id = QStringLiteral("big")) {
        const QJsonObject request = sign_ipc_request(
            make_request(id, QStringLiteral("test.echo"),
                         QJsonObject{{QStringLiteral("pad"), QString(payload_bytes, QLatin1Char('p'))}}),
            secret);
        return encode_frame(peer.session().encrypt_json(request));
    }

    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
    QByteArray secret = test_secret();
    std::unique_ptr<AgentProcess> agent;
    std::unique_ptr<RawPeer> bystander;
};

TEST_F(ServerBadInput, MalformedInputClosesOnlyThatPeerWithoutReply) {
    struct Case {
        const char* name;
        bool handshake;
        std::function<QByteArray(RawPeer&)> bytes;
    };
    const QJsonObject hello_request = make_request(QStringLiteral("p1"), QStringLiteral("agent.hello"), {});
    const std::vector<Case> cases = {
        {"text garbage before the hello", false, [](RawPeer&) { return QByteArray("GET / HTTP/1.1\r\n\r\n"); }},
        {"oversized length prefix before the hello", false, [](RawPeer&) { return length_prefix(0xFFFFFFFFu); }},
        {"plain request instead of a hello", false,
         [&](RawPeer&) { return encode_json_frame(sign_ipc_request(hello_request, secret)); }},
        {"JSON array instead of a hello", false, [](RawPeer&) { return encode_frame("[]"); }},
        {"hello for another endpoint", false,
         [&](RawPeer&) {
             IpcCryptoClientHandshake state;
             QJsonObject hello;
             begin_client_handshake(endpoint + QStringLiteral("x"), secret, &state, &hello);
             return encode_json_frame(hello);
         }},
        {"hello made with another secret", false,
         [&](RawPeer&) {
             IpcCryptoClientHandshake state;
             QJsonObject hello;
             begin_client_handshake(endpoint, test_secret('q'), &state, &hello);
             return encode_json_frame(hello);
         }},
        {"sealed frame that fails authentication", true,
         [&](RawPeer& peer) {
             QByteArray frame = sealed_request(peer, 10);
             frame[frame.size() - 1] = static_cast<char>(frame.at(frame.size() - 1) ^ 0x01);
             return frame;
         }},
        {"sealed frame replayed", true,
         [&](RawPeer& peer) {
             const QByteArray frame = sealed_request(peer, 10);
             return frame + frame;
         }},
        {"plain frame after the hello", true,
         [&](RawPeer&) { return encode_json_frame(sign_ipc_request(hello_request, secret)); }},
        {"sealed length above the largest frame", true, [](RawPeer&) { return length_prefix(16777249u); }},
        {"short sealed frame", true, [](RawPeer&) { return encode_frame(QByteArray(31, 'Z')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connected_peer(c.handshake);
        peer->write_raw(c.bytes(*peer));
        EXPECT_TRUE(peer->wait_disconnected(kServerWaitMs));
        expect_bystander_served();
    }
    // A replayed frame is refused only the second time: the first copy was answered before the close.
}

TEST_F(ServerBadInput, AnIncompleteSmallFrameWaits) {
    auto peer = connected_peer();
    const QByteArray frame = sealed_request(*peer, 60000, QStringLiteral("waits"));
    ASSERT_LE(frame.size() - 4, 65536);
    peer->write_raw(frame.left(frame.size() - 10));
    EXPECT_FALSE(peer->wait_disconnected(1500)) << "a frame of at most 65,536 bytes may take its time";
    peer->write_raw(frame.right(10));
    EXPECT_TRUE(peer->read_response(QStringLiteral("waits")).has_value());
}

TEST_F(ServerBadInput, AnIncompleteLargeFrameIsClosedAboutOneSecondAfterItsSlot) {
    auto peer = connected_peer();
    const QByteArray frame = sealed_request(*peer, 1 << 20);
    QElapsedTimer elapsed;
    elapsed.start();
    peer->write_raw(frame.left(frame.size() / 2));
    ASSERT_TRUE(peer->wait_disconnected(kServerWaitMs));
    EXPECT_GE(elapsed.elapsed(), 900);
    EXPECT_LE(elapsed.elapsed(), 3000);
    expect_bystander_served();
}

TEST_F(ServerBadInput, LargeFramesKeepRequestOrderAndWaitForADecodeSlot) {
    auto first = connected_peer();
    auto second = connected_peer();
    auto third = connected_peer();
    const QByteArray first_frame = sealed_request(*first, 300000, QStringLiteral("first"));
    const QByteArray second_frame = sealed_request(*second, 300000, QStringLiteral("second"));
    // Both process-wide slots are taken by frames whose tails have not arrived.
    first->write_raw(first_frame.left(100000));
    second->write_raw(second_frame.left(100000));
    ASSERT_TRUE(first->flush() && second->flush());
    QThread::msleep(100);

    // The third peer sends a whole large frame and then a small one; neither is answered until a slot frees.
    third->write_raw(sealed_request(*third, 300000, QStringLiteral("third-large")));
    third->send_request(QStringLiteral("test.echo"), QJsonObject{{QStringLiteral("small"), true}});
    EXPECT_FALSE(third->read_message(250).has_value());

    first->write_raw(first_frame.mid(100000));
    second->write_raw(second_frame.mid(100000));
    EXPECT_TRUE(first->read_response(QStringLiteral("first")).has_value());
    EXPECT_TRUE(second->read_response(QStringLiteral("second")).has_value());

    const auto acknowledged_first = third->read_message();
    ASSERT_TRUE(acknowledged_first.has_value());
    EXPECT_EQ(acknowledged_first->value(QStringLiteral("id")).toString(), QStringLiteral("third-large"))
        << "the large request came first and is dispatched first";
}

TEST_F(ServerBadInput, SeededRandomInputNeverStallsTheServer) {
    QRandomGenerator random(20261217);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        const bool handshake = random.bounded(2) == 1;
        auto peer = connected_peer(handshake);
        QByteArray bytes;
        switch (random.bounded(4)) {
        case 0: // noise
            bytes.resize(random.bounded(1, 300));
            random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            break;
        case 1: // a plausible length with a noisy payload
        {
            const quint32 length = random.bounded(0u, 2000u);
            bytes =
                length_prefix(length) + QByteArray(static_cast<int>(length), static_cast<char>(random.bounded(256)));
            break;
        }
        case 2: // a real frame with one byte flipped
        {
            bytes = handshake ? sealed_request(*peer, random.bounded(0, 500))
                              : encode_json_frame(make_request(QStringLiteral("x"), QStringLiteral("agent.hello"), {}));
            const int at = random.bounded(bytes.size());
            bytes[at] = static_cast<char>(bytes.at(at) ^ (1 << random.bounded(8)));
            break;
        }
        default: // a truncated real frame followed by the next peer's turn
            bytes = handshake ? sealed_request(*peer, random.bounded(0, 500)) : QByteArray("{\"type\":");
            bytes.truncate(random.bounded(1, bytes.size()));
            break;
        }
        peer->write_raw(bytes);
        peer->flush();
        if (round % 10 == 0) {
            expect_bystander_served();
        }
    }
    expect_bystander_served();
}

} // namespace
} // namespace zorvan::desktop::ipc::server_test
