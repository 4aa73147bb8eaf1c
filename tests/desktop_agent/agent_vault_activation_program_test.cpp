// The real agent unlocks in the background with the passphrase the user asked it to remember: a
// session restored at start reads the entry from the file-backed credential store, opens the key
// material the stand-in serves, refreshes the workspaces and reopens the active one.

#include "support/agent_program/agent_ipc_client.h"
#include "service/qt_test_printers.h"
#include "service/session_state.h"
#include "service/test_service.h"
#include "service/totp.h"
#include "support/agent_program/agent_program.h"
#include "support/agent_program/agent_sign_in.h"

#include "client_side_crypto/crypto_primitives.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/vault/vault_key_material.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <memory>

namespace zorvan::desktop::agent_test {
namespace {

using test_support::ServiceState;
using test_support::StandInAccount;
using test_support::TestService;
using test_support::VaultStandInVault;

const QString kProfile = QStringLiteral("vaultact");
const QByteArray kTotpSecret = QByteArrayLiteral("12345678901234567890");
const QString kGuid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000c037");
const QString kPassphrase = QStringLiteral("quiet harbour 7");

class AgentVaultActivationProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        service.sessions().set_clock([this] { return now_seconds.load(); });
        StandInAccount dee;
        dee.username = QStringLiteral("dee");
        dee.email = QStringLiteral("dee@example.com");
        dee.password = QStringLiteral("long river 5");
        dee.global_account_guid = kGuid;
        dee.home_vertical = QStringLiteral("eu");
        dee.totp_secret = kTotpSecret;
        service.sessions().add_account(dee);
        const vault::NewVaultUnlockMaterial created = vault::create_vault_unlock_material(kPassphrase, "cedar delta");
        ASSERT_TRUE(created.ok) << created.error.toStdString();
        service.with_state([&](ServiceState& state) {
            VaultStandInVault home;
            home.vault_id = "v-home";
            home.name = "Home";
            home.root_object_id = "root-v-home";
            home.unlock_material =
                QJsonObject{{"scope", "private"},
                            {"key_version", created.key_version},
                            {"umk_salt_b64", created.umk_salt_b64},
                            {"access_key_algorithm", created.access_key_algorithm},
                            {"access_public_key_b64", created.access_public_key_b64},
                            {"wrapped_access_private_key_b64", created.wrapped_access_private_key_b64},
                            {"wrap_type", "passphrase"},
                            {"wrapped_umk_b64", created.wrapped_umk_b64},
                            {"wrapped_root_dir_key_b64",
                             vault::wrap_key_b64(created.umk, client_side_crypto::random_key32())}};
            state.vault.vaults = {home};
        });
    }

    TestService service;
    std::atomic<std::int64_t> now_seconds{1'800'000'000};

    std::unique_ptr<AgentProcess> start_agent(const AgentHome& home) {
        return start_agent_after_restore(home, write_service_config(home, service.base_url().toString()), kProfile);
    }

    static void stop_agent(AgentProcess& agent) {
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_for_exit(), 0);
    }

    void sign_in(AgentIpcClient& client) {
        ASSERT_NO_FATAL_FAILURE(sign_in_through_agent(client, service.sessions(), "dee", "long river 5", true,
                                                      kTotpSecret, now_seconds.load()));
        const QStringList cookies = service.sessions().session_cookies();
        ASSERT_FALSE(cookies.isEmpty());
        service.with_state([&](ServiceState& state) {
            for (const QString& cookie : cookies) state.vault.sessions.insert(cookie);
        });
    }

    // The agent's credential store lives in its application data folder under its XDG_DATA_HOME.
    static void remember_passphrase(const AgentHome& home, const QString& passphrase) {
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        const QString organization = QCoreApplication::organizationName();
        const QString application = QCoreApplication::applicationName();
        QCoreApplication::setOrganizationName("Zorvanta");
        QCoreApplication::setApplicationName("Zorvanta");
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path("data")));
        std::unique_ptr<SecureStore> store = make_secure_store(secure_store_service_name(kProfile), 5000);
        QString error;
        const bool written = store && store->write("zv_vault_passphrase:" + kGuid, passphrase, &error);
        QCoreApplication::setOrganizationName(organization);
        QCoreApplication::setApplicationName(application);
        if (saved.isNull()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", saved);
        }
        ASSERT_TRUE(written) << error.toStdString();
    }
};

TEST_F(AgentVaultActivationProgramTest, ARestoredSessionUnlocksWithTheRememberedPassphraseAndReopensTheVault) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in(client));
    }
    stop_agent(*agent);
    ASSERT_NO_FATAL_FAILURE(remember_passphrase(home, kPassphrase));

    agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        QJsonObject vault;
        const bool reopened = test_support::wait_until(
            [&] {
                vault = client.call("agent.status").result.value("vault").toObject();
                return vault.value("key_material_unlocked").toBool() && vault.value("unlocked").toBool();
            },
            60000, 100);
        EXPECT_TRUE(reopened) << QJsonDocument(vault).toJson().toStdString();
        EXPECT_EQ(vault.value("selected_workspace_id").toString(), "v-home");
        const QString log = test_support::read_text(home.log_path(kProfile));
        QStringList relevant;
        for (const QString& line : log.split('\n')) {
            if (line.contains("vault") || line.contains("session_restore")) relevant << line;
        }
        EXPECT_TRUE(log.contains("desktop_agent vault remembered_unlock_ok")) << relevant.join('\n').toStdString();
        EXPECT_TRUE(log.contains("workspace_preload workspace_fp="));
        EXPECT_FALSE(log.contains(kPassphrase));
    }
    stop_agent(*agent);
}

} // namespace
} // namespace zorvan::desktop::agent_test
