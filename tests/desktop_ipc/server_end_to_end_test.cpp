// The test agent in its own process, reached over its real socket by a raw peer.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "server_test_support.h"

namespace zorvan::desktop::ipc::server_test {
namespace {

class ServerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        agent = std::make_unique<AgentProcess>(endpoint, secret);
        QString error;
        ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    }

    std::unique_ptr<RawPeer> connected_peer() {
        auto peer = std::make_unique<RawPeer>(endpoint, secret);
        EXPECT_TRUE(peer->connect_to_agent());
        EXPECT_TRUE(peer->handshake());
        return peer;
    }

    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
    QByteArray secret = test_secret();
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(ServerEndToEnd, HelloIsAnsweredByTheControlStepWithTheAgentsOwnDigest) {
    auto peer = connected_peer();
    const QString id = peer->send_request(QStringLiteral("agent.hello"));
    const auto response = peer->read_response(id);
    ASSERT_TRUE(response.has_value());
    EXPECT_TRUE(response->value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(response->contains(QStringLiteral("accepted")));
    const QJsonObject result = result_of(*response);
    QFile executable(result.value(QStringLiteral("executable_path")).toString());
    ASSERT_TRUE(executable.open(QIODevice::ReadOnly));
    const QByteArray digest = QCryptographicHash::hash(executable.readAll(), QCryptographicHash::Sha256).toHex();
    EXPECT_EQ(result.value(QStringLiteral("sha256")).toString(), QString::fromLatin1(digest));
}

TEST_F(ServerEndToEnd, RuntimeMethodsAreAcceptedThenCompletedToTheRequesterOnlyNumberedPerServer) {
    auto requester = connected_peer();
    auto bystander = connected_peer();
    // The bystander becomes authenticated, so it would receive broadcast events.
    ASSERT_TRUE(bystander->read_response(bystander->send_request(QStringLiteral("agent.hello"))).has_value());

    for (int expected_sequence = 1; expected_sequence <= 3; ++expected_sequence) {
        SCOPED_TRACE(expected_sequence);
        const QString id =
            requester->send_request(QStringLiteral("test.echo"), QJsonObject{{QStringLiteral("n"), expected_sequence}});
        const auto accepted = requester->read_message();
        ASSERT_TRUE(accepted.has_value());
        EXPECT_EQ(accepted->value(QStringLiteral("id")).toString(), id);
        EXPECT_TRUE(accepted->value(QStringLiteral("accepted")).toBool());
        EXPECT_EQ(result_of(*accepted), (QJsonObject{{QStringLiteral("accepted"), true}}));

        const auto completed = requester->read_message();
        ASSERT_TRUE(completed.has_value());
        ASSERT_TRUE(is_request_completed_event(*completed));
        EXPECT_EQ(completed->value(QStringLiteral("sequence")).toInteger(), expected_sequence);
        EXPECT_EQ(result_of(*completed).value(QStringLiteral("n")).toInt(), expected_sequence);
    }
    EXPECT_FALSE(bystander->read_message(300).has_value()) << "the completion must reach the requester only";
    EXPECT_TRUE(bystander->is_connected());
}

TEST_F(ServerEndToEnd, RefusedProofsAreAnsweredAndTheConnectionStays) {
    auto peer = connected_peer();
    struct Case {
        const char* name;
        QJsonObject request;
        QString expected_code;
    };
    const QJsonObject signed_hello =
        sign_ipc_request(make_request(QStringLiteral("replayed"), QStringLiteral("agent.hello"), {}), secret);
    QJsonObject tampered = sign_ipc_request(
        make_request(QStringLiteral("tampered"), QStringLiteral("test.echo"), QJsonObject{{QStringLiteral("a"), 1}}),
        secret);
    tampered.insert(QStringLiteral("params"), QJsonObject{{QStringLiteral("a"), 2}});
    const std::vector<Case> cases = {
        {"unsigned", make_request(QStringLiteral("u1"), QStringLiteral("agent.hello"), {}),
         QStringLiteral("ipc_auth_required")},
        {"other secret",
         sign_ipc_request(make_request(QStringLiteral("o1"), QStringLiteral("agent.hello"), {}), test_secret('z')),
         QStringLiteral("ipc_auth_failed")},
        {"tampered params", tampered, QStringLiteral("ipc_auth_failed")},
        {"first use", signed_hello, QString()},
        {"replay", signed_hello, QStringLiteral("ipc_auth_replay")},
        {"missing method",
         sign_ipc_request(QJsonObject{{QStringLiteral("protocol"), 1}, {QStringLiteral("id"), QStringLiteral("m1")}},
                          secret),
         QStringLiteral("invalid_request")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->send_object(c.request);
        const auto response = peer->read_message();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(error_code_of(*response), c.expected_code);
        EXPECT_EQ(response->value(QStringLiteral("id")).toString(), c.request.value(QStringLiteral("id")).toString());
        EXPECT_TRUE(peer->is_connected());
    }
}

TEST_F(ServerEndToEnd, ControlAndRuntimeOutcomes) {
    auto peer = connected_peer();
    struct Case {
        const char* name;
        QString method;
        QString expected_code;
    };
    const std::vector<Case> cases = {
        {"unregistered method", QStringLiteral("nope.nothing"), QStringLiteral("method_not_found")},
        {"runtime answers once although it completes twice", QStringLiteral("test.completeTwice"), QString()},
        {"echo", QStringLiteral("test.echo"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QJsonObject> others;
        const QString id = peer->send_request(c.method);
        const auto response = peer->read_response(id, 5000, &others);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(error_code_of(*response), c.expected_code);
        if (c.method == QStringLiteral("test.completeTwice")) {
            EXPECT_EQ(result_of(*response).value(QStringLiteral("call")).toInt(), 1);
        }
    }
    // Nothing else arrives: the second completion of test.completeTwice was dropped.
    EXPECT_FALSE(peer->read_message(300).has_value());
}

TEST_F(ServerEndToEnd, TheRequestAfter256PendingGetsBackpressureUntilOneFinishes) {
    // 16 peers hold 16 requests each: a peer that pipelines more acknowledgements than its accepted-reply lane
    // holds (16), or gets more completions at once than its queue holds (32), is closed by design.
    std::vector<std::unique_ptr<RawPeer>> holders;
    for (int p = 0; p < 16; ++p) {
        holders.push_back(connected_peer());
        for (int i = 0; i < 16; ++i) {
            const QString id = holders.back()->send_request(QStringLiteral("test.hold"));
            const auto acknowledgement = holders.back()->read_message();
            ASSERT_TRUE(acknowledgement.has_value()) << p << "/" << i;
            ASSERT_EQ(acknowledgement->value(QStringLiteral("id")).toString(), id);
            ASSERT_TRUE(acknowledgement->value(QStringLiteral("accepted")).toBool());
        }
    }
    auto peer = connected_peer();
    const QString refused = peer->send_request(QStringLiteral("test.echo"));
    const auto backpressure = peer->read_response(refused);
    ASSERT_TRUE(backpressure.has_value());
    EXPECT_EQ(error_code_of(*backpressure), QStringLiteral("ipc_backpressure"));
    EXPECT_TRUE(backpressure->value(QStringLiteral("error")).toObject().value(QStringLiteral("retryable")).toBool());
    EXPECT_EQ(backpressure->value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
              QStringLiteral("Too many pending UI requests"));

    // Control-plane methods are refused as well: admission comes before the control step.
    const QString hello = peer->send_request(QStringLiteral("agent.hello"));
    ASSERT_EQ(error_code_of(*peer->read_response(hello)), QStringLiteral("ipc_backpressure"));

    // Releasing the held requests completes all 256 and makes room again.
    agent->command("release");
    for (auto& holder : holders) {
        for (int completed = 0; completed < 16; ++completed) {
            const auto message = holder->read_message();
            ASSERT_TRUE(message.has_value()) << completed;
            ASSERT_TRUE(is_request_completed_event(*message));
        }
    }
    const auto admitted = peer->read_response(peer->send_request(QStringLiteral("agent.hello")));
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(error_code_of(*admitted), QString());
}

TEST_F(ServerEndToEnd, EventsReachAuthenticatedPeersInPublicationOrder) {
    auto subscriber = connected_peer();
    auto silent = connected_peer(); // encrypted but never authenticated: gets no events
    ASSERT_TRUE(subscriber->read_response(subscriber->send_request(QStringLiteral("agent.hello"))).has_value());

    QJsonArray events;
    const QStringList names = {QStringLiteral("agent.transferQueueChanged"),
                               QStringLiteral("agent.relayTransfersChanged"),
                               QStringLiteral("agent.vaultTransfersChanged")};
    for (const QString& name : names) {
        events.append(QJsonObject{{QStringLiteral("name"), name},
                                  {QStringLiteral("payload"), QJsonObject{{QStringLiteral("name"), name}}}});
    }
    auto publisher = connected_peer();
    std::vector<QJsonObject> seen_by_publisher;
    ASSERT_TRUE(publisher
                    ->read_response(publisher->send_request(QStringLiteral("test.publish"),
                                                            QJsonObject{{QStringLiteral("events"), events}}),
                                    5000, &seen_by_publisher)
                    .has_value());

    qint64 last_sequence = 0;
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const auto event = subscriber->read_message();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->value(QStringLiteral("event")).toString(), name);
        EXPECT_GT(event->value(QStringLiteral("sequence")).toInteger(), last_sequence);
        last_sequence = event->value(QStringLiteral("sequence")).toInteger();
    }
    EXPECT_FALSE(silent->read_message(300).has_value());
    EXPECT_TRUE(silent->is_connected());
}

} // namespace
} // namespace zorvan::desktop::ipc::server_test
