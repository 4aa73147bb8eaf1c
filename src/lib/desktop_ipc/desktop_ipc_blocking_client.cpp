#include "core/native_process_memory.h"
#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

#include <QUuid>

namespace zorvan::desktop::ipc {
namespace {

constexpr int kMaxWaitSliceMs = 100;
constexpr int kCloseWaitMs = 100;

RpcResponse failure(const QString& message) {
    RpcResponse response;
    response.parse_error = message;
    return response;
}

int at_least_one(qint64 ms) {
    return int(std::clamp<qint64>(ms, 1, std::numeric_limits<int>::max()));
}

int slice_of(const QDeadlineTimer& deadline) {
    return int(std::clamp<qint64>(deadline.remainingTime(), 1, kMaxWaitSliceMs));
}

// A deadline of the time-out from now, never below 1 ms.
QDeadlineTimer deadline_after(int timeout_ms) {
    return QDeadlineTimer(timeout_ms < 2 ? 1 : timeout_ms);
}

} // namespace

LocalRpcBlockingClient::LocalRpcBlockingClient() = default;

LocalRpcBlockingClient::~LocalRpcBlockingClient() {
    close();
    wipe_bytes(auth_secret_);
}

bool LocalRpcBlockingClient::secret_valid() const {
    return is_valid_ipc_secret(auth_secret_);
}

void LocalRpcBlockingClient::set_auth_secret(QByteArray secret) {
    if (secret == auth_secret_) {
        return;
    }
    wipe_bytes(auth_secret_);
    auth_secret_ = std::move(secret);
    identity_prepared_ = false;
    enrolled_connection_ = false;
    reconnected_for_enrollment_ = false;
    replay_cache_.clear();
    crypto_session_.reset();
}

bool LocalRpcBlockingClient::is_connected() const {
    return owner_pid_ == zorvan::process_memory::current_process_id() &&
           socket_.state() == QLocalSocket::ConnectedState;
}

void LocalRpcBlockingClient::close() {
    const std::uint64_t owner = std::exchange(owner_pid_, 0);
    identity_prepared_ = false;
    enrolled_connection_ = false;
    reconnected_for_enrollment_ = false;
    read_buffer_.clear();
    crypto_session_.reset();
    if (owner != 0 && owner != zorvan::process_memory::current_process_id()) {
        socket_.abort();
        return;
    }
    if (socket_.state() != QLocalSocket::UnconnectedState) {
        socket_.disconnectFromServer();
        if (socket_.state() != QLocalSocket::UnconnectedState) {
            socket_.waitForDisconnected(kCloseWaitMs);
        }
    }
    socket_.abort();
}

bool LocalRpcBlockingClient::connect_blocking(const QString& endpoint, int timeout_ms, QString* error) {
    close();
    owner_pid_ = zorvan::process_memory::current_process_id();
    endpoint_ = endpoint;
    const QDeadlineTimer deadline = deadline_after(timeout_ms);
    QString target = endpoint_;
    if (secret_valid()) {
        identity_prepared_ = true;
        const PeerEnrollmentResult enrolled =
            enroll_peer_blocking(endpoint_, auth_secret_, int(std::max<qint64>(0, deadline.remainingTime())));
        if (enrolled.status == PeerEnrollmentStatus::failed) {
            if (error) *error = QStringLiteral("IPC peer identity enrollment failed.");
            return false;
        }
        if (enrolled.status == PeerEnrollmentStatus::enrolled) {
            target = enrolled.endpoint;
            enrolled_connection_ = true;
        }
    }
    if (deadline.hasExpired()) {
        if (error) *error = QStringLiteral("IPC connection timed out.");
        return false;
    }
    QString path_error;
    const QString path = local_socket_path_for_endpoint(target, &path_error);
    if (path.isEmpty()) {
        if (error) *error = path_error;
        return false;
    }
    socket_.connectToServer(path, QIODevice::ReadWrite);
    if (!socket_.waitForConnected(at_least_one(deadline.remainingTime()))) {
        if (error) *error = socket_.errorString();
        return false;
    }
    return true;
}

bool LocalRpcBlockingClient::perform_crypto_handshake_blocking(int timeout_ms, QString* error) {
    if (!secret_valid() || crypto_session_.is_active()) {
        return true;
    }
    if (!identity_prepared_ && !connect_blocking(endpoint_, timeout_ms, error)) {
        return false;
    }
    if (endpoint_.isEmpty()) {
        if (error) *error = QStringLiteral("IPC endpoint name is empty");
        return false;
    }
    IpcCryptoClientHandshake state;
    const auto fail = [&](const QString& message) {
        state.wipe();
        if (error) *error = message;
        return false;
    };
    QJsonObject hello;
    QString handshake_error;
    if (!begin_client_handshake(endpoint_, auth_secret_, &state, &hello, &handshake_error)) {
        return fail(QStringLiteral("IPC encryption handshake failed: %1").arg(handshake_error));
    }
    const QByteArray frame = encode_json_frame(hello);
    if (socket_.write(frame) != frame.size()) {
        return fail(QStringLiteral("Failed to write IPC encryption handshake."));
    }
    if (!socket_.waitForBytesWritten(at_least_one(timeout_ms)) && socket_.bytesToWrite() > 0) {
        return fail(socket_.errorString());
    }
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeout_ms) {
        read_buffer_.append(socket_.readAll());
        const IpcJsonFrameRead read = take_json_frame(read_buffer_);
        if (read.status == IpcFrameStatus::incomplete) {
            const QDeadlineTimer left(std::max<qint64>(1, timeout_ms - elapsed.elapsed()));
            if (!socket_.waitForReadyRead(slice_of(left)) && socket_.state() != QLocalSocket::ConnectedState) {
                return fail(socket_.errorString());
            }
            continue;
        }
        if (read.status == IpcFrameStatus::error) {
            return fail(QStringLiteral("IPC encryption handshake failed: %1").arg(read.error));
        }
        if (is_crypto_server_hello(read.object)) {
            if (!state.complete_client_handshake(read.object, endpoint_, auth_secret_, &crypto_session_,
                                                 &handshake_error)) {
                return fail(QStringLiteral("IPC encryption handshake failed: %1").arg(handshake_error));
            }
            state.wipe();
            return true;
        }
        QString ignored;
        if (verify_incoming_auth(read.object, auth_secret_, replay_cache_, &ignored)) {
            return fail(QStringLiteral(
                "IPC encryption handshake failed: legacy authenticated IPC endpoint does not support encrypted IPC."));
        }
        return fail(QStringLiteral("IPC encryption handshake failed: server did not return a crypto server hello."));
    }
    return fail(QStringLiteral("IPC encryption handshake timed out."));
}

RpcResponse LocalRpcBlockingClient::call_blocking(const QString& method, const QJsonObject& params, int timeout_ms) {
    if (owner_pid_ != 0 && owner_pid_ != zorvan::process_memory::current_process_id()) {
        close();
        return failure(QStringLiteral("Inherited IPC channels require a fresh connection."));
    }
    if (!is_connected()) {
        return failure(QStringLiteral("IPC client is not connected"));
    }
    const QDeadlineTimer deadline = deadline_after(timeout_ms);
    const auto ms_left = [&] { return int(std::max<qint64>(0, deadline.remainingTime())); };
    QString error;
    if (!perform_crypto_handshake_blocking(ms_left(), &error)) {
        return failure(error);
    }
    if (secret_valid() && !enrolled_connection_ && !reconnected_for_enrollment_) {
        // The first connection went to the main endpoint without a grant: enroll once more.
        bool prepared = false;
        error.clear();
        if (!deadline.hasExpired() && connect_blocking(endpoint_, ms_left(), &error)) {
            reconnected_for_enrollment_ = true;
            prepared = !deadline.hasExpired() && perform_crypto_handshake_blocking(ms_left(), &error);
        }
        if (!prepared) {
            return failure(error.isEmpty() ? QStringLiteral("IPC identity preparation timed out.") : error);
        }
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QJsonObject request = make_request(id, method, params);
    if (secret_valid()) {
        request = sign_ipc_request(request, auth_secret_);
    }
    if (!write_request(request, timeout_ms, &error)) {
        return failure(error);
    }
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeout_ms) {
        read_buffer_.append(socket_.readAll());
        while (true) {
            const IpcJsonFrameRead read = read_frame();
            if (read.status == IpcFrameStatus::incomplete) {
                break;
            }
            if (read.status == IpcFrameStatus::error) {
                return failure(read.error);
            }
            if (!verify_incoming_auth(read.object, auth_secret_, replay_cache_, &error)) {
                return failure(error);
            }
            if (is_event_message(read.object)) {
                if (!is_request_completed_event(read.object)) {
                    continue;
                }
                const RpcResponse completed = parse_request_completed_event(read.object);
                if (!completed.valid || completed.id == id) {
                    return completed;
                }
                continue;
            }
            const RpcResponse response = parse_response(read.object);
            if (!response.valid || (!response.accepted && response.id == id)) {
                return response;
            }
        }
        const QDeadlineTimer left(std::max<qint64>(1, timeout_ms - elapsed.elapsed()));
        if (!socket_.waitForReadyRead(slice_of(left)) && socket_.state() != QLocalSocket::ConnectedState) {
            return failure(socket_.errorString());
        }
    }
    return failure(QStringLiteral("IPC request timed out"));
}

bool LocalRpcBlockingClient::write_request(const QJsonObject& object, int timeout_ms, QString* error) {
    const QByteArray frame = encode_outgoing_frame(crypto_session_, secret_valid(), object, error);
    if (frame.isEmpty()) {
        return false;
    }
    if (socket_.write(frame) != frame.size()) {
        if (error) *error = QStringLiteral("Failed to write IPC request");
        return false;
    }
    if (!socket_.waitForBytesWritten(at_least_one(timeout_ms)) && socket_.bytesToWrite() > 0) {
        if (error) *error = socket_.errorString();
        return false;
    }
    return true;
}

IpcJsonFrameRead LocalRpcBlockingClient::read_frame() {
    if (!secret_valid()) {
        return take_json_frame(read_buffer_);
    }
    IpcJsonFrameRead result;
    const IpcFrameRead frame = take_frame(read_buffer_, kMaxSealedFramePayloadBytes);
    result.status = frame.status;
    result.error = frame.error;
    if (frame.status != IpcFrameStatus::frame) {
        return result;
    }
    QString error;
    if (!crypto_session_.decrypt_frame(frame.payload, &result.object, &error)) {
        result.status = IpcFrameStatus::error;
        result.error = error;
    }
    return result;
}

RpcResponse call_blocking_once(const QString& endpoint, const QString& method, const QJsonObject& params,
                               int connect_timeout_ms, int call_timeout_ms, const QByteArray& secret) {
    LocalRpcBlockingClient client;
    client.set_auth_secret(secret);
    QString error;
    if (!client.connect_blocking(endpoint, connect_timeout_ms, &error)) {
        return failure(error);
    }
    return client.call_blocking(method, params, call_timeout_ms);
}

} // namespace zorvan::desktop::ipc
