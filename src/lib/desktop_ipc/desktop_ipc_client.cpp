// The asynchronous client's connection: starting, stopping and restarting it, reading frames off the socket
// and handing each message on, and what a broken or closed transport does (fail, then reconnect with back-off).
#include "desktop_ipc/desktop_ipc_client.h"

#include "core/native_process_memory.h"
#include "desktop_ipc/desktop_ipc_client_detail.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

namespace zorvan::desktop::ipc {

using namespace client_detail;

namespace {

qint64 system_monotonic_ms() {
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

} // namespace

LocalRpcAsyncClient::LocalRpcAsyncClient(QObject* parent)
    : QObject(parent), owner_pid_(zorvan::process_memory::current_process_id()) {
    qRegisterMetaType<RpcResponse>("zorvan::desktop::ipc::RpcResponse");
    qRegisterMetaType<RpcEvent>("zorvan::desktop::ipc::RpcEvent");
    reconnect_timer_.setSingleShot(true);
    handshake_timer_.setSingleShot(true);
    // The identity deadline is a promise to the user; a coarse timer may fire 5% early.
    handshake_timer_.setTimerType(Qt::PreciseTimer);
    event_drain_timer_.setSingleShot(true);
    slow_request_timer_.setInterval(kSlowRequestCheckIntervalMs);
    connect(&reconnect_timer_, &QTimer::timeout, this, [this] { connect_socket_for_enrollment(false); });
    connect(&handshake_timer_, &QTimer::timeout, this, &LocalRpcAsyncClient::handle_handshake_timeout);
    connect(&event_drain_timer_, &QTimer::timeout, this, &LocalRpcAsyncClient::drain_events);
    connect(&slow_request_timer_, &QTimer::timeout, this, &LocalRpcAsyncClient::report_slow_requests);
    connect(&socket_, &QLocalSocket::connected, this, &LocalRpcAsyncClient::handle_socket_connected);
    connect(&socket_, &QLocalSocket::disconnected, this, &LocalRpcAsyncClient::handle_disconnected);
    connect(&socket_, &QLocalSocket::readyRead, this, &LocalRpcAsyncClient::handle_frame);
    connect(&socket_, &QLocalSocket::errorOccurred, this, &LocalRpcAsyncClient::handle_socket_error);
}

LocalRpcAsyncClient::~LocalRpcAsyncClient() {
    stop();
    delete std::exchange(enrollment_client_, nullptr);
    socket_.disconnect(this);
}

void LocalRpcAsyncClient::set_monotonic_clock(IpcMonotonicClock clock) {
    monotonic_clock_ = std::move(clock);
}

qint64 LocalRpcAsyncClient::monotonic_ms() const {
    return monotonic_clock_ ? monotonic_clock_() : system_monotonic_ms();
}

int LocalRpcAsyncClient::scheduled_reconnect_delay_ms() const {
    return reconnect_timer_.isActive() ? reconnect_timer_.interval() : -1;
}

bool LocalRpcAsyncClient::secret_valid() const {
    return is_valid_ipc_secret(auth_secret_);
}

bool LocalRpcAsyncClient::check_owner_process() {
    if (owner_pid_ == zorvan::process_memory::current_process_id()) {
        return true;
    }
    stop();
    return false;
}

void LocalRpcAsyncClient::connect_to_endpoint(const QString& endpoint) {
    stop();
    endpoint_ = endpoint;
    if (endpoint_.isEmpty()) {
        emit transport_error(QStringLiteral("IPC endpoint name is empty"));
        return;
    }
    auto_reconnect_ = true;
    reconnect_delay_ms_ = initial_reconnect_delay_ms_;
    connect_socket_for_enrollment(false);
}

void LocalRpcAsyncClient::reconnect_now() {
    if (owner_pid_ != zorvan::process_memory::current_process_id()) {
        stop();
    }
    if (endpoint_.isEmpty()) {
        emit transport_error(QStringLiteral("IPC endpoint name is empty"));
        return;
    }
    auto_reconnect_ = true;
    reconnect_timer_.stop();
    reconnect_delay_ms_ = initial_reconnect_delay_ms_;
    connect_socket_for_enrollment(false);
}

void LocalRpcAsyncClient::stop() {
    const bool inherited = owner_pid_ != zorvan::process_memory::current_process_id();
    if (inherited) {
        // The parent's requests and events belong to the parent: drop them unseen.
        owner_pid_ = zorvan::process_memory::current_process_id();
        pending_requests_.clear();
        deferred_events_.clear();
    }
    ++generation_;
    if (enrollment_client_) {
        enrollment_client_->cancel();
    }
    auto_reconnect_ = false;
    reconnect_timer_.stop();
    disconnect_handled_ = true;
    const bool was_signalled = std::exchange(connected_signalled_, false);
    reset_session_state();
    fail_pending_requests(QStringLiteral("IPC client stopped"));
    if (socket_.state() != QLocalSocket::UnconnectedState) {
        if (!inherited) {
            socket_.disconnectFromServer();
        }
        socket_.abort();
    }
    if (was_signalled) {
        emit connection_changed(false);
    }
}

void LocalRpcAsyncClient::set_auth_secret(QByteArray secret) {
    if (owner_pid_ != zorvan::process_memory::current_process_id()) {
        stop();
    }
    if (secret == auth_secret_) {
        return;
    }
    const bool was_connected = is_connected();
    const std::uint64_t generation = ++generation_;
    if (enrollment_client_) {
        enrollment_client_->cancel();
    }
    const QHash<QString, PendingRequest> taken = std::exchange(pending_requests_, {});
    disconnect_handled_ = true;
    reconnect_timer_.stop();
    handshake_timer_.stop();
    event_drain_timer_.stop();
    slow_request_timer_.stop();
    deferred_events_.clear();
    read_buffer_.clear();
    wipe_bytes(auth_secret_);
    auth_secret_ = std::move(secret);
    replay_cache_.clear();
    crypto_session_.reset();
    crypto_handshake_.wipe();
    awaiting_server_hello_ = false;
    session_ready_ = false;
    auth_handshake_id_.clear();
    connected_signalled_ = false;
    socket_.abort();
    if (was_connected) {
        emit connection_changed(false);
    }
    for (auto it = taken.constBegin(); it != taken.constEnd(); ++it) {
        emit request_finished(failed_response(it.key(), QStringLiteral("IPC authentication changed")));
    }
    if (auto_reconnect_ && generation_ == generation) {
        connect_socket_for_enrollment(false);
    }
}

int LocalRpcAsyncClient::set_reconnect_backoff(int initial_delay_ms, int max_delay_ms) {
    initial_reconnect_delay_ms_ = std::max(1, initial_delay_ms);
    max_reconnect_delay_ms_ = std::max(initial_reconnect_delay_ms_, max_delay_ms);
    reconnect_delay_ms_ = std::clamp(reconnect_delay_ms_, initial_reconnect_delay_ms_, max_reconnect_delay_ms_);
    return reconnect_delay_ms_;
}

bool LocalRpcAsyncClient::is_connected() const {
    return owner_pid_ == zorvan::process_memory::current_process_id() &&
           socket_.state() == QLocalSocket::ConnectedState && (!secret_valid() || session_ready_);
}

void LocalRpcAsyncClient::handle_frame() {
    if (!check_owner_process()) {
        return;
    }
    const std::uint64_t generation = generation_;
    read_buffer_.append(socket_.readAll());
    QList<RpcResponse> responses;
    QList<RpcEvent> events;
    while (generation_ == generation) {
        QJsonObject message;
        if (secret_valid() && !crypto_session_.is_active()) {
            const IpcJsonFrameRead read = take_json_frame(read_buffer_);
            if (read.status == IpcFrameStatus::incomplete) {
                break;
            }
            if (read.status == IpcFrameStatus::error) {
                fail_transport(QStringLiteral("IPC encryption handshake failed: %1").arg(read.error));
                return;
            }
            handle_crypto_server_hello(read.object);
            if (socket_.state() != QLocalSocket::ConnectedState) {
                return;
            }
            continue;
        }
        if (secret_valid()) {
            const IpcFrameRead read = take_frame(read_buffer_, kMaxSealedFramePayloadBytes);
            if (read.status == IpcFrameStatus::incomplete) {
                break;
            }
            if (read.status == IpcFrameStatus::error) {
                fail_transport(read.error);
                return;
            }
            QString error;
            if (!crypto_session_.decrypt_frame(read.payload, &message, &error)) {
                fail_transport(error);
                return;
            }
        } else {
            const IpcJsonFrameRead read = take_json_frame(read_buffer_);
            if (read.status == IpcFrameStatus::incomplete) {
                break;
            }
            if (read.status == IpcFrameStatus::error) {
                fail_transport(read.error);
                return;
            }
            message = read.object;
        }
        QString error;
        if (!verify_incoming_auth(message, auth_secret_, replay_cache_, &error)) {
            fail_transport(error);
            return;
        }
        if (is_event_message(message)) {
            if (secret_valid() && !session_ready_) {
                fail_transport(
                    QStringLiteral("IPC authentication failed: unexpected event before handshake completed."));
                return;
            }
            const RpcEvent event = parse_event(message);
            if (!event.valid) {
                fail_transport(event.parse_error);
                return;
            }
            if (is_request_completed_event(message)) {
                const RpcResponse completed = parse_request_completed_event(message);
                if (!completed.valid) {
                    fail_transport(completed.parse_error);
                    return;
                }
                responses.append(completed);
            } else {
                events.append(event);
            }
            continue;
        }
        const RpcResponse response = parse_response(message);
        if (!response.valid) {
            fail_transport(response.parse_error);
            return;
        }
        if (!secret_valid() || session_ready_) {
            responses.append(response);
        } else {
            handle_auth_handshake_response(response);
            if (socket_.state() != QLocalSocket::ConnectedState) {
                return;
            }
        }
    }
    if (generation_ != generation) {
        return;
    }
    for (const RpcResponse& response : responses) {
        if (generation_ != generation) {
            return;
        }
        if (response.accepted) {
            handle_accepted_response(response);
        } else {
            finish_request(response);
        }
    }
    for (const RpcEvent& event : events) {
        if (generation_ != generation) {
            return;
        }
        enqueue_event(event);
    }
}

void LocalRpcAsyncClient::fail_transport(QString message) {
    if (message.isEmpty()) {
        message = QStringLiteral("IPC transport failed.");
    }
    disconnect_handled_ = true;
    emit transport_error(message);
    reset_session_state();
    fail_pending_requests(message);
    const bool was_signalled = std::exchange(connected_signalled_, false);
    if (socket_.state() != QLocalSocket::UnconnectedState) {
        socket_.abort();
    }
    if (was_signalled) {
        emit connection_changed(false);
    }
    if (auto_reconnect_ && !endpoint_.isEmpty()) {
        schedule_reconnect();
    }
}

void LocalRpcAsyncClient::handle_disconnected() {
    if (disconnect_handled_) {
        return;
    }
    disconnect_handled_ = true;
    // Frames that arrived before the pipe closed are still delivered.
    handle_frame();
    const bool reconnect = auto_reconnect_;
    reset_session_state();
    fail_pending_requests(QStringLiteral("IPC disconnected"));
    if (std::exchange(connected_signalled_, false)) {
        emit connection_changed(false);
    }
    if (reconnect) {
        schedule_reconnect();
    }
}

void LocalRpcAsyncClient::handle_socket_error(QLocalSocket::LocalSocketError error) {
    if (error == QLocalSocket::PeerClosedError) {
        handle_disconnected();
        return;
    }
    if (!disconnect_handled_ && auto_reconnect_) {
        const QString text = socket_.errorString();
        fail_transport(text.isEmpty() ? QStringLiteral("IPC socket error") : text);
    }
}

void LocalRpcAsyncClient::schedule_reconnect() {
    if (!auto_reconnect_ || endpoint_.isEmpty() || reconnect_timer_.isActive()) {
        return;
    }
    reconnect_timer_.start(reconnect_delay_ms_);
    reconnect_delay_ms_ = int(std::min<qint64>(qint64(reconnect_delay_ms_) * 2, max_reconnect_delay_ms_));
}

void LocalRpcAsyncClient::reset_session_state() {
    handshake_timer_.stop();
    auth_handshake_id_.clear();
    crypto_session_.reset();
    crypto_handshake_.wipe();
    awaiting_server_hello_ = false;
    session_ready_ = false;
    read_buffer_.clear();
    deferred_events_.clear();
    event_drain_timer_.stop();
}

} // namespace zorvan::desktop::ipc
