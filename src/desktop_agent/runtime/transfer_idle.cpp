#include "desktop_agent/runtime/transfer_idle.h"

#include "desktop_agent/relay/relay_state.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "native_client/transfer_resources.h"

#include <algorithm>

namespace zorvan::desktop::agent_detail {

namespace {

using relay::RelayTransferState;

// Queued, paused and the final states hold nothing open.
bool relay_transfer_moving(RelayTransferState state) {
    switch (state) {
    case RelayTransferState::preparing:
    case RelayTransferState::waiting_for_receiver:
    case RelayTransferState::connecting:
    case RelayTransferState::transferring:
    case RelayTransferState::reconnecting: return true;
    default: return false;
    }
}

template <typename Rows>
bool any_row_running(const Rows& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const DesktopTransferQueueRecord& row) {
        return row.state == DesktopTransferQueueState::running;
    });
}

} // namespace

bool transfers_idle_for_update(const AgentRelayState& relay, const AgentVaultState& vault,
                               const AgentVaultSessionMarker& session_marker,
                               const std::function<bool()>& sync_is_control_busy,
                               const native::TransferResourceSnapshot& resources) {
    if (std::any_of(relay.transfers.begin(), relay.transfers.end(),
                    [](const relay::RelayTransferSnapshot& t) { return relay_transfer_moving(t.state); })) {
        return false;
    }
    if (relay.busy || any_row_running(relay.records)) return false;
    if (any_row_running(vault.queue)) return false;
    if (std::any_of(vault.transfers.begin(), vault.transfers.end(), [](const vault::VaultTransferSnapshot& t) {
            return vault::is_active_vault_transfer_state(t.state);
        })) {
        return false;
    }
    if (vault.cancel_flag || vault.sync.sync_running || vault.sync.immediate_trash_busy || session_marker.busy) {
        return false;
    }
    if (!sync_is_control_busy || sync_is_control_busy()) return false;
    return resources.outstanding_cpu == 0 && resources.outstanding_io == 0 && resources.outstanding_checkpoint == 0 &&
           resources.outstanding_network == 0 && resources.retirement_records == 0 &&
           resources.reservation_records == 0;
}

} // namespace zorvan::desktop::agent_detail
