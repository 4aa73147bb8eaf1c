// The real agent with a desktop keyring on its session bus: its IPC key lives in the keyring, a key
// an earlier version left in a file moves there, and a client with that key still gets answers.

#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/secret_service_store.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "support/keyring/private_keyring.h"

#include <gtest/gtest.h>

#include <QDir>

#include <csignal>

namespace zorvan::desktop::agent_test {
namespace {

using zorvan::test_support::PrivateKeyring;
using zorvan::test_support::SharedKeyring;

class AgentKeyringProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        QString why;
        keyring_ = SharedKeyring::get(&why);
        if (keyring_ == nullptr) {
            GTEST_SKIP() << "no desktop keyring here: " << why.toStdString();
        }
    }

    QProcessEnvironment keyring_environment() const {
        QProcessEnvironment environment = home_.environment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", keyring_->address());
        return environment;
    }

    // The key as the keyring holds it for the profile; empty when there is none.
    static QByteArray keyring_key(const QString& profile, QString* error) {
        SecretServiceSecureStore store(secure_store_service_name(profile), 3500);
        if (!store.read(kIpcAuthKeyEntry, error).has_value()) {
            return {};
        }
        return load_or_create_ipc_auth_key(&store, error);
    }

    static void stop(AgentProcess& agent) {
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_for_exit(), 0) << agent.standard_error().toStdString();
    }

    QStringList credential_files() const {
        return QDir(home_.path("data/Zorvanta/Zorvanta/credentials")).entryList(QDir::Files | QDir::Hidden);
    }

    AgentHome home_;
    PrivateKeyring* keyring_ = nullptr;
};

TEST_F(AgentKeyringProgramTest, TheAgentKeepsItsIpcKeyInTheKeyringAndHelloStillVerifies) {
    const QString profile = "keyring-fresh";
    AgentProcess agent(home_, {"--profile", profile}, keyring_environment());
    ASSERT_TRUE(wait_for_text(home_.log_path(profile), "desktop_agent ready"))
        << read_text(home_.log_path(profile)).toStdString();
    EXPECT_TRUE(read_text(home_.log_path(profile)).contains("secure_store backend=secret_service selected"));

    QString error;
    const QByteArray key = keyring_key(profile, &error);
    ASSERT_EQ(key.size(), 32) << error.toStdString();
    EXPECT_TRUE(credential_files().isEmpty()) << credential_files().join(' ').toStdString();

    {
        ScopedAgentEnvironment environment(home_);
        const ipc::RpcResponse hello =
            ipc::call_blocking_once(ipc::endpoint_name_for_scope(profile), "agent.hello", {}, 5000, 10000, key);
        ASSERT_TRUE(hello.ok) << hello.error_code.toStdString() << " " << hello.error_message.toStdString();
        EXPECT_EQ(hello.result.value("profile_id").toString(), profile);
    }
    stop(agent);
    SecretServiceSecureStore(secure_store_service_name(profile), 3500).remove(kIpcAuthKeyEntry, nullptr);
}

TEST_F(AgentKeyringProgramTest, AKeyLeftInAFileMovesIntoTheKeyringAndStaysInUse) {
    const QString profile = "keyring-upgrade";
    // An earlier run without a keyring kept the key in a file.
    {
        AgentProcess agent(home_, {"--profile", profile});
        ASSERT_TRUE(wait_for_text(home_.log_path(profile), "desktop_agent ready"));
        stop(agent);
    }
    ASSERT_EQ(credential_files().size(), 1);
    QByteArray file_key;
    {
        ScopedAgentEnvironment environment(home_);
        FileCredentialSecureStore files(secure_store_service_name(profile), 3500);
        QString error;
        file_key = load_or_create_ipc_auth_key(&files, &error);
        ASSERT_EQ(file_key.size(), 32) << error.toStdString();
    }

    AgentProcess agent(home_, {"--profile", profile}, keyring_environment());
    ASSERT_TRUE(wait_for_text(home_.log_path(profile), "secure_store backend=secret_service op=move_from_file moved=1 kept=0"))
        << read_text(home_.log_path(profile)).toStdString();
    // The log file is the earlier run's too: wait for this run's own "ready".
    QElapsedTimer clock;
    clock.start();
    while (read_text(home_.log_path(profile)).count("desktop_agent ready") < 2 && clock.elapsed() < 20000) {
        QThread::msleep(10);
    }
    ASSERT_EQ(read_text(home_.log_path(profile)).count("desktop_agent ready"), 2);
    EXPECT_TRUE(credential_files().isEmpty());
    QString error;
    EXPECT_EQ(keyring_key(profile, &error), file_key) << error.toStdString();
    {
        ScopedAgentEnvironment environment(home_);
        const ipc::RpcResponse hello =
            ipc::call_blocking_once(ipc::endpoint_name_for_scope(profile), "agent.hello", {}, 5000, 10000, file_key);
        EXPECT_TRUE(hello.ok) << hello.error_code.toStdString() << " " << hello.error_message.toStdString();
    }
    stop(agent);
    SecretServiceSecureStore(secure_store_service_name(profile), 3500).remove(kIpcAuthKeyEntry, nullptr);
}

} // namespace
} // namespace zorvan::desktop::agent_test
