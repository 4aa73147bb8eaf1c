// The Vault configurations of the session over the real teams wiring: a team Vault's calls go to
// the API of the team's home instance (a second stand-in) with the Vault's authorization
// generation; the account's own Vaults stay with the account's instance.

#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/teams/teams_wiring.h"
#include "desktop_agent/vault/vault_client_configs.h"
#include "service/session_service_fixture.h"
#include "service/teams_state.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace agent = zorvan::desktop::agent_detail;
namespace vault = zorvan::desktop::vault;
using zorvan::test_support::ServiceState;
using zorvan::test_support::VaultStandInVault;

namespace {

using VaultWorkspaceWiringTest = zorvan::test_support::SessionServiceFixture;

TEST_F(VaultWorkspaceWiringTest, ATeamVaultsCallsGoToItsTeamsHomeWithItsGeneration) {
    zorvan::test_support::TestService home;
    zorvan::test_support::TestServiceOptions options;
    options.tls = certificates->server_configuration();
    ASSERT_TRUE(home.start(options));
    const QString cookie = signed_in_cookie("ann");
    for (zorvan::test_support::TestService* instance : {&service, &home}) {
        {
            zorvan::test_support::TeamsServiceState& state = instance->teams();
            std::lock_guard lock(state.mutex);
            zorvan::test_support::TeamStandInTeam team;
            team.team_id = "team-far";
            team.name = "Far";
            team.home_vertical = "US";
            team.home_app_host = home.base_url().toString();
            zorvan::test_support::TeamStandInMember owner;
            owner.member_id = "m-ann";
            owner.email = "ann@example.com";
            owner.is_owner = true;
            team.members = {owner};
            state.teams = {team};
        }
        instance->with_state([&](ServiceState& state) {
            state.vault.sessions.insert(cookie);
            VaultStandInVault far;
            far.vault_id = "v-far";
            far.team_id = "team-far";
            far.root_object_id = "root-far";
            far.authorization_generation = 7;
            VaultStandInVault own;
            own.vault_id = "v-own";
            own.root_object_id = "root-own";
            state.vault.vaults = {far, own};
        });
    }

    agent::AgentSessionState session;
    zorvan::desktop::DesktopActiveSessionRecord record;
    record.global_account_guid = ann().global_account_guid;
    record.api_base_url = service.base_url();
    session.active_session = record;
    agent::AgentIpcRuntimeCommandService context;
    agent::AgentIpcBlockingWorkers workers;
    agent::AgentTeamsWiring teams(agent::AgentTeamsWiring::Inputs{
        .session = &session,
        .session_cookie = [&] { return cookie; },
        .make_rotation_handler = {},
        .report_http_status = {},
        .context = &context,
        .workers = &workers,
        .publisher = {},
        .timeout_ms = 5000,
        .endpoint_config = {},
    });
    agent::AgentIpcFeatureRouter router;
    teams.add_routes(router);
    bool answered = false;
    agent::AgentIpcFeatureRouter::Respond respond = [&](QJsonObject) { answered = true; };
    ASSERT_TRUE(router.route(QJsonObject{{"id", "1"}, {"method", "teams.refreshWorkspaces"}}, respond));
    QDeadlineTimer deadline(20000);
    while (!answered && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(answered);
    ASSERT_EQ(teams.state().workspaces.size(), 2u);

    agent::AgentVaultClientConfigs configs;
    configs.teams_client_config = [&] { return teams.account_config(); };
    configs.teams_client_config_for = [&](const zorvan::desktop::teams::TeamWorkspace& workspace) {
        return teams.workspace_config(workspace);
    };
    configs.find_team_workspace = [&](const QString& id) -> const zorvan::desktop::teams::TeamWorkspace* {
        for (const auto& workspace : teams.state().workspaces) {
            if (workspace.workspace_id == id) return &workspace;
        }
        return nullptr;
    };

    // The account's list names both Vaults; each is then called where its configuration points.
    vault::VaultClient account(configs.vault_client_config());
    const vault::VaultWorkspaceListResult listed = account.list_workspaces();
    ASSERT_TRUE(listed.ok) << listed.error_message.toStdString();
    ASSERT_EQ(listed.workspaces.size(), 2);
    const vault::VaultWorkspace& far = listed.workspaces[0];
    const vault::VaultWorkspace& own = listed.workspaces[1];
    ASSERT_EQ(far.team_id, "team-far");

    const vault::VaultClientConfig far_config = configs.vault_client_config_for(far);
    EXPECT_EQ(far_config.authorization_generation, "7");
    EXPECT_EQ(far_config.session_cookie, cookie);
    vault::VaultClient far_client(far_config);
    EXPECT_TRUE(far_client.settings("v-far").ok);
    EXPECT_EQ(home.requests_to("/api/v1/vaults/v-far/settings").size(), 1);
    EXPECT_TRUE(service.requests_to("/api/v1/vaults/v-far/settings").isEmpty());

    const vault::VaultClientConfig own_config = configs.vault_client_config_for(own);
    EXPECT_EQ(own_config.authorization_generation, "1");
    vault::VaultClient own_client(own_config);
    EXPECT_TRUE(own_client.settings("v-own").ok);
    EXPECT_EQ(service.requests_to("/api/v1/vaults/v-own/settings").size(), 1);
    EXPECT_TRUE(home.requests_to("/api/v1/vaults/v-own/settings").isEmpty());
    workers.stop(1500);
}

} // namespace
