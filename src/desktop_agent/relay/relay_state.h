#pragma once

// The relay part of the agent's runtime state. The relay service owns it on the runtime thread and
// keeps it current; the snapshot builder, the power service and the transfer delta publisher read it
// through a function returning a const reference.

#include "desktop_client/relay/relay_transfer_snapshot.h"
#include "desktop_client/state/desktop_transfer_queue_record.h"

#include <QHash>
#include <QList>
#include <QString>

#include <vector>

namespace zorvan::desktop::agent_detail {

// The account's transfer settings for the selected workspace.
struct AgentRelayAccountSettings {
    bool loaded = false;
    bool client_side_encryption_enabled = true;
    bool resumable_transfers_enabled = true;
    bool detailed_transfer_tracking_enabled = false;
    bool store_file_names_enabled = false;
};

// The workspace's relay limits; stored whole, read by the relay service only.
struct AgentRelayLimits {
    bool loaded = false;
    int max_concurrent_relay_streams = 1;
};

// What the relay service knows of the selected account and workspace.
struct AgentRelayProductContext {
    QString context_key;
    QString workspace_id;
    bool loading = false;
    bool ready = false;
    QString error;
    AgentRelayLimits limits;
    AgentRelayAccountSettings account_settings;
    bool client_side_encryption_enabled = true;
};

// A default-constructed value is the empty state: no transfers, no rows, all flags false.
struct AgentRelayState {
    QString error;
    QString receive_error;
    bool download_metadata_busy = false;
    bool download_metadata_retrying = false;
    AgentRelayProductContext product_context;
    std::vector<relay::RelayTransferSnapshot> transfers;
    std::vector<DesktopTransferQueueRecord> records;
    QList<QString> queue_order;
    QHash<QString, QString> transfer_id_index;
    QHash<QString, QString> alias_index;
    // Set while the relay service has work of its own in flight (a batch lookup, a bundle staging
    // step) that an update installation must wait for.
    bool busy = false;
};

} // namespace zorvan::desktop::agent_detail
