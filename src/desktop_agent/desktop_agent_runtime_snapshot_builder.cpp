#include "desktop_agent/desktop_agent_runtime_snapshot_builder.h"

#include "desktop_agent/desktop_agent_runtime_composition.h"
#include "desktop_agent/desktop_agent_runtime_lifecycle.h"
#include "desktop_agent/desktop_agent_update_ipc.h"
#include "desktop_agent/desktop_agent_worker_pools.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace zorvan::desktop::agent_detail {

namespace {

QList<DesktopTransferQueueRecord> records_of(const std::function<QList<DesktopTransferQueueRecord>()>& source) {
    return source ? source() : QList<DesktopTransferQueueRecord>();
}

QJsonArray records_json(const QList<DesktopTransferQueueRecord>& records) {
    QJsonArray array;
    for (const DesktopTransferQueueRecord& record : records) {
        array.append(transfer_queue_record_to_json(record));
    }
    return array;
}

} // namespace

QJsonObject transfer_queue_snapshot_json(const QList<DesktopTransferQueueRecord>& relay_records,
                                         const QList<DesktopTransferQueueRecord>& vault_records) {
    return QJsonObject{{"relay_records", records_json(relay_records)},
                       {"vault_records", records_json(vault_records)},
                       {"relay_count", static_cast<int>(relay_records.size())},
                       {"vault_count", static_cast<int>(vault_records.size())}};
}

AgentRuntimeSnapshotBuilder::AgentRuntimeSnapshotBuilder(Inputs inputs) : inputs_(std::move(inputs)) {}

QJsonObject AgentRuntimeSnapshotBuilder::build(std::int64_t sequence) const {
    const AgentStateStoreStatus& status = *inputs_.status;
    QJsonObject diagnostics{
        {"main_loop_lag_ms", static_cast<qint64>(inputs_.lag->last_ms.load())},
        {"max_main_loop_lag_ms", static_cast<qint64>(inputs_.lag->max_ms.load())},
        {"maintenance", inputs_.maintenance_snapshot ? inputs_.maintenance_snapshot() : QJsonObject()},
    };
    diagnostics.insert("vault_transfer_lanes", inputs_.transfer_lanes->snapshot());
    QJsonObject snapshot{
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
        {"power", agent_power_state_to_json(*inputs_.power)},
        {"transfer_queue", transfer_queue_snapshot_json(records_of(inputs_.relay_queue_records),
                                                        records_of(inputs_.vault_queue_records))},
        {"agent_diagnostics", diagnostics},
    };
    if (inputs_.updates != nullptr) {
        snapshot.insert("updates", updates_snapshot_json(*inputs_.updates));
    }
    return snapshot;
}

} // namespace zorvan::desktop::agent_detail
