#pragma once

// One IPC connection held for as long as a test polls, as the desktop holds it. Every fresh
// connection enrolls its process anew, and the agent refuses enrollments once it remembers 128
// from the last five minutes, so a test that polls through fresh connections can run out before
// it is done, and sooner the slower the machine.

#include "support/agent_program/agent_ipc_client.h"

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_test {

class HeldConnection {
public:
    explicit HeldConnection(const AgentIpcClient& client) {
        rpc_.set_auth_secret(client.key());
        QString error;
        connected_ = rpc_.connect_blocking(client.endpoint(), 10000, &error) &&
                     rpc_.perform_crypto_handshake_blocking(10000, &error);
        EXPECT_TRUE(connected_) << error.toStdString();
    }

    ipc::RpcResponse call(const QString& method, const QJsonObject& params = {}) {
        return rpc_.call_blocking(method, params, 10000);
    }

private:
    ipc::LocalRpcBlockingClient rpc_;
    bool connected_ = false;
};

} // namespace zorvan::desktop::agent_test
