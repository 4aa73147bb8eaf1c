#include "desktop_agent/desktop_agent_runtime_snapshot_builder.h"

#include "desktop_agent/desktop_agent_runtime_composition.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <QCoreApplication>

namespace zorvan::desktop::agent_detail {

AgentRuntimeSnapshotBuilder::AgentRuntimeSnapshotBuilder(Inputs inputs) : inputs_(std::move(inputs)) {}

QJsonObject AgentRuntimeSnapshotBuilder::build(std::int64_t sequence) const {
    const AgentStateStoreStatus& status = *inputs_.status;
    return QJsonObject{
        {"ready", true},
        {"state", "ready"},
        {"profile_id", inputs_.profile_id},
        {"endpoint", inputs_.endpoint},
        {"version", inputs_.version},
        {"pid", QCoreApplication::applicationPid()},
        {"uptime_ms", inputs_.uptime->elapsed()},
        {"connected_clients", inputs_.server->connected_client_count()},
        {"sequence", static_cast<qint64>(sequence)},
        {"state_store", QJsonObject{{"open", status.open}, {"path", status.path}, {"error", status.error}}},
        {"secure_store",
         QJsonObject{{"available", status.secure_store_available}, {"service", status.secure_store_service}}},
    };
}

} // namespace zorvan::desktop::agent_detail
