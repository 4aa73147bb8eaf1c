#pragma once

// Talks to a running test agent the way the desktop application does: the IPC key from the
// agent's credential store, then authenticated, sealed requests on its endpoint.

#include "support/agent_program/agent_program.h"
#include "desktop_client/config/desktop_executable_identity.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"

#include <QCoreApplication>

#include <memory>

namespace zorvan::desktop::agent_test {

// Points this process at the agent's folders (and names) while it lives.
class ScopedAgentEnvironment {
public:
    explicit ScopedAgentEnvironment(const AgentHome& home)
        : data_(qgetenv("XDG_DATA_HOME")),
          runtime_(qgetenv("XDG_RUNTIME_DIR")),
          organization_(QCoreApplication::organizationName()),
          application_(QCoreApplication::applicationName()) {
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path("data")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path("runtime")));
        QCoreApplication::setOrganizationName("Zorvanta");
        QCoreApplication::setApplicationName("Zorvanta");
    }
    ~ScopedAgentEnvironment() {
        restore("XDG_DATA_HOME", data_);
        restore("XDG_RUNTIME_DIR", runtime_);
        QCoreApplication::setOrganizationName(organization_);
        QCoreApplication::setApplicationName(application_);
    }

private:
    static void restore(const char* name, const QByteArray& value) {
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }

    QByteArray data_;
    QByteArray runtime_;
    QString organization_;
    QString application_;
};

class AgentIpcClient {
public:
    AgentIpcClient(const AgentHome& home, const QString& profile)
        : environment_(home), endpoint_(ipc::endpoint_name_for_scope(profile)) {
        auto store = make_secure_store(secure_store_service_name(profile), 3500);
        QString error;
        key_ = load_or_create_ipc_auth_key(store.get(), &error);
    }

    // Calls through one held connection, as the desktop does: every fresh connection enrolls the
    // process anew, and the agent refuses enrollments once it remembers 128 from the last five
    // minutes, which a test polling through fresh connections on a slow machine can reach. When the
    // held connection cannot be made or breaks, the call goes out on a connection of its own.
    ipc::RpcResponse call(const QString& method, const QJsonObject& params = {}) {
        if (held_ && !held_->is_connected()) held_.reset();
        if (!held_) {
            auto fresh = std::make_unique<ipc::LocalRpcBlockingClient>();
            fresh->set_auth_secret(key_);
            if (fresh->connect_blocking(endpoint_, 5000) && fresh->perform_crypto_handshake_blocking(5000)) {
                held_ = std::move(fresh);
            }
        }
        if (held_) {
            ipc::RpcResponse response = held_->call_blocking(method, params, 10000);
            if (held_->is_connected()) return response;
            held_.reset();
        }
        return ipc::call_blocking_once(endpoint_, method, params, 5000, 10000, key_);
    }

    const QString& endpoint() const { return endpoint_; }
    const QByteArray& key() const { return key_; }

private:
    ScopedAgentEnvironment environment_;
    QString endpoint_;
    QByteArray key_;
    std::unique_ptr<ipc::LocalRpcBlockingClient> held_;
};

} // namespace zorvan::desktop::agent_test
