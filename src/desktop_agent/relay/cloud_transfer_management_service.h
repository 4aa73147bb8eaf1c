#pragma once

// The agent's cloudTransfers.* methods: a workspace's Cloud transfer options, its transfers page by page,
// and reading, renaming, extending and revoking one. Each request is checked on the runtime thread, its
// REST call runs on a blocking worker with a client of its own, and its answer comes back on the runtime
// thread only while the session and the API endpoint are the ones it was made for. No state of its own.

#include "desktop_agent/auth/auth_state.h"
#include "desktop_agent/ipc/blocking_submit.h"

#include <QJsonObject>
#include <QPointer>
#include <QStringList>

#include <functional>

namespace zorvan::desktop {
class DesktopEndpointResolver;
class DesktopSessionClient;
} // namespace zorvan::desktop

namespace zorvan::desktop::agent_detail {

// What reaches the application under "data": a page of transfers or one transfer, with only the copied
// record keys ("transfer_id" becomes "id").
QJsonObject cloud_transfer_management_data(const QJsonObject& payload);
QJsonObject cloud_transfer_management_record(const QJsonObject& source);

// Runtime thread.
class AgentCloudTransferManagementService {
public:
    struct Dependencies {
        const AgentSessionState* session_state = nullptr;
        const DesktopEndpointResolver* endpoint_resolver = nullptr;
        const DesktopSessionClient* session_client = nullptr;
        AgentBlockingSubmit blocking_workers;
        // Lives on the runtime thread; held weakly by every request.
        QObject* reply_context = nullptr;
        std::function<std::function<void(const QString&)>()> session_cookie_rotation_handler;
        std::function<std::function<bool()>()> session_cookie_rotation_validity_guard;
        // The agent's time limit of one REST call.
        int request_timeout_ms = 30000;
    };

    explicit AgentCloudTransferManagementService(Dependencies dependencies);

    static const QStringList& ipc_methods();
    // Answers exactly once, now (refusals) or later on the runtime thread; not at all when the runtime's
    // command object is gone by then.
    void handle_ipc(const QJsonObject& request, AgentIpcReply respond);

private:
    Dependencies deps_;
};

} // namespace zorvan::desktop::agent_detail
