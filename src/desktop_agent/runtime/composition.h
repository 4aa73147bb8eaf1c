#pragma once

// The one place where the agent's object graph is built, on the main thread. run() builds it in
// named steps (storage, runtime state, IPC, services, IPC handlers) and hands it to the lifecycle.
// Every object of the agent is a local of run() or owned by one, so the agent lives exactly as
// long as that call.

#include "desktop_agent/runtime/bootstrap.h"
#include "desktop_agent/runtime/store_status.h"

#include <cstdint>
#include <memory>

class QCoreApplication;

namespace zorvan::desktop::agent_detail {

inline constexpr std::int32_t kMinVaultTransferLanes = 1;
inline constexpr std::int32_t kMaxVaultTransferLanes = 2;

// The configured Vault lane limit clamped to the lanes the runtime runs.
std::uint32_t vault_transfer_lane_count(std::int32_t max_active_vault);
// Network workers for the worst case of every lane running block transfers at once.
std::int64_t vault_network_worker_capacity(std::uint32_t lane_count, std::int32_t max_active_vault,
                                           std::int32_t max_block_workers, std::int32_t max_blocks_per_transfer);

class AgentRuntimeComposition {
public:
    AgentRuntimeComposition(QCoreApplication& app, AgentRuntimeConfig config);
    ~AgentRuntimeComposition();
    AgentRuntimeComposition(const AgentRuntimeComposition&) = delete;
    AgentRuntimeComposition& operator=(const AgentRuntimeComposition&) = delete;

    // Builds, runs and tears down the agent; the process exit code.
    int run();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
