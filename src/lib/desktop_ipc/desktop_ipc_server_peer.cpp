// Peer connections, inbound frames, large frame decoding and request authentication.

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_server_internal.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::ipc {

using namespace server_detail;

LocalRpcServer::PeerSocketCustody::~PeerSocketCustody() {
    if (socket != nullptr) {
        socket->deleteLater();
    }
}

void LocalRpcServer::accept_pending_connections() {
    while (QLocalSocket* socket = local_server->nextPendingConnection()) {
        accept_peer(socket, std::nullopt, nullptr);
    }
}

bool LocalRpcServer::accept_peer(QLocalSocket* socket, std::optional<PeerProcessRecord> record,
                                 std::shared_ptr<PeerEnrollmentTicket> ticket) {
    if (socket == nullptr) {
        return false;
    }
    if ((dedicated_io || process_registry) && peers.size() >= kMaxPeers) {
        socket->abort();
        socket->deleteLater();
        return false;
    }
    if (ticket) {
        auto custody = std::make_shared<PeerSocketCustody>();
        custody->ticket = std::move(ticket);
        socket->setParent(nullptr);
        custody->socket = socket;
        auto* anchor = new QObject(this);
        custody->anchor = anchor;
        // The custody lives exactly as long as its anchor.
        connect(anchor, &QObject::destroyed, this, [custody]() {});
        custodies.insert(socket, custody);
    } else {
        socket->setParent(this);
    }
    if (process_registry) {
        peer_processes.insert(socket, record.value_or(PeerProcessRecord{}));
    }
    socket->setReadBufferSize(kSocketReadBufferBytes);
    peers.insert(socket, QByteArray());
    peer_received_us.insert(socket, 0);
    if (dedicated_io) {
        auto state = std::make_shared<OutboundSocketState>();
        state->socket = socket;
        state->reply_target = reply_target;
        state->auth_secret = auth_secret;
        outbound_states.insert(socket, state);
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { read_peer_frames(socket); });
    connect(socket, &QLocalSocket::bytesWritten, this, [this, socket](qint64 written) {
        const auto state = outbound_states.value(socket);
        if (state) {
            complete_outbound_writes(state, written);
            pump_outbound(state);
        }
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket]() { forget_peer(socket); });
    emit connected_client_count_changed(static_cast<int>(peers.size()));
    if (!peers.contains(socket)) {
        return false;
    }
    if (socket->bytesAvailable() > 0) {
        schedule_peer_read(socket);
    }
    return true;
}

void LocalRpcServer::schedule_peer_read(QLocalSocket* socket) {
    if (socket == nullptr || !peers.contains(socket) || read_scheduled.contains(socket)) {
        return;
    }
    read_scheduled.insert(socket);
    QMetaObject::invokeMethod(
        this,
        [this, guarded = QPointer<QLocalSocket>(socket), socket]() {
            if (guarded.isNull()) {
                return;
            }
            read_scheduled.remove(socket);
            read_peer_frames(socket);
        },
        Qt::QueuedConnection);
}

void LocalRpcServer::read_peer_frames(QLocalSocket* socket) {
    if (socket == nullptr || !peers.contains(socket)) {
        return;
    }
    if (const auto state = inbound_crypto.value(socket); state && state->decode_in_flight) {
        return;
    }
    const qint64 pass_start_us = monotonic_now_us();
    qint64 bytes_read = 0;
    int frames = 0;
    QElapsedTimer elapsed;
    elapsed.start();

    // Dispatching a request may close and forget the peer, so the buffer is looked up again every time.
    const auto buffer = [&]() -> QByteArray* {
        const auto it = peers.find(socket);
        return it == peers.end() ? nullptr : &it.value();
    };
    const auto fill = [&]() -> bool {
        QByteArray* inbound = buffer();
        if (inbound == nullptr || bytes_read >= kReadPassMaxBytes) {
            return false;
        }
        const qint64 wanted = std::min(kReadPassMaxBytes - bytes_read, socket->bytesAvailable());
        if (wanted <= 0) {
            return false;
        }
        const QByteArray chunk = socket->read(wanted);
        if (chunk.isEmpty()) {
            return false;
        }
        bytes_read += chunk.size();
        if (inbound->isEmpty()) {
            peer_received_us.insert(socket, pass_start_us);
        }
        inbound->append(chunk);
        return true;
    };
    const auto reschedule = [&]() {
        if (bytes_read < kReadPassMaxBytes && socket->bytesAvailable() <= 0) {
            return;
        }
        schedule_peer_read(socket);
    };
    const auto received_time = [&]() {
        const qint64 received = peer_received_us.value(socket, 0);
        return received > 0 ? received : pass_start_us;
    };

    while (elapsed.elapsed() < kReadPassMaxMs && frames < kReadPassMaxFrames) {
        QByteArray* inbound = buffer();
        if (inbound == nullptr) {
            return;
        }
        if (!is_valid_ipc_secret(auth_secret)) {
            IpcJsonFrameRead read = take_json_frame(*inbound);
            if (read.status == IpcFrameStatus::incomplete) {
                if (!fill()) {
                    reschedule();
                    return;
                }
                continue;
            }
            if (read.status == IpcFrameStatus::error) {
                // Read nothing more from this peer; it is closed once the error reply has gone out (in
                // queued mode the reply is still being encoded when this pass ends).
                inbound->clear();
                disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
                const QPointer<QLocalSocket> guarded(socket);
                const bool written = write_object(socket, make_error_response(QString(), QStringLiteral("invalid_frame"),
                                                                              read.error, false),
                                                  [guarded](bool) {
                                                      if (guarded) {
                                                          guarded->disconnectFromServer();
                                                      }
                                                  });
                if (!written && guarded) {
                    guarded->disconnectFromServer();
                }
                return;
            }
            ++frames;
            const qint64 received = received_time();
            dispatch_decoded_request(socket, read.object, received, std::nullopt);
            continue;
        }

        const auto state = inbound_crypto.value(socket);
        if (state && state->session && state->session->is_active()) {
            if (inbound->size() < 4) {
                if (!fill()) {
                    reschedule();
                    return;
                }
                continue;
            }
            const quint32 length = qFromBigEndian<quint32>(inbound->constData());
            if (length > kMaxSealedPayloadBytes) {
                inbound->clear();
                socket->disconnectFromServer();
                return;
            }
            const bool large = length > kInlineDecodeMaxBytes;
            if (large && !reserve_decode_slot(socket, state)) {
                return;
            }
            IpcFrameRead read = take_frame(*inbound, kMaxSealedPayloadBytes);
            if (read.status == IpcFrameStatus::incomplete) {
                if (!fill()) {
                    reschedule();
                    return;
                }
                continue;
            }
            if (read.status == IpcFrameStatus::error) {
                if (large) {
                    release_decode_slot(state);
                }
                socket->disconnectFromServer();
                return;
            }
            if (large) {
                submit_inbound_decode(socket, state, std::move(read.payload), received_time());
                return;
            }
            QJsonObject request;
            QString error;
            if (!state->session->decrypt_frame(read.payload, &request, &error)) {
                socket->disconnectFromServer();
                return;
            }
            ++frames;
            const qint64 received = received_time();
            dispatch_decoded_request(socket, request, received, std::nullopt);
            continue;
        }

        IpcJsonFrameRead read = take_json_frame(*inbound);
        if (read.status == IpcFrameStatus::incomplete) {
            if (!fill()) {
                reschedule();
                return;
            }
            continue;
        }
        if (read.status == IpcFrameStatus::error || !is_crypto_client_hello(read.object)) {
            socket->disconnectFromServer();
            return;
        }
        if (!run_hello_steps(socket, read.object)) {
            socket->disconnectFromServer();
            return;
        }
        ++frames;
    }
    const QByteArray* inbound = buffer();
    if (inbound != nullptr && (!inbound->isEmpty() || socket->bytesAvailable() > 0)) {
        schedule_peer_read(socket);
    }
}

bool LocalRpcServer::run_hello_steps(QLocalSocket* socket, const QJsonObject& hello) {
    auto session = std::make_shared<IpcCryptoSession>();
    QJsonObject server_hello;
    QString error;
    if (!accept_client_hello(hello, endpoint_name, auth_secret, session.get(), &server_hello, &error)) {
        return false;
    }
    if (const auto previous = inbound_crypto.take(socket); previous && !previous->decode_in_flight) {
        release_decode_slot(previous);
    }
    auto state = std::make_shared<InboundCryptoSessionState>();
    state->session = session;
    inbound_crypto.insert(socket, state);

    const auto outbound = outbound_states.value(socket);
    if (outbound) {
        std::lock_guard lock(outbound->mutex);
        if (!outbound->closed) {
            outbound->sender_session = std::make_shared<IpcCryptoSession>(session->clone());
        }
    }
    const QByteArray frame = encode_json_frame(server_hello);
    if (outbound) {
        if (!track_pending_write(outbound, frame.size(), {}) || socket->write(frame) != frame.size()) {
            shutdown_outbound_state(outbound);
            return false;
        }
        return true;
    }
    return socket->write(frame) == frame.size();
}

bool LocalRpcServer::track_pending_write(const std::shared_ptr<OutboundSocketState>& state, qint64 bytes,
                                         WriteCallback completion) {
    if (!state || bytes <= 0) {
        return false;
    }
    std::lock_guard lock(state->mutex);
    if (state->closed) {
        return false;
    }
    state->pending_writes.push_back(PendingWrite{bytes, std::move(completion)});
    return true;
}

IpcCryptoSession* LocalRpcServer::peer_crypto_session(QLocalSocket* socket) const {
    const auto state = inbound_crypto.value(socket);
    return state ? state->session.get() : nullptr;
}

bool LocalRpcServer::is_peer_authenticated(QLocalSocket* socket) const {
    return !is_valid_ipc_secret(auth_secret) || authenticated_peers.contains(socket);
}

void LocalRpcServer::close_peer(QLocalSocket* socket, const char* reason, bool abort,
                                std::shared_ptr<OutboundSocketState> state) {
    if (socket == nullptr) {
        return;
    }
    if (!state) {
        state = outbound_states.value(socket);
    }
    if (is_peer_authenticated(socket)) {
        int queued_items = 0, priority_items = 0, regular_items = 0, low_priority_events = 0, pending_writes = 0;
        qint64 queued_bytes = 0, priority_bytes = 0, active_bytes = 0;
        bool encoding = false, admission_held = false, reply_encoder = false, priority_lane = false, sender = false;
        if (state) {
            std::lock_guard lock(state->mutex);
            queued_items = state->queued_items;
            priority_items = static_cast<int>(state->priority_lane.size());
            regular_items = static_cast<int>(state->regular_lane.size());
            low_priority_events = state->low_priority_events;
            pending_writes = static_cast<int>(state->pending_writes.size());
            queued_bytes = state->queued_reservation_bytes;
            priority_bytes = state->priority_reservation_bytes;
            active_bytes = state->active_reservation_bytes;
            encoding = state->encoding;
            admission_held = state->encoder_admission_held;
            reply_encoder = state->active_reply_encoder;
            priority_lane = state->active_priority_lane;
            sender = state->sender_session && state->sender_session->is_active();
        }
        const QByteArray reason_text = reason != nullptr ? QByteArray(reason) : QByteArrayLiteral("unknown");
        const quint64 count = ++close_reason_counts[reason_text];
        if (is_power_of_two(count)) {
            qWarning("desktop_ipc peer_close reason=%s count=%llu authenticated=%d queued_items=%d priority_items=%d "
                     "regular_items=%d low_priority_events=%d pending_writes=%d queued_reservation_bytes=%lld "
                     "priority_reservation_bytes=%lld active_reservation_bytes=%lld write_backlog_bytes=%lld "
                     "encoding=%d encoder_admission_held=%d active_reply_encoder=%d active_priority_lane=%d "
                     "sender_active=%d event_encoder_jobs=%d reply_encoder_jobs=%d accepted_encoder_jobs=%d",
                     reason_text.constData(), static_cast<unsigned long long>(count), 1, queued_items, priority_items,
                     regular_items, low_priority_events, pending_writes, static_cast<long long>(queued_bytes),
                     static_cast<long long>(priority_bytes), static_cast<long long>(active_bytes),
                     static_cast<long long>(socket->bytesToWrite()), encoding ? 1 : 0, admission_held ? 1 : 0,
                     reply_encoder ? 1 : 0, priority_lane ? 1 : 0, sender ? 1 : 0,
                     encoder_slot_counter(EncoderLane::event).load(), encoder_slot_counter(EncoderLane::reply).load(),
                     encoder_slot_counter(EncoderLane::accepted).load());
        }
    }
    if (state) {
        shutdown_outbound_state(state);
    }
    if (socket->state() == QLocalSocket::ConnectedState) {
        if (abort) {
            socket->abort();
        } else {
            socket->disconnectFromServer();
        }
    }
}

void LocalRpcServer::forget_peer(QLocalSocket* socket) {
    if (socket == nullptr) {
        return;
    }
    socket->disconnect(this);
    peers.remove(socket);
    peer_received_us.remove(socket);
    read_scheduled.remove(socket);
    for (int lane = 0; lane < 3; ++lane) {
        if (encoder_waiter_sets[lane].remove(socket)) {
            std::erase(encoder_waiters[lane], socket);
        }
    }
    if (const auto state = outbound_states.take(socket)) {
        shutdown_outbound_state(state);
    }
    if (const auto crypto = inbound_crypto.take(socket); crypto && !crypto->decode_in_flight) {
        release_decode_slot(crypto);
    }
    decode_waiters.remove(socket);
    authenticated_peers.remove(socket);
    peer_processes.remove(socket);
    accounted_peers.remove(socket);
    if (const auto custody = custodies.take(socket)) {
        if (custody->anchor) {
            custody->anchor->deleteLater();
        }
    } else {
        socket->deleteLater();
    }
    emit connected_client_count_changed(static_cast<int>(peers.size()));
}

// --- Large encrypted frames -------------------------------------------------------------------------------

LocalRpcServer::InboundCryptoDecodeSlot::~InboundCryptoDecodeSlot() {
    const int before = decode_slot_counter().fetch_sub(1);
    if (before > 0) {
        wake_decode_waiters();
    } else {
        decode_slot_counter().store(0);
    }
}

void LocalRpcServer::wake_decode_waiters() {
    for (const auto& target : decode_wake_registry().live_targets()) {
        post_to_server(target, nullptr, [](LocalRpcServer* server) { server->resume_decode_waiters(); });
    }
}

void LocalRpcServer::resume_decode_waiters() {
    const auto waiting = decode_waiters;
    decode_waiters.clear();
    for (QLocalSocket* socket : waiting) {
        if (peers.contains(socket)) {
            schedule_peer_read(socket);
        }
    }
}

bool LocalRpcServer::reserve_decode_slot(QLocalSocket* socket, const std::shared_ptr<InboundCryptoSessionState>& state) {
    if (socket == nullptr || !state) {
        return false;
    }
    if (state->decode_slot) {
        return true;
    }
    if (!try_acquire_decode_slot()) {
        decode_waiters.insert(socket);
        return false;
    }
    state->decode_slot = std::make_shared<InboundCryptoDecodeSlot>();
    decode_waiters.remove(socket);
    const quint64 generation = ++state->slot_generation;
    QTimer::singleShot(kDecodeSlotTimeoutMs, this,
                       [this, guarded = QPointer<QLocalSocket>(socket), weak = std::weak_ptr(state), generation]() {
                           const auto held = weak.lock();
                           if (guarded.isNull() || !held || held->decode_in_flight || !held->decode_slot ||
                               held->slot_generation != generation || inbound_crypto.value(guarded.data()) != held) {
                               return;
                           }
                           // The rest of a large frame did not arrive in time: the slot goes to someone else.
                           release_decode_slot(held);
                           guarded->disconnectFromServer();
                       });
    return true;
}

void LocalRpcServer::release_decode_slot(const std::shared_ptr<InboundCryptoSessionState>& state) {
    if (!state) {
        return;
    }
    ++state->slot_generation;
    state->decode_slot.reset();
}

void LocalRpcServer::submit_inbound_decode(QLocalSocket* socket, const std::shared_ptr<InboundCryptoSessionState>& state,
                                           QByteArray payload, qint64 received_us) {
    if (socket == nullptr || !state || !state->session || !state->decode_slot || state->decode_in_flight) {
        return;
    }
    state->decode_in_flight = true;
    ++state->slot_generation;
    decode_pool().start([target = reply_target, server = this, guarded = QPointer<QLocalSocket>(socket), state,
                         session = state->session, secret = auth_secret, exempt = auth_exempt_methods,
                         payload = std::move(payload), received_us]() {
        QJsonObject request;
        QString error;
        const bool decrypted = session->decrypt_frame(payload, &request, &error);
        std::optional<IpcAuthProof> verification;
        if (decrypted && validate_request(request, nullptr) && is_valid_ipc_secret(secret) &&
            !exempt.contains(request_method(request))) {
            verification = verify_ipc_request_proof(request, secret, kAuthWindowMs);
        }
        post_to_server(target, server,
                       [guarded, state, session, decrypted, request = std::move(request), error = std::move(error),
                        verification = std::move(verification), received_us](LocalRpcServer* owner) {
                           owner->finish_inbound_decode(guarded.data(), state, session, decrypted, request, error,
                                                        verification, received_us);
                       });
    });
}

void LocalRpcServer::finish_inbound_decode(QLocalSocket* socket, const std::shared_ptr<InboundCryptoSessionState>& state,
                                           const std::shared_ptr<IpcCryptoSession>& session, bool decrypted,
                                           QJsonObject request, QString error,
                                           std::optional<IpcAuthProof> verification, qint64 received_us) {
    Q_UNUSED(error);
    const bool current = socket != nullptr && peers.contains(socket) &&
                         socket->state() == QLocalSocket::ConnectedState && inbound_crypto.value(socket) == state &&
                         state->session == session;
    state->decode_in_flight = false;
    release_decode_slot(state);
    if (!current) {
        return;
    }
    if (!decrypted) {
        socket->disconnectFromServer();
        return;
    }
    dispatch_decoded_request(socket, request, received_us, std::move(verification));
    if (peers.contains(socket)) {
        schedule_peer_read(socket);
    }
}

// --- Request authentication ---------------------------------------------------------------------------------

namespace {

QString request_id_for_error(const QJsonObject& request) {
    const QJsonValue id = request.value(QStringLiteral("id"));
    if (id.isString() && id.toString().size() <= 256) {
        return id.toString();
    }
    return QString();
}

}  // namespace

QJsonObject LocalRpcServer::authenticate_request(QLocalSocket* socket, const QJsonObject& request, bool* authenticated,
                                                 const IpcAuthProof* verification) {
    if (authenticated != nullptr) {
        *authenticated = false;
    }
    QString validation_error;
    if (!validate_request(request, &validation_error)) {
        return make_error_response(request_id_for_error(request), QStringLiteral("invalid_request"), validation_error,
                                   false);
    }
    if (is_valid_ipc_secret(auth_secret) && !auth_exempt_methods.contains(request_method(request))) {
        const IpcAuthStatus status = verification != nullptr
                                         ? admit_ipc_auth_nonce(*verification, replay_cache, kAuthWindowMs)
                                         : authenticate_ipc_request(request, auth_secret, replay_cache, kAuthWindowMs);
        if (!status.ok) {
            return make_error_response(request_id(request), status.error_code, status.error_message, false);
        }
        if (socket != nullptr) {
            if (const auto custody = custodies.value(socket); custody && !ticket_is_current(custody->ticket)) {
                return make_error_response(request_id(request), QStringLiteral("identity_expired"),
                                           QStringLiteral("Peer identity enrollment expired."), false);
            }
            authenticated_peers.insert(socket);
            if (process_registry && !accounted_peers.contains(socket)) {
                account_peer_process(socket);
                accounted_peers.insert(socket);
                if (const auto custody = custodies.take(socket)) {
                    custody->socket = nullptr;
                    socket->setParent(this);
                    delete custody->anchor.data();
                }
            }
        }
    }
    if (authenticated != nullptr) {
        *authenticated = true;
    }
    return QJsonObject();
}

}  // namespace zorvan::desktop::ipc
