#include "desktop_agent/auth/session_cookie_rotation.h"

namespace zorvan::desktop::agent_detail {

std::uint64_t AgentSessionCookieRotationCoordinator::next_rotation() {
    return rotation_sequence_.fetch_add(1) + 1;
}

bool AgentSessionCookieRotationCoordinator::claim_rotation(std::uint64_t tag) {
    if (tag <= last_adopted_sequence_) {
        return false;
    }
    last_adopted_sequence_ = tag;
    return true;
}

AgentSessionCookieRotationCoordinator::WriteTicket AgentSessionCookieRotationCoordinator::request_write() {
    WriteTicket ticket;
    ticket.generation = persistence_generation_.load();
    ticket.sequence = persistence_request_sequence_.fetch_add(1) + 1;
    latest_requested_persistence_sequence_.store(ticket.sequence);
    return ticket;
}

void AgentSessionCookieRotationCoordinator::drop_queued_writes() {
    persistence_generation_.fetch_add(1);
    latest_requested_persistence_sequence_.store(0);
}

} // namespace zorvan::desktop::agent_detail
