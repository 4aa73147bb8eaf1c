#include "desktop_agent/runtime/stand_ins.h"

namespace zorvan::desktop::agent_detail {

QJsonObject idle_maintenance_snapshot() {
    return QJsonObject{{"pending_secure_removes", 0},  {"active_secure_remove_batches", 0},
                       {"active_secure_remove_refs", 0}, {"completed_secure_removes", 0},
                       {"failed_secure_removes", 0},    {"pending_file_removes", 0},
                       {"active_file_remove_batches", 0}, {"active_file_remove_paths", 0},
                       {"completed_file_removes", 0},   {"failed_file_removes", 0},
                       {"completed_key_sweeps", 0},     {"orphaned_keys_queued", 0},
                       {"last_error", ""}};
}

AgentStandIns::AgentStandIns(const AgentStateStoreStatus& status) {
    session.store_open = status.open;
    session.store_error = status.error;
    session.store_path = status.path;
    session.secure_store_service = status.secure_store_service;
    session.secure_store_available = status.secure_store_available;
}

} // namespace zorvan::desktop::agent_detail
