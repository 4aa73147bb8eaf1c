// The real agent's Vault workspaces with a signed-in session against the stand-in: the list, the
// selection remembered per account across a restart, coalesced refreshes, a sign-out while the
// list call runs, and the Vault screen refresh.

#include "support/agent_program/agent_ipc_client.h"
#include "service/qt_test_printers.h"
#include "service/session_state.h"
#include "service/test_service.h"
#include "service/totp.h"
#include "support/agent_program/agent_program.h"
#include "support/agent_program/agent_sign_in.h"

#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>
#include <future>
#include <memory>

namespace zorvan::desktop::agent_test {
namespace {

using test_support::Fault;
using test_support::ServiceState;
using test_support::StandInAccount;
using test_support::TestService;
using test_support::VaultStandInSharedScope;
using test_support::VaultStandInVault;

// A profile of its own, apart from the other agent tests on this machine.
const QString kProfile = QStringLiteral("vaultwsp");
const QByteArray kTotpSecret = QByteArrayLiteral("12345678901234567890");
const QString kGuid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000c003");
const QString kListPath = QStringLiteral("/api/v1/vault/list");

VaultStandInVault vault_of(const QString& id, const QString& name, const QString& team = {}) {
    VaultStandInVault v;
    v.vault_id = id;
    v.name = name;
    v.team_id = team;
    v.root_object_id = "root-" + id;
    return v;
}

class AgentVaultWorkspaceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        service.sessions().set_clock([this] { return now_seconds.load(); });
        StandInAccount cy;
        cy.username = QStringLiteral("cy");
        cy.email = QStringLiteral("cy@example.com");
        cy.password = QStringLiteral("long river 4");
        cy.global_account_guid = kGuid;
        cy.home_vertical = QStringLiteral("eu");
        cy.totp_secret = kTotpSecret;
        service.sessions().add_account(cy);
        service.with_state([](ServiceState& state) {
            state.vault.vaults = {vault_of("v-home", "Home"), vault_of("v-team", "Harbour", "team-harbour")};
            VaultStandInVault archive = vault_of("v-archive", "Archive");
            archive.read_only = true;
            state.vault.vaults.append(archive);
            state.vault.vaults[0].shared_scopes.append(VaultStandInSharedScope{"w-shared", "folder-7", "Shared"});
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

    // Signs cy in (browser check, password, TOTP), remembered; the Vault side knows the session.
    void sign_in(AgentIpcClient& client) {
        ASSERT_NO_FATAL_FAILURE(sign_in_through_agent(client, service.sessions(), "cy", "long river 4", true,
                                                      kTotpSecret, now_seconds.load()));
        trust_current_cookies();
    }

    void trust_current_cookies() {
        const QStringList cookies = service.sessions().session_cookies();
        ASSERT_FALSE(cookies.isEmpty());
        service.with_state([&](ServiceState& state) {
            for (const QString& cookie : cookies) state.vault.sessions.insert(cookie);
        });
    }

    static QJsonObject vault_of_reply(const ipc::RpcResponse& response) {
        return response.result.value("vault").toObject();
    }

    static QStringList workspace_ids(const QJsonObject& vault) {
        QStringList ids;
        for (const QJsonValue& w : vault.value("workspaces").toArray()) ids << w.toObject().value("workspace_id").toString();
        return ids;
    }

    static std::optional<QString> remembered(const AgentHome& home) {
        SqliteDesktopStateStore store(home.database_path(kProfile));
        if (!store.open()) return QStringLiteral("<closed>");
        return store.setting("vault.active_workspace." + kGuid);
    }

    // A call on a connection of its own, from another thread, while this thread goes on.
    static std::future<ipc::RpcResponse> call_async(const AgentIpcClient& client, const QString& method,
                                                    const QJsonObject& params = {}) {
        return std::async(std::launch::async, [endpoint = client.endpoint(), key = client.key(), method, params] {
            return ipc::call_blocking_once(endpoint, method, params, 10000, 60000, key);
        });
    }
};

TEST_F(AgentVaultWorkspaceProgramTest, TheSelectionIsRememberedPerAccountAcrossARestart) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in(client));

        const ipc::RpcResponse listed = client.call("vault.refreshWorkspaces");
        ASSERT_TRUE(listed.ok) << listed.error_message.toStdString();
        QJsonObject vault = vault_of_reply(listed);
        EXPECT_TRUE(listed.result.value("ok").toBool()) << QJsonDocument(vault).toJson().toStdString();
        EXPECT_EQ(listed.result.value("sequence"), listed.result.value("snapshot").toObject().value("sequence"));
        EXPECT_EQ(workspace_ids(vault), (QStringList{"v-home", "w-shared", "v-team", "v-archive"}));
        EXPECT_EQ(vault.value("selected_workspace_id").toString(), "v-home");
        EXPECT_EQ(vault.value("current_object_id").toString(), "root-v-home");
        EXPECT_FALSE(vault.value("loading").toBool());

        const ipc::RpcResponse selected = client.call("vault.selectWorkspace", {{"workspace_id", "v-team"}});
        ASSERT_TRUE(selected.ok);
        EXPECT_TRUE(selected.result.value("ok").toBool());
        EXPECT_EQ(vault_of_reply(selected).value("selected_workspace_id").toString(), "v-team");
        EXPECT_EQ(remembered(home), QString("v-team")) << "written before the answer";

        const ipc::RpcResponse unknown = client.call("vault.selectWorkspace", {{"workspace_id", "v-gone"}});
        ASSERT_TRUE(unknown.ok);
        EXPECT_FALSE(unknown.result.value("ok").toBool());
        EXPECT_EQ(vault_of_reply(unknown).value("error").toString(), "That Vault workspace is no longer available.");
        EXPECT_EQ(vault_of_reply(unknown).value("selected_workspace_id").toString(), "v-team");
    }
    stop_agent(*agent);

    agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        ASSERT_TRUE(client.call("agent.status").result.value("session").toObject().value("signed_in").toBool());
        // The default domains: the list, then the browse of a still locked workspace, which the
        // list refresh has already asked to open.
        const ipc::RpcResponse refreshed = client.call("vault.refresh");
        ASSERT_TRUE(refreshed.ok);
        const QJsonObject vault = vault_of_reply(refreshed);
        EXPECT_TRUE(refreshed.result.value("ok").toBool()) << QJsonDocument(vault).toJson().toStdString();
        EXPECT_EQ(vault.value("selected_workspace_id").toString(), "v-team") << "the remembered choice first";
        EXPECT_EQ(service.requests_to(kListPath).size(), 2);
    }
    stop_agent(*agent);
}

TEST_F(AgentVaultWorkspaceProgramTest, RefreshesCoalesceAndASignOutDuringTheListCallLeavesTheListUnwritten) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);
    ASSERT_NO_FATAL_FAILURE(sign_in(client));

    // Long enough for the other calls to arrive while the list call runs, on a loaded machine too.
    service.set_fault(kListPath, Fault{5000, false, std::nullopt});
    auto first = call_async(client, "vault.refreshWorkspaces");
    ASSERT_TRUE(service.wait_for_requests(kListPath, 1, 20000));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ipc::RpcResponse coalesced = client.call("vault.refreshWorkspaces");
        ASSERT_TRUE(coalesced.ok);
        EXPECT_TRUE(coalesced.result.value("ok").toBool()) << "answered at once";
        EXPECT_TRUE(vault_of_reply(coalesced).value("loading").toBool()) << "while the first pass runs";
    }
    const ipc::RpcResponse finished = first.get();
    ASSERT_TRUE(finished.ok) << finished.error_message.toStdString();
    EXPECT_TRUE(finished.result.value("ok").toBool());
    EXPECT_EQ(workspace_ids(vault_of_reply(finished)).size(), 4);
    EXPECT_EQ(service.requests_to(kListPath).size(), 2) << "one extra pass for both coalesced requests";

    service.set_fault(kListPath, Fault{8000, false, std::nullopt});
    auto during_sign_out = call_async(client, "vault.refreshWorkspaces");
    ASSERT_TRUE(service.wait_for_requests(kListPath, 3, 20000));
    const ipc::RpcResponse signed_out = client.call("auth.signOut");
    ASSERT_TRUE(signed_out.ok);
    EXPECT_TRUE(signed_out.result.value("ok").toBool());
    const ipc::RpcResponse late = during_sign_out.get();
    ASSERT_TRUE(late.ok);
    EXPECT_FALSE(late.result.value("ok").toBool());
    const QJsonObject vault = client.call("agent.status").result.value("vault").toObject();
    EXPECT_TRUE(workspace_ids(vault).isEmpty()) << QJsonDocument(vault).toJson().toStdString();
    EXPECT_EQ(vault.value("selected_workspace_id").toString(), "");

    service.clear_faults();
    const ipc::RpcResponse refused = client.call("vault.refreshWorkspaces");
    ASSERT_TRUE(refused.ok);
    EXPECT_FALSE(refused.result.value("ok").toBool());
    EXPECT_EQ(vault_of_reply(refused).value("error").toString(), "Sign in to load Vault workspaces.");
    stop_agent(*agent);
}

TEST_F(AgentVaultWorkspaceProgramTest, FailuresAreSentencesInTheVaultState) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);
    ASSERT_NO_FATAL_FAILURE(sign_in(client));

    // The Vault side no longer knows the session.
    service.with_state([](ServiceState& state) { state.vault.sessions.clear(); });
    const ipc::RpcResponse rejected = client.call("vault.refreshWorkspaces");
    ASSERT_TRUE(rejected.ok);
    EXPECT_FALSE(rejected.result.value("ok").toBool());
    EXPECT_EQ(vault_of_reply(rejected).value("error").toString(), "Sign in required");
    EXPECT_TRUE(workspace_ids(vault_of_reply(rejected)).isEmpty());
    trust_current_cookies();

    service.set_fault(kListPath, Fault{0, false, test_support::json_reply(500, {{"message", "Vault is resting."}})});
    const ipc::RpcResponse failed = client.call("vault.refresh", {{"domains", QJsonArray{"workspaces"}}});
    ASSERT_TRUE(failed.ok);
    EXPECT_FALSE(failed.result.value("ok").toBool());
    EXPECT_EQ(vault_of_reply(failed).value("error").toString(), "Vault is resting.");
    service.clear_faults();

    ASSERT_TRUE(client.call("vault.refreshWorkspaces").result.value("ok").toBool());
    // Share links are not served yet: the sub-request fails and the refresh says so.
    const ipc::RpcResponse links = client.call("vault.refresh", {{"domains", QJsonArray{"links"}}});
    ASSERT_TRUE(links.ok);
    EXPECT_FALSE(links.result.value("ok").toBool());
    stop_agent(*agent);
}

} // namespace
} // namespace zorvan::desktop::agent_test
