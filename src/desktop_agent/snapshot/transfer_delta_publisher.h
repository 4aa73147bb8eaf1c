#pragma once

// Collects what the relay service and the Vault transfer services report about transfers,
// coalesces it for a short window, and publishes at most one event of each kind per flush:
// "agent.transferQueueChanged", "agent.relayTransfersChanged" and "agent.vaultTransfersChanged".
// The events take their numbers from the agent's one snapshot sequence; the snapshot cache is
// refreshed under the last of them before the first is published.
//
// Runtime thread only: the services that report live there and the flush timer runs in the
// thread of `context`. No lock.

#include "desktop_client/relay/relay_transfer_snapshot.h"
#include "desktop_client/state/desktop_transfer_queue_record.h"
#include "desktop_client/vault/vault_types.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace zorvan::desktop::ipc {
class LocalRpcServer;
} // namespace zorvan::desktop::ipc

namespace zorvan::desktop::agent_detail {

class AgentSnapshotPublisher;
struct AgentRelayState;
struct AgentVaultState;

inline constexpr std::int32_t kTransferDeltaCoalescingDelayMs = 250;

// The queue id when there is one, else "send:" or "receive:" and the transfer id; empty when both
// ids are empty. A relay queue row's id is the key of its relay transfer.
QString relay_delta_key(const relay::RelayTransferSnapshot& snapshot);

class AgentTransferDeltaPublisher {
public:
    struct Dependencies {
        QObject* context = nullptr;
        ipc::LocalRpcServer* server = nullptr;
        AgentSnapshotPublisher* snapshots = nullptr;
        std::function<const AgentRelayState&()> relay_state;
        const AgentVaultState* vault_state = nullptr;
        std::int32_t coalescing_delay_ms = kTransferDeltaCoalescingDelayMs;
    };

    explicit AgentTransferDeltaPublisher(Dependencies dependencies);
    // Reports still pending are dropped without an event; a flush timer still queued finds
    // nothing to do.
    ~AgentTransferDeltaPublisher();
    AgentTransferDeltaPublisher(const AgentTransferDeltaPublisher&) = delete;
    AgentTransferDeltaPublisher& operator=(const AgentTransferDeltaPublisher&) = delete;

    // An empty key makes every note a no-op.
    void note_relay_queue_record(const DesktopTransferQueueRecord& record);
    void note_relay_queue_record_removed(const QString& queue_id);
    void note_relay_transfer(const relay::RelayTransferSnapshot& snapshot);
    void note_vault_queue_record(const DesktopTransferQueueRecord& record);
    void note_vault_queue_record_removed(const QString& queue_id);
    void note_vault_transfer(const vault::VaultTransferSnapshot& snapshot);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::agent_detail
