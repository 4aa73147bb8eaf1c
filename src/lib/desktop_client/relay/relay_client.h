#pragma once

// The registry of live relay transfers for one transport. A transfer's own state is changed first,
// under its lock; only when that succeeds is the transport called, outside every lock of the client.
// Any thread may call it.

#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/relay/relay_transport.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace zorvan::desktop::relay {

using RelayTransferCreated = std::function<void(const std::shared_ptr<RelayTransfer>&)>;

// A fresh random UUID, lower case, without braces.
QString new_relay_transfer_id();

class RelayClient {
public:
    RelayClient(std::shared_ptr<RelayTransport> transport, const RelayRetryPolicy& retry_policy);
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    std::shared_ptr<RelayTransfer> start_send(const StartRelaySendRequest& request,
                                              const RelayTransferCreated& on_created = {});
    std::shared_ptr<RelayTransfer> start_receive(const StartRelayReceiveRequest& request);
    std::shared_ptr<RelayTransfer> restore_send(const StartRelaySendRequest& request,
                                                const RelayResumeMetadata& metadata,
                                                const RelayTransferCreated& on_created = {});
    std::shared_ptr<RelayTransfer> restore_receive(const StartRelayReceiveRequest& request,
                                                   const RelayResumeMetadata& metadata);

    std::shared_ptr<RelayTransfer> transfer(const QString& id) const;
    std::vector<RelayTransferSnapshot> snapshots() const;
    bool cancel(const QString& id);
    bool pause(const QString& id);
    bool resume(const QString& id);
    // True for an unknown id; false while the transfer is not terminal or the transport still works on it.
    bool remove_finished(const QString& id);
    void fetch_download_metadata(const QString& link, std::function<void(RelayDownloadMetadata)> done);

private:
    void register_transfer(const std::shared_ptr<RelayTransfer>& transfer);

    mutable QMutex mutex;
    std::shared_ptr<RelayTransport> transport;
    RelayRetryPolicy retry_policy;
    QHash<QString, std::shared_ptr<RelayTransfer>> transfers;
};

} // namespace zorvan::desktop::relay
