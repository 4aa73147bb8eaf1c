#pragma once

// The interface through which the relay client and the relay service make a transfer move,
// whether over a live WebSocket or through the cloud. Implementations report every outcome on the
// shared RelayTransfer, never to the caller.

#include "desktop_client/relay/relay_transfer.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

namespace zorvan::desktop::relay {

struct RelayDownloadMetadata {
    bool ok = false;
    QString file_name;
    std::int64_t file_size = 0;
    QString transfer_id;
    QUrl transfer_url;
    QString error;
};

class RelayTransport {
public:
    virtual ~RelayTransport() = default;

    virtual void start_send(const std::shared_ptr<RelayTransfer>& transfer, const StartRelaySendRequest& request) = 0;
    virtual void start_receive(const std::shared_ptr<RelayTransfer>& transfer,
                               const StartRelayReceiveRequest& request) = 0;
    virtual void restore_send(const std::shared_ptr<RelayTransfer>& transfer, const StartRelaySendRequest& request,
                              const RelayResumeMetadata& metadata) = 0;
    virtual void restore_receive(const std::shared_ptr<RelayTransfer>& transfer,
                                 const StartRelayReceiveRequest& request, const RelayResumeMetadata& metadata) = 0;
    // Answers later, once, through `done`.
    virtual void fetch_download_metadata(const QString& link, std::function<void(RelayDownloadMetadata)> done) = 0;
    virtual void cancel(const QString& transfer_id) = 0;
    virtual void pause(const QString& transfer_id) = 0;
    virtual void resume(const QString& transfer_id) = 0;
    // The generation rises with every change; the plain form ignores it.
    virtual void update_session_cookie(const QString& cookie, std::uint64_t generation) {
        (void)generation;
        update_session_cookie(cookie);
    }
    virtual void update_session_cookie(const QString& cookie) { (void)cookie; }
    // No open connection, job or retiring resource for the transfer.
    virtual bool is_transfer_idle(const QString& transfer_id) {
        (void)transfer_id;
        return true;
    }
    // Answers like is_transfer_idle and, when idle, forgets the transport's own bookkeeping.
    virtual bool release_idle_transfer(const QString& transfer_id) { return is_transfer_idle(transfer_id); }
};

} // namespace zorvan::desktop::relay
