#pragma once

// The agent's teams service: lists the user's workspaces and remembers the selected one, and
// carries out the team management methods. Requests are checked on the runtime thread (the
// thread of `request_context`), REST calls run as jobs on the blocking worker pool, and results
// are applied back on the runtime thread only while the counters copied at the start are
// unchanged. Every answer is the teams snapshot answer.

#include "desktop_agent/auth/auth_state.h"
#include "desktop_agent/teams/teams_state.h"
#include "desktop_client/teams/teams_client.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace zorvan::desktop::agent_detail {

class AgentTeamsRuntimeService {
public:
    using Reply = std::function<void(QJsonObject)>;

    struct Dependencies {
        // The session record: whether the state database opened, its path and the active
        // session's account GUID.
        std::function<const AgentSessionState&()> session_state;
        // The current session cookie; signed in when it is not blank.
        std::function<QString()> session_cookie;
        // Lives on the runtime thread; results are posted to it.
        QObject* request_context = nullptr;
        // Runs a job on the blocking worker pool; false when the pool refuses it.
        std::function<bool(std::function<void()>)> submit;
        // The agent's request handler, for the service's own follow-up requests.
        std::function<void(const QJsonObject& request, Reply reply)> handle_request;
        std::function<teams::TeamsClientConfig()> teams_client_config;
        std::function<teams::TeamsClientConfig(const teams::TeamWorkspace&)> teams_client_config_for;
        std::function<void(int)> report_http_status;
        std::function<QJsonObject()> publish_snapshot;
        std::function<void()> schedule_snapshot;
        std::function<void()> workspace_selection_changed;
    };

    AgentTeamsRuntimeService();
    ~AgentTeamsRuntimeService();
    AgentTeamsRuntimeService(const AgentTeamsRuntimeService&) = delete;
    AgentTeamsRuntimeService& operator=(const AgentTeamsRuntimeService&) = delete;

    void configure(Dependencies dependencies);
    // Answers at most once.
    void handle_ipc(const QJsonObject& request, Reply reply);
    // The methods this service answers.
    static const QStringList& ipc_methods();
    const AgentTeamsState& state() const;

    bool select_workspace(const QString& workspace_id);
    void clear_members();
    void clear_vault_access();
    void clear_vault_access_unlock();
    // Empties the state and makes all running work stale.
    void reset();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
