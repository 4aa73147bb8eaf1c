#pragma once

// The state of one live relay send, owned by the transport's `uploads` table and shared with
// whoever works on it. Lives on the transport's thread; no lock.

#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_transfer.h"
#include "native_relay/local_relay_source.h"
#include "native_relay/relay_send_pipeline.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <cstdint>
#include <deque>
#include <memory>

namespace zorvan::desktop::relay {

// One sealed frame kept for resending after a reconnect; `packet` is empty for frames sealed inline.
struct RetainedSendPacket {
    std::int64_t frame_index = 0;
    std::shared_ptr<native::RelaySendPacket> packet;
    QByteArray wire;
};

struct UploadContext {
    std::shared_ptr<RelayTransfer> transfer;
    StartRelaySendRequest request;
    RelayConnectionMeta connection;
    RelayTransferSessionResult session;
    RelayResumeMetadata resume_metadata;
    std::unique_ptr<QWebSocket> socket;
    // Packets handed to the current socket; their memory goes back once the socket has drained.
    std::deque<std::shared_ptr<native::RelaySendPacket>> outgoing_packets;
    std::unique_ptr<native::RelaySource> source;
    // Declared after the source: the pipeline's readers are closed before the source goes.
    std::unique_ptr<native::RelaySendPipeline> send_pipeline;
    std::shared_ptr<native::TransferResourceOwner> memory_owner;
    std::shared_ptr<native::TransferMemoryReservation> memory_reservation;
    QMetaObject::Connection resources_connection;
    native::RelaySourceIdentity source_identity;
    std::deque<RetainedSendPacket> sealed_frame_cache;
    std::int64_t sealed_frame_cache_bytes = 0;
    bool admission_requested = false;
    bool admission_granted = false;
    QByteArray content_key;
    std::int64_t send_credit = 0;
    // Plain-byte offset the next read starts at; the server's staked offset after a resume.
    std::int64_t staked_offset = 0;
    std::int64_t bytes_in_flight = 0;
    std::int64_t bytes_drained = 0;
    // Progress signs of the current connection (write receipts and positive credit grants); the
    // watchdog's progress count.
    std::int64_t write_receipts = 0;
    QElapsedTimer progress_clock;
    bool payload_callback_active = false;
    std::int64_t encrypted_staked_chunk_index = 0;
    std::int64_t total_frames = 0;
    QString encryption_attempt_id;
    QString profile_tag;
    std::int64_t encrypted_next_frame_index = 0;
    // The next fixed-v1 frame to put on the socket of the current connection.
    std::int64_t next_frame_index = 0;
    std::int64_t encrypted_staked_offset = 0;
    QString checkpoint_tag;
    bool all_frames_staked = false;
    int reconnect_attempts = 0;
    int redirect_count = 0; // "connect_to" redirects followed
    bool direct_connection = false;
    QUrl direct_fallback_url;
    int direct_fallback_delay_ms = 1000;
    bool closing = false;
    bool pending_close = false;
    bool completed = false;
    bool restored = false;
    bool resume_connection = false;
    bool init_sent_as_resume = false;
    bool pump_scheduled = false;
    int upload_init_state = 0; // 0 nothing prepared, 1 "init" pending, 2 accepted: reconnect with "resume"
    std::unique_ptr<QTimer> progress_timer; // the upload progress watchdog
    int progress_timer_generation = 0;
    bool payload_complete = false; // all payload written and drained
    QUrl share_url;
    std::int64_t share_expires_at = 0;
    QUrl transfer_url;
    std::uint64_t connection_generation = 0;
    QString direct_url_token;
    QString sealed_descriptor; // the encrypted single-file descriptor of the current token
    QString single_link_locator; // empty: the send has no single-file link
    QByteArray single_link_key;
    QString single_link_transfer_id;
    std::int64_t single_link_revision = 0;
    bool single_link_unconfirmed = false; // a descriptor went out and no answer settled it
    bool single_link_busy = false;
    // The last byte (or, encrypted, the final frame) has been handed to the socket on this connection.
    bool payload_handed_over = false;
};

} // namespace zorvan::desktop::relay
