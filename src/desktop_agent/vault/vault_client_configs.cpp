#include "desktop_agent/vault/vault_client_configs.h"

namespace zorvan::desktop::agent_detail {

vault::VaultClientConfig vault_client_config_from_teams(const teams::TeamsClientConfig& teams, bool allow_local_http) {
    vault::VaultClientConfig config;
    config.base_url = teams.base_url;
    config.session_cookie = teams.session_cookie;
    config.session_cookie_changed = teams.session_cookie_rotation_handler;
    config.timeout_ms = teams.timeout_ms;
    config.allow_local_http = allow_local_http;
    return config;
}

vault::VaultClientConfig AgentVaultClientConfigs::vault_client_config() const {
    return vault_client_config_from_teams(teams_client_config ? teams_client_config() : teams::TeamsClientConfig{},
                                          allow_local_http);
}

vault::VaultClientConfig AgentVaultClientConfigs::vault_client_config_for_team(const teams::TeamWorkspace& team) const {
    return vault_client_config_from_teams(
        teams_client_config_for ? teams_client_config_for(team) : teams::TeamsClientConfig{}, allow_local_http);
}

vault::VaultClientConfig AgentVaultClientConfigs::vault_client_config_for(const vault::VaultWorkspace& workspace) const {
    const teams::TeamWorkspace* team = find_team_workspace ? find_team_workspace(workspace.team_id) : nullptr;
    vault::VaultClientConfig config = team != nullptr ? vault_client_config_for_team(*team) : vault_client_config();
    config.authorization_generation = workspace.authorization_generation;
    return config;
}

} // namespace zorvan::desktop::agent_detail
