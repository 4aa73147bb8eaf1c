// The asynchronous client's handshake: peer identity enrollment within the identity deadline, the encryption
// hello exchange, the signed agent.hello, and checking the proof on every incoming message.
#include "desktop_ipc/desktop_ipc_client.h"

#include "core/native_process_memory.h"
#include "desktop_ipc/desktop_ipc_client_detail.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

namespace zorvan::desktop::ipc {

using namespace client_detail;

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

int LocalRpcAsyncClient::identity_ms_left() const {
    return int(std::max<qint64>(0, identity_deadline_.remainingTime()));
}

int LocalRpcAsyncClient::begin_identity_step() {
    if (owner_pid_ != zorvan::process_memory::current_process_id() || socket_.state() != QLocalSocket::ConnectedState ||
        !secret_valid()) {
        return 0;
    }
    const int left = identity_ms_left();
    if (left <= 0) {
        fail_transport(QStringLiteral("IPC identity preparation timed out."));
    }
    return left;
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
        return; // a slot restarted or stopped the client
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
                           .arg(response.error_message.isEmpty()
                                    ? QStringLiteral("IPC authentication handshake failed.")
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

} // namespace zorvan::desktop::ipc
