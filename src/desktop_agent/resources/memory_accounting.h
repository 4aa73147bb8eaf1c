#pragma once

#include "core/native_process_memory.h"
#include "native_client/transfer_resources.h"

#include <QJsonObject>

namespace zorvan::desktop::ipc {
class LocalRpcServer;
} // namespace zorvan::desktop::ipc

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace zorvan::desktop::agent_detail {

using AgentSteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Owns the agent's one transfer governor, the registry of peer processes it counts and the
// sampler that refreshes its host-memory picture. Built and used on the governor's thread.
class AgentTransferMemoryAccounting {
public:
    // An empty `clock` reads std::chrono::steady_clock.
    AgentTransferMemoryAccounting(native::TransferResourceLimits limits, native::TransferHostMemoryProbe base_probe,
                                  int sample_interval_ms, AgentSteadyClock clock = {});
    ~AgentTransferMemoryAccounting();
    AgentTransferMemoryAccounting(const AgentTransferMemoryAccounting&) = delete;
    AgentTransferMemoryAccounting& operator=(const AgentTransferMemoryAccounting&) = delete;

    std::shared_ptr<native::TransferResources> resources() const;
    // The watched set, in which the IPC server records each enrolled peer.
    std::shared_ptr<zorvan::process_memory::Registry> registry() const;
    // Before the server listens; false when it already listens or has peers.
    bool attach_server(ipc::LocalRpcServer& server);
    bool start_sampling();
    void stop_sampling();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The governor's probe: the host measurement joined with a sample of the registry. Returns the
// empty sample while `stop` is set; a measurement slower than 2 s counts as incomplete.
native::TransferHostMemoryProbe make_agent_transfer_memory_probe(
    std::shared_ptr<zorvan::process_memory::Registry> registry, std::shared_ptr<std::atomic<bool>> stop,
    native::TransferHostMemoryProbe base_probe, AgentSteadyClock clock = {});

// The record "zorvan.transfer-memory-observation.v1" of the governor's current observation.
QJsonObject transfer_memory_observation_json(const native::TransferResources& resources);

} // namespace zorvan::desktop::agent_detail
