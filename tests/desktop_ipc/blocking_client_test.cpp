#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "fake_agent.h"
#include "ipc_test_support.h"

#include <QElapsedTimer>
#include <QThread>
#include <QUuid>

namespace zorvan::desktop::ipc {
namespace {

const QByteArray kSecret(32, '\x31');
const QString kEndpoint = QStringLiteral("cloud.zorvanta.desktop.agent.blocking-test");

class BlockingClientTest : public test::IsolatedRuntime {
protected:
    std::unique_ptr<test::PythonPeer> start_peer(bool with_secret = true) {
        QStringList arguments{"server", "--endpoint", kEndpoint};
        if (with_secret) arguments << "--secret" << encode_ipc_secret(kSecret);
        auto peer = std::make_unique<test::PythonPeer>(arguments);
        EXPECT_FALSE(peer->next_line().value("ready").toString().isEmpty());
        return peer;
    }
};

TEST_F(BlockingClientTest, DeadEndpointAnswersWithinTheConnectTimeout) {
    for (const QByteArray& secret : {kSecret, QByteArray()}) {
        SCOPED_TRACE(secret.size());
        QElapsedTimer elapsed;
        elapsed.start();
        const RpcResponse response = call_blocking_once(kEndpoint, "agent.hello", {}, 300, 300, secret);
        EXPECT_LT(elapsed.elapsed(), 300);
        EXPECT_FALSE(response.valid);
        EXPECT_FALSE(response.parse_error.isEmpty());
        EXPECT_TRUE(response.id.isEmpty());
    }
    LocalRpcBlockingClient never_connected;
    EXPECT_EQ(never_connected.call_blocking("agent.hello", {}, 100).parse_error, "IPC client is not connected");
}

TEST_F(BlockingClientTest, FirstCallHandshakesReconnectsOnceAndLaterCallsSendAtOnce) {
    auto peer = start_peer();
    LocalRpcBlockingClient client;
    client.set_auth_secret(kSecret);
    QString error;
    ASSERT_TRUE(client.connect_blocking(kEndpoint, 2000, &error)) << error.toStdString();
    RpcResponse first = client.call_blocking("test.echo", {{"n", 1}}, 3000);
    ASSERT_TRUE(first.valid) << first.parse_error.toStdString();
    EXPECT_EQ(first.result.value("n").toInt(), 1);
    const RpcResponse second = client.call_blocking("test.echo", {{"n", 2}}, 3000);
    EXPECT_EQ(second.result.value("n").toInt(), 2);
    int hellos = 0;
    QStringList methods;
    while (methods.size() < 2) {
        const QJsonObject line = peer->next_line(3000);
        ASSERT_FALSE(line.isEmpty());
        if (line.value("received") == "ipc_crypto.client_hello") ++hellos;
        if (line.contains("method")) {
            methods << line.value("method").toString();
            EXPECT_TRUE(line.value("signed").toBool());
        }
    }
    EXPECT_EQ(hellos, 2);  // the main endpoint, then again after the one reconnection
    EXPECT_EQ(methods, (QStringList{"test.echo", "test.echo"}));  // no agent.hello of its own
}

TEST_F(BlockingClientTest, AnswerCases) {
    auto peer = start_peer();
    struct Case {
        const char* method;
        bool valid;
        const char* parse_error;
    };
    const std::vector<Case> cases = {
        {"test.accept", true, ""},
        {"test.wrong_secret", false, "IPC authentication failed."},
        {"test.stale", false, "IPC authentication timestamp is stale."},
        {"test.tampered", false, "IPC encrypted frame authentication failed."},
        {"test.silent", false, "IPC request timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        QElapsedTimer elapsed;
        elapsed.start();
        const RpcResponse response =
            call_blocking_once(kEndpoint, c.method, {{"answer", 42}}, 2000, 700, kSecret);
        EXPECT_EQ(response.valid, c.valid);
        EXPECT_EQ(response.parse_error, QString::fromLatin1(c.parse_error));
        if (c.valid) {
            EXPECT_FALSE(response.accepted);  // the inner final response of the completion event
            EXPECT_EQ(response.result.value("answer").toInt(), 42);
        }
        // Only the silent one waits for the whole call time-out.
        EXPECT_LT(elapsed.elapsed(), QByteArray(c.method) == "test.silent" ? 3000 : 2000);
    }
}

TEST_F(BlockingClientTest, PlainFramesWithoutAValidSecret) {
    auto peer = start_peer(false);
    const RpcResponse response = call_blocking_once(kEndpoint, "test.echo", {{"plain", true}}, 1000, 1000, {});
    ASSERT_TRUE(response.valid) << response.parse_error.toStdString();
    EXPECT_TRUE(response.result.value("plain").toBool());
    EXPECT_FALSE(peer->line_where([](const QJsonObject& l) { return l.contains("method"); }).value("signed").toBool());
}

TEST_F(BlockingClientTest, SkipsOtherIdsAndEventsUntilItsOwnAnswerOrTheTimeout) {
    // The agent runs on its own thread so that the blocking waits have a peer.
    QThread thread;
    QObject context;
    context.moveToThread(&thread);
    thread.start();
    test::FakeAgent* agent = nullptr;
    QMetaObject::invokeMethod(&context, [&] {
        agent = new test::FakeAgent(kEndpoint, kSecret);
        agent->set_handler([&](const QJsonObject& request) {
            agent->send_event("agent.snapshotChanged");
            agent->send(sign_ipc_response(make_success_response("someone-else", {}), kSecret));
            if (request_method(request) == "test.answer") {
                return make_success_response(request_id(request), {{"mine", true}});
            }
            return QJsonObject();
        });
    }, Qt::BlockingQueuedConnection);
    const RpcResponse answered = call_blocking_once(kEndpoint, "test.answer", {}, 1000, 2000, kSecret);
    EXPECT_TRUE(answered.result.value("mine").toBool()) << answered.parse_error.toStdString();
    QElapsedTimer elapsed;
    elapsed.start();
    const RpcResponse unanswered = call_blocking_once(kEndpoint, "test.other", {}, 1000, 400, kSecret);
    EXPECT_EQ(unanswered.parse_error, "IPC request timed out");
    EXPECT_GE(elapsed.elapsed(), 400);
    QMetaObject::invokeMethod(&context, [&] { delete agent; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

TEST_F(BlockingClientTest, EnrolledConnectionGoesToTheIngressEndpointButBindsTheMainEndpoint) {
    QThread thread;
    QObject context;
    context.moveToThread(&thread);
    thread.start();
    PeerEnrollmentServer* enrollment = nullptr;
    std::vector<std::unique_ptr<test::FakeAgent>> ingress_agents;
    QMetaObject::invokeMethod(&context, [&] {
        enrollment = new PeerEnrollmentServer();
        enrollment->start(kEndpoint, kSecret, "i", "g", [&](const std::shared_ptr<PeerEnrollmentTicket>&) {
            const QString ingress = make_ingress_endpoint_name();
            ingress_agents.push_back(std::make_unique<test::FakeAgent>(kEndpoint, kSecret, ingress));
            ingress_agents.back()->set_handler(
                [](const QJsonObject& r) { return make_success_response(request_id(r), {{"via", "ingress"}}); });
            return std::optional(PeerEnrollmentGrant{ingress, QUuid::createUuid().toString(QUuid::WithoutBraces)});
        });
    }, Qt::BlockingQueuedConnection);
    const RpcResponse response = call_blocking_once(kEndpoint, "test.where", {}, 2000, 2000, kSecret);
    EXPECT_EQ(response.result.value("via").toString(), "ingress") << response.parse_error.toStdString();
    QMetaObject::invokeMethod(&context, [&] {
        EXPECT_EQ(ingress_agents.size(), 1u);  // enrolled at once: no second enrollment
        ingress_agents.clear();
        delete enrollment;
    }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

}  // namespace
}  // namespace zorvan::desktop::ipc
