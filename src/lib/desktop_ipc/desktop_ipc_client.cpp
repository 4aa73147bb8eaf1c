#include "desktop_ipc/desktop_ipc_client.h"

#include "core/native_process_memory.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

#include <QUuid>

namespace zorvan::desktop::ipc {
namespace {

const QString kSnapshotChangedEvent = QStringLiteral("agent.snapshotChanged");

QString new_request_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

RpcResponse failed_response(const QString& id, const QString& message) {
    RpcResponse response;
    response.id = id;
    response.parse_error = message;
    return response;
}

qint64 system_monotonic_ms() {
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

}  // namespace

bool verify_incoming_auth(const QJsonObject& message, const QByteArray& secret, IpcAuthReplayCache& cache,
                          QString* error) {
    if (!is_valid_ipc_secret(secret)) {
        return true;
    }
    const IpcAuthStatus status = is_event_message(message)
                                     ? authenticate_ipc_event(message, secret, cache, kIpcAuthWindowMs)
                                     : authenticate_ipc_response(message, secret, cache, kIpcAuthWindowMs);
    if (status.ok) {
        return true;
    }
    if (error) {
        *error = status.error_message.isEmpty() ? QStringLiteral("IPC authentication failed.") : status.error_message;
    }
    return false;
}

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

int LocalRpcAsyncClient::identity_ms_left() const {
    return int(std::max<qint64>(0, identity_deadline_.remainingTime()));
}

int LocalRpcAsyncClient::begin_identity_step() {
    if (owner_pid_ != zorvan::process_memory::current_process_id() ||
        socket_.state() != QLocalSocket::ConnectedState || !secret_valid()) {
        return 0;
    }
    const int left = identity_ms_left();
    if (left <= 0) {
        fail_transport(QStringLiteral("IPC identity preparation timed out."));
    }
    return left;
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

void LocalRpcAsyncClient::connect_socket_for_enrollment(bool enrollment_mode) {
    if (!check_owner_process() || !auto_reconnect_ || endpoint_.isEmpty()) {
        return;
    }
    reconnect_timer_.stop();
    if (!enrollment_mode) {
        identity_deadline_ = QDeadlineTimer(kIdentityDeadlineMs);
    }
    enrolled_connection_ = false;
    enrollment_mode_ = enrollment_mode;
    const std::uint64_t attempt = ++generation_;
    if (enrollment_client_) {
        enrollment_client_->cancel();
    }
    if (socket_.state() != QLocalSocket::UnconnectedState) {
        handle_disconnected();
        socket_.abort();
    }
    reconnect_timer_.stop();
    if (std::exchange(connected_signalled_, false)) {
        emit connection_changed(false);
    }
    if (generation_ != attempt) {
        return;  // a slot restarted or stopped the client
    }
    reset_session_state();
    disconnect_handled_ = false;
    if (!secret_valid()) {
        connect_socket_to(endpoint_);
        return;
    }
    const int left = identity_ms_left();
    if (left <= 0) {
        fail_transport(QStringLiteral("IPC identity preparation timed out."));
        return;
    }
    try {
        if (!enrollment_client_) {
            enrollment_client_ = new PeerEnrollmentClient(this);
        }
        enrollment_client_->start(endpoint_, auth_secret_, left, [this, attempt](PeerEnrollmentResult result) {
            handle_enrollment_result(attempt, int(result.status), result.endpoint);
        });
    } catch (...) {
        fail_transport(QStringLiteral("IPC peer identity enrollment failed."));
    }
}

void LocalRpcAsyncClient::handle_enrollment_result(std::uint64_t attempt, int status, const QString& ingress) {
    if (!auto_reconnect_ || generation_ != attempt) {
        return;
    }
    if (status == int(PeerEnrollmentStatus::failed)) {
        fail_transport(QStringLiteral("IPC peer identity enrollment failed."));
        return;
    }
    enrolled_connection_ = status == int(PeerEnrollmentStatus::enrolled);
    connect_socket_to(ingress.isEmpty() ? endpoint_ : ingress);
}

void LocalRpcAsyncClient::connect_socket_to(const QString& endpoint_name) {
    QString error;
    const QString path = local_socket_path_for_endpoint(endpoint_name, &error);
    if (path.isEmpty()) {
        fail_transport(error);
        return;
    }
    socket_.connectToServer(path, QIODevice::ReadWrite);
}

void LocalRpcAsyncClient::handle_socket_connected() {
    reconnect_delay_ms_ = initial_reconnect_delay_ms_;
    session_ready_ = !secret_valid();
    if (secret_valid()) {
        send_crypto_client_hello();
    } else {
        mark_connected();
    }
}

void LocalRpcAsyncClient::mark_connected() {
    if (!connected_signalled_) {
        connected_signalled_ = true;
        emit connection_changed(true);
    }
}

void LocalRpcAsyncClient::send_crypto_client_hello() {
    const int left = begin_identity_step();
    if (left <= 0) {
        return;
    }
    QJsonObject hello;
    QString error;
    if (!begin_client_handshake(endpoint_, auth_secret_, &crypto_handshake_, &hello, &error)) {
        fail_transport(QStringLiteral("IPC encryption handshake failed: %1").arg(error));
        return;
    }
    const QByteArray frame = encode_json_frame(hello);
    if (socket_.write(frame) != frame.size()) {
        fail_transport(QStringLiteral("Failed to write IPC encryption handshake."));
        return;
    }
    awaiting_server_hello_ = true;
    handshake_timer_.start(left);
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
                fail_transport(QStringLiteral("IPC authentication failed: unexpected event before handshake completed."));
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

void LocalRpcAsyncClient::handle_crypto_server_hello(const QJsonObject& object) {
    if (!awaiting_server_hello_) {
        fail_transport(QStringLiteral("IPC encryption failed: unexpected crypto handshake response."));
        return;
    }
    if (is_crypto_server_hello(object)) {
        QString error;
        if (!crypto_handshake_.complete_client_handshake(object, endpoint_, auth_secret_, &crypto_session_, &error)) {
            fail_transport(QStringLiteral("IPC encryption handshake failed: %1").arg(error));
            return;
        }
        crypto_handshake_.wipe();
        awaiting_server_hello_ = false;
        if (enrolled_connection_ || enrollment_mode_) {
            send_auth_handshake();
        } else {
            // Encryption works on the main endpoint, so enrollment is worth one more try.
            connect_socket_for_enrollment(true);
        }
        return;
    }
    QString ignored;
    if (verify_incoming_auth(object, auth_secret_, replay_cache_, &ignored)) {
        fail_transport(QStringLiteral(
            "IPC encryption handshake failed: legacy authenticated IPC endpoint does not support encrypted IPC."));
    } else {
        fail_transport(QStringLiteral("IPC encryption handshake failed: server did not return a crypto server hello."));
    }
}

void LocalRpcAsyncClient::send_auth_handshake() {
    const int left = begin_identity_step();
    if (left <= 0) {
        return;
    }
    auth_handshake_id_ = new_request_id();
    const QJsonObject request =
        sign_ipc_request(make_request(auth_handshake_id_, QStringLiteral("agent.hello"), {}), auth_secret_);
    QString error;
    if (!write_request(request, &error)) {
        fail_transport(error.isEmpty() ? QStringLiteral("Failed to write IPC authentication handshake.") : error);
        return;
    }
    handshake_timer_.start(left);
}

void LocalRpcAsyncClient::handle_auth_handshake_response(const RpcResponse& response) {
    if (auth_handshake_id_.isEmpty() || auth_handshake_id_ != response.id) {
        fail_transport(QStringLiteral("IPC authentication failed: unexpected response before handshake completed."));
        return;
    }
    if (!response.ok) {
        fail_transport(QStringLiteral("IPC authentication failed: %1")
                           .arg(response.error_message.isEmpty() ? QStringLiteral("IPC authentication handshake failed.")
                                                                 : response.error_message));
        return;
    }
    if (response.accepted) {
        fail_transport(QStringLiteral("IPC authentication failed: handshake was accepted without completing."));
        return;
    }
    handshake_timer_.stop();
    auth_handshake_id_.clear();
    session_ready_ = true;
    mark_connected();
}

void LocalRpcAsyncClient::handle_handshake_timeout() {
    if (!secret_valid() || session_ready_) {
        return;
    }
    if (!awaiting_server_hello_ && crypto_session_.is_active()) {
        fail_transport(QStringLiteral("IPC authentication handshake timed out."));
    } else {
        fail_transport(QStringLiteral("IPC encryption handshake timed out."));
    }
}

QByteArray encode_outgoing_frame(IpcCryptoSession& session, bool sealed, const QJsonObject& object, QString* error) {
    if (!sealed) {
        return encode_json_frame(object);
    }
    const QByteArray payload = session.encrypt_json(object, error);
    return payload.isEmpty() ? QByteArray() : encode_frame(payload);
}

bool LocalRpcAsyncClient::write_request(const QJsonObject& object, QString* error) {
    const QByteArray frame = encode_outgoing_frame(crypto_session_, secret_valid(), object, error);
    if (frame.isEmpty()) {
        return false;
    }
    if (socket_.write(frame) != frame.size()) {
        if (error) {
            *error = QStringLiteral("Failed to write IPC request");
        }
        return false;
    }
    return true;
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

QString LocalRpcAsyncClient::send_request(const QString& method, const QJsonObject& params) {
    if (owner_pid_ != zorvan::process_memory::current_process_id()) {
        stop();
        emit transport_error(QStringLiteral("Inherited IPC channels require a fresh connection."));
        return {};
    }
    if (!is_connected()) {
        const bool authenticating = secret_valid() && socket_.state() == QLocalSocket::ConnectedState;
        emit transport_error(authenticating ? QStringLiteral("IPC client is not authenticated")
                                            : QStringLiteral("IPC client is not connected"));
        return {};
    }
    const QString id = new_request_id();
    QJsonObject request = make_request(id, method, params);
    if (secret_valid()) {
        request = sign_ipc_request(request, auth_secret_);
    }
    QString error;
    if (write_request(request, &error)) {
        pending_requests_.insert(id, PendingRequest{method, monotonic_ms(), kFirstSlowReportMs});
        if (!slow_request_timer_.isActive()) {
            slow_request_timer_.start();
        }
        return id;
    }
    const RpcResponse failure =
        failed_response(id, error.isEmpty() ? QStringLiteral("Failed to write IPC request") : error);
    // The caller learns the id before it hears of the failure.
    QTimer::singleShot(0, this, [this, failure] {
        emit request_finished(failure);
        schedule_event_drain();
    });
    return id;
}

void LocalRpcAsyncClient::handle_accepted_response(const RpcResponse& response) {
    const auto found = pending_requests_.find(response.id);
    if (found == pending_requests_.end()) {
        return;
    }
    found->started_ms = monotonic_ms();
    found->next_report_ms = kFirstSlowReportMs;
    const QString method = found->method;
    emit request_accepted(method, response.id);
}

void LocalRpcAsyncClient::finish_request(const RpcResponse& response) {
    pending_requests_.remove(response.id);
    if (pending_requests_.isEmpty()) {
        slow_request_timer_.stop();
    }
    emit request_finished(response);
    schedule_event_drain();
}

void LocalRpcAsyncClient::enqueue_event(const RpcEvent& event) {
    if (event.event == kSnapshotChangedEvent) {
        deferred_events_.removeIf([](const RpcEvent& queued) { return queued.event == kSnapshotChangedEvent; });
    }
    deferred_events_.append(event);
    schedule_event_drain();
}

void LocalRpcAsyncClient::fail_pending_requests(const QString& message) {
    const QList<QString> ids = pending_requests_.keys();
    for (const QString& id : ids) {
        if (pending_requests_.remove(id) > 0) {
            emit request_finished(failed_response(id, message));
        }
    }
    slow_request_timer_.stop();
}

void LocalRpcAsyncClient::schedule_event_drain() {
    if (pending_requests_.isEmpty() && !deferred_events_.isEmpty() && !event_drain_timer_.isActive()) {
        event_drain_timer_.start(0);
    }
}

void LocalRpcAsyncClient::drain_events() {
    if (!pending_requests_.isEmpty()) {
        return;
    }
    const std::uint64_t generation = generation_;
    for (int delivered = 0; delivered < kEventsPerDrainTurn; ++delivered) {
        if (generation_ != generation || deferred_events_.isEmpty()) {
            break;
        }
        const RpcEvent event = deferred_events_.takeFirst();
        emit event_received(event);
        if (!pending_requests_.isEmpty()) {
            break;
        }
    }
    schedule_event_drain();
}

void LocalRpcAsyncClient::report_slow_requests() {
    const int pending_count = int(pending_requests_.size());
    const qint64 now = monotonic_ms();
    const QList<QString> ids = pending_requests_.keys();
    for (const QString& id : ids) {
        const auto found = pending_requests_.find(id);
        if (found == pending_requests_.end()) {
            continue;
        }
        const qint64 elapsed = now - found->started_ms;
        if (elapsed >= found->next_report_ms) {
            found->next_report_ms = elapsed + kSlowReportRepeatMs;
            const QString method = found->method;
            emit request_pending_slow(method, id, elapsed, pending_count);
        }
    }
}

}  // namespace zorvan::desktop::ipc
