#include "desktop_agent/runtime/stand_ins.h"

namespace zorvan::desktop::agent_detail {

AgentStandIns::AgentStandIns(const AgentStateStoreStatus& status) {
    session.store_open = status.open;
    session.store_error = status.error;
    session.store_path = status.path;
    session.secure_store_service = status.secure_store_service;
    session.secure_store_available = status.secure_store_available;
}

} // namespace zorvan::desktop::agent_detail
