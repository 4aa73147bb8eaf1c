#pragma once

// State of one relay transfer as the queue rules read it, with the retry class and the user sentence
// of each failure category. Plain values; safe on any thread.

#include "desktop_client/relay/relay_types.h"

#include <QString>
#include <optional>

namespace zorvan::desktop::relay {

enum class RelayTransferState : int {
    queued = 0,
    preparing = 1,
    waiting_for_receiver = 2,
    connecting = 3,
    transferring = 4,
    paused = 5,
    reconnecting = 6,
    completed = 7,
    failed = 8,
    cancelled = 9,
};

// The state's name, "unknown" for any other value.
QString relay_transfer_state_name(RelayTransferState state);
// Trimmed and compared without letter case; no value for a text that names no state.
std::optional<RelayTransferState> relay_transfer_state_from_name(const QString& name);

struct RelayTransferSnapshot {
    QString transfer_id;
    RelayTransferState state = RelayTransferState::queued;
    RelayErrorCategory last_error_category = RelayErrorCategory::none;
    QString safe_error_message;
    QString server_transfer_id; // the service's id of the transfer; becomes the queue row's resume id
};

bool is_retryable_error_category(RelayErrorCategory category);
// The sentence that stands in for an empty error text.
QString relay_error_message(RelayErrorCategory category);

} // namespace zorvan::desktop::relay
