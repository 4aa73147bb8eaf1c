#include "native_relay/relay_transport.h"

#include "client_side_crypto/relay_frame.h"
#include "core/logging.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_single_link.h"
#include "native_client/address_rule.h"
#include "native_relay/relay_tcp_delivery.h"
#include "native_relay/relay_source_factory.h"
#include "native_relay/relay_transport_helpers.h"
#include "desktop_client/files/desktop_upload_source.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QUuid>

#include <sodium.h>

#include <algorithm>
#include <span>

namespace zorvan::desktop::relay {
namespace {

constexpr int kFingerprintChars = 12;
constexpr char kFixedV1Profile[] = "fixed-v1";

QString fp(const QString& value) { return log_fingerprint(value, kFingerprintChars); }

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

RelayTransferEvent event_of(RelayTransferEventType type) {
    RelayTransferEvent event;
    event.type = type;
    return event;
}

RelayTransferState state_of(const std::shared_ptr<RelayTransfer>& transfer) {
    return transfer->snapshot().state;
}

QString new_attempt_id() {
    const QUuid uuid = QUuid::createUuid();
    return encode_base64url(uuid.toRfc4122());
}

} // namespace


QWebSocketRelayTransport::QWebSocketRelayTransport(RelayClientConfig config_in, QObject* parent)
    : QObject(parent), config(std::move(config_in)), delivered_bytes_probe(&tcp_delivered_bytes) {}

void QWebSocketRelayTransport::set_delivered_bytes_probe(
    std::function<std::optional<std::uint64_t>(QWebSocket*)> probe) {
    delivered_bytes_probe = std::move(probe);
}

void QWebSocketRelayTransport::arm_upload_progress_watchdog(const Context& context) {
    if (!context->transfer || !context->socket || context->closing) return;
    const RelayFileSnapshot& file = context->request.files.first();
    if (context->source && context->staked_offset == file.size && context->bytes_in_flight == 0 &&
        context->payload_handed_over) {
        context->payload_complete = true;
    }
    if (state_of(context->transfer) != RelayTransferState::transferring ||
        (context->payload_complete && config.progress_timeout_ms <= 0)) {
        if (context->progress_timer) context->progress_timer->stop();
        return;
    }
    if (!context->progress_timer) {
        context->progress_timer = std::make_unique<QTimer>();
        context->progress_timer->setSingleShot(true);
        context->progress_timer->setTimerType(Qt::CoarseTimer);
    }
    const int timeout_ms = std::max(config.progress_timeout_ms > 0 ? config.progress_timeout_ms
                                                                   : config.websocket_timeout_ms,
                                    kRelayMinProgressTimeoutMs);
    const int watchdog_generation = ++context->progress_timer_generation;
    const std::uint64_t generation = context->connection_generation;
    const std::int64_t progress_count = context->write_receipts;
    const std::optional<std::uint64_t> delivered =
        delivered_bytes_probe ? delivered_bytes_probe(context->socket.get()) : std::nullopt;
    QTimer* timer = context->progress_timer.get();
    timer->stop();
    QObject::disconnect(timer, nullptr, this, nullptr);
    const std::weak_ptr<UploadContext> weak = context;
    connect(timer, &QTimer::timeout, this,
            [this, weak, generation, watchdog_generation, progress_count, delivered, timeout_ms] {
                if (const Context locked = weak.lock()) {
                    on_upload_progress_timeout(locked, generation, watchdog_generation, progress_count, delivered,
                                               timeout_ms);
                }
            });
    timer->start(timeout_ms);
}

void QWebSocketRelayTransport::on_upload_progress_timeout(const Context& context, std::uint64_t generation,
                                                          int watchdog_generation, std::int64_t progress_count,
                                                          std::optional<std::uint64_t> delivered, int timeout_ms) {
    if (!context->transfer || context->closing || !context->socket ||
        context->connection_generation != generation || context->progress_timer_generation != watchdog_generation) {
        return;
    }
    if (!send_gate_open()) {
        arm_upload_progress_watchdog(context);
        return;
    }
    if (context->socket->state() != QAbstractSocket::ConnectedState ||
        state_of(context->transfer) != RelayTransferState::transferring) {
        return;
    }
    if (context->payload_complete && config.progress_timeout_ms <= 0) return;
    if (context->write_receipts != progress_count) {
        arm_upload_progress_watchdog(context);
        return;
    }
    const std::optional<std::uint64_t> now_delivered =
        delivered_bytes_probe ? delivered_bytes_probe(context->socket.get()) : std::nullopt;
    if ((context->bytes_in_flight > 0 || context->payload_complete) && delivered && now_delivered &&
        *now_delivered > *delivered) {
        context->progress_clock.start();
        ++context->write_receipts;
        arm_upload_progress_watchdog(context);
        return;
    }
    const RelayTransferSnapshot snapshot = context->transfer->snapshot();
    ZV_LOG_WARNING("desktop_relay transfer_progress_timeout direction=send transfer_fp={} server_transfer_fp={} "
                   "state={} retry_count={} bytes_sent={} payload_bytes_pending={} payload_bytes_drained={} "
                   "last_payload_write_elapsed_ms={} timeout_ms={} upload_credits={} pump_scheduled={} "
                   "source_present={} shared_resources={}",
                   fp(context->transfer->id()), fp(context->session.transfer_id),
                   relay_transfer_state_name(snapshot.state), snapshot.retry_count, context->staked_offset,
                   context->bytes_in_flight, context->bytes_drained,
                   context->progress_clock.isValid() ? context->progress_clock.elapsed() : -1, timeout_ms,
                   context->send_credit, context->pump_scheduled, context->source != nullptr,
                   config.transfer_resources != nullptr);
    context->socket->abort();
}

QWebSocketRelayTransport::~QWebSocketRelayTransport() {
    // Sockets and timers die with their contexts below; none may call back into a half-destroyed
    // transport on the way.
    for (const Context& context : std::as_const(uploads)) {
        if (context->socket) {
            context->socket->disconnect(this);
            context->socket->abort();
        }
        if (context->progress_timer) context->progress_timer->disconnect(this);
    }
    for (const Metadata& metadata : std::as_const(metadata_requests)) {
        if (metadata->socket) {
            metadata->socket->disconnect(this);
            metadata->socket->abort();
        }
    }
}

RelayClientConfig QWebSocketRelayTransport::make_http_client_config() {
    RelayClientConfig copy = config;
    const std::uint64_t generation = ++client_config_generation;
    QPointer<QWebSocketRelayTransport> self(this);
    auto owner_handler = config.on_session_cookie_rotated;
    copy.on_session_cookie_rotated = [self, owner_handler, generation](const QString& cookie) {
        if (!self || generation <= self->applied_cookie_generation) return;
        self->applied_cookie_generation = generation;
        self->config.session_cookie = cookie;
        if (owner_handler) owner_handler(cookie);
    };
    return copy;
}

void QWebSocketRelayTransport::update_session_cookie(const QString& cookie) {
    if (cookie.isEmpty()) return;
    config.session_cookie = cookie;
    applied_cookie_generation = ++client_config_generation;
}

bool QWebSocketRelayTransport::send_gate_open() const { return !config.send_gate || config.send_gate(); }

bool QWebSocketRelayTransport::persist_resume_metadata(const QString& transfer_id,
                                                       const RelayResumeMetadata& metadata) {
    if (config.resume_persister) return config.resume_persister(transfer_id, metadata);
    if (config.resume_notifier) config.resume_notifier(transfer_id);
    return true;
}

bool QWebSocketRelayTransport::apply(const Context& context, const RelayTransferEvent& event) {
    return context->transfer && context->transfer->apply(event);
}

void QWebSocketRelayTransport::start_send(const std::shared_ptr<RelayTransfer>& transfer,
                                          const StartRelaySendRequest& request_in) {
    CallDepthGuard guard(this);
    if (!transfer || is_terminal_relay_state(state_of(transfer))) return;
    if (!send_gate_open()) {
        schedule_send_restart(transfer, request_in, kRelaySendGatePollMs);
        return;
    }
    StartRelaySendRequest request = request_in;
    if (request.chunk_size < 1) request.chunk_size = kRelayDefaultChunkSizeBytes;
    request.chunk_size = std::min(request.chunk_size, kRelayMaxChunkBytes);
    if (request.client_encrypted) request.chunk_size = kFixedV1FrameBytes;

    auto context = std::make_shared<UploadContext>();
    context->transfer = transfer;
    context->request = request;
    if (request.files.size() != 1) {
        fail_upload(context, RelayErrorCategory::unsupported,
                    QStringLiteral("Phase 4A supports one file per Relay transfer."));
        return;
    }
    uploads.insert(transfer->id(), context);

    if (request.client_encrypted) {
        if (!request.content_key.isEmpty()) {
            context->content_key = request.content_key;
        } else {
            context->content_key = QByteArray(32, '\0');
            randombytes_buf(context->content_key.data(), static_cast<std::size_t>(context->content_key.size()));
        }
        if (context->content_key.size() != 32) {
            fail_upload(context, RelayErrorCategory::unknown, QStringLiteral("Could not initialize Relay encryption."));
            return;
        }
    }
    if (!ensure_upload_source_open(context)) return;
    const RelayFileSnapshot& file = context->request.files.first();
    if (request.client_encrypted) {
        context->total_frames = fixed_v1_frame_count(file.size);
        if (context->total_frames < 1 || context->total_frames > kRelayMaxFixedV1Frames) {
            fail_upload(context, RelayErrorCategory::unsupported, QStringLiteral("Relay encryption file is too large."));
            return;
        }
        context->encryption_attempt_id =
            request.encryption_attempt_id.isEmpty() ? new_attempt_id() : request.encryption_attempt_id;
        const QByteArray profile =
            fixed_v1_profile_tag(context->content_key, context->encryption_attempt_id, std::uint64_t(file.size),
                                 std::uint64_t(context->total_frames), file.source_identity_json);
        const QByteArray checkpoint = fixed_v1_checkpoint_tag(context->content_key, context->encryption_attempt_id, 0, 0);
        if (profile.size() != 32 || checkpoint.size() != 32) {
            fail_upload(context, RelayErrorCategory::unknown,
                        QStringLiteral("Could not authenticate Relay resume state."));
            return;
        }
        context->profile_tag = encode_base64url(profile);
        context->checkpoint_tag = encode_base64url(checkpoint);
    }

    // Connection metadata, then the transfer session; both wait in a nested event loop, so cancel and
    // pause may have run when they return.
    if (!request.server_transfer_id.isEmpty() && request.transfer_url.isValid() &&
        !request.transfer_url.host().isEmpty()) {
        context->connection.ok = true;
        context->connection.ws_url = request.transfer_url;
        context->connection.http_route_url = config.base_url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery |
                                                                      QUrl::RemoveFragment);
    } else {
        RelayHttpClient client(make_http_client_config());
        context->connection = client.fetch_connection_meta();
    }
    // A relay address from the service passes the same rule as a configured one before it is used.
    if (context->connection.ok && !native::is_allowed_bootstrap_url(context->connection.ws_url, config.allow_local_http)) {
        context->connection.ok = false;
        context->connection.error_category = RelayErrorCategory::server_error;
        context->connection.error = QStringLiteral("The Relay upload endpoint is unavailable.");
    }
    if (context->connection.ok && !context->connection.http_route_url.isEmpty() &&
        !native::is_allowed_bootstrap_url(context->connection.http_route_url, config.allow_local_http)) {
        context->connection.http_route_url = QUrl();
    }
    if (context->closing || is_terminal_relay_state(state_of(transfer))) return;
    if (!send_gate_open()) {
        context->closing = true;
        finish_upload_context(context);
        schedule_send_restart(transfer, context->request, kRelaySendGatePollMs);
        return;
    }
    if (!context->connection.ok) {
        schedule_upload_setup_retry(context, context->connection.error_category,
                                    relay_error_message(context->connection.error_category), true);
        return;
    }
    if (context->connection.http_route_url.isEmpty()) {
        context->connection.http_route_url = config.base_url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    }

    RelayTransferSessionRequest session_request;
    session_request.file_size = file.size;
    session_request.file_name = request.history_file_name;
    if (request.workspace_id != QLatin1String("private")) session_request.team_id = request.workspace_id;
    if (!request.server_transfer_id.isEmpty() && !request.relay_session_token.isEmpty()) {
        context->session.ok = true;
        context->session.transfer_id = request.server_transfer_id;
        context->session.relay_session_token = request.relay_session_token;
        context->session.relay_token_expires_at = request.relay_token_expires_at;
    } else {
        RelayHttpClient client(make_http_client_config());
        context->session = client.create_transfer_session(session_request);
    }
    if (context->session.ok && state_of(transfer) == RelayTransferState::cancelled) {
        RelayHttpClient client(make_http_client_config());
        client.cancel_transfer_session(context->session.transfer_id);
        return;
    }
    if (context->closing || is_terminal_relay_state(state_of(transfer))) return;
    if (!send_gate_open()) {
        context->closing = true;
        finish_upload_context(context);
        schedule_send_restart(transfer, context->request, kRelaySendGatePollMs);
        return;
    }
    if (!context->session.ok) {
        schedule_upload_setup_retry(context, context->session.error_category,
                                    relay_error_message(context->session.error_category),
                                    is_challenge_or_rate_limited(context->session));
        return;
    }

    if (request.bundle_id.isEmpty() && context->session.single_link_lookup == QLatin1String("v1")) {
        context->connection.http_route_url = config.base_url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
        context->single_link_locator = new_relay_single_locator();
        context->single_link_key = new_relay_single_link_key();
        context->single_link_transfer_id = context->session.transfer_id;
        if (context->single_link_locator.isEmpty() || context->single_link_key.size() != 32 ||
            context->single_link_transfer_id.isEmpty()) {
            fail_upload(context, RelayErrorCategory::unknown,
                        QStringLiteral("Could not create the Relay single-file link."));
            return;
        }
    }
    context->transfer_url = request.transfer_url.isEmpty() ? context->connection.ws_url : request.transfer_url;
    context->upload_init_state = 1;
    RelayTransferEvent metadata = event_of(RelayTransferEventType::metadata);
    metadata.bytes_total = file.size;
    metadata.transfer_url = context->transfer_url;
    metadata.client_encrypted = request.client_encrypted;
    metadata.server_transfer_id = context->session.transfer_id;
    metadata.relay_vertical = context->session.relay_vertical;
    apply(context, metadata);
    if (!persist_resume_metadata(transfer->id(), upload_resume_record(context))) {
        fail_upload(context, RelayErrorCategory::unknown, QStringLiteral("Could not save Relay resume state."));
        return;
    }
    if (request.client_encrypted && request.resume_eligible &&
        (!config.resume_reservation_hook || !config.resume_reservation_hook(transfer->id()))) {
        fail_upload(context, RelayErrorCategory::unknown,
                    QStringLiteral("Could not reserve encrypted Relay resume state."));
        return;
    }
    if (state_of(transfer) != RelayTransferState::paused) open_upload_socket(context, context->transfer_url, false);
}

void QWebSocketRelayTransport::schedule_upload_setup_retry(const Context& context, RelayErrorCategory category,
                                                           const QString& message, bool retryable) {
    if (!context || !context->transfer) return;
    const QString text = message.isEmpty() ? relay_error_message(category) : message;
    if (!retryable || !is_retryable_error_category(category)) {
        fail_upload(context, category, text);
        return;
    }
    RelayTransferEvent event = event_of(RelayTransferEventType::transient_error);
    event.category = category;
    event.message = text;
    const bool changed = apply(context, event);
    context->closing = true;
    finish_upload_context(context);
    if (!changed) return;
    const RelayTransferSnapshot snapshot = context->transfer->snapshot();
    const int delay = std::max(context->transfer->retry_delay_ms(), 0);
    ZV_LOG_WARNING("desktop_relay setup_retry_scheduled direction=send transfer_fp={} state={} retry_count={} "
                   "category={} delay_ms={}",
                   fp(context->transfer->id()), relay_transfer_state_name(snapshot.state), snapshot.retry_count,
                   relay_error_category_name(category), delay);
    schedule_send_restart(context->transfer, context->request, delay);
}

void QWebSocketRelayTransport::schedule_send_restart(const std::shared_ptr<RelayTransfer>& transfer,
                                                     const StartRelaySendRequest& request, int delay_ms) {
    const std::uint64_t generation = ++send_restart_generation;
    pending_send_restarts.insert(transfer->id(), generation);
    QTimer::singleShot(delay_ms, this, [this, transfer, request, generation] {
        if (pending_send_restarts.value(transfer->id()) != generation) return;
        pending_send_restarts.remove(transfer->id());
        start_send(transfer, request);
    });
}

bool QWebSocketRelayTransport::ensure_upload_source_open(const Context& context) {
    if (!context || context->request.files.isEmpty()) return false;
    if (context->source && context->source->is_open()) return true;
    RelayFileSnapshot& file = context->request.files.first();
    const RelayFileSnapshot& recorded = context->restored ? context->resume_metadata.file : file;
    std::unique_ptr<native::RelaySource> source;
    if (!file.source_id.isEmpty() && config.source_factory) {
        source = config.source_factory->make(file.source_id);
    } else {
        source = std::make_unique<native::LocalRelaySource>(file.local_path, file.source_id,
                                                            recorded.source_identity_json, config.guard_upload_source);
    }
    context->send_pipeline.reset();
    context->source = std::move(source);
    QString error;
    if (!context->source || !context->source->open(&error)) {
        const int kind = context->source ? context->source->failure_kind() : 0;
        const RelayErrorCategory category = kind == int(native::RelaySourceFailure::in_use)
                                                ? RelayErrorCategory::local_file_in_use
                                            : kind == int(native::RelaySourceFailure::changed)
                                                ? RelayErrorCategory::local_file_changed
                                                : RelayErrorCategory::local_file_missing;
        fail_upload(context, category, error.isEmpty() ? relay_error_message(category) : error);
        return false;
    }
    if ((context->restored && recorded.source_identity_json.isEmpty()) ||
        !source_matches_file(*context->source, recorded)) {
        fail_upload(context, RelayErrorCategory::local_file_changed,
                    desktop::upload_source_changed_message(file.display_name.isEmpty() ? file.local_path
                                                                                       : file.display_name));
        return false;
    }
    context->source_identity = context->source->identity();
    if (!recorded.source_identity_json.isEmpty()) {
        context->source_identity.identity_json = recorded.source_identity_json;
    }
    file.source_identity_json = context->source_identity.identity_json;
    if (context->staked_offset >= 1 && !context->source->seek(context->staked_offset, nullptr)) {
        fail_upload(context, RelayErrorCategory::local_file_changed, QStringLiteral("Could not resume reading the file."));
        return false;
    }
    if (auto* local = dynamic_cast<native::LocalRelaySource*>(context->source.get())) {
        const std::weak_ptr<UploadContext> weak = context;
        local->watch_for_changes(this, [this, weak] {
            const Context locked = weak.lock();
            if (!locked || locked->closing || uploads.value(locked->transfer->id()) != locked ||
                state_of(locked->transfer) == RelayTransferState::paused) {
                return;
            }
            fail_upload(locked, RelayErrorCategory::local_file_changed,
                        QStringLiteral("The selected local file changed and cannot be resumed safely."));
        });
    }
    return true;
}

void QWebSocketRelayTransport::schedule_upload_socket_open(const Context& context, const QUrl& url, bool resume,
                                                            int delay_ms) {
    const std::uint64_t generation = context->connection_generation;
    const std::uint64_t attempt = context->transfer->attempt();
    QTimer::singleShot(delay_ms, Qt::PreciseTimer, this, [this, context, url, resume, generation, attempt] {
        if (context->closing || uploads.value(context->transfer->id()) != context ||
            context->connection_generation != generation || context->transfer->attempt() != attempt) {
            return;
        }
        open_upload_socket(context, url, resume);
    });
}

bool QWebSocketRelayTransport::acquire_upload_reconnect_admission(const Context& context, const QUrl& url,
                                                                   bool resume) {
    if (!context || !context->transfer || context->closing) return true;
    if (state_of(context->transfer) != RelayTransferState::reconnecting || context->admission_granted ||
        !config.acquire_admission) {
        return true;
    }
    if (!context->admission_requested) {
        context->admission_requested = true;
        const std::uint64_t attempt = context->transfer->attempt();
        const std::uint64_t generation = context->connection_generation;
        QPointer<QWebSocketRelayTransport> self(this);
        config.acquire_admission(context->transfer->id(), RelayTransferDirection::send,
                                 [self, context, url, resume, attempt, generation](bool granted) {
            if (!self || !context->transfer || context->transfer->attempt() != attempt ||
                context->connection_generation != generation) {
                return;
            }
            context->admission_requested = false;
            context->admission_granted = granted;
            const RelayTransferState state = state_of(context->transfer);
            if (granted && !context->closing && !is_terminal_relay_state(state) &&
                state != RelayTransferState::paused) {
                self->open_upload_socket(context, url, resume);
            } else if (granted) {
                self->release_upload_admission(context);
            }
        });
    }
    return false;
}

void QWebSocketRelayTransport::release_upload_admission(const Context& context) {
    if (!context || !context->transfer) return;
    context->admission_requested = false;
    context->admission_granted = false;
    if (config.release_admission) config.release_admission(context->transfer->id(), RelayTransferDirection::send);
}

// False while the governor's budget has no room for the send's standing memory: the transfer shows
// that it waits, and the open is tried again a second later.
bool QWebSocketRelayTransport::reserve_upload_memory(const Context& context, const QUrl& url, bool resume) {
    if (!config.transfer_resources || config.transfer_resources->snapshot().memory_budget_bytes == 0) return true;
    if (!context->memory_reservation) {
        if (!context->memory_owner) {
            context->memory_owner = config.transfer_resources->register_owner(this, kRelayUploadOwnerWeight);
        }
        if (context->memory_owner) {
            context->memory_reservation = native::reserve_relay_send_admission(
                *config.transfer_resources, context->memory_owner, context->request.client_encrypted);
        }
    }
    const bool waiting = !context->memory_reservation;
    const bool shown = context->transfer->snapshot().activity.phase == QLatin1String(kWaitingForTransferMemory);
    if (waiting != shown) {
        RelayTransferEvent activity = event_of(RelayTransferEventType::cloud_activity);
        activity.activity.phase = waiting ? QString::fromLatin1(kWaitingForTransferMemory) : QString();
        apply(context, activity);
    }
    if (!waiting) return true;
    if (context->memory_owner) config.transfer_resources->cancel_memory_wait(context->memory_owner);
    release_upload_admission(context);
    schedule_upload_socket_open(context, url, resume, kRelayTransferMemoryPollMs);
    return false;
}

void QWebSocketRelayTransport::open_upload_socket(const Context& context, const QUrl& url, bool resume) {
    if (!context || !context->transfer || context->closing || is_terminal_relay_state(state_of(context->transfer))) {
        return;
    }
    if (!native::is_allowed_bootstrap_url(url, config.allow_local_http)) {
        fail_upload(context, RelayErrorCategory::server_error,
                    QStringLiteral("The Relay upload endpoint is unavailable."));
        return;
    }
    if (!send_gate_open()) {
        schedule_upload_socket_open(context, url, resume, kRelaySendGatePollMs);
        return;
    }
    if (config.guard_upload_source && !ensure_upload_source_open(context)) return;
    reset_send_pipeline(context, false);
    context->outgoing_packets.clear();
    if (!acquire_upload_reconnect_admission(context, url, resume)) return;
    if (!reserve_upload_memory(context, url, resume)) return;
    if (context->socket) {
        context->socket->disconnect(this);
        context->socket->abort();
        context->socket.release()->deleteLater();
    }
    const std::uint64_t generation = ++context->connection_generation;
    context->resume_connection = resume;
    context->send_credit = 0;
    context->bytes_in_flight = 0;
    context->payload_handed_over = false;
    context->payload_complete = false;
    context->write_receipts = 0;
    context->next_frame_index = context->request.client_encrypted ? context->staked_offset / kFixedV1FrameBytes : 0;
    apply(context, event_of(RelayTransferEventType::connecting));
    context->socket = std::make_unique<QWebSocket>();
    QWebSocket* socket = context->socket.get();
    connect(socket, &QWebSocket::connected, this, [this, context, generation, resume] {
        if (is_upload_context_current(context, generation)) send_upload_init(context, resume);
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, context, generation](const QString& text) {
        handle_upload_text_message(context, generation, text);
    });
    connect(socket, &QWebSocket::bytesWritten, this, [this, context, generation](qint64 bytes) {
        if (!is_upload_context_current(context, generation)) return;
        context->bytes_drained += std::min<std::int64_t>(bytes, context->bytes_in_flight);
        context->bytes_in_flight = std::max<std::int64_t>(0, context->bytes_in_flight - bytes);
        // Written packets give their memory back once the socket has drained.
        if (context->bytes_in_flight == 0) context->outgoing_packets.clear();
        context->progress_clock.start();
        if (state_of(context->transfer) == RelayTransferState::transferring) ++context->write_receipts;
        pump_upload(context);
    });
    connect(socket, &QWebSocket::disconnected, this,
            [this, context, generation] { handle_upload_socket_closed(context, generation); });
    // A socket that never connects reports an error and no disconnect; the closed handling runs once
    // either way, because it moves the connection generation on.
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, context, generation, socket](QAbstractSocket::SocketError) {
        if (socket->state() == QAbstractSocket::UnconnectedState) handle_upload_socket_closed(context, generation);
    });
    QTimer::singleShot(std::max(config.websocket_timeout_ms, 1), socket, [socket] {
        if (socket->state() != QAbstractSocket::ConnectedState) socket->abort();
    });
    socket->open(url);
}

bool QWebSocketRelayTransport::is_upload_context_current(const Context& context, std::uint64_t generation) const {
    if (!context || context->closing || !context->transfer) return false;
    if (uploads.value(context->transfer->id()) != context || context->connection_generation != generation) {
        return false;
    }
    const RelayTransferState state = state_of(context->transfer);
    return state != RelayTransferState::paused && !is_terminal_relay_state(state);
}

void QWebSocketRelayTransport::send_upload_init(const Context& context, bool resume) {
    if (!context->transfer || context->closing || !context->socket || context->request.files.isEmpty()) return;
    RelayUploadInitOptions options;
    options.client_encryption = context->request.client_encrypted;
    options.bundle_id = context->request.bundle_id;
    options.bundle_child_id = context->request.bundle_child_id;
    options.bundle_uploader_grant = context->request.bundle_uploader_grant;
    options.client_kind = config.client_kind;
    options.durable_restart_resume = config.durable_restart_resume;
    if (context->request.client_encrypted) {
        options.encryption_profile = QLatin1String(kFixedV1Profile);
        options.encryption_attempt_id = context->encryption_attempt_id;
        options.encrypted_next_frame_index = context->encrypted_next_frame_index;
        options.staking_point = context->encrypted_staked_offset;
        options.checkpoint_tag = context->checkpoint_tag;
    }
    const RelayFileSnapshot& file = context->request.files.first();
    const QJsonObject message =
        resume ? relay_upload_resume_message(file, context->session.relay_session_token, context->session.transfer_id,
                                             options)
               : relay_upload_init_message(file, context->session.relay_session_token, context->session.transfer_id,
                                           options);
    context->socket->sendTextMessage(compact(message));
    context->init_sent_as_resume = resume;
}

RelayResumeMetadata QWebSocketRelayTransport::upload_resume_record(const Context& context) const {
    RelayResumeMetadata record = context->resume_metadata;
    record.transfer_id = context->session.transfer_id;
    record.workspace_id = context->request.workspace_id;
    record.transfer_url = context->transfer_url;
    record.relay_http_route = context->connection.http_route_url;
    record.share_url = context->share_url;
    record.share_expires_at = context->share_expires_at;
    record.relay_token_expires_at = context->session.relay_token_expires_at;
    record.relay_vertical = context->session.relay_vertical;
    record.relay_admission_mode = context->session.relay_admission_mode;
    record.staked_offset = context->request.client_encrypted ? context->encrypted_staked_offset : context->staked_offset;
    record.relay_session_token = context->session.relay_session_token;
    record.history_file_name = context->request.history_file_name;
    record.chunk_size = context->request.chunk_size;
    if (context->request.client_encrypted) {
        record.local_encryption_key = encode_base64url(context->content_key);
        record.encryption_profile = QLatin1String(kFixedV1Profile);
        record.encryption_attempt_id = context->encryption_attempt_id;
        record.encrypted_next_frame_index = context->encrypted_next_frame_index;
        record.checkpoint_tag = context->checkpoint_tag;
        record.profile_tag = context->profile_tag;
    }
    record.file = context->request.files.first();
    record.single_link_locator = context->single_link_locator;
    record.single_link_key = context->single_link_key.isEmpty() ? QString() : encode_base64url(context->single_link_key);
    record.single_link_transfer_id = context->single_link_transfer_id;
    record.single_link_revision = context->single_link_revision;
    record.upload_init_accepted = context->upload_init_state == 2;
    record.resume_eligible = context->request.resume_eligible;
    return record;
}

bool QWebSocketRelayTransport::publish_single_link(const Context& context, std::uint64_t generation) {
    if (!context || context->single_link_locator.isEmpty() || context->single_link_key.size() != 32 ||
        context->single_link_transfer_id.isEmpty() || context->direct_url_token.isEmpty() ||
        !is_upload_context_current(context, generation) || context->single_link_busy) {
        return false;
    }
    context->single_link_busy = true;
    struct BusyReset {
        UploadContext* context;
        ~BusyReset() { context->single_link_busy = false; }
    } busy{context.get()};

    RelaySingleDescriptor descriptor;
    descriptor.transfer_id = context->single_link_transfer_id;
    descriptor.direct_url_token = context->direct_url_token;
    descriptor.encryption = context->request.client_encrypted ? QStringLiteral("v2") : QStringLiteral("none");
    if (context->request.client_encrypted) {
        descriptor.content_key = context->content_key;
        descriptor.resume_profile =
            context->encryption_attempt_id.isEmpty() ? QString() : QLatin1String(kFixedV1Profile);
        descriptor.encryption_attempt_id = context->encryption_attempt_id;
    }
    RelayClientConfig client_config = make_http_client_config();
    client_config.base_url = context->connection.http_route_url;
    RelayHttpClient client(client_config);

    if (context->single_link_unconfirmed) {
        const RelaySingleLinkRecord stored = client.fetch_single_link(context->single_link_locator);
        if (!is_upload_context_current(context, generation)) return false;
        if (stored.ok) {
            const std::optional<RelaySingleDescriptor> theirs =
                decrypt_relay_single_descriptor(stored.encrypted_descriptor, context->single_link_locator,
                                                context->single_link_key, stored.transfer_id);
            if (!theirs || theirs->transfer_id != descriptor.transfer_id ||
                theirs->encryption != descriptor.encryption || theirs->content_key != descriptor.content_key ||
                theirs->resume_profile != descriptor.resume_profile ||
                theirs->encryption_attempt_id != descriptor.encryption_attempt_id) {
                return false;
            }
            context->single_link_revision = stored.revision;
        } else if (!(stored.http_status == 404 && context->single_link_revision == 0)) {
            return false;
        }
        context->single_link_unconfirmed = false;
    }
    if (context->sealed_descriptor.isEmpty()) {
        const std::optional<QString> sealed =
            encrypt_relay_single_descriptor(descriptor, context->single_link_locator, context->single_link_key);
        if (!sealed) return false;
        context->sealed_descriptor = *sealed;
    }
    RelaySingleLinkPutRequest put;
    put.locator = context->single_link_locator;
    put.transfer_id = context->single_link_transfer_id;
    put.encrypted_descriptor = context->sealed_descriptor;
    put.expected_revision = context->single_link_revision;
    for (int attempt = 1; attempt <= kSingleLinkPutAttempts; ++attempt) {
        if (!is_upload_context_current(context, generation)) return false;
        context->single_link_unconfirmed = true;
        const RelaySingleLinkPutResult result = client.put_single_link(put);
        if (!is_upload_context_current(context, generation)) return false;
        if (result.ok) {
            if (result.transfer_id != context->single_link_transfer_id) return false;
            context->single_link_revision = std::max(context->single_link_revision, result.revision);
            context->single_link_unconfirmed = false;
            context->share_expires_at = result.expires_at;
            context->share_url = build_relay_single_link(context->connection.http_route_url,
                                                         context->single_link_locator, context->single_link_key);
            return context->share_url.isValid() && !context->share_url.isEmpty();
        }
        const int status = result.http_status;
        const bool transient = status == 0 || status == 408 || status == 429 || status >= 500;
        if (!transient || attempt == kSingleLinkPutAttempts) return false;
        QEventLoop wait;
        QTimer::singleShot(kSingleLinkPutDelayStepMs * attempt, &wait, &QEventLoop::quit);
        wait.exec();
    }
    return false;
}

bool QWebSocketRelayTransport::accept_resume_checkpoint(const Context& context,
                                                        const RelayUploadServerMessage& message) {
    const RelayFileSnapshot& file = context->request.files.first();
    const std::int64_t index = message.encrypted_next_frame_index;
    const std::int64_t expected_offset = fixed_v1_frame_offset(file.size, index);
    const bool accepted =
        message.encryption_profile == QLatin1String(kFixedV1Profile) &&
        message.encryption_attempt_id == context->encryption_attempt_id && index >= 0 &&
        index <= context->total_frames && expected_offset == message.staked_offset &&
        fixed_v1_tag_matches(message.checkpoint_tag,
                             fixed_v1_checkpoint_tag(context->content_key, context->encryption_attempt_id,
                                                     std::uint64_t(message.staked_offset), std::uint64_t(index)));
    if (!accepted) {
        fail_upload(context, RelayErrorCategory::invalid_transition,
                    QStringLiteral("Relay encryption resume checkpoint is invalid."));
        return false;
    }
    context->encrypted_next_frame_index = index;
    context->encrypted_staked_chunk_index = index;
    context->encrypted_staked_offset = message.staked_offset;
    context->checkpoint_tag = message.checkpoint_tag;
    context->all_frames_staked = index == context->total_frames;
    return true;
}

void QWebSocketRelayTransport::handle_upload_text_message(const Context& context, std::uint64_t generation,
                                                          const QString& text) {
    CallDepthGuard guard(this);
    if (!is_upload_context_current(context, generation) || !context->socket) return;
    const RelayUploadServerMessageResult parsed = parse_relay_upload_server_message(text);
    if (!parsed.ok) {
        fail_upload(context, RelayErrorCategory::network_error, QStringLiteral("Relay server sent malformed JSON."));
        return;
    }
    const RelayUploadServerMessage& m = parsed.message;
    using K = RelayUploadServerMessageKind;
    switch (m.kind) {
    case K::created: {
        context->send_credit = m.fc_grant;
        if (!m.relay_session_token.isEmpty()) context->session.relay_session_token = m.relay_session_token;
        if (m.relay_token_expires_at > 0) context->session.relay_token_expires_at = m.relay_token_expires_at;
        if (!m.relay_vertical.isEmpty()) context->session.relay_vertical = m.relay_vertical;
        const bool single_link = !context->single_link_locator.isEmpty();
        QUrl link;
        if (!single_link) {
            link = context->request.client_encrypted
                       ? build_relay_encrypted_download_link(context->connection.http_route_url, m.direct_url,
                                                             context->content_key, context->encryption_attempt_id)
                       : build_relay_download_link(context->connection.http_route_url, m.direct_url);
        }
        QUrl transfer_url = m.transfer_url.isEmpty() ? context->connection.ws_url : m.transfer_url;
        // A relay address from the service is used only when it passes the address rule.
        if (!native::is_allowed_bootstrap_url(transfer_url, config.allow_local_http)) transfer_url = context->transfer_url;
        context->direct_url_token = m.direct_url;
        context->sealed_descriptor.clear();
        context->transfer_url = transfer_url;
        context->upload_init_state = 2;
        if (!single_link) {
            context->share_url = link;
            context->share_expires_at = m.expires_at;
        } else {
            persist_resume_metadata(context->transfer->id(), upload_resume_record(context));
            if (!is_upload_context_current(context, generation)) return;
            const bool published = publish_single_link(context, generation);
            if (!is_upload_context_current(context, generation)) return;
            if (!published) {
                fail_upload(context, RelayErrorCategory::server_error,
                            QStringLiteral("Could not publish the Relay link. Check your connection and retry this "
                                           "transfer."));
                return;
            }
        }
        RelayTransferEvent event = event_of(RelayTransferEventType::session_ready);
        event.share_url = context->share_url;
        event.share_expires_at = context->share_expires_at;
        event.transfer_url = context->transfer_url;
        event.relay_vertical = m.relay_vertical.isEmpty() ? context->session.relay_vertical : m.relay_vertical;
        event.peer_client_kind = m.peer_client_kind;
        event.peer_durable_restart_resume = m.peer_durable_restart_resume;
        if (apply(context, event)) persist_resume_metadata(context->transfer->id(), upload_resume_record(context));
        return;
    }
    case K::start: {
        RelayTransferEvent event = event_of(RelayTransferEventType::transferring);
        event.peer_client_kind = m.peer_client_kind;
        event.peer_durable_restart_resume = m.peer_durable_restart_resume;
        if (apply(context, event)) {
            persist_resume_metadata(context->transfer->id(), upload_resume_record(context));
            if (is_upload_context_current(context, generation)) pump_upload(context);
        }
        return;
    }
    case K::flow_grant:
        if (m.bytes > 0) {
            context->send_credit += m.bytes;
            ++context->write_receipts;
            context->progress_clock.start();
            pump_upload(context);
        }
        return;
    case K::pending_close:
        context->pending_close = true;
        pump_upload(context);
        return;
    case K::close: {
        if (apply(context, event_of(RelayTransferEventType::completed))) {
            context->completed = true;
            context->closing = true;
            if (context->socket) context->socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
            finish_upload_context(context);
        }
        return;
    }
    case K::resume_meta: {
        context->direct_connection = false;
        context->direct_fallback_url = QUrl();
        context->direct_fallback_delay_ms = 1000;
        context->upload_init_state = 2;
        if (!m.transfer_id.isEmpty()) context->session.transfer_id = m.transfer_id;
        if (!m.relay_session_token.isEmpty()) context->session.relay_session_token = m.relay_session_token;
        if (m.relay_token_expires_at > 0) context->session.relay_token_expires_at = m.relay_token_expires_at;
        if (!m.relay_vertical.isEmpty()) context->session.relay_vertical = m.relay_vertical;
        if (!m.transfer_url.isEmpty() && native::is_allowed_bootstrap_url(m.transfer_url, config.allow_local_http)) {
            context->transfer_url = m.transfer_url;
        }
        context->send_credit = m.fc_grant;
        const std::int64_t size = context->request.files.first().size;
        if (context->request.client_encrypted && !accept_resume_checkpoint(context, m)) return;
        context->staked_offset = std::clamp<std::int64_t>(m.staked_offset, 0, size);
        // The send goes on from the relay's point: frames kept from before go again first.
        reset_send_pipeline(context, false);
        context->next_frame_index = context->request.client_encrypted ? context->encrypted_next_frame_index : 0;
        context->payload_handed_over = false;
        if (context->source && !context->source->seek(context->staked_offset, nullptr)) {
            fail_upload(context, RelayErrorCategory::local_file_changed,
                        QStringLiteral("Could not resume reading the file."));
            return;
        }
        if (!m.direct_url.isEmpty() && m.direct_url != context->direct_url_token) {
            context->direct_url_token = m.direct_url;
            context->sealed_descriptor.clear();
        }
        if (!context->single_link_locator.isEmpty() && !context->direct_url_token.isEmpty()) {
            const bool published = publish_single_link(context, generation);
            if (!is_upload_context_current(context, generation)) return;
            if (!published) {
                fail_upload(context, RelayErrorCategory::server_error,
                            QStringLiteral("Could not update the Relay link. Check your connection and retry this "
                                           "transfer."));
                return;
            }
        }
        RelayTransferEvent resumed = event_of(RelayTransferEventType::resume_metadata);
        resumed.resume = upload_resume_record(context);
        resumed.peer_client_kind = m.peer_client_kind;
        resumed.peer_durable_restart_resume = m.peer_durable_restart_resume;
        if (apply(context, resumed) && !persist_resume_metadata(context->transfer->id(), *resumed.resume)) {
            fail_upload(context, RelayErrorCategory::unknown, QStringLiteral("Could not save Relay resume state."));
            return;
        }
        RelayTransferEvent moving = event_of(RelayTransferEventType::transferring);
        moving.peer_client_kind = m.peer_client_kind;
        moving.peer_durable_restart_resume = m.peer_durable_restart_resume;
        apply(context, moving);
        pump_upload(context);
        return;
    }
    case K::ping:
        context->socket->sendTextMessage(compact(relay_pong_message()));
        return;
    case K::other:
        return;
    }
}

void QWebSocketRelayTransport::schedule_upload_pump(const Context& context) {
    if (!context || context->closing || context->pump_scheduled) return;
    context->pump_scheduled = true;
    const int delay = !send_gate_open() ? kRelaySendGatePollMs : (config.transfer_resources ? 1 : 0);
    QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, context] {
        context->pump_scheduled = false;
        if (send_gate_open()) {
            pump_upload(context);
        } else {
            schedule_upload_pump(context);
        }
    });
}

bool QWebSocketRelayTransport::upload_payload_done(const Context& context) const {
    const std::int64_t size = context->request.files.first().size;
    if (context->request.client_encrypted) return context->next_frame_index >= context->total_frames;
    return context->staked_offset >= size;
}

void QWebSocketRelayTransport::pump_upload(const Context& context) {
    if (context->closing || !context->socket || !context->source || context->payload_callback_active) return;
    if (state_of(context->transfer) != RelayTransferState::transferring) return;
    if (!send_gate_open()) {
        schedule_upload_pump(context);
        return;
    }
    context->payload_callback_active = true;
    if (config.transfer_resources) {
        pump_shared_send(context);
    } else {
        pump_inline_send(context);
    }
    context->payload_callback_active = false;
    arm_upload_progress_watchdog(context);
}

std::uint64_t QWebSocketRelayTransport::queued_foreign_reserved_bytes(
    const Context& context, const std::shared_ptr<native::TransferMemoryReservation>& standing) const {
    std::uint64_t bytes = 0;
    std::vector<const native::TransferMemoryReservation*> seen;
    for (const auto& packet : context->outgoing_packets) {
        const native::TransferMemoryReservation* reservation = packet->reservation.get();
        if (!reservation || reservation == standing.get() ||
            std::find(seen.begin(), seen.end(), reservation) != seen.end()) {
            continue;
        }
        seen.push_back(reservation);
        bytes += reservation->capacity();
    }
    return bytes;
}

void QWebSocketRelayTransport::retain_sealed_frame(const Context& context, std::int64_t frame_index,
                                                   const std::shared_ptr<native::RelaySendPacket>& packet,
                                                   const QByteArray& wire) {
    // Bytes that live in a reservation's own buffer are reused by the next chunk.
    if (packet && packet->reservation && packet->reservation->buffer()) return;
    const std::int64_t limit = std::clamp<std::int64_t>(config.sealed_frame_cache_limit, 0, kRelaySealedFrameCacheMaxBytes);
    auto& cache = context->sealed_frame_cache;
    if (std::any_of(cache.begin(), cache.end(),
                    [frame_index](const RetainedSendPacket& entry) { return entry.frame_index == frame_index; })) {
        return;
    }
    const std::int64_t size = wire.size();
    while (!cache.empty() && context->sealed_frame_cache_bytes + size > limit) {
        context->sealed_frame_cache_bytes -= cache.front().wire.size();
        cache.pop_front();
    }
    if (limit < size) return;
    // The packet keeps its reservation, so the governor still counts the kept bytes.
    cache.push_back(RetainedSendPacket{frame_index, packet, wire});
    context->sealed_frame_cache_bytes += size;
}

void QWebSocketRelayTransport::clear_sealed_frame_cache(const Context& context) {
    context->sealed_frame_cache.clear();
    context->sealed_frame_cache_bytes = 0;
}

std::optional<QByteArray> QWebSocketRelayTransport::cached_frame(const Context& context, std::int64_t index) const {
    for (const RetainedSendPacket& entry : context->sealed_frame_cache) {
        if (entry.frame_index == index) return entry.wire;
    }
    return std::nullopt;
}

// Puts one message on the socket and moves the send on; false when it could not go (nothing
// changed) or the send ended.
bool QWebSocketRelayTransport::write_upload_message(const Context& context, const QByteArray& wire,
                                                    std::int64_t offset, std::int64_t length, bool encrypted_frame,
                                                    const std::shared_ptr<native::RelaySendPacket>& packet) {
    const std::uint64_t generation = context->connection_generation;
    QString error;
    if (!context->source->verify_identity(context->source_identity, &error)) {
        fail_upload(context, RelayErrorCategory::local_file_changed,
                    error.isEmpty() ? QStringLiteral("Could not read the selected file.") : error);
        return false;
    }
    if (encrypted_frame) retain_sealed_frame(context, context->next_frame_index, packet, wire);
    if (packet) context->outgoing_packets.push_back(packet);
    context->bytes_in_flight += wire.size();
    const qint64 sent = context->socket->sendBinaryMessage(wire);
    if (!is_upload_context_current(context, generation)) return false;
    if (sent < 0 || (sent != wire.size() && !context->socket->isValid())) {
        fail_upload(context, RelayErrorCategory::network_error, QStringLiteral("Could not send the selected file."));
        return false;
    }
    const std::int64_t size = context->request.files.first().size;
    context->send_credit -= wire.size();
    context->staked_offset = offset + length;
    if (encrypted_frame) ++context->next_frame_index;
    if (upload_payload_done(context) || (!encrypted_frame && context->staked_offset >= size)) {
        context->payload_handed_over = true;
    }
    RelayTransferEvent progress = event_of(RelayTransferEventType::progress);
    progress.bytes = context->staked_offset;
    apply(context, progress);
    return is_upload_context_current(context, generation);
}

void QWebSocketRelayTransport::pump_inline_send(const Context& context) {
    const RelayFileSnapshot& file = context->request.files.first();
    const bool encrypted = context->request.client_encrypted;
    int messages = 0;
    std::int64_t turn_bytes = 0;
    while (!context->payload_handed_over && !context->closing && messages < kRelayPumpMessagesPerTurn &&
           turn_bytes < kRelayUploadInFlightLimitBytes && context->bytes_in_flight < kRelayUploadInFlightLimitBytes) {
        const std::int64_t offset = context->staked_offset;
        if (!encrypted) {
            const std::int64_t length = std::min(context->request.chunk_size, file.size - offset);
            if (length <= 0) {
                context->payload_handed_over = true;
                break;
            }
            // Nothing goes out while the relay's credit is below one whole message.
            if (context->send_credit < length) break;
            QString error;
            if (!context->source->seek(offset, &error)) {
                fail_upload(context, RelayErrorCategory::local_file_changed,
                            QStringLiteral("Could not resume reading the file."));
                return;
            }
            const QByteArray plain = context->source->read(length, &error);
            if (plain.size() != length) {
                fail_upload(context, RelayErrorCategory::local_file_changed,
                            error.isEmpty() ? QStringLiteral("Could not read the selected file.") : error);
                return;
            }
            if (!write_upload_message(context, plain, offset, length, false, nullptr)) return;
            ++messages;
            turn_bytes += length;
            continue;
        }
        const std::int64_t index = context->next_frame_index;
        const std::int64_t frame_offset = fixed_v1_frame_offset(file.size, index);
        const std::int64_t length = fixed_v1_frame_length(file.size, index);
        if (frame_offset < 0 || length < 0 || index > std::int64_t(UINT32_MAX)) {
            fail_upload(context, RelayErrorCategory::unsupported, QStringLiteral("Relay encryption chunk limit exceeded."));
            return;
        }
        const std::optional<QByteArray> cached = cached_frame(context, index);
        const std::int64_t wire_size = cached ? cached->size() : length + std::int64_t(native::kRelayFrameOverheadBytes);
        if (context->send_credit < wire_size) break;
        QByteArray message;
        if (cached) {
            message = *cached;
        } else {
            QString error;
            if (!context->source->verify_identity(context->source_identity, &error) ||
                !context->source->seek(frame_offset, &error)) {
                fail_upload(context, RelayErrorCategory::local_file_changed,
                            error.isEmpty() ? QStringLiteral("Could not resume reading the file.") : error);
                return;
            }
            QByteArray plain;
            if (length > 0) plain = context->source->read(length, &error);
            if (plain.size() != length) {
                fail_upload(context, RelayErrorCategory::local_file_changed,
                            error.isEmpty() ? QStringLiteral("Could not read the selected file.") : error);
                return;
            }
            native::RelayFrameHeader header;
            header.sequence = static_cast<std::uint32_t>(index);
            header.payload_length = static_cast<std::uint32_t>(length);
            header.final_flag = index + 1 == context->total_frames ? 1 : 0;
            message = QByteArray(wire_size, Qt::Uninitialized);
            const auto key = std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(context->content_key.constData()), 32);
            if (!native::seal_relay_frame_into(
                    key, header,
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.constData()),
                                                  std::size_t(length)),
                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(message.data()), std::size_t(wire_size)))) {
                fail_upload(context, RelayErrorCategory::unknown,
                            QStringLiteral("Could not encrypt the selected file chunk."));
                return;
            }
        }
        if (!write_upload_message(context, message, frame_offset, length, true, nullptr)) return;
        ++messages;
        turn_bytes += length;
    }
    if (!context->payload_handed_over && !context->closing && context->bytes_in_flight < kRelayUploadInFlightLimitBytes &&
        (messages == kRelayPumpMessagesPerTurn || turn_bytes >= kRelayUploadInFlightLimitBytes)) {
        schedule_upload_pump(context);
    }
}

void QWebSocketRelayTransport::reset_send_pipeline(const Context& context, bool clear_cache) {
    if (context->send_pipeline) context->send_pipeline->stop();
    // Stage work still running holds its own references; nothing it touches goes with the pipeline.
    context->send_pipeline.reset();
    if (clear_cache) clear_sealed_frame_cache(context);
}

void QWebSocketRelayTransport::pump_shared_send(const Context& context) {
    const std::uint64_t generation = context->connection_generation;
    const bool encrypted = context->request.client_encrypted;
    int messages = 0;
    std::int64_t turn_bytes = 0;
    const auto room = [&] {
        return messages < kRelayPumpMessagesPerTurn && turn_bytes < kRelayUploadInFlightLimitBytes &&
               context->bytes_in_flight < kRelayUploadInFlightLimitBytes;
    };
    // Frames kept from before a reconnect go again as they were, before new ones are made.
    while (encrypted && !context->send_pipeline && room() && !upload_payload_done(context)) {
        const std::optional<QByteArray> cached = cached_frame(context, context->next_frame_index);
        if (!cached) break;
        if (context->send_credit < cached->size()) return;
        const std::int64_t offset = fixed_v1_frame_offset(context->request.files.first().size, context->next_frame_index);
        const std::int64_t length = fixed_v1_frame_length(context->request.files.first().size, context->next_frame_index);
        if (!write_upload_message(context, *cached, offset, length, true, nullptr)) return;
        ++messages;
        turn_bytes += cached->size();
    }
    if (!is_upload_context_current(context, generation)) return;
    if (upload_payload_done(context) || (!encrypted && context->payload_handed_over)) {
        context->payload_handed_over = true;
        return;
    }
    if (!room()) {
        if (context->bytes_in_flight < kRelayUploadInFlightLimitBytes) schedule_upload_pump(context);
        return;
    }
    if (!context->send_pipeline) {
        native::RelaySendProfile profile;
        profile.file_size = context->request.files.first().size;
        profile.start_offset = context->staked_offset;
        profile.start_index = std::uint64_t(std::max<std::int64_t>(context->next_frame_index, 0));
        profile.chunk_count = std::uint64_t(std::max<std::int64_t>(context->total_frames, 0));
        profile.plain_chunk_size = context->request.chunk_size;
        profile.file_key = encrypted ? context->content_key : QByteArray(32, '\0');
        profile.attempt = context->transfer->attempt();
        profile.connection_generation = generation;
        profile.encrypted = encrypted;
        if (encrypted && context->content_key.size() != 32) {
            fail_upload(context, RelayErrorCategory::unknown, QStringLiteral("Relay encryption is unavailable."));
            return;
        }
        try {
            context->send_pipeline = std::make_unique<native::RelaySendPipeline>(
                config.transfer_resources, this, profile, std::move(context->memory_reservation));
        } catch (const std::exception& error) {
            fail_upload(context, RelayErrorCategory::unknown, QString::fromUtf8(error.what()));
            return;
        }
        if (!context->resources_connection) {
            const std::weak_ptr<UploadContext> weak = context;
            context->resources_connection =
                connect(config.transfer_resources.get(), &native::TransferResources::capacityChanged, this, [this, weak] {
                    const Context locked = weak.lock();
                    if (locked && !locked->closing && locked->transfer &&
                        state_of(locked->transfer) == RelayTransferState::transferring) {
                        schedule_upload_pump(locked);
                    }
                });
        }
    }
    native::RelaySendPipeline* pipeline = context->send_pipeline.get();
    const auto fail_pipeline = [&] {
        fail_upload(context,
                    pipeline->failure_source_changed() ? RelayErrorCategory::local_file_changed
                                                       : RelayErrorCategory::unknown,
                    pipeline->error());
    };
    try {
        if (!pipeline->prepare_reader(*context->source, context->source_identity,
                                      queued_foreign_reserved_bytes(context, pipeline->base_reservation()))) {
            if (pipeline->failed()) {
                fail_pipeline();
            } else {
                clear_sealed_frame_cache(context);
                schedule_upload_pump(context);
            }
            return;
        }
        pipeline->pump(true, context->send_credit,
                       queued_foreign_reserved_bytes(context, pipeline->base_reservation()));
    } catch (const std::exception& error) {
        // A stage that ended with an exception stops the send; nothing reaches the event loop.
        pipeline->stop();
        fail_upload(context, RelayErrorCategory::unknown, QString::fromUtf8(error.what()));
        return;
    }
    if (pipeline->failed()) {
        fail_pipeline();
        return;
    }
    if (pipeline->memory_blocked()) clear_sealed_frame_cache(context);
    while (room()) {
        const std::shared_ptr<native::RelaySendPacket> packet = pipeline->front_ready_packet();
        if (!packet || context->send_credit < packet->wire.size() || packet->offset != context->staked_offset ||
            (packet->encrypted_frame && std::int64_t(packet->frame_index) != context->next_frame_index) ||
            packet->connection_generation != generation) {
            break;
        }
        if (!write_upload_message(context, packet->wire, packet->offset, packet->length, packet->encrypted_frame,
                                  packet)) {
            return;
        }
        if (context->send_pipeline.get() != pipeline) return;
        pipeline->pop_ready_packet();
        ++messages;
        turn_bytes += packet->wire.size();
    }
    const bool turn_full = messages >= kRelayPumpMessagesPerTurn || turn_bytes >= kRelayUploadInFlightLimitBytes;
    if (is_upload_context_current(context, generation) &&
        (pipeline->has_unfinished_chunks() || pipeline->memory_blocked() ||
         (turn_full && context->bytes_in_flight < kRelayUploadInFlightLimitBytes))) {
        schedule_upload_pump(context);
    }
}

void QWebSocketRelayTransport::handle_upload_socket_closed(const Context& context, std::uint64_t generation) {
    if (!is_upload_context_current(context, generation) || context->completed) return;
    QWebSocket* socket = context->socket.get();
    const int code = socket ? int(socket->closeCode()) : int(QWebSocketProtocol::CloseCodeNormal);
    const QString reason = socket ? socket->closeReason() : QString();
    const std::uint64_t current = ++context->connection_generation;
    const RelayTransferSnapshot snapshot = context->transfer->snapshot();
    if (snapshot.state == RelayTransferState::paused) return;
    ZV_LOG_INFO("desktop_relay socket_closed direction=send transfer_fp={} server_transfer_fp={} state={} "
                "retry_count={} reason={}",
                fp(context->transfer->id()), fp(context->session.transfer_id),
                relay_transfer_state_name(snapshot.state), snapshot.retry_count, reason);
    const RelayErrorReply reply = parse_relay_error_reply(reason);
    if (is_non_retryable_resume_failure(reason) || code == kRelayPolicyViolationCloseCode) {
        context->direct_connection = false;
        fail_upload(context, RelayErrorCategory::invalid_transition, reason);
        return;
    }
    const bool resume = context->upload_init_state == 2;
    const auto reconnect = [this, context, current](const QUrl& url, bool as_resume, int delay_ms) {
        QTimer::singleShot(std::max(delay_ms, 0), this, [this, context, current, url, as_resume] {
            if (!context->closing && uploads.value(context->transfer->id()) == context &&
                context->connection_generation == current) {
                open_upload_socket(context, url, as_resume);
            }
        });
    };
    const QUrl reconnect_url = !context->transfer_url.isEmpty() ? context->transfer_url : context->connection.ws_url;
    if (context->direct_connection) {
        const QUrl target = !context->direct_fallback_url.isEmpty() ? context->direct_fallback_url : reconnect_url;
        const int delay = context->direct_fallback_delay_ms;
        context->direct_connection = false;
        context->direct_fallback_url = QUrl();
        context->direct_fallback_delay_ms = 1000;
        if (allows_direct_fallback(code, reason, reply) && report_resume_peer_pending(context)) {
            ZV_LOG_INFO("desktop_relay coordination_direct_fallback direction=send transfer_fp={} "
                        "server_transfer_fp={} retry_after_ms={}",
                        fp(context->transfer->id()), fp(context->session.transfer_id), delay);
            reconnect(target, resume, delay);
            return;
        }
    }
    if (reply.matched && report_resume_peer_pending(context)) {
        // An address from the relay is used only when it passes the address rule.
        if (reply.connect_to && native::is_allowed_bootstrap_url(*reply.connect_to, config.allow_local_http)) {
            context->direct_connection = true;
            context->direct_fallback_url = reconnect_url;
            context->direct_fallback_delay_ms = reply.retry_after_ms;
            ZV_LOG_INFO("desktop_relay coordination_direct_connect direction=send transfer_fp={} "
                        "server_transfer_fp={}",
                        fp(context->transfer->id()), fp(context->session.transfer_id));
            reconnect(*reply.connect_to, resume, 0);
        } else {
            reconnect(reconnect_url, resume, reply.retry_after_ms);
        }
        return;
    }
    if (const std::optional<QUrl> redirect = parse_relay_connect_to(reason)) {
        const int before = context->redirect_count++;
        if (before < config.max_recovery_attempts &&
            native::is_allowed_bootstrap_url(*redirect, config.allow_local_http)) {
            reconnect(*redirect, context->resume_connection, 0);
            return;
        }
    }
    const RelayErrorCategory category = is_retryable_resume_failure(reason) ? RelayErrorCategory::resume_peer_pending
                                                                            : RelayErrorCategory::network_error;
    const QString message = relay_error_message(category);
    if (!context->request.resume_eligible || context->session.transfer_id.isEmpty() || context->share_url.isEmpty()) {
        fail_upload(context, category, message);
        return;
    }
    RelayTransferEvent lost = event_of(RelayTransferEventType::transient_error);
    lost.category = category;
    lost.message = message;
    if (!apply(context, lost)) {
        const RelayTransferSnapshot after = context->transfer->snapshot();
        if (after.last_error_category == RelayErrorCategory::retry_exhausted) {
            context->closing = true;
            finish_upload_context(context);
        } else if (!is_terminal_relay_state(after.state)) {
            fail_upload(context, category, message);
        }
        return;
    }
    ++context->reconnect_attempts;
    const RelayTransferSnapshot after = context->transfer->snapshot();
    const int delay = std::max(context->transfer->retry_delay_ms(), 0);
    ZV_LOG_INFO("desktop_relay retry_scheduled direction=send transfer_fp={} server_transfer_fp={} state={} "
                "retry_count={} delay_ms={}",
                fp(context->transfer->id()), fp(context->session.transfer_id), relay_transfer_state_name(after.state),
                after.retry_count, delay);
    reconnect(reconnect_url, resume, delay);
}

bool QWebSocketRelayTransport::report_resume_peer_pending(const Context& context) {
    RelayTransferEvent event = event_of(RelayTransferEventType::peer_reconnect_pending);
    event.category = RelayErrorCategory::resume_peer_pending;
    event.message = relay_error_message(RelayErrorCategory::resume_peer_pending);
    return apply(context, event);
}

void QWebSocketRelayTransport::fail_upload(const Context& context, RelayErrorCategory category,
                                           const QString& message) {
    if (context->transfer) {
        RelayTransferEvent event = event_of(RelayTransferEventType::failed);
        event.category = category;
        event.message = message;
        context->transfer->apply(event);
        ZV_LOG_WARNING("desktop_relay upload_failed direction=send transfer_fp={} server_transfer_fp={} category={}",
                       fp(context->transfer->id()), fp(context->session.transfer_id),
                       relay_error_category_name(category));
    }
    context->closing = true;
    if (context->socket) context->socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    finish_upload_context(context);
}

void QWebSocketRelayTransport::finish_upload_context(const Context& context) {
    if (context->progress_timer) context->progress_timer->stop();
    reset_send_pipeline(context, true);
    QObject::disconnect(context->resources_connection);
    context->outgoing_packets.clear();
    context->memory_reservation.reset();
    context->memory_owner.reset();
    release_upload_admission(context);
    if (context->source) context->source->close();
    if (context->socket) {
        context->socket->disconnect(this);
        context->socket.release()->deleteLater();
    }
    if (context->transfer && uploads.value(context->transfer->id()) == context) {
        uploads.remove(context->transfer->id());
    }
}

void QWebSocketRelayTransport::restore_send(const std::shared_ptr<RelayTransfer>& transfer,
                                            const StartRelaySendRequest& request,
                                            const RelayResumeMetadata& metadata) {
    CallDepthGuard guard(this);
    if (!transfer) return;
    auto context = std::make_shared<UploadContext>();
    context->transfer = transfer;
    context->request = request;
    std::int64_t& chunk = context->request.chunk_size;
    if (chunk < 1) chunk = kRelayDefaultChunkSizeBytes;
    chunk = std::min(chunk, request.client_encrypted
                                ? kRelayMaxChunkBytes - std::int64_t(native::kRelayFrameOverheadBytes)
                                : kRelayMaxChunkBytes);
    if (request.client_encrypted) chunk = kFixedV1FrameBytes; // the fixed-v1 frames the checkpoint counts
    context->resume_metadata = metadata;
    context->restored = true;

    context->session.transfer_id = metadata.transfer_id;
    context->session.relay_session_token =
        request.relay_session_token.isEmpty() ? metadata.relay_session_token : request.relay_session_token;
    context->session.relay_token_expires_at = metadata.relay_token_expires_at;
    context->session.relay_vertical = metadata.relay_vertical;
    context->session.relay_admission_mode = metadata.relay_admission_mode;
    context->connection.ws_url = metadata.transfer_url;
    context->connection.http_route_url =
        !metadata.relay_http_route.isEmpty()
            ? metadata.relay_http_route
            : (metadata.share_url.isEmpty() ? config.base_url : metadata.share_url)
                  .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    context->transfer_url = metadata.transfer_url;
    if (const std::optional<QUrl> url = restored_transfer_socket_url(request, metadata)) {
        context->transfer_url = *url;
        context->connection.ws_url = *url;
        QUrl route = url->adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        route.setScheme(url->scheme() == QLatin1String("wss") ? QStringLiteral("https") : QStringLiteral("http"));
        context->connection.http_route_url = route;
    }
    context->share_url = metadata.share_url;
    context->single_link_locator = metadata.single_link_locator;
    context->single_link_transfer_id = metadata.single_link_transfer_id;
    context->single_link_revision = metadata.single_link_revision;
    context->single_link_key = decode_base64url_strict(metadata.single_link_key);
    context->single_link_unconfirmed = !context->single_link_locator.isEmpty();
    if (!context->single_link_locator.isEmpty()) {
        if (!metadata.relay_http_route.isEmpty()) context->connection.http_route_url = metadata.relay_http_route;
        if (context->single_link_key.size() != 32 || context->single_link_transfer_id.isEmpty()) {
            fail_upload(context, RelayErrorCategory::invalid_transition,
                        QStringLiteral("Relay single-file resume credentials are invalid."));
            return;
        }
    }
    context->share_expires_at = metadata.share_expires_at;
    const std::int64_t size = metadata.file.size;
    context->staked_offset = std::clamp<std::int64_t>(metadata.staked_offset, 0, std::max<std::int64_t>(size, 0));
    const bool accepted_key_present = metadata.upload_init_accepted.has_value();
    const bool accepted = metadata.upload_init_accepted.value_or(false);
    context->upload_init_state =
        (accepted || (!accepted_key_present && !request.bundle_id.isEmpty()) ||
         (!metadata.share_url.isEmpty() && (metadata.single_link_locator.isEmpty() ||
                                            (!accepted_key_present && metadata.single_link_revision > 0))) ||
         metadata.staked_offset > 0 || metadata.encrypted_next_frame_index > 0)
            ? 2
            : 1;
    context->encrypted_staked_chunk_index = std::max<std::int64_t>(metadata.encrypted_next_frame_index, 0);

    if (request.client_encrypted) {
        if (metadata.encryption_profile != QLatin1String(kFixedV1Profile) || metadata.encryption_attempt_id.isEmpty()) {
            fail_upload(context, RelayErrorCategory::invalid_transition,
                        QStringLiteral("Encrypted Relay resumes require the fixed-v1 profile."));
            return;
        }
        context->content_key = request.resume_content_key;
        if (context->content_key.size() != 32) {
            fail_upload(context, RelayErrorCategory::invalid_transition,
                        QStringLiteral("Relay encryption resume key is invalid."));
            return;
        }
        context->total_frames = fixed_v1_frame_count(size);
        const std::int64_t index = metadata.encrypted_next_frame_index;
        const std::int64_t expected_offset = fixed_v1_frame_offset(size, index);
        const QByteArray profile =
            fixed_v1_profile_tag(context->content_key, metadata.encryption_attempt_id, std::uint64_t(size),
                                 std::uint64_t(context->total_frames), metadata.file.source_identity_json);
        const QByteArray checkpoint =
            fixed_v1_checkpoint_tag(context->content_key, metadata.encryption_attempt_id,
                                    std::uint64_t(metadata.staked_offset), std::uint64_t(index));
        if (index < 0 || index > context->total_frames || expected_offset != metadata.staked_offset ||
            !fixed_v1_tag_matches(metadata.profile_tag, profile) ||
            !fixed_v1_tag_matches(metadata.checkpoint_tag, checkpoint)) {
            fail_upload(context, RelayErrorCategory::invalid_transition,
                        QStringLiteral("Encrypted Relay resume state is invalid."));
            return;
        }
        context->encrypted_staked_chunk_index = index;
        context->encrypted_next_frame_index = index;
        context->encryption_attempt_id = metadata.encryption_attempt_id;
        context->profile_tag = metadata.profile_tag;
        context->checkpoint_tag = metadata.checkpoint_tag;
        context->encrypted_staked_offset = metadata.staked_offset;
        context->all_frames_staked = index == context->total_frames;
    }
    uploads.insert(transfer->id(), context);
}

std::optional<QUrl> restored_transfer_socket_url(const StartRelaySendRequest& request,
                                                 const RelayResumeMetadata& metadata) {
    if (metadata.transfer_id.isEmpty() || metadata.transfer_id != request.server_transfer_id) return std::nullopt;
    const QUrl& url = request.transfer_url;
    if (!url.isValid() || url.isEmpty() || url.isRelative() || url.host(QUrl::FullyDecoded).isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() || url.port() == 0) {
        return std::nullopt;
    }
    const QString scheme = url.scheme().toLower();
    QUrl result = url;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) {
        result.setScheme(QStringLiteral("wss"));
    } else if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) {
        result.setScheme(QStringLiteral("ws"));
    } else {
        return std::nullopt;
    }
    return result;
}

void QWebSocketRelayTransport::cancel(const QString& transfer_id) {
    pending_send_restarts.remove(transfer_id);
    if (const Download download = downloads.take(transfer_id)) download->finished = true;
    const Context context = uploads.value(transfer_id);
    if (!context) return;
    context->closing = true;
    const bool created_not_accepted = !context->session.transfer_id.isEmpty() && context->upload_init_state == 1;
    if (context->socket) context->socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    finish_upload_context(context);
    if (created_not_accepted) {
        QTimer::singleShot(0, this, [this, context] {
            CallDepthGuard guard(this);
            RelayHttpClient client(make_http_client_config());
            client.cancel_transfer_session(context->session.transfer_id);
        });
    }
}

void QWebSocketRelayTransport::pause(const QString& transfer_id) {
    const Context context = uploads.value(transfer_id);
    if (!context) return;
    context->progress_clock.invalidate();
    if (context->progress_timer) context->progress_timer->stop();
    reset_send_pipeline(context, false);
    context->outgoing_packets.clear();
    context->memory_reservation.reset();
    release_upload_admission(context);
    if (context->socket) {
        context->socket->disconnect(this);
        context->socket->abort();
        context->socket.release()->deleteLater();
    }
}

void QWebSocketRelayTransport::resume(const QString& transfer_id) {
    CallDepthGuard guard(this);
    if (!send_gate_open()) {
        QTimer::singleShot(kRelaySendGatePollMs, Qt::PreciseTimer, this, [this, transfer_id] { resume(transfer_id); });
        return;
    }
    const Context context = uploads.value(transfer_id);
    if (!context || context->closing || context->upload_init_state == 0) return;
    if (!ensure_upload_source_open(context)) return;
    const QUrl url = !context->transfer_url.isEmpty() ? context->transfer_url : context->resume_metadata.transfer_url;
    open_upload_socket(context, url, context->upload_init_state == 2);
}

bool QWebSocketRelayTransport::is_transfer_idle(const QString& transfer_id) {
    return call_depth == 0 && !uploads.contains(transfer_id) && !pending_send_restarts.contains(transfer_id) &&
           !downloads.contains(transfer_id);
}

} // namespace zorvan::desktop::relay
