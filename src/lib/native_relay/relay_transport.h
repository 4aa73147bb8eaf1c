#pragma once

// Live relay transfers over WebSocket. A send prepares its transfer session through the relay REST
// client, opens one upload socket, answers the relay's control messages and writes the file (plain,
// or sealed in fixed-v1 frames) under the relay's credit. Every outcome is reported on the
// RelayTransfer. The transport and all its contexts, sockets and timers live on the thread that
// constructs it; nothing is locked.

#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_transport.h"
#include "native_relay/relay_download_context.h"
#include "native_relay/relay_upload_context.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>

namespace zorvan::desktop::relay {

inline constexpr std::int64_t kRelayMaxChunkBytes = 8388608;
inline constexpr std::int64_t kRelayMaxFixedV1Frames = 4294967296LL;
inline constexpr std::int64_t kRelayUploadInFlightLimitBytes = 8388608;
inline constexpr int kRelaySendGatePollMs = 10;
inline constexpr int kRelayTransferMemoryPollMs = 1000;
inline constexpr int kRelayPumpMessagesPerTurn = 8;
inline constexpr std::int64_t kRelaySealedFrameCacheMaxBytes = 33554432;
inline constexpr quint64 kRelayUploadOwnerWeight = 256;
inline constexpr char kWaitingForTransferMemory[] = "waiting_for_transfer_memory";
inline constexpr int kRelayMinProgressTimeoutMs = 1000;
inline constexpr int kRelayPolicyViolationCloseCode = 1008;
inline constexpr int kSingleLinkPutAttempts = 3;
inline constexpr int kSingleLinkPutDelayStepMs = 250;

// The socket address of a restored send when the request names the same server transfer and a
// usable address: https and http become wss and ws; none otherwise.
std::optional<QUrl> restored_transfer_socket_url(const StartRelaySendRequest& request,
                                                 const RelayResumeMetadata& metadata);

class QWebSocketRelayTransport : public QObject, public RelayTransport {
public:
    explicit QWebSocketRelayTransport(RelayClientConfig config, QObject* parent = nullptr);
    ~QWebSocketRelayTransport() override;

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
    void update_session_cookie(const QString& cookie) override;
    bool is_transfer_idle(const QString& transfer_id) override;

    RelayClientConfig make_http_client_config();
    // The source of TCP delivered-byte counts the progress watchdog reads; the system's by default.
    void set_delivered_bytes_probe(std::function<std::optional<std::uint64_t>(QWebSocket*)> probe);
    bool send_gate_open() const;
    bool persist_resume_metadata(const QString& transfer_id, const RelayResumeMetadata& metadata);

    // The channel behind a single-file link, looked up at the service (blocks in a nested event loop).
    bool resolve_single_link(const QString& link_text, RelayDownloadLink* link_out, QString* transfer_id_out,
                             RelayErrorCategory* category_out);

private:
    // Keeps the transport from reporting a transfer idle while one of its calls runs.
    class CallDepthGuard {
    public:
        explicit CallDepthGuard(QWebSocketRelayTransport* transport) : transport_(transport) {
            ++transport_->call_depth;
        }
        ~CallDepthGuard() {
            if (transport_) --transport_->call_depth;
        }
        CallDepthGuard(const CallDepthGuard&) = delete;
        CallDepthGuard& operator=(const CallDepthGuard&) = delete;

    private:
        QPointer<QWebSocketRelayTransport> transport_;
    };
    using Context = std::shared_ptr<UploadContext>;
    using Download = std::shared_ptr<DownloadContext>;
    using Metadata = std::shared_ptr<MetadataContext>;

    Download take_download_context(const std::shared_ptr<RelayTransfer>& transfer,
                                   const StartRelayReceiveRequest& request);
    void end_start_scope(const Download& download);
    void fail_download(const Download& download, RelayErrorCategory category, const QString& message);
    void schedule_start_retry(const Download& download, int delay_ms, std::function<void()> run);
    bool schedule_link_retry(const Download& download, RelayErrorCategory category, std::function<void()> run);
    RelayDownloadLink bundle_child_link(const StartRelayReceiveRequest& request) const;
    void open_metadata_socket(const Metadata& metadata, const QUrl& url);
    void on_metadata_message(const Metadata& metadata, const QString& text);
    void on_metadata_socket_disconnected(const Metadata& metadata);
    void finish_metadata_request(const Metadata& metadata, RelayDownloadMetadata result);

    void open_upload_socket(const Context& context, const QUrl& url, bool resume);
    void send_upload_init(const Context& context, bool resume);
    void handle_upload_text_message(const Context& context, std::uint64_t generation, const QString& text);
    void handle_upload_socket_closed(const Context& context, std::uint64_t generation);
    void pump_upload(const Context& context);
    void schedule_upload_pump(const Context& context);
    void pump_inline_send(const Context& context);
    void pump_shared_send(const Context& context);
    bool upload_payload_done(const Context& context) const;
    bool write_upload_message(const Context& context, const QByteArray& wire, std::int64_t offset,
                              std::int64_t length, bool encrypted_frame,
                              const std::shared_ptr<native::RelaySendPacket>& packet);
    std::uint64_t queued_foreign_reserved_bytes(const Context& context,
                                                const std::shared_ptr<native::TransferMemoryReservation>& standing) const;
    void retain_sealed_frame(const Context& context, std::int64_t frame_index,
                             const std::shared_ptr<native::RelaySendPacket>& packet, const QByteArray& wire);
    void clear_sealed_frame_cache(const Context& context);
    std::optional<QByteArray> cached_frame(const Context& context, std::int64_t index) const;
    void reset_send_pipeline(const Context& context, bool clear_cache);
    void schedule_upload_socket_open(const Context& context, const QUrl& url, bool resume, int delay_ms);
    bool acquire_upload_reconnect_admission(const Context& context, const QUrl& url, bool resume);
    void release_upload_admission(const Context& context);
    bool reserve_upload_memory(const Context& context, const QUrl& url, bool resume);
    bool report_resume_peer_pending(const Context& context);
    void arm_upload_progress_watchdog(const Context& context);
    void on_upload_progress_timeout(const Context& context, std::uint64_t generation, int watchdog_generation,
                                    std::int64_t progress_count, std::optional<std::uint64_t> delivered,
                                    int timeout_ms);
    void schedule_upload_setup_retry(const Context& context, RelayErrorCategory category, const QString& message,
                                     bool retryable);
    void schedule_send_restart(const std::shared_ptr<RelayTransfer>& transfer, const StartRelaySendRequest& request,
                               int delay_ms);
    void fail_upload(const Context& context, RelayErrorCategory category, const QString& message);
    void finish_upload_context(const Context& context);
    bool is_upload_context_current(const Context& context, std::uint64_t generation) const;
    bool ensure_upload_source_open(const Context& context);
    bool apply(const Context& context, const RelayTransferEvent& event);
    RelayResumeMetadata upload_resume_record(const Context& context) const;
    bool publish_single_link(const Context& context, std::uint64_t generation);
    bool accept_resume_checkpoint(const Context& context, const RelayUploadServerMessage& message);

    int call_depth = 0;
    RelayClientConfig config;
    std::uint64_t client_config_generation = 0;
    std::uint64_t applied_cookie_generation = 0;
    QHash<QString, Context> uploads;
    QHash<QString, Download> downloads;
    QHash<QString, Metadata> metadata_requests;
    std::function<std::optional<std::uint64_t>(QWebSocket*)> delivered_bytes_probe;
    // Sends whose set-up waits for a retry, with the generation of the timer that will run it.
    QHash<QString, std::uint64_t> pending_send_restarts;
    std::uint64_t send_restart_generation = 0;
};

} // namespace zorvan::desktop::relay
