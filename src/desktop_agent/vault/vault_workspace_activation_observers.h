#pragma once

// What the workspace activation asks of the services around it. The workspace service answers
// these; the composition root attaches it and detaches it before the services stop. Runtime thread.

#include <functional>

namespace zorvan::desktop::agent_detail {

class AgentVaultWorkspaceActivationWorkspaceObserver {
public:
    virtual ~AgentVaultWorkspaceActivationWorkspaceObserver() = default;
    // Refreshes the workspace list and calls `done` once with whether it succeeded.
    virtual void refresh_workspaces_for_bootstrap(std::function<void(bool)> done) = 0;
    // The active workspace was reopened in the background: reload its open folder and share links.
    virtual void refresh_active_workspace_after_activation() = 0;
};

} // namespace zorvan::desktop::agent_detail
