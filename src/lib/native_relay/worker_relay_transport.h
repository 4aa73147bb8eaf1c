#pragma once

// A relay transport that runs every transfer on one thread of a small pool ("RelayTransfer-%1"), on an
// inner transport that a factory builds per transfer on that thread. Lives on its owner's thread (the
// relay service's), where every operation is called; the inner transports' configuration callbacks come
// back to that thread through the worker bridge.

#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_transport.h"

#include <QObject>

#include <functional>
#include <memory>

namespace zorvan::desktop::relay {

inline constexpr int kRelayWorkerPollIntervalMs = 100;
inline constexpr int kRelayWorkerPoolMaximum = 64;

class WorkerRelayTransport : public QObject, public RelayTransport {
public:
    using Factory = std::function<std::shared_ptr<RelayTransport>(RelayClientConfig)>;

    // `max_workers` is clamped to 1..64; an empty factory builds a WebSocket transport per transfer.
    WorkerRelayTransport(RelayClientConfig config, int max_workers, Factory factory);
    // Cancels every job, closes the bridge and waits for each worker thread to end.
    ~WorkerRelayTransport() override;

    void start_send(const std::shared_ptr<RelayTransfer>& transfer, const StartRelaySendRequest& request) override;
    void start_receive(const std::shared_ptr<RelayTransfer>& transfer,
                       const StartRelayReceiveRequest& request) override;
    void restore_send(const std::shared_ptr<RelayTransfer>& transfer, const StartRelaySendRequest& request,
                      const RelayResumeMetadata& metadata) override;
    void restore_receive(const std::shared_ptr<RelayTransfer>& transfer, const StartRelayReceiveRequest& request,
                         const RelayResumeMetadata& metadata) override;
    void fetch_download_metadata(const QString& link, std::function<void(RelayDownloadMetadata)> done) override;
    void cancel(const QString& transfer_id) override;
    void pause(const QString& transfer_id) override;
    void resume(const QString& transfer_id) override;
    void update_session_cookie(const QString& cookie, std::uint64_t generation) override;
    void update_session_cookie(const QString& cookie) override;
    bool is_transfer_idle(const QString& transfer_id) override;
    bool release_idle_transfer(const QString& transfer_id) override;

    // For tests: the pool's size limit and the threads made so far.
    int max_workers() const;
    int worker_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::relay
