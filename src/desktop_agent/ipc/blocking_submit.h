#pragma once

#include <QJsonObject>

#include <functional>
#include <memory>

namespace zorvan::desktop::agent_detail {

// Hands a job to the agent's blocking IPC workers; false when the pool refuses it (stopping).
using AgentBlockingSubmit = std::function<bool(std::function<void()> job)>;

// The reply function of one IPC request.
using AgentIpcReply = std::function<void(QJsonObject)>;

// True when the pool took the job; a missing pool or one that throws counts as a refusal.
inline bool submit_blocking_job(const AgentBlockingSubmit& workers, std::function<void()> job) {
    try {
        return workers && workers(std::move(job));
    } catch (...) {
        return false;
    }
}

// Takes the reply out of the holder it shares with a job, so that it is called at most once.
inline AgentIpcReply take_reply(const std::shared_ptr<AgentIpcReply>& held) {
    AgentIpcReply reply = std::move(*held);
    *held = nullptr;
    return reply;
}

} // namespace zorvan::desktop::agent_detail
