// The test agent in its own process, talked to by the system's own clients, by the independent Python peer,
// and through peer enrollment grants.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "server_test_support.h"

namespace zorvan::desktop::ipc::server_test {
namespace {

QJsonArray publish_list(const QStringList& names) {
    QJsonArray events;
    for (const QString& name : names) {
        events.append(QJsonObject{{QStringLiteral("name"), name},
                                  {QStringLiteral("payload"), QJsonObject{{QStringLiteral("name"), name}}}});
    }
    return events;
}

const QStringList kDeltaNames = {QStringLiteral("agent.transferQueueChanged"),
                                 QStringLiteral("agent.relayTransfersChanged"),
                                 QStringLiteral("agent.vaultTransfersChanged")};

class ServerClients : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        QStringList arguments;
        if (GetParam()) {
            arguments << QStringLiteral("--process-registry");
        }
        agent = std::make_unique<AgentProcess>(endpoint, secret, arguments);
        QString error;
        ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    }

    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
    QByteArray secret = test_secret();
    std::unique_ptr<AgentProcess> agent;
};

TEST_P(ServerClients, TheAsyncClientCompletesItsHandshakesAndGetsRepliesAndEvents) {
    LocalRpcAsyncClient client;
    std::vector<RpcResponse> finished;
    std::vector<RpcEvent> events;
    bool connected = false;
    QObject::connect(&client, &LocalRpcAsyncClient::connection_changed, [&](bool up) { connected = up; });
    QObject::connect(&client, &LocalRpcAsyncClient::request_finished,
                     [&](const RpcResponse& response) { finished.push_back(response); });
    QObject::connect(&client, &LocalRpcAsyncClient::event_received,
                     [&](const RpcEvent& event) { events.push_back(event); });
    client.set_auth_secret(secret);
    client.connect_to_endpoint(endpoint);
    ASSERT_TRUE(wait_until([&]() { return connected; }, 8000));

    const QString echo = client.send_request(QStringLiteral("test.echo"), QJsonObject{{QStringLiteral("v"), 42}});
    const QString publish = client.send_request(QStringLiteral("test.publish"),
                                                QJsonObject{{QStringLiteral("events"), publish_list(kDeltaNames)}});
    ASSERT_TRUE(wait_until([&]() { return finished.size() == 2 && events.size() == 3; }, 8000));
    EXPECT_EQ(finished[0].id, echo);
    EXPECT_TRUE(finished[0].valid && finished[0].ok);
    EXPECT_EQ(finished[0].result.value(QStringLiteral("v")).toInt(), 42);
    EXPECT_EQ(finished[1].id, publish);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_TRUE(events[i].valid);
        EXPECT_EQ(events[i].event, kDeltaNames[static_cast<int>(i)]);
    }
    EXPECT_TRUE(client.is_connected());
    client.stop();
}

TEST_P(ServerClients, TheBlockingClientGetsTheFinalAnswerOfAnAcceptedRequest) {
    const RpcResponse hello = call_blocking_once(endpoint, QStringLiteral("agent.hello"), {}, 3000, 3000, secret);
    ASSERT_TRUE(hello.valid) << hello.parse_error.toStdString();
    EXPECT_FALSE(hello.result.value(QStringLiteral("sha256")).toString().isEmpty());

    const RpcResponse echo = call_blocking_once(endpoint, QStringLiteral("test.echo"),
                                                QJsonObject{{QStringLiteral("v"), 7}}, 3000, 3000, secret);
    ASSERT_TRUE(echo.valid) << echo.parse_error.toStdString();
    EXPECT_FALSE(echo.accepted);
    EXPECT_EQ(echo.result.value(QStringLiteral("v")).toInt(), 7);

    const RpcResponse unknown = call_blocking_once(endpoint, QStringLiteral("nope.nothing"), {}, 3000, 3000, secret);
    EXPECT_EQ(unknown.error_code, QStringLiteral("method_not_found"));
    EXPECT_EQ(unknown.error_message, QStringLiteral("Unknown agent method"));
}

TEST_P(ServerClients, TheIndependentPythonPeerTalksToTheAgent) {
    QProcess python;
    const QJsonObject publish{{QStringLiteral("events"), publish_list(kDeltaNames)}};
    QStringList arguments{
        QStringLiteral(ZV_SOURCE_DIR "/tests/support/ipc_peer/zv_ipc_peer.py"),
        QStringLiteral("client"),
        QStringLiteral("--endpoint"),
        endpoint,
        QStringLiteral("--secret"),
        QString::fromLatin1(encode_base64url(secret)),
        QStringLiteral("--call"),
        QStringLiteral("test.echo={\"v\":5}"),
        QStringLiteral("--call"),
        QStringLiteral("test.publish=") + QString::fromUtf8(QJsonDocument(publish).toJson(QJsonDocument::Compact)),
        QStringLiteral("--call"),
        QStringLiteral("test.delay={\"ms\":300}")};
    const bool enrolls = GetParam(); // an agent that accounts peer processes grants the peer an ingress endpoint
    if (enrolls) {
        arguments << QStringLiteral("--enroll");
    }
    python.start(QStringLiteral("/usr/bin/python3"), arguments);
    ASSERT_TRUE(python.waitForFinished(20000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();

    std::vector<QJsonObject> received;
    bool granted = false;
    for (const QByteArray& line : python.readAllStandardOutput().split('\n')) {
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        EXPECT_TRUE(record.value(QStringLiteral("auth_error")).isNull()) << line.toStdString();
        if (record.value(QStringLiteral("role")).toString() == QStringLiteral("enroll")) {
            granted = record.value(QStringLiteral("status")).toString() == QStringLiteral("granted");
            continue;
        }
        received.push_back(record.value(QStringLiteral("received")).toObject());
    }
    QStringList event_names;
    bool echoed = false;
    for (const QJsonObject& message : received) {
        if (is_request_completed_event(message)) {
            const QJsonObject inner =
                message.value(QStringLiteral("payload")).toObject().value(QStringLiteral("response")).toObject();
            echoed = echoed || inner.value(QStringLiteral("result")).toObject().value(QStringLiteral("v")).toInt() == 5;
        } else if (is_event_message(message)) {
            event_names << message.value(QStringLiteral("event")).toString();
        }
    }
    EXPECT_TRUE(echoed);
    EXPECT_EQ(event_names, kDeltaNames);
    EXPECT_EQ(granted, enrolls);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutEnrollment, ServerClients, ::testing::Bool());

// Peer enrollment against an agent that accounts peer processes: the test process enrolls, so it is the
// captured process that may use the granted ingress endpoint.
class ServerGrants : public ::testing::Test {
protected:
    void SetUp() override {
        agent = std::make_unique<AgentProcess>(endpoint, secret, QStringList{QStringLiteral("--process-registry")});
        QString error;
        ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    }

    QString enroll(int timeout_ms = 3000) {
        const PeerEnrollmentResult result = enroll_peer_blocking(endpoint, secret, timeout_ms);
        EXPECT_EQ(result.status, PeerEnrollmentStatus::enrolled);
        return result.endpoint;
    }

    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
    QByteArray secret = test_secret();
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(ServerGrants, AGrantedPeerThatAuthenticatesLeavesCustodyAndOutlivesItsTicket) {
    const QString ingress = enroll(600);
    ASSERT_TRUE(ingress.startsWith(QStringLiteral("zv-ingress-win-")));
    RawPeer peer(endpoint, secret, ingress);
    ASSERT_TRUE(peer.connect_to_agent());
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.read_response(peer.send_request(QStringLiteral("agent.hello"))).has_value());
    QThread::msleep(900); // well past the 600 ms ticket deadline and many sweeps
    EXPECT_TRUE(peer.is_connected());
    EXPECT_TRUE(peer.read_response(peer.send_request(QStringLiteral("test.echo"))).has_value());
}

TEST_F(ServerGrants, AGrantedPeerThatStaysSilentIsClosedWhenItsTicketExpires) {
    const QString ingress = enroll(500);
    RawPeer peer(endpoint, secret, ingress);
    ASSERT_TRUE(peer.connect_to_agent());
    ASSERT_TRUE(peer.handshake());
    EXPECT_TRUE(peer.wait_disconnected(kServerWaitMs)) << "identity_expired";
}

// Connects to a socket from another process and reports how that ended.
QString knock_from_other_process(const QString& path) {
    QProcess knock;
    knock.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"),
                                                     QStringLiteral("import socket,sys\n"
                                                                    "s=socket.socket(socket.AF_UNIX)\n"
                                                                    "try:\n s.connect(sys.argv[1])\n"
                                                                    "except OSError:\n print('refused'); sys.exit(0)\n"
                                                                    "s.settimeout(3)\n"
                                                                    "print('closed' if s.recv(1)==b'' else 'data')\n"),
                                                     path});
    knock.waitForFinished(10000);
    return QString::fromUtf8(knock.readAllStandardOutput()).trimmed();
}

TEST_F(ServerGrants, ConnectionsFromOtherProcessesAreRefusedAndTheFourthDropsTheGrant) {
    const QString ingress = enroll(3000);
    const QString path = local_socket_path_for_endpoint(ingress);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(knock_from_other_process(path), QStringLiteral("closed")) << "not the enrolled process";
    }
    EXPECT_EQ(knock_from_other_process(path), QStringLiteral("refused")) << "the fourth refusal dropped the grant";
}

TEST_F(ServerGrants, TheEnrolledProcessIsAdmittedAfterThreeRefusals) {
    const QString ingress = enroll(3000);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(knock_from_other_process(local_socket_path_for_endpoint(ingress)), QStringLiteral("closed"));
    }
    RawPeer peer(endpoint, secret, ingress);
    ASSERT_TRUE(peer.connect_to_agent());
    ASSERT_TRUE(peer.handshake());
    EXPECT_TRUE(peer.read_response(peer.send_request(QStringLiteral("agent.hello"))).has_value());
}

TEST_F(ServerGrants, AtMostThirtyTwoGrantsArePendingUntilTheirTicketsExpire) {
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(enroll_peer_blocking(endpoint, secret, 800).status, PeerEnrollmentStatus::enrolled) << i;
    }
    EXPECT_EQ(enroll_peer_blocking(endpoint, secret, 800).status, PeerEnrollmentStatus::failed);
    // Unused grants are swept once their tickets' deadlines pass; the tickets themselves are free once their
    // capture connections are gone (at most 3000 ms). Then there is room again.
    QElapsedTimer waited;
    waited.start();
    const bool enrolled =
        wait_until([&] { return enroll_peer_blocking(endpoint, secret, 800).status == PeerEnrollmentStatus::enrolled; },
                   6000, 100);
    EXPECT_TRUE(enrolled);
    EXPECT_LT(waited.elapsed(), 4500);
}

TEST_F(ServerGrants, TwoProcessesMakingFreshConnectionsTogetherAllEnroll) {
    // 48 enrollments in one burst: more than the 32 tickets that may be live at once, so each ticket has to
    // be free as soon as its capture connection is gone; fewer than the 128 nonces one run remembers.
    constexpr int kCallsPerProcess = 24;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZV_TEST_AGENT_SECRET_HEX"), QString::fromLatin1(secret.toHex()));
    std::vector<std::unique_ptr<QProcess>> callers;
    for (int i = 0; i < 2; ++i) {
        auto caller = std::make_unique<QProcess>();
        caller->setProcessEnvironment(environment);
        caller->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        caller->start(test_ipc_caller_path(), {QStringLiteral("--endpoint"), endpoint, QStringLiteral("--calls"),
                                               QString::number(kCallsPerProcess)});
        ASSERT_TRUE(caller->waitForReadyRead(10000));
        ASSERT_EQ(caller->readLine().trimmed(), QByteArray("ready"));
        callers.push_back(std::move(caller));
    }
    for (const auto& caller : callers) {
        caller->write("go\n");
    }
    for (const auto& caller : callers) {
        ASSERT_TRUE(caller->waitForFinished(30000));
        EXPECT_EQ(caller->readAllStandardOutput().trimmed(),
                  QByteArray("done ") + QByteArray::number(kCallsPerProcess));
        EXPECT_EQ(caller->exitCode(), 0);
    }
}

TEST_F(ServerGrants, ASecretChangeRevokesCustodyPeersAtOnce) {
    const QString ingress = enroll(3000);
    RawPeer custody_peer(endpoint, secret, ingress);
    ASSERT_TRUE(custody_peer.connect_to_agent());
    QThread::msleep(100);
    ASSERT_TRUE(custody_peer.is_connected());

    RawPeer changer(endpoint, secret);
    ASSERT_TRUE(changer.connect_to_agent());
    ASSERT_TRUE(changer.handshake());
    ASSERT_TRUE(changer
                    .read_response(changer.send_request(
                        QStringLiteral("test.setSecret"),
                        QJsonObject{{QStringLiteral("secret_hex"), QString::fromLatin1(secret.toHex())}}))
                    .has_value());
    EXPECT_TRUE(custody_peer.wait_disconnected(kServerWaitMs)) << "identity_revoked";
    EXPECT_TRUE(changer.is_connected()) << "a peer that came without a grant stays connected";
}

} // namespace
} // namespace zorvan::desktop::ipc::server_test
