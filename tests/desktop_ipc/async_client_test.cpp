#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "fake_agent.h"
#include "ipc_test_support.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUuid>

#include <sys/wait.h>
#include <unistd.h>

namespace zorvan::desktop::ipc {
namespace {

using test::wait_until;

const QByteArray kSecret = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QString kEndpoint = QStringLiteral("cloud.zorvanta.desktop.agent.client-test");

// Everything the client says, in order.
struct Recorder {
    QObject context; // ends the connections when the recorder goes
    explicit Recorder(LocalRpcAsyncClient& client) {
        QObject::connect(&client, &LocalRpcAsyncClient::connection_changed, &context, [this](bool up) {
            log << (up ? "up" : "down");
            if (up) ++ups;
        });
        QObject::connect(&client, &LocalRpcAsyncClient::transport_error, &context, [this](const QString& error) {
            log << "error:" + error;
            errors << error;
        });
        QObject::connect(&client, &LocalRpcAsyncClient::request_finished, &context, [this](const RpcResponse& r) {
            log << "finished:" + r.id;
            finished << r;
        });
        QObject::connect(&client, &LocalRpcAsyncClient::request_accepted, &context,
                         [this](const QString&, const QString& id) { log << "accepted:" + id; });
        QObject::connect(&client, &LocalRpcAsyncClient::event_received, &context, [this](const RpcEvent& e) {
            log << "event:" + e.event;
            events << e;
        });
        QObject::connect(&client, &LocalRpcAsyncClient::request_pending_slow, &context,
                         [this](const QString&, const QString& id, qlonglong elapsed, int count) {
                             slow << std::tuple(id, elapsed, count);
                         });
    }
    std::optional<RpcResponse> finished_for(const QString& id) const {
        for (const RpcResponse& r : finished) {
            if (r.id == id) return r;
        }
        return std::nullopt;
    }
    QStringList log;
    QStringList errors;
    QList<RpcResponse> finished;
    QList<RpcEvent> events;
    QList<std::tuple<QString, qlonglong, int>> slow;
    int ups = 0;
};

class AsyncClientTest : public test::IsolatedRuntime {
protected:
    void TearDown() override {
        // Test-local slots must not outlive the test body.
        QObject::disconnect(&client, nullptr, nullptr, nullptr);
        client.stop();
        test::IsolatedRuntime::TearDown();
    }
    std::unique_ptr<test::PythonPeer> start_peer(const QStringList& extra = {}, bool with_secret = true) {
        QStringList arguments{"server", "--endpoint", kEndpoint};
        if (with_secret) arguments << "--secret" << encode_ipc_secret(kSecret);
        auto peer = std::make_unique<test::PythonPeer>(arguments + extra);
        EXPECT_FALSE(peer->next_line().value("ready").toString().isEmpty());
        return peer;
    }
    void connect_client(const QByteArray& secret = kSecret) {
        client.set_auth_secret(secret);
        client.connect_to_endpoint(kEndpoint);
    }
    LocalRpcAsyncClient client;
    Recorder rec{client};
};

TEST_F(AsyncClientTest, HandshakesWithTheIndependentPeerAndGetsSealedSignedReplies) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); })) << rec.log.join(" | ").toStdString();
    // Enrollment is not offered: a first handshake on the main endpoint, a second
    // attempt in enrollment mode, a second handshake, then agent.hello.
    int hellos = 0;
    QJsonObject hello_line;
    while (hello_line.isEmpty()) {
        const QJsonObject line = peer->next_line();
        ASSERT_FALSE(line.isEmpty());
        if (line.value("received").toString() == "ipc_crypto.client_hello") ++hellos;
        if (line.value("method").toString() == "agent.hello") hello_line = line;
    }
    EXPECT_EQ(hellos, 2);
    EXPECT_TRUE(hello_line.value("signed").toBool());
    EXPECT_EQ(rec.log, QStringList{"up"});

    const QJsonObject params{{"text", "\u00e9t\u00e9"}, {"n", 7}, {"nested", QJsonObject{{"b", 1}, {"a", 2}}}};
    const QString id = client.send_request("test.echo", params);
    EXPECT_EQ(id.size(), 36);
    EXPECT_FALSE(id.contains('{'));
    ASSERT_TRUE(wait_until([&] { return rec.finished_for(id).has_value(); }));
    const RpcResponse response = *rec.finished_for(id);
    EXPECT_TRUE(response.valid);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.result, params);
    // The peer checked our proof with its own implementation.
    const QJsonObject echo_line =
        peer->line_where([](const QJsonObject& l) { return l.value("method") == "test.echo"; });
    EXPECT_TRUE(echo_line.value("auth_error").isUndefined());
    EXPECT_EQ(echo_line.value("params").toObject(), params);
    EXPECT_NE(client.send_request("test.echo", {}), id);
}

TEST_F(AsyncClientTest, EnrolledConnectionUsesTheIngressEndpointAndTheMainEndpointAsContext) {
    PeerEnrollmentServer enrollment;
    std::vector<std::unique_ptr<test::FakeAgent>> agents;
    ASSERT_TRUE(enrollment.start(kEndpoint, kSecret, "i", "g", [&](const std::shared_ptr<PeerEnrollmentTicket>&) {
        const QString ingress = make_ingress_endpoint_name();
        agents.push_back(std::make_unique<test::FakeAgent>(kEndpoint, kSecret, ingress));
        agents.back()->set_handler([](const QJsonObject& r) {
            return make_success_response(request_id(r), {{"via", "ingress"}});
        });
        return std::optional(PeerEnrollmentGrant{ingress, QUuid::createUuid().toString(QUuid::WithoutBraces)});
    }));
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); })) << rec.log.join(" | ").toStdString();
    ASSERT_EQ(agents.size(), 1u); // one enrollment, no second round
    EXPECT_EQ(agents.front()->hellos, 1);
    EXPECT_EQ(agents.front()->methods, QStringList{"agent.hello"});
    const QString id = client.send_request("test.where", {});
    ASSERT_TRUE(wait_until([&] { return rec.finished_for(id).has_value(); }));
    EXPECT_EQ(rec.finished_for(id)->result.value("via").toString(), "ingress");
}

TEST_F(AsyncClientTest, PlainUnsignedFramesWithoutAValidSecret) {
    auto peer = start_peer({}, false);
    connect_client(QByteArray(31, 'x'));
    ASSERT_TRUE(wait_until([&] { return rec.ups == 1; }));
    const QString id = client.send_request("test.echo", {{"a", 1}});
    ASSERT_TRUE(wait_until([&] { return rec.finished_for(id).has_value(); }));
    EXPECT_EQ(rec.finished_for(id)->result.value("a").toInt(), 1);
    EXPECT_FALSE(peer->line_where([](const QJsonObject& l) { return l.value("method") == "test.echo"; })
                     .value("signed")
                     .toBool());
}

TEST_F(AsyncClientTest, AcceptedThenCompletedRequests) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    const QString id = client.send_request("test.accept", {{"final", true}});
    ASSERT_TRUE(wait_until([&] { return rec.finished_for(id).has_value(); }));
    EXPECT_EQ(rec.log.mid(1), (QStringList{"accepted:" + id, "finished:" + id}));
    EXPECT_TRUE(rec.finished_for(id)->result.value("final").toBool());
    EXPECT_FALSE(rec.finished_for(id)->accepted);
}

TEST_F(AsyncClientTest, EventsWaitForPendingRequestsAndSnapshotsCollapse) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    auto event = [](const char* name, int n) {
        return QJsonObject{{"event", name}, {"payload", QJsonObject{{"n", n}}}};
    };
    const QJsonArray burst{event("agent.snapshotChanged", 1), event("agent.transferQueueChanged", 2),
                           event("agent.snapshotChanged", 3), event("agent.snapshotChanged", 4)};
    const QString id = client.send_request("test.events", {{"events", burst}, {"order", "before"}});
    ASSERT_TRUE(wait_until([&] { return rec.events.size() == 2; }));
    test::spin_for(50);
    EXPECT_EQ(rec.log.mid(1),
              (QStringList{"finished:" + id, "event:agent.transferQueueChanged", "event:agent.snapshotChanged"}));
    EXPECT_EQ(rec.events.at(1).payload.value("n").toInt(), 4);
}

TEST_F(AsyncClientTest, TwentyEventsArriveInTurnsOfEightAndARequestFromASlotHoldsTheRest) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    QJsonArray burst;
    for (int i = 0; i < 20; ++i) burst.append(QJsonObject{{"event", "agent.vaultTransfersChanged"}});
    // A zero timer that counts turns of the event loop.
    int turn = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turn; });
    ticker.start(0);
    QList<int> turns;
    QObject::connect(&client, &LocalRpcAsyncClient::event_received, [&](const RpcEvent&) { turns << turn; });
    client.send_request("test.events", {{"events", burst}, {"order", "before"}});
    ASSERT_TRUE(wait_until([&] { return turns.size() == 20; }));
    QMap<int, int> per_turn;
    for (int t : turns) per_turn[t]++;
    EXPECT_EQ(per_turn.values(), (QList<int>{8, 8, 4}));

    // A slot that sends a request stops the delivery until that request finishes.
    ticker.stop();
    rec.events.clear();
    QString sent_from_slot;
    auto once = QObject::connect(&client, &LocalRpcAsyncClient::event_received, [&](const RpcEvent&) {
        if (sent_from_slot.isEmpty()) sent_from_slot = client.send_request("test.accept", {{"delay_ms", 200}});
    });
    QJsonArray three;
    for (int i = 0; i < 3; ++i) three.append(QJsonObject{{"event", "agent.relayTransfersChanged"}});
    client.send_request("test.events", {{"events", three}, {"order", "before"}});
    ASSERT_TRUE(wait_until([&] { return !sent_from_slot.isEmpty(); }));
    test::spin_for(100);
    EXPECT_EQ(rec.events.size(), 1);
    ASSERT_TRUE(wait_until([&] { return rec.events.size() == 3; }));
    EXPECT_TRUE(rec.log.indexOf("finished:" + sent_from_slot) <
                rec.log.lastIndexOf("event:agent.relayTransfersChanged"));
    QObject::disconnect(once);
}

TEST_F(AsyncClientTest, BadAnswersFailTheConnectionAndItComesBack) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    struct Case {
        const char* method;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"test.stale", "IPC authentication timestamp is stale."},
        {"test.replay", "IPC authentication nonce was already used."},
        {"test.unsigned", "IPC authentication is required."},
        {"test.wrong_secret", "IPC authentication failed."},
        {"test.tampered", "IPC encrypted frame authentication failed."},
        {"test.oversize", "IPC frame payload is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        rec.errors.clear();
        const int ups = rec.ups;
        const QString id = client.send_request(c.method, {});
        ASSERT_FALSE(id.isEmpty());
        ASSERT_TRUE(wait_until([&] { return rec.finished_for(id).has_value(); }));
        const RpcResponse response = *rec.finished_for(id);
        // Even the replay's first, valid copy is not delivered: the whole read failed.
        EXPECT_FALSE(response.valid);
        EXPECT_EQ(response.parse_error, QString::fromLatin1(c.error));
        EXPECT_EQ(rec.errors.value(0), QString::fromLatin1(c.error));
        ASSERT_TRUE(wait_until([&] { return rec.ups == ups + 1; })); // reconnected after the back-off
    }
}

TEST_F(AsyncClientTest, HandshakeFailureMessages) {
    struct Case {
        QStringList peer;
        const char* error;
        qint64 at_least_ms; // stalls wait for the one 3000 ms identity deadline
    };
    const std::vector<Case> cases = {
        {{"--crypto", "legacy"},
         "IPC encryption handshake failed: legacy authenticated IPC endpoint does not support encrypted IPC.",
         0},
        {{"--crypto", "garbage"}, "IPC encryption handshake failed: server did not return a crypto server hello.", 0},
        {{"--hello", "accepted"}, "IPC authentication failed: handshake was accepted without completing.", 0},
        {{"--hello", "error"}, "IPC authentication failed: Agent refused.", 0},
        {{"--hello", "event_first"}, "IPC authentication failed: unexpected event before handshake completed.", 0},
        {{"--crypto", "silent"}, "IPC encryption handshake timed out.", 2900},
        {{"--hello", "silent"}, "IPC authentication handshake timed out.", 2900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto peer = start_peer(c.peer);
        LocalRpcAsyncClient fresh;
        Recorder r(fresh);
        fresh.set_auth_secret(kSecret);
        QElapsedTimer elapsed;
        elapsed.start();
        fresh.connect_to_endpoint(kEndpoint);
        ASSERT_TRUE(wait_until([&] { return !r.errors.isEmpty(); }, 6000));
        EXPECT_EQ(r.errors.first(), QString::fromLatin1(c.error));
        EXPECT_GE(elapsed.elapsed(), c.at_least_ms);
        EXPECT_LE(elapsed.elapsed(), 4000);
        EXPECT_EQ(r.ups, 0);
        EXPECT_GT(fresh.scheduled_reconnect_delay_ms(), 0); // keeps retrying on the back-off
        fresh.stop();
    }
}

TEST_F(AsyncClientTest, SendingBeforeReadyIsRefused) {
    auto peer = start_peer({"--hello", "silent"});
    EXPECT_TRUE(client.send_request("test.echo", {}).isEmpty());
    EXPECT_EQ(rec.errors.value(0), "IPC client is not connected");
    connect_client();
    ASSERT_TRUE(
        wait_until([&] { return peer->saw([](const QJsonObject& l) { return l.value("method") == "agent.hello"; }); }));
    test::spin_for(50);
    EXPECT_TRUE(client.send_request("test.echo", {}).isEmpty());
    EXPECT_EQ(rec.errors.last(), "IPC client is not authenticated");
}

TEST_F(AsyncClientTest, ResponsesThatArriveWithTheCloseAreStillDelivered) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    const QString silent = client.send_request("test.silent", {});
    const QString closing = client.send_request("test.close", {});
    ASSERT_TRUE(wait_until([&] { return rec.finished.size() == 2; }));
    EXPECT_TRUE(rec.finished_for(closing)->valid);
    EXPECT_TRUE(rec.finished_for(closing)->result.value("closing").toBool());
    EXPECT_FALSE(rec.finished_for(silent)->valid);
    EXPECT_EQ(rec.finished_for(silent)->parse_error, "IPC disconnected");
    EXPECT_TRUE(rec.log.indexOf("finished:" + closing) < rec.log.indexOf("finished:" + silent));
    EXPECT_TRUE(rec.errors.isEmpty()); // a closed pipe is a disconnection, not a transport error
    EXPECT_EQ(rec.log.mid(rec.log.indexOf("finished:" + silent) + 1).value(0), "down");
}

TEST_F(AsyncClientTest, SecretChangeFailsPendingRequestsAndStartsOver) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    client.set_auth_secret(kSecret); // the same bytes change nothing
    EXPECT_TRUE(client.is_connected());
    const QString a = client.send_request("test.silent", {});
    const QString b = client.send_request("test.silent", {});
    rec.log.clear();
    client.set_auth_secret(QByteArray(32, '\x77'));
    ASSERT_GE(rec.log.size(), 3);
    EXPECT_EQ(rec.log.at(0), "down");
    EXPECT_EQ(QSet<QString>({rec.log.at(1), rec.log.at(2)}), QSet<QString>({"finished:" + a, "finished:" + b}));
    EXPECT_EQ(rec.finished_for(a)->parse_error, "IPC authentication changed");
    EXPECT_FALSE(client.is_connected());
    // A new attempt runs: the peer sees another client hello (which it cannot verify).
    EXPECT_TRUE(wait_until([&] {
        return peer->saw([](const QJsonObject& l) { return l.value("closed").toString().contains("authentication"); });
    }));
}

TEST_F(AsyncClientTest, StopAndEmptyEndpoint) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    const QString pending = client.send_request("test.silent", {});
    client.connect_to_endpoint(QString());
    EXPECT_EQ(rec.finished_for(pending)->parse_error, "IPC client stopped");
    EXPECT_EQ(rec.errors.value(0), "IPC endpoint name is empty");
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(client.scheduled_reconnect_delay_ms(), -1);
    rec.errors.clear();
    client.reconnect_now();
    EXPECT_EQ(rec.errors.value(0), "IPC endpoint name is empty");
}

TEST_F(AsyncClientTest, BackoffDoublesUpToItsCeilingAndConnectingRestoresIt) {
    EXPECT_EQ(client.set_reconnect_backoff(0, 0), 1);
    EXPECT_EQ(client.set_reconnect_backoff(250, 2500), 250);
    EXPECT_EQ(client.set_reconnect_backoff(100, 2000), 250); // clamped into the new range
    client.set_reconnect_backoff(5, 50);
    QList<int> delays;
    QObject::connect(&client, &LocalRpcAsyncClient::transport_error,
                     [&] { QTimer::singleShot(0, [&] { delays << client.scheduled_reconnect_delay_ms(); }); });
    client.set_auth_secret(QByteArray()); // plain mode: each attempt fails at connect
    client.connect_to_endpoint(kEndpoint);
    ASSERT_TRUE(wait_until([&] { return delays.size() >= 7; }));
    EXPECT_EQ(delays.mid(0, 7), (QList<int>{5, 10, 20, 40, 50, 50, 50}));
    // A socket that connects restores the first delay.
    auto peer = start_peer({"--crypto", "garbage"}, false);
    Q_UNUSED(peer);
    client.stop();
    LocalRpcAsyncClient fresh;
    QList<int> fresh_delays;
    fresh.set_reconnect_backoff(5, 50);
    QObject::connect(&fresh, &LocalRpcAsyncClient::transport_error,
                     [&] { QTimer::singleShot(0, [&] { fresh_delays << fresh.scheduled_reconnect_delay_ms(); }); });
    auto secret_peer = start_peer({"--crypto", "garbage"});
    fresh.set_auth_secret(kSecret);
    fresh.connect_to_endpoint(kEndpoint);
    ASSERT_TRUE(wait_until([&] { return fresh_delays.size() >= 3; }));
    EXPECT_EQ(fresh_delays.mid(0, 3), (QList<int>{5, 5, 5}));
}

TEST_F(AsyncClientTest, DefaultBackoffStartsAtOneHundredMilliseconds) {
    QList<int> delays;
    QObject::connect(&client, &LocalRpcAsyncClient::transport_error,
                     [&] { QTimer::singleShot(0, [&] { delays << client.scheduled_reconnect_delay_ms(); }); });
    client.connect_to_endpoint(kEndpoint);
    ASSERT_TRUE(wait_until([&] { return delays.size() >= 3; }));
    EXPECT_EQ(delays.mid(0, 3), (QList<int>{100, 200, 400}));
}

TEST_F(AsyncClientTest, SlowRequestReportsFollowTheInjectedClock) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    auto now = std::make_shared<qint64>(1000000);
    client.set_monotonic_clock([now] { return *now; });
    const QString never = client.send_request("test.silent", {});
    *now += 4000;
    const QString accepted = client.send_request("test.accept", {{"delay_ms", 60000}});
    ASSERT_TRUE(wait_until([&] { return rec.log.contains("accepted:" + accepted); }));
    auto wait_tick = [&] { test::spin_for(1100); };
    *now += 1000; // never: 5000 ms, accepted: 1000 ms since acceptance
    wait_tick();
    ASSERT_EQ(rec.slow.size(), 1);
    EXPECT_EQ(std::get<0>(rec.slow.at(0)), never);
    EXPECT_EQ(std::get<1>(rec.slow.at(0)), 5000);
    EXPECT_EQ(std::get<2>(rec.slow.at(0)), 2);
    *now += 4000; // accepted: 5000 ms since acceptance (9000 since written)
    wait_tick();
    ASSERT_EQ(rec.slow.size(), 2);
    EXPECT_EQ(std::get<0>(rec.slow.at(1)), accepted);
    *now += 26000; // never: 35000 ms
    wait_tick();
    ASSERT_EQ(rec.slow.size(), 3);
    EXPECT_EQ(std::get<0>(rec.slow.at(2)), never);
    EXPECT_EQ(std::get<1>(rec.slow.at(2)), 35000);
}

TEST_F(AsyncClientTest, InheritedClientRefusesToSendInTheChildProcess) {
    auto peer = start_peer();
    connect_client();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
    const QString pending = client.send_request("test.silent", {});
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // In the child: the object belongs to the parent.
        QStringList errors;
        int finished = 0;
        QObject::connect(&client, &LocalRpcAsyncClient::transport_error, [&](const QString& e) { errors << e; });
        QObject::connect(&client, &LocalRpcAsyncClient::request_finished, [&](const RpcResponse&) { ++finished; });
        const QString id = client.send_request("test.echo", {});
        const bool ok = id.isEmpty() && errors == QStringList{"Inherited IPC channels require a fresh connection."} &&
                        finished == 0 && !client.is_connected();
        const char result = ok ? 'y' : 'n';
        (void)!::write(report[1], &result, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char result = 0;
    ASSERT_EQ(::read(report[0], &result, 1), 1);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(result, 'y');
    // The parent's connection is untouched by the child's refusal.
    EXPECT_TRUE(client.is_connected());
    EXPECT_FALSE(rec.finished_for(pending).has_value());
}

} // namespace
} // namespace zorvan::desktop::ipc
