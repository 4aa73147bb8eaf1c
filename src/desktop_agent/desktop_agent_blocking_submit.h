#pragma once

#include <functional>

namespace zorvan::desktop::agent_detail {

// Hands a job to the agent's blocking IPC workers; false when the pool refuses it (stopping).
using AgentBlockingSubmit = std::function<bool(std::function<void()> job)>;

}  // namespace zorvan::desktop::agent_detail
