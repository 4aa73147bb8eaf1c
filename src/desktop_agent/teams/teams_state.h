#pragma once

// The teams service's state record, published as the snapshot's `teams` section. Owned by the
// teams service (teams_service.h); runtime thread only.

#include "desktop_client/teams/teams_types.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace zorvan::desktop::agent_detail {

struct AgentTeamsState {
    bool loading = false;
    QString error;
    QString selected_workspace_id;
    std::vector<teams::TeamWorkspace> workspaces;
    bool members_loading = false;
    QString members_error;
    QString members_team_id;
    std::vector<teams::TeamMember> members;
    bool vault_access_loading = false;
    QString vault_access_error;
    QString vault_access_team_id;
    std::vector<teams::TeamVaultAccessVault> vault_access_vaults;
    std::vector<teams::TeamVaultAccessMember> vault_access_members;
    std::vector<teams::TeamVaultAccessEntry> vault_access_entries;
    bool unlocked = false;
    QString unlocked_team_id;
    QString unlocked_vault_id;
    QString unlocked_vault_name;
    bool action_busy = false;
    QString action_message;
    bool action_error = false;
};

} // namespace zorvan::desktop::agent_detail
