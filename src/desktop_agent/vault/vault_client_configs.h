#pragma once

// The Vault REST configurations of the signed-in session, built afresh for every call from the
// teams configurations (endpoint, cookie, rotation handler, time-out), so that no service keeps a
// stale cookie or endpoint. A team workspace's Vault calls go to that team's home endpoint and
// carry the Vault's authorization generation. Built on the runtime thread; the configurations are
// handed to worker jobs by value.

#include "desktop_client/teams/teams_client.h"
#include "desktop_client/teams/teams_types.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_types.h"

#include <QString>

#include <functional>

namespace zorvan::desktop::agent_detail {

struct AgentVaultClientConfigs {
    std::function<teams::TeamsClientConfig()> teams_client_config;
    std::function<teams::TeamsClientConfig(const teams::TeamWorkspace&)> teams_client_config_for;
    // The team workspace with that id in the teams state; null when absent.
    std::function<const teams::TeamWorkspace*(const QString& workspace_id)> find_team_workspace;
    // As configured: plain http may carry the session cookie beyond loopback.
    bool allow_local_http = false;

    // The account-wide configuration.
    vault::VaultClientConfig vault_client_config() const;
    // Routed to one team workspace's home endpoint.
    vault::VaultClientConfig vault_client_config_for_team(const teams::TeamWorkspace& team) const;
    // For one Vault workspace: its team's home endpoint when the team is known, else the account's;
    // with the workspace's authorization generation.
    vault::VaultClientConfig vault_client_config_for(const vault::VaultWorkspace& workspace) const;
};

// Endpoint, cookie, rotation handler and time-out of a teams configuration, the release tag kept.
vault::VaultClientConfig vault_client_config_from_teams(const teams::TeamsClientConfig& teams, bool allow_local_http);

} // namespace zorvan::desktop::agent_detail
