// Taking, keeping and releasing the endpoint.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLocalServer>

#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "server_test_support.h"

namespace zorvan::desktop::ipc::server_test {
namespace {

class ServerEndpoint : public ::testing::Test {
protected:
    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
};

TEST_F(ServerEndpoint, AnEmptyNameIsRefusedInBothModes) {
    for (const bool dedicated : {false, true}) {
        SCOPED_TRACE(dedicated);
        LocalRpcServer server;
        server.set_dedicated_mode(dedicated);
        QString error;
        EXPECT_FALSE(server.listen(QString(), &error));
        EXPECT_EQ(error, QStringLiteral("IPC endpoint name is empty"));
        EXPECT_EQ(server.connected_client_count(), 0);
    }
}

TEST_F(ServerEndpoint, ASecondServerOnALiveEndpointFailsAndTheOwnerKeepsServing) {
    for (const bool dedicated : {false, true}) {
        SCOPED_TRACE(dedicated);
        LocalRpcServer owner;
        owner.set_dedicated_mode(dedicated);
        QString error;
        ASSERT_TRUE(owner.listen(endpoint, &error)) << error.toStdString();

        LocalRpcServer intruder;
        intruder.set_dedicated_mode(dedicated);
        EXPECT_FALSE(intruder.listen(endpoint, &error));
        EXPECT_EQ(error, QStringLiteral("IPC endpoint is already owned: %1").arg(endpoint));
        intruder.close(); // must not remove the owner's socket

        EXPECT_TRUE(QFileInfo::exists(local_socket_path_for_endpoint(endpoint)));
        EXPECT_TRUE(LocalRpcServer::endpoint_has_live_server(endpoint, 250));
        owner.close();
        EXPECT_FALSE(LocalRpcServer::endpoint_has_live_server(endpoint, 250));
    }
}

TEST_F(ServerEndpoint, AnotherProcessOwningTheEndpointIsNeverDisplaced) {
    const QByteArray secret = test_secret();
    AgentProcess agent(endpoint, secret);
    ASSERT_TRUE(agent.start());

    LocalRpcServer server;
    server.set_dedicated_mode(true);
    QString error;
    EXPECT_FALSE(server.listen(endpoint, &error));
    EXPECT_EQ(error, QStringLiteral("IPC endpoint is already owned: %1").arg(endpoint));

    RawPeer peer(endpoint, secret);
    ASSERT_TRUE(peer.connect_to_agent());
    ASSERT_TRUE(peer.handshake());
    EXPECT_TRUE(peer.read_response(peer.send_request(QStringLiteral("agent.hello"))).has_value());

    // A second agent process fails the same way and says so.
    AgentProcess second(endpoint, secret);
    QString second_output;
    EXPECT_FALSE(second.start(&second_output));
    EXPECT_TRUE(second_output.contains(QStringLiteral("IPC endpoint is already owned: %1").arg(endpoint)))
        << second_output.toStdString();
}

TEST_F(ServerEndpoint, AStaleSocketLeftByAKilledServerIsReclaimed) {
    AgentProcess agent(endpoint, test_secret());
    ASSERT_TRUE(agent.start());
    agent.kill_hard();
    const QString path = local_socket_path_for_endpoint(endpoint);
    ASSERT_TRUE(QFileInfo::exists(path)) << "a killed server leaves its socket file behind";
    EXPECT_FALSE(LocalRpcServer::endpoint_has_live_server(endpoint, 250));

    LocalRpcServer server;
    QString error;
    ASSERT_TRUE(server.listen(endpoint, &error)) << error.toStdString();
    EXPECT_TRUE(LocalRpcServer::endpoint_has_live_server(endpoint, 250));
    server.close();
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(ServerEndpoint, ListeningTwiceRestartsAndCloseCanBeRepeated) {
    LocalRpcServer server;
    server.close();
    server.close();
    QString error;
    ASSERT_TRUE(server.listen(endpoint, &error));
    ASSERT_TRUE(server.listen(endpoint, &error)) << error.toStdString();
    EXPECT_TRUE(LocalRpcServer::endpoint_has_live_server(endpoint, 250));
    server.close();
    server.close();
    EXPECT_FALSE(LocalRpcServer::endpoint_has_live_server(endpoint, 250));
}

TEST_F(ServerEndpoint, LateSettersAreIgnoredWhileListening) {
    LocalRpcServer server;
    ASSERT_TRUE(server.listen(endpoint, nullptr));
    EXPECT_FALSE(server.set_memory_accounting(nullptr));
    server.set_dedicated_mode(true); // ignored: already listening inline
    RawPeer peer(endpoint, QByteArray());
    ASSERT_TRUE(peer.connect_to_agent());
    EXPECT_TRUE(wait_until([&]() { return server.connected_client_count() == 1; }, kServerWaitMs))
        << "an inline server counts its own peers";

    server.close();
    EXPECT_TRUE(server.set_memory_accounting(nullptr));
    server.set_dedicated_mode(true); // takes effect after close
    ASSERT_TRUE(server.listen(endpoint, nullptr));
    EXPECT_EQ(server.connected_client_count(), 0) << "dedicated mode mirrors the inner server's count";
}

} // namespace
} // namespace zorvan::desktop::ipc::server_test
