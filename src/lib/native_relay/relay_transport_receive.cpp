// The start and restore of receives and the download-metadata requests of the WebSocket transport.
// The download connection that carries a receive once its context stands is not part of this file.

#include "native_relay/relay_transport.h"

#include "core/logging.h"
#include "desktop_client/relay/relay_single_link.h"
#include "native_client/address_rule.h"
#include "native_relay/relay_transport_helpers.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

namespace zorvan::desktop::relay {
namespace {

constexpr char kFixedV1Profile[] = "fixed-v1";
constexpr std::int64_t kMaxStakedChunkIndex = 4294967295LL;
constexpr int kMetadataMinTimeoutMs = 1000;
constexpr int kPreciseTimerLimitMs = 2000;

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The fragment of a pasted link names a single-file link even when the rest is malformed.
bool names_single_link(const QString& text) {
    const QUrl url(text, QUrl::TolerantMode);
    return QUrlQuery(url.fragment()).hasQueryItem(QStringLiteral("single"));
}

bool is_terminal(const std::shared_ptr<RelayTransfer>& transfer) {
    return is_terminal_relay_state(transfer->snapshot().state);
}

// A link whose relay endpoint fails the address rule cannot be used.
void check_endpoint(RelayDownloadLink& link, bool allow_local_http) {
    if (link.ok && !native::is_allowed_bootstrap_url(link.endpoint, allow_local_http)) {
        link.ok = false;
        link.error = QStringLiteral("Download link has an invalid Relay endpoint.");
    }
}

} // namespace

bool QWebSocketRelayTransport::resolve_single_link(const QString& link_text, RelayDownloadLink* link_out,
                                                   QString* transfer_id_out, RelayErrorCategory* category_out) {
    if (category_out) *category_out = RelayErrorCategory::invalid_transition;
    if (!link_out) return false;
    const RelaySingleLink single = parse_relay_single_link(link_text);
    if (!single.ok) return false;
    // The link's own host answers the lookup, so it passes the address rule first.
    if (!native::is_allowed_bootstrap_url(single.base, config.allow_local_http)) return false;
    RelayClientConfig client_config = make_http_client_config();
    client_config.base_url = single.base;
    RelayHttpClient client(client_config);
    const RelaySingleLinkRecord record = client.fetch_single_link(single.locator);
    if (!record.ok) {
        if (category_out) *category_out = record.error_category;
        return false;
    }
    const std::optional<RelaySingleDescriptor> descriptor = decrypt_relay_single_descriptor(
        record.encrypted_descriptor, single.locator, single.link_key, record.transfer_id);
    if (!descriptor) return false;
    const QUrl built = descriptor->encryption == QLatin1String("v2")
                           ? build_relay_encrypted_download_link(single.base, descriptor->direct_url_token,
                                                                 descriptor->content_key,
                                                                 descriptor->encryption_attempt_id)
                           : build_relay_download_link(single.base, descriptor->direct_url_token);
    *link_out = parse_relay_download_link(built.toString(QUrl::FullyEncoded));
    if (transfer_id_out) *transfer_id_out = record.transfer_id;
    if (link_out->ok && category_out) *category_out = RelayErrorCategory::none;
    return link_out->ok;
}

QWebSocketRelayTransport::Download QWebSocketRelayTransport::take_download_context(
    const std::shared_ptr<RelayTransfer>& transfer, const StartRelayReceiveRequest& request) {
    Download download = downloads.value(transfer->id());
    if (!download || !download->starting) download = std::make_shared<DownloadContext>();
    download->transfer = transfer;
    download->request = request;
    download->starting = true;
    download->start_deferred = false;
    downloads.insert(transfer->id(), download);
    return download;
}

void QWebSocketRelayTransport::end_start_scope(const Download& download) {
    if (download->start_deferred) return;
    download->starting = false;
    if (!download->resume_requested || download->finished) return;
    download->resume_requested = false;
    const std::uint64_t attempt = download->transfer->attempt();
    QTimer::singleShot(0, this, [this, download, attempt] {
        const RelayTransferState state = download->transfer->snapshot().state;
        if (downloads.value(download->transfer->id()) == download && !download->finished &&
            state != RelayTransferState::paused && !is_terminal_relay_state(state) &&
            download->transfer->attempt() == attempt) {
            resume(download->transfer->id());
        }
    });
}

void QWebSocketRelayTransport::fail_download(const Download& download, RelayErrorCategory category,
                                             const QString& message) {
    if (!download || !download->transfer) return;
    RelayTransferEvent event;
    event.type = RelayTransferEventType::failed;
    event.category = category;
    event.message = message;
    download->transfer->apply(event);
    const RelayTransferSnapshot snapshot = download->transfer->snapshot();
    ZV_LOG_WARNING("desktop_relay transfer_failed direction=receive transfer_fp={} server_transfer_fp={} state={} "
                   "retry_count={} category={} error={}",
                   log_fingerprint(download->transfer->id(), 12), log_fingerprint(download->transfer_id, 12),
                   relay_transfer_state_name(snapshot.state), snapshot.retry_count,
                   relay_error_category_name(category), message);
    download->finished = true;
}

void QWebSocketRelayTransport::schedule_start_retry(const Download& download, int delay_ms,
                                                    std::function<void()> run) {
    download->start_deferred = true;
    const Qt::TimerType type = delay_ms < kPreciseTimerLimitMs ? Qt::PreciseTimer : Qt::CoarseTimer;
    QTimer::singleShot(delay_ms, type, this, [this, download, run = std::move(run)] {
        if (download->finished || downloads.value(download->transfer->id()) != download ||
            is_terminal(download->transfer)) {
            return;
        }
        run();
    });
}

bool QWebSocketRelayTransport::schedule_link_retry(const Download& download, RelayErrorCategory category,
                                                   std::function<void()> run) {
    if (download->finished || is_terminal(download->transfer)) return true;
    if (category != RelayErrorCategory::server_error && category != RelayErrorCategory::network_error &&
        category != RelayErrorCategory::rate_limited) {
        return false;
    }
    const RelayRetryDecision decision = download->transfer->retry_decision(download->link_retry_count, category);
    if (!decision.retry) return false;
    ++download->link_retry_count;
    schedule_start_retry(download, std::max(decision.delay_ms, 0), std::move(run));
    return true;
}

RelayDownloadLink QWebSocketRelayTransport::bundle_child_link(const StartRelayReceiveRequest& request) const {
    QUrl url = request.transfer_url;
    if (!url.isValid() || url.host().isEmpty()) url = QUrl(request.download_link, QUrl::TolerantMode);
    url = url.adjusted(QUrl::RemoveFragment | QUrl::RemovePath | QUrl::RemoveQuery);
    if (url.scheme() == QLatin1String("http")) url.setScheme(QStringLiteral("ws"));
    if (url.scheme() == QLatin1String("https")) url.setScheme(QStringLiteral("wss"));
    RelayDownloadLink link;
    link.ok = url.isValid() && !url.host().isEmpty() && !request.bundle_child_id.isEmpty() &&
              request.bundle_receiver_capability.size() == 32 && request.content_key.size() == 32 &&
              request.file_size >= 0;
    link.endpoint = url;
    link.encrypted = true;
    link.content_key = request.content_key;
    link.resume_profile = QLatin1String(kFixedV1Profile);
    link.encryption_attempt_id = request.encryption_attempt_id;
    if (!link.ok) link.error = QStringLiteral("Bundle download metadata is invalid.");
    return link;
}

void QWebSocketRelayTransport::start_receive(const std::shared_ptr<RelayTransfer>& transfer,
                                             const StartRelayReceiveRequest& request) {
    CallDepthGuard guard(this);
    if (!transfer || is_terminal(transfer)) return;
    if (!send_gate_open()) {
        QTimer::singleShot(kRelaySendGatePollMs, Qt::PreciseTimer, this,
                           [this, transfer, request] { start_receive(transfer, request); });
        return;
    }
    const Download download = take_download_context(transfer, request);
    struct Scope {
        QWebSocketRelayTransport* transport;
        Download download;
        ~Scope() { transport->end_start_scope(download); }
    } scope{this, download};
    if (request.destination_check) {
        QString error;
        if (!request.destination_check(&error)) {
            fail_download(download, RelayErrorCategory::local_file_changed, error);
            return;
        }
    }
    if (!request.bundle_id.isEmpty()) {
        download->link = bundle_child_link(request);
    } else {
        const RelaySingleLink single = parse_relay_single_link(request.download_link);
        if (!single.ok && names_single_link(request.download_link)) {
            fail_download(download, RelayErrorCategory::invalid_transition,
                          QStringLiteral("Relay single-file link is invalid."));
            return;
        }
        RelayErrorCategory category = RelayErrorCategory::invalid_transition;
        const bool resolved =
            resolve_single_link(request.download_link, &download->link, &download->single_link_transfer_id, &category);
        if (!resolved && single.ok) {
            if (!schedule_link_retry(download, category, [this, transfer, request] { start_receive(transfer, request); })) {
                fail_download(download, category, QStringLiteral("Relay single-file link could not be resolved."));
            }
            return;
        }
        if (!resolved) {
            download->link = parse_relay_download_link(request.download_link);
        } else {
            download->single_link_locator = single.locator;
            download->single_link_key = single.link_key;
        }
    }
    check_endpoint(download->link, config.allow_local_http);
    if (download->finished || is_terminal(transfer)) return;
    download->partial_path = request.partial_path;
    downloads.insert(transfer->id(), download);
    if (!download->link.ok) {
        fail_download(download, RelayErrorCategory::invalid_transition,
                      download->link.error.isEmpty() ? QStringLiteral("Invalid Relay download link.")
                                                     : download->link.error);
        return;
    }
    // The download connection that takes over from here is not built yet.
    fail_download(download, RelayErrorCategory::unsupported, relay_error_message(RelayErrorCategory::unsupported));
}

void QWebSocketRelayTransport::restore_receive(const std::shared_ptr<RelayTransfer>& transfer,
                                               const StartRelayReceiveRequest& request,
                                               const RelayResumeMetadata& metadata) {
    CallDepthGuard guard(this);
    if (!transfer || is_terminal(transfer)) return;
    const Download download = take_download_context(transfer, request);
    struct Scope {
        QWebSocketRelayTransport* transport;
        Download download;
        ~Scope() { transport->end_start_scope(download); }
    } scope{this, download};
    if (request.destination_check) {
        QString error;
        if (!request.destination_check(&error)) {
            fail_download(download, RelayErrorCategory::local_file_changed, error);
            return;
        }
    }
    const auto again = [this, transfer, request, metadata] { restore_receive(transfer, request, metadata); };
    if (!send_gate_open()) {
        schedule_start_retry(download, kRelaySendGatePollMs, again);
        return;
    }
    download->single_link_locator = metadata.single_link_locator;
    download->single_link_key = decode_base64url_strict(metadata.single_link_key);
    download->single_link_transfer_id = metadata.single_link_transfer_id;
    if (!request.bundle_id.isEmpty()) {
        download->link = bundle_child_link(request);
    } else {
        QString text = request.download_link;
        if (!metadata.single_link_locator.isEmpty() && download->single_link_key.size() == 32) {
            const RelaySingleLink given = parse_relay_single_link(text);
            const QUrl base = given.ok                                  ? given.base
                              : !metadata.relay_http_route.isEmpty() ? metadata.relay_http_route
                                                                      : config.base_url;
            const QUrl rebuilt = build_relay_single_link(base, metadata.single_link_locator, download->single_link_key);
            if (rebuilt.isValid() && !rebuilt.isEmpty()) text = rebuilt.toString(QUrl::FullyEncoded);
        }
        const RelaySingleLink single = parse_relay_single_link(text);
        if (!single.ok && names_single_link(text)) {
            fail_download(download, RelayErrorCategory::invalid_transition,
                          QStringLiteral("Relay single-file link is invalid."));
            return;
        }
        RelayErrorCategory category = RelayErrorCategory::invalid_transition;
        const bool resolved = resolve_single_link(text, &download->link, &download->single_link_transfer_id, &category);
        if (!resolved && (single.ok || !metadata.single_link_transfer_id.isEmpty())) {
            if (!schedule_link_retry(download, category, again)) {
                fail_download(download, category,
                              QStringLiteral("Relay single-file link could not be resolved. Check your connection "
                                             "and retry."));
            }
            return;
        }
        if (!resolved) {
            download->link = parse_relay_download_link(request.download_link);
        } else {
            download->request.download_link = text;
            download->single_link_locator = single.locator;
            download->single_link_key = single.link_key;
        }
    }
    check_endpoint(download->link, config.allow_local_http);
    if (download->finished || is_terminal(transfer)) return;
    const RelayDownloadLink& link = download->link;
    if (!metadata.single_link_transfer_id.isEmpty()) {
        if (download->single_link_transfer_id != metadata.single_link_transfer_id) {
            fail_download(download, RelayErrorCategory::invalid_transition,
                          QStringLiteral("Relay single-file link identity changed."));
            return;
        }
        const bool recorded_encrypted = metadata.client_encryption_format == QLatin1String("v2");
        const bool same = recorded_encrypted == link.encrypted &&
                          (!link.encrypted ||
                           (decode_base64url_strict(metadata.local_encryption_key) == link.content_key &&
                            metadata.encryption_profile == link.resume_profile &&
                            metadata.encryption_attempt_id == link.encryption_attempt_id));
        if (!same) {
            fail_download(download, RelayErrorCategory::invalid_transition,
                          QStringLiteral("Relay single-file encryption identity changed."));
            return;
        }
    }
    if (!link.ok && !request.bundle_id.isEmpty()) {
        fail_download(download, RelayErrorCategory::invalid_transition,
                      QStringLiteral("Bundle download resume metadata is invalid."));
        return;
    }
    if (!link.ok) {
        // A restore reconnects to the stored transfer address even when the link text is unusable.
        download->link = RelayDownloadLink();
        download->link.endpoint = metadata.transfer_url;
    }
    download->partial_path = !request.partial_path.isEmpty() ? request.partial_path
                             : !metadata.partial_path.isEmpty()
                                 ? metadata.partial_path
                                 : relay_partial_path(request.output_path, metadata.transfer_id, request.partial_root_dir);
    download->durable_offset = std::max<std::int64_t>(metadata.staked_offset, 0);
    download->expected_size = metadata.file.size;
    if (download->link.encrypted &&
        (metadata.encrypted_staked_chunk_index < 0 || metadata.encrypted_staked_chunk_index > kMaxStakedChunkIndex)) {
        fail_download(download, RelayErrorCategory::invalid_transition,
                      QStringLiteral("Relay encryption resume index is invalid."));
        return;
    }
    if (download->link.resume_profile == QLatin1String(kFixedV1Profile)) {
        const std::int64_t size = metadata.file.size;
        const std::int64_t next = metadata.encrypted_next_frame_index;
        const bool valid =
            metadata.encryption_profile == download->link.resume_profile &&
            metadata.encryption_attempt_id == download->link.encryption_attempt_id && next >= 0 &&
            next <= fixed_v1_frame_count(size) && fixed_v1_frame_offset(size, next) == metadata.staked_offset &&
            fixed_v1_tag_matches(metadata.checkpoint_tag,
                                 fixed_v1_checkpoint_tag(download->link.content_key,
                                                         download->link.encryption_attempt_id,
                                                         std::uint64_t(std::max<std::int64_t>(metadata.staked_offset, 0)),
                                                         std::uint64_t(next)));
        if (!valid) {
            fail_download(download, RelayErrorCategory::invalid_transition,
                          QStringLiteral("Encrypted Relay resume state is invalid."));
            return;
        }
        download->next_frame_index = next;
    } else {
        download->next_frame_index = download->link.encrypted && download->durable_offset > 0
                                         ? metadata.encrypted_staked_chunk_index + 1
                                         : 0;
    }
    download->file_name = metadata.file.display_name;
    download->transfer_id = metadata.transfer_id;
    download->transfer_url = metadata.transfer_url;
    download->resume_base_offset = download->durable_offset;
    download->restored = true;
    downloads.insert(transfer->id(), download);
}

void QWebSocketRelayTransport::fetch_download_metadata(const QString& link_text,
                                                       std::function<void(RelayDownloadMetadata)> done) {
    CallDepthGuard guard(this);
    auto metadata = std::make_shared<MetadataContext>();
    metadata->request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    metadata->link_text = link_text;
    metadata->done = std::move(done);
    RelayDownloadMetadata failed;
    if (names_single_link(link_text) && !parse_relay_single_link(link_text).ok) {
        failed.error = QStringLiteral("Relay single-file link is invalid.");
        finish_metadata_request(metadata, failed);
        return;
    }
    if (!resolve_single_link(link_text, &metadata->link, nullptr, nullptr)) {
        metadata->link = parse_relay_download_link(link_text);
    }
    check_endpoint(metadata->link, config.allow_local_http);
    if (!metadata->link.ok) {
        failed.error =
            metadata->link.error.isEmpty() ? QStringLiteral("Invalid Relay download link.") : metadata->link.error;
        finish_metadata_request(metadata, failed);
        return;
    }
    metadata_requests.insert(metadata->request_id, metadata);
    QTimer::singleShot(std::max(config.websocket_timeout_ms, kMetadataMinTimeoutMs), this, [this, metadata] {
        if (metadata->finished) return;
        RelayDownloadMetadata timed_out;
        timed_out.error = QStringLiteral("Relay metadata request timed out.");
        finish_metadata_request(metadata, timed_out);
    });
    open_metadata_socket(metadata, metadata->link.endpoint);
}

void QWebSocketRelayTransport::open_metadata_socket(const Metadata& metadata, const QUrl& url) {
    if (!metadata || metadata->finished) return;
    if (metadata->socket) {
        metadata->socket->disconnect(this);
        metadata->socket->abort();
    }
    metadata->socket = std::make_unique<QWebSocket>();
    QWebSocket* socket = metadata->socket.get();
    connect(socket, &QWebSocket::connected, this, [this, metadata] {
        if (metadata->finished || !metadata->socket) return;
        RelayDownloadInitOptions options;
        options.client_kind = config.client_kind;
        options.durable_restart_resume = config.durable_restart_resume;
        metadata->socket->sendTextMessage(
            compact(relay_download_init_message(metadata->link.channel_token, true, options)));
    });
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, metadata](const QString& text) { on_metadata_message(metadata, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, metadata] { on_metadata_socket_disconnected(metadata); });
    socket->open(url);
}

void QWebSocketRelayTransport::on_metadata_message(const Metadata& metadata, const QString& text) {
    if (!metadata->socket || metadata->finished) return;
    const RelayServerMessageResult parsed = parse_relay_server_message(text);
    RelayDownloadMetadata result;
    if (!parsed.ok) {
        result.error = QStringLiteral("Relay server sent malformed JSON.");
        finish_metadata_request(metadata, result);
        return;
    }
    const RelayServerMessage& m = parsed.message;
    switch (m.kind) {
    case RelayServerMessageKind::file_info:
    case RelayServerMessageKind::ready:
        result.ok = true;
        result.file_name = m.file_name;
        result.file_size = m.file_size;
        result.transfer_id = m.transfer_id;
        result.transfer_url = m.transfer_url;
        finish_metadata_request(metadata, result);
        return;
    case RelayServerMessageKind::ping:
        metadata->socket->sendTextMessage(compact(relay_pong_message()));
        return;
    case RelayServerMessageKind::other:
        result.error = m.status.isEmpty() ? QStringLiteral("Relay server did not return download metadata.") : m.status;
        finish_metadata_request(metadata, result);
        return;
    default:
        return;
    }
}

void QWebSocketRelayTransport::on_metadata_socket_disconnected(const Metadata& metadata) {
    if (metadata->finished) return;
    if (metadata->socket) {
        if (const std::optional<QUrl> target = parse_relay_connect_to(metadata->socket->closeReason())) {
            const int before = metadata->redirects++;
            // A redirect from the relay is followed only to an address that passes the address rule.
            if (before < config.max_recovery_attempts &&
                native::is_allowed_bootstrap_url(*target, config.allow_local_http)) {
                QTimer::singleShot(0, this, [this, metadata, url = *target] { open_metadata_socket(metadata, url); });
                return;
            }
        }
    }
    RelayDownloadMetadata failed;
    failed.error = QStringLiteral("Could not read Relay download metadata.");
    finish_metadata_request(metadata, failed);
}

void QWebSocketRelayTransport::finish_metadata_request(const Metadata& metadata, RelayDownloadMetadata result) {
    if (metadata->finished) return;
    metadata->finished = true;
    if (QWebSocket* socket = metadata->socket.release()) {
        socket->disconnect(this);
        if (socket->state() != QAbstractSocket::UnconnectedState) {
            socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        }
        socket->deleteLater();
    }
    metadata_requests.remove(metadata->request_id);
    auto done = std::move(metadata->done);
    if (done) done(std::move(result));
}

} // namespace zorvan::desktop::relay
