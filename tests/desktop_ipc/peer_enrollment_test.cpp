#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "fake_agent.h"
#include "ipc_test_support.h"
#include "wire_vectors.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QUuid>

#include <unistd.h>

namespace zorvan::desktop::ipc {
namespace {

using test::wait_until;

const QByteArray kSecret(32, '\x42');
const QString kEndpoint = QStringLiteral("cloud.zorvanta.desktop.agent.enroll-test");

TEST(PeerEnrollmentNames, MatchTheIndependentPeer) {
    const QJsonObject v = test::wire_vectors();
    const QJsonObject e = v.value("enrollment").toObject();
    const QByteArray secret = test::b64url(v.value("secret"));
    const QString endpoint = v.value("endpoint").toString();
    EXPECT_EQ(peer_enrollment_key(secret, endpoint), test::b64url(e.value("key")));
    EXPECT_EQ(peer_capture_endpoint_name(endpoint), e.value("capture_endpoint").toString());
    EXPECT_EQ(peer_enrollment_domain(), "ipc.peer.enrollment.windows.v1");
    const QString ingress = make_ingress_endpoint_name();
    EXPECT_EQ(ingress.size(), 51);
    EXPECT_TRUE(ingress.startsWith("zv-ingress-win-"));
    EXPECT_FALSE(QUuid::fromString(ingress.mid(15)).isNull());
}

TEST(PeerEnrollmentNames, LineFramingCases) {
    struct Case {
        const char* name;
        QByteArray line;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"object and LF", "{\"a\":1}\n", true},
        {"no LF", "{\"a\":1}", false},
        {"two LF", "{\"a\":1}\n\n", false},
        {"array", "[]\n", false},
        {"4096 bytes", "{\"a\":\"" + QByteArray(4096 - 9, 'x') + "\"}\n", true},
        {"4097 bytes", "{\"a\":\"" + QByteArray(4097 - 9, 'x') + "\"}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_enrollment_line(c.line).has_value(), c.ok);
    }
}

// A capture endpoint that records the request line and answers with whatever
// the test builds from it.
class CaptureDouble {
public:
    using Answer = std::function<QByteArray(const QJsonObject& request)>;
    explicit CaptureDouble(Answer answer) : answer_(std::move(answer)) {
        server_.listen(local_socket_path_for_endpoint(peer_capture_endpoint_name(kEndpoint)));
        QObject::connect(&server_, &QLocalServer::newConnection, [this] {
            QLocalSocket* socket = server_.nextPendingConnection();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                line_ += socket->readAll();
                if (!line_.endsWith('\n')) return;
                request = parse_enrollment_line(line_).value_or(QJsonObject());
                line_size = line_.size();
                const QByteArray reply = answer_(request);
                if (reply.isEmpty()) {
                    socket->disconnectFromServer();
                } else if (reply != "silent") {
                    socket->write(reply);
                    socket->flush();
                }
            });
        });
    }
    bool listening() const { return server_.isListening(); }
    QJsonObject request;
    qsizetype line_size = 0;

private:
    QLocalServer server_;
    Answer answer_;
    QByteArray line_;
};

QByteArray response_line(const QJsonObject& request, const QJsonObject& result_changes = {},
                         const QByteArray& key_override = {}, const QString& id_override = {}) {
    QJsonObject result{{"domain", peer_enrollment_domain()},
                       {"endpoint_context", kEndpoint},
                       {"endpoint", make_ingress_endpoint_name()},
                       {"grant_id", QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    for (auto it = result_changes.begin(); it != result_changes.end(); ++it) {
        result.insert(it.key(), it.value());
    }
    const QByteArray key = key_override.isEmpty() ? peer_enrollment_key(kSecret, kEndpoint) : key_override;
    const QString id = id_override.isEmpty() ? request_id(request) : id_override;
    return compact_json(sign_ipc_response(make_success_response(id, result), key)) + '\n';
}

class PeerEnrollmentClientTest : public test::IsolatedRuntime {};

PeerEnrollmentResult enroll_async(int timeout_ms = 2000) {
    PeerEnrollmentClient client;
    std::optional<PeerEnrollmentResult> outcome;
    client.start(kEndpoint, kSecret, timeout_ms, [&](PeerEnrollmentResult r) { outcome = r; });
    wait_until([&] { return outcome.has_value(); }, 8000);
    return outcome.value_or(PeerEnrollmentResult{PeerEnrollmentStatus::failed, "no callback"});
}

TEST_F(PeerEnrollmentClientTest, ResponseCheckCases) {
    struct Case {
        const char* name;
        CaptureDouble::Answer answer;
        PeerEnrollmentStatus status;
    };
    const QString prefix = QStringLiteral("zv-ingress-win-");
    const std::vector<Case> cases = {
        {"good grant", [](const QJsonObject& r) { return response_line(r); }, PeerEnrollmentStatus::enrolled},
        {"ingress suffix of 35",
         [&](const QJsonObject& r) {
             return response_line(r, {{"endpoint", prefix + QString(35, u'a')}});
         },
         PeerEnrollmentStatus::failed},
        {"ingress prefix in upper case",
         [&](const QJsonObject& r) {
             return response_line(r, {{"endpoint", prefix.toUpper() + QString(36, u'a')}});
         },
         PeerEnrollmentStatus::failed},
        {"grant id of 32",
         [](const QJsonObject& r) {
             return response_line(r, {{"grant_id", QString(32, u'g')}});
         },
         PeerEnrollmentStatus::failed},
        {"other domain",
         [](const QJsonObject& r) {
             return response_line(r, {{"domain", "ipc.other"}});
         },
         PeerEnrollmentStatus::failed},
        {"other endpoint context",
         [](const QJsonObject& r) {
             return response_line(r, {{"endpoint_context", kEndpoint + "x"}});
         },
         PeerEnrollmentStatus::failed},
        {"other id", [](const QJsonObject& r) { return response_line(r, {}, {}, "other"); },
         PeerEnrollmentStatus::failed},
        {"signed with the shared secret itself", [](const QJsonObject& r) { return response_line(r, {}, kSecret); },
         PeerEnrollmentStatus::failed},
        {"unsigned", [](const QJsonObject& r) { return compact_json(make_success_response(request_id(r), {})) + '\n'; },
         PeerEnrollmentStatus::failed},
        {"ok false",
         [](const QJsonObject& r) {
             return compact_json(sign_ipc_response(make_error_response(request_id(r), "x", "y", false),
                                                   peer_enrollment_key(kSecret, kEndpoint))) +
                    '\n';
         },
         PeerEnrollmentStatus::failed},
        {"two LF", [](const QJsonObject& r) { return response_line(r) + "\n"; }, PeerEnrollmentStatus::failed},
        {"4097 bytes without LF", [](const QJsonObject&) { return QByteArray(4097, 'x'); },
         PeerEnrollmentStatus::failed},
        {"closed without writing", [](const QJsonObject&) { return QByteArray(); }, PeerEnrollmentStatus::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureDouble capture(c.answer);
        ASSERT_TRUE(capture.listening());
        const PeerEnrollmentResult result = enroll_async();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.endpoint.startsWith("zv-ingress-win-"), c.status == PeerEnrollmentStatus::enrolled);
        // Every request is one signed line for the enrollment key.
        EXPECT_LE(capture.line_size, 4096);
        EXPECT_EQ(request_method(capture.request), "ipc.peer.enrollment.windows.v1");
        EXPECT_EQ(request_params(capture.request).value("endpoint").toString(), kEndpoint);
        IpcAuthReplayCache cache;
        EXPECT_TRUE(
            authenticate_ipc_request(capture.request, peer_enrollment_key(kSecret, kEndpoint), cache, kIpcAuthWindowMs)
                .ok);
    }
}

TEST_F(PeerEnrollmentClientTest, NoCaptureEndpointMeansNotOffered) {
    const PeerEnrollmentResult result = enroll_async();
    EXPECT_EQ(result.status, PeerEnrollmentStatus::not_offered);
    EXPECT_TRUE(result.endpoint.isEmpty());
    EXPECT_EQ(enroll_peer_blocking(kEndpoint, kSecret, 500).status, PeerEnrollmentStatus::not_offered);
}

TEST_F(PeerEnrollmentClientTest, TimeoutIsClampedToOneToThreeThousandMs) {
    test::ManualWallClock clock(1767225600000);
    struct Case {
        const char* name;
        int timeout_ms;
        qint64 low;
        qint64 high;
    };
    const std::vector<Case> cases = {
        {"0 becomes 1", 0, 0, 1},
        {"-5 becomes 1", -5, 0, 1},
        {"10000 becomes 3000", 10000, 2500, 3000},
        {"1500 stays", 1500, 1000, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureDouble capture([](const QJsonObject& r) { return response_line(r); });
        PeerEnrollmentClient client;
        bool called = false;
        client.start(kEndpoint, kSecret, c.timeout_ms, [&](PeerEnrollmentResult) { called = true; });
        wait_until([&] { return called || !capture.request.isEmpty(); }, 5000);
        if (!capture.request.isEmpty()) {
            const qint64 window =
                request_params(capture.request).value("deadline_utc_ms").toVariant().toLongLong() - clock.now();
            EXPECT_GE(window, c.low);
            EXPECT_LE(window, c.high);
        } else {
            // A 1 ms attempt may end before the socket is even written.
            EXPECT_LE(c.high, 1);
        }
        client.cancel();
    }
}

TEST_F(PeerEnrollmentClientTest, SilentCaptureFailsAtTheAttemptDeadline) {
    CaptureDouble capture([](const QJsonObject&) { return QByteArray("silent"); });
    QElapsedTimer elapsed;
    elapsed.start();
    const PeerEnrollmentResult result = enroll_async(200);
    EXPECT_EQ(result.status, PeerEnrollmentStatus::failed);
    EXPECT_GE(elapsed.elapsed(), 150);
    EXPECT_LT(elapsed.elapsed(), 2000);
}

TEST_F(PeerEnrollmentClientTest, CancelAndRestartNeverCallTheOldCallback) {
    CaptureDouble capture([](const QJsonObject&) { return QByteArray("silent"); });
    PeerEnrollmentClient client;
    int old_calls = 0;
    client.start(kEndpoint, kSecret, 100, [&](PeerEnrollmentResult) { ++old_calls; });
    client.cancel();
    std::optional<PeerEnrollmentResult> second;
    client.start(kEndpoint, kSecret, 100, [&](PeerEnrollmentResult) { ++old_calls; });
    client.start(kEndpoint, kSecret, 100, [&](PeerEnrollmentResult r) { second = r; });
    ASSERT_TRUE(wait_until([&] { return second.has_value(); }));
    test::spin_for(150);
    EXPECT_EQ(old_calls, 0);
    EXPECT_EQ(second->status, PeerEnrollmentStatus::failed);
}

TEST_F(PeerEnrollmentClientTest, BlockingAttemptEnrollsWithoutAnEventLoopOfItsOwn) {
    // The double answers from a thread of its own so that the blocking wait has a peer.
    QThread thread;
    QObject context;
    context.moveToThread(&thread);
    thread.start();
    CaptureDouble* capture = nullptr;
    QMetaObject::invokeMethod(
        &context, [&] { capture = new CaptureDouble([](const QJsonObject& r) { return response_line(r); }); },
        Qt::BlockingQueuedConnection);
    const PeerEnrollmentResult result = enroll_peer_blocking(kEndpoint, kSecret, 2000);
    EXPECT_EQ(result.status, PeerEnrollmentStatus::enrolled);
    QMetaObject::invokeMethod(
        &context, [&] { delete capture; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

// --- the capture side

class PeerEnrollmentServerTest : public test::IsolatedRuntime {
protected:
    PeerEnrollmentServer server;
    std::vector<std::shared_ptr<PeerEnrollmentTicket>> granted;
    bool keep_granted = true; // an owner that holds every ticket it was asked about
    bool start(bool grant = true) {
        return server.start(
            kEndpoint, kSecret, "instance-1", "generation-1",
            [this, grant](const std::shared_ptr<PeerEnrollmentTicket>& ticket) -> std::optional<PeerEnrollmentGrant> {
                if (keep_granted) granted.push_back(ticket);
                if (!grant) return std::nullopt;
                return PeerEnrollmentGrant{make_ingress_endpoint_name(),
                                           QUuid::createUuid().toString(QUuid::WithoutBraces)};
            });
    }
};

TEST_F(PeerEnrollmentServerTest, GrantsTheCapturedProcessToOurClient) {
    ASSERT_TRUE(start());
    const PeerEnrollmentResult result = enroll_async();
    ASSERT_EQ(result.status, PeerEnrollmentStatus::enrolled);
    ASSERT_EQ(granted.size(), 1u);
    const auto& ticket = granted.front();
    EXPECT_EQ(ticket->capture_status, 0);
    EXPECT_EQ(ticket->process_id, quint64(::getpid()));
    EXPECT_EQ(ticket->owner_instance_id, "instance-1");
    EXPECT_EQ(ticket->owner_generation_id, "generation-1");
    EXPECT_FALSE(ticket->closed.load());
    EXPECT_TRUE(ticket->request_consumed.load());
    // The deadline was shortened to the request's (at most the attempt's 2000 ms).
    EXPECT_LE(ticket->deadline.remainingTime(), 2000);
}

TEST_F(PeerEnrollmentServerTest, RefusesAShortSecretAndReplacesARunningRun) {
    EXPECT_FALSE(server.start(kEndpoint, QByteArray(31, 'x'), "i", "g", {}));
    EXPECT_EQ(enroll_async().status, PeerEnrollmentStatus::not_offered);
    ASSERT_TRUE(start());
    QLocalSocket held;
    held.connectToServer(local_socket_path_for_endpoint(peer_capture_endpoint_name(kEndpoint)));
    ASSERT_TRUE(held.waitForConnected(1000));
    ASSERT_TRUE(wait_until([&] { return server.live_ticket_count() == 1; }));
    ASSERT_TRUE(start());
    EXPECT_TRUE(wait_until([&] { return held.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_EQ(enroll_async().status, PeerEnrollmentStatus::enrolled);
}

// Raw request lines, to reach the server's checks one at a time.
bool raw_request_granted(const QJsonObject& request, const QByteArray& key, const QByteArray& suffix = "\n") {
    QLocalSocket socket;
    socket.connectToServer(local_socket_path_for_endpoint(peer_capture_endpoint_name(kEndpoint)));
    if (!socket.waitForConnected(1000)) return false;
    socket.write(compact_json(sign_ipc_request(request, key)) + suffix);
    QByteArray reply;
    wait_until(
        [&] {
            reply += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        },
        4000);
    return !reply.isEmpty();
}

TEST_F(PeerEnrollmentServerTest, RequestCheckCases) {
    test::ManualWallClock clock(1767225600000);
    ASSERT_TRUE(start());
    const QByteArray key = peer_enrollment_key(kSecret, kEndpoint);
    auto request = [&](qint64 deadline_offset, const QString& endpoint = kEndpoint,
                       const QString& method = peer_enrollment_domain()) {
        return make_request(QUuid::createUuid().toString(QUuid::WithoutBraces), method,
                            QJsonObject{{"endpoint", endpoint}, {"deadline_utc_ms", clock.now() + deadline_offset}});
    };
    struct Case {
        const char* name;
        QJsonObject request;
        QByteArray key;
        QByteArray suffix;
        bool granted;
    };
    const std::vector<Case> cases = {
        {"deadline 3000 ms ahead", request(3000), key, "\n", true},
        {"deadline 3001 ms ahead", request(3001), key, "\n", false},
        {"deadline now", request(0), key, "\n", false},
        {"deadline missing", make_request("x", peer_enrollment_domain(), {{"endpoint", kEndpoint}}), key, "\n", false},
        {"other endpoint", request(1000, kEndpoint + "2"), key, "\n", false},
        {"other method", request(1000, kEndpoint, "agent.hello"), key, "\n", false},
        {"signed with the shared secret", request(1000), kSecret, "\n", false},
        {"two lines", request(1000), key, "\n{}\n", false},
        {"over 4096 bytes",
         make_request("x", peer_enrollment_domain(),
                      {{"endpoint", kEndpoint}, {"deadline_utc_ms", clock.now() + 1000}, {"pad", QString(4200, u'p')}}),
         key, "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_request_granted(c.request, c.key, c.suffix), c.granted);
    }
}

TEST_F(PeerEnrollmentServerTest, ReplayedRequestIsRefused) {
    ASSERT_TRUE(start());
    const QByteArray key = peer_enrollment_key(kSecret, kEndpoint);
    const QJsonObject signed_request =
        sign_ipc_request(make_request("r", peer_enrollment_domain(),
                                      {{"endpoint", kEndpoint}, {"deadline_utc_ms", ipc_wall_clock_ms() + 2000}}),
                         key);
    auto send = [&] {
        QLocalSocket socket;
        socket.connectToServer(local_socket_path_for_endpoint(peer_capture_endpoint_name(kEndpoint)));
        socket.waitForConnected(1000);
        socket.write(compact_json(signed_request) + '\n');
        QByteArray reply;
        wait_until(
            [&] {
                reply += socket.readAll();
                return socket.state() == QLocalSocket::UnconnectedState;
            },
            4000);
        return reply;
    };
    EXPECT_FALSE(send().isEmpty());
    EXPECT_TRUE(send().isEmpty());
}

TEST_F(PeerEnrollmentServerTest, ThirtyThreeCapturesWhileThirtyTwoTicketsLive) {
    ASSERT_TRUE(start());
    const QString path = local_socket_path_for_endpoint(peer_capture_endpoint_name(kEndpoint));
    std::vector<std::unique_ptr<QLocalSocket>> held;
    for (int i = 0; i < 32; ++i) {
        held.push_back(std::make_unique<QLocalSocket>());
        held.back()->connectToServer(path);
        ASSERT_TRUE(held.back()->waitForConnected(1000));
    }
    ASSERT_TRUE(wait_until([&] { return server.live_ticket_count() == 32; }));
    QLocalSocket extra;
    extra.connectToServer(path);
    ASSERT_TRUE(extra.waitForConnected(1000));
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(wait_until([&] { return extra.state() == QLocalSocket::UnconnectedState; }, 2000));
    EXPECT_LT(elapsed.elapsed(), 1000); // aborted at once, not after the 3000 ms capture life
    EXPECT_EQ(server.live_ticket_count(), 32);
}

TEST_F(PeerEnrollmentServerTest, ATicketNobodyHoldsIsFreedWhenItsCaptureConnectionEnds) {
    keep_granted = false;
    ASSERT_TRUE(start());
    const QString path = local_socket_path_for_endpoint(peer_capture_endpoint_name(kEndpoint));
    auto request = [] {
        return make_request(QUuid::createUuid().toString(QUuid::WithoutBraces), peer_enrollment_domain(),
                            {{"endpoint", kEndpoint}, {"deadline_utc_ms", ipc_wall_clock_ms() + 2000}});
    };
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"granted", [&] { EXPECT_EQ(enroll_async().status, PeerEnrollmentStatus::enrolled); }},
        {"refused", [&] { EXPECT_FALSE(raw_request_granted(request(), kSecret)); }},
        {"left without a request",
         [&] {
             QLocalSocket socket;
             socket.connectToServer(path);
             ASSERT_TRUE(socket.waitForConnected(1000));
             ASSERT_TRUE(wait_until([&] { return server.live_ticket_count() == 1; }));
             socket.abort();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(server.live_ticket_count(), 0);
        c.run();
        QElapsedTimer elapsed;
        elapsed.start();
        // Well before the 3000 ms capture life: the connection is gone, so is its claim on a slot.
        EXPECT_TRUE(wait_until([&] { return server.live_ticket_count() == 0; }, 1500));
        EXPECT_LT(elapsed.elapsed(), 1500);
    }
}

TEST_F(PeerEnrollmentServerTest, OneRunEnrollsAtMostOneHundredTwentyEightTimesPerProofWindow) {
    // Each admitted request's nonce is remembered for the 300000 ms proof window, in a cache of 128.
    test::ManualWallClock clock(1767225600000);
    keep_granted = false;
    ASSERT_TRUE(start());
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(enroll_async().status, PeerEnrollmentStatus::enrolled) << i;
    }
    EXPECT_EQ(enroll_async().status, PeerEnrollmentStatus::failed);
    clock.advance(300000);
    EXPECT_EQ(enroll_async().status, PeerEnrollmentStatus::failed) << "the first nonce expires only after the window";
    clock.advance(1);
    EXPECT_EQ(enroll_async().status, PeerEnrollmentStatus::enrolled);
}

TEST_F(PeerEnrollmentServerTest, SilentCaptureIsAbortedAfterThreeSecondsAndItsTicketClosed) {
    ASSERT_TRUE(start());
    QLocalSocket socket;
    socket.connectToServer(local_socket_path_for_endpoint(peer_capture_endpoint_name(kEndpoint)));
    ASSERT_TRUE(socket.waitForConnected(1000));
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(wait_until([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 6000));
    EXPECT_GE(elapsed.elapsed(), 2800);
    EXPECT_TRUE(wait_until([&] { return server.live_ticket_count() == 0; }));
}

TEST_F(PeerEnrollmentServerTest, IndependentPeerEnrollsAndAnotherUserOrEndedProcessIsRefused) {
    ASSERT_TRUE(start());
    const QString secret = encode_ipc_secret(kSecret);
    auto run = [&](const QStringList& extra) {
        test::PythonPeer peer(QStringList{"enroll", "--endpoint", kEndpoint, "--secret", secret} + extra);
        QJsonObject line;
        wait_until(
            [&] {
                if (peer.process().canReadLine()) line = QJsonDocument::fromJson(peer.process().readLine()).object();
                return !line.isEmpty();
            },
            8000);
        if (line.isEmpty()) ADD_FAILURE() << peer.process().readAllStandardError().toStdString();
        return line;
    };
    const QJsonObject granted_line = run({});
    EXPECT_EQ(granted_line.value("status").toString(), "granted");
    EXPECT_TRUE(granted_line.value("auth_error").isNull()); // our signed response checks out in Python
    EXPECT_EQ(granted_line.value("response").toObject().value("result").toObject().value("endpoint_context"),
              kEndpoint);
    EXPECT_EQ(run({"--deadline-ms", "4000"}).value("status").toString(), "refused");
    EXPECT_EQ(run({"--handoff"}).value("status").toString(), "refused");
    if (::geteuid() == 0) {
        EXPECT_EQ(run({"--drop-uid"}).value("status").toString(), "refused");
    }
}

} // namespace
} // namespace zorvan::desktop::ipc

namespace zorvan::desktop::ipc {
namespace {

TEST_F(PeerEnrollmentServerTest, IndependentClientTalksThroughTheGrantedIngressEndpoint) {
    std::vector<std::unique_ptr<test::FakeAgent>> agents;
    ASSERT_TRUE(server.start(kEndpoint, kSecret, "i", "g", [&](const std::shared_ptr<PeerEnrollmentTicket>&) {
        const QString ingress = make_ingress_endpoint_name();
        agents.push_back(std::make_unique<test::FakeAgent>(kEndpoint, kSecret, ingress));
        agents.back()->set_handler([](const QJsonObject& r) {
            return make_success_response(request_id(r), {{"via", "ingress"}});
        });
        return std::optional(PeerEnrollmentGrant{ingress, QUuid::createUuid().toString(QUuid::WithoutBraces)});
    }));
    test::PythonPeer peer({"client", "--enroll", "--endpoint", kEndpoint, "--secret", encode_ipc_secret(kSecret),
                           "--call", "test.where={}"});
    ASSERT_TRUE(wait_until(
        [&] {
            return peer.saw([](const QJsonObject& l) {
                return l.value("received").toObject().value("result").toObject().value("via") == "ingress";
            });
        },
        10000));
    EXPECT_TRUE(peer.saw([](const QJsonObject& l) { return l.value("status") == "granted"; }));
    EXPECT_FALSE(
        peer.saw([](const QJsonObject& l) { return l.contains("auth_error") && !l.value("auth_error").isNull(); }));
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents.front()->methods, (QStringList{"agent.hello", "test.where"}));
    EXPECT_TRUE(agents.front()->auth_errors.isEmpty());
}

} // namespace
} // namespace zorvan::desktop::ipc
