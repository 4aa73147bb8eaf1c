#include "server_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QUuid>

#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::ipc::server_test {

QString unique_endpoint() {
    return QStringLiteral("cloud.zorvanta.desktop.agent.test-") +
           QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

QByteArray test_secret(char fill) {
    return QByteArray(32, fill);
}

QString test_agent_path() {
    return QStringLiteral(ZV_BINARY_DIR "/tests/support/test_agent/zorvanta-test-agent");
}

QString test_ipc_caller_path() {
    return QStringLiteral(ZV_BINARY_DIR "/tests/support/ipc_caller/zorvanta-test-ipc-caller");
}

AgentProcess::AgentProcess(const QString& agent_endpoint, const QByteArray& agent_secret, QStringList arguments)
    : endpoint(agent_endpoint), secret(agent_secret), extra_arguments(std::move(arguments)) {}

AgentProcess::~AgentProcess() {
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
}

bool AgentProcess::start(QString* error, int timeout_ms) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZV_TEST_AGENT_SECRET_HEX"), QString::fromLatin1(secret.toHex()));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("--endpoint"), endpoint};
    arguments += extra_arguments;
    process.start(test_agent_path(), arguments);
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (!process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
            if (process.state() == QProcess::NotRunning) {
                break;
            }
            continue;
        }
        stdout_text += QString::fromUtf8(process.readAllStandardOutput());
        if (stdout_text.contains(QStringLiteral("ready\n"))) {
            return true;
        }
        if (stdout_text.contains(QStringLiteral("error: "))) {
            break;
        }
    }
    stdout_text += QString::fromUtf8(process.readAllStandardOutput());
    if (error != nullptr) {
        *error = stdout_text;
    }
    return false;
}

void AgentProcess::command(const QByteArray& line) {
    process.write(line + '\n');
    process.waitForBytesWritten(3000);
}

void AgentProcess::kill_hard() {
    process.kill();
    process.waitForFinished(5000);
}

RawPeer::RawPeer(QString peer_endpoint, QByteArray peer_secret, QString peer_address)
    : endpoint(std::move(peer_endpoint)),
      secret(std::move(peer_secret)),
      address(peer_address.isEmpty() ? endpoint : std::move(peer_address)) {}

bool RawPeer::connect_to_agent(int timeout_ms) {
    socket.connectToServer(local_socket_path_for_endpoint(address), QIODevice::ReadWrite);
    const bool connected = socket.waitForConnected(timeout_ms);
    if (connected && pump_events) {
        QCoreApplication::processEvents();
    }
    return connected;
}

bool RawPeer::handshake(int timeout_ms) {
    IpcCryptoClientHandshake state;
    QJsonObject hello;
    if (!begin_client_handshake(endpoint, secret, &state, &hello)) {
        return false;
    }
    write_raw(encode_json_frame(hello));
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeout_ms) {
        IpcJsonFrameRead read = take_json_frame(buffer);
        if (read.status == IpcFrameStatus::frame) {
            return state.complete_client_handshake(read.object, endpoint, secret, &crypto);
        }
        if (read.status == IpcFrameStatus::error || !fill(timeout_ms - static_cast<int>(elapsed.elapsed()))) {
            return false;
        }
    }
    return false;
}

void RawPeer::write_raw(const QByteArray& bytes) {
    socket.write(bytes);
    socket.flush();
}

bool RawPeer::flush(int timeout_ms) {
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(timeout_ms)) {
            return false;
        }
    }
    return true;
}

void RawPeer::send_object(const QJsonObject& message) {
    if (crypto.is_active()) {
        write_raw(encode_frame(crypto.encrypt_json(message)));
    } else {
        write_raw(encode_json_frame(message));
    }
}

QString RawPeer::send_request(const QString& method, const QJsonObject& params, bool sign) {
    const QString id = QStringLiteral("r%1").arg(++request_counter);
    QJsonObject request = make_request(id, method, params);
    if (sign) {
        request = sign_ipc_request(request, secret);
    }
    send_object(request);
    return id;
}

bool RawPeer::fill(int timeout_ms) {
    if (pump_events) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (socket.bytesAvailable() <= 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (socket.bytesAvailable() > 0) {
                break;
            }
            if (socket.state() != QLocalSocket::ConnectedState || elapsed.elapsed() >= timeout_ms) {
                return false;
            }
            socket.waitForReadyRead(2);
        }
    } else if (socket.bytesAvailable() <= 0 && !socket.waitForReadyRead(std::max(1, timeout_ms))) {
        return false;
    }
    buffer.append(socket.readAll());
    return true;
}

std::optional<QJsonObject> RawPeer::read_message(int timeout_ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (true) {
        QJsonObject message;
        if (crypto.is_active()) {
            IpcFrameRead read = take_frame(buffer, kMaxSealedFramePayloadBytes);
            if (read.status == IpcFrameStatus::error) {
                return std::nullopt;
            }
            if (read.status == IpcFrameStatus::frame) {
                if (!crypto.decrypt_frame(read.payload, &message)) {
                    return std::nullopt;
                }
            }
        } else {
            IpcJsonFrameRead read = take_json_frame(buffer);
            if (read.status == IpcFrameStatus::error) {
                return std::nullopt;
            }
            if (read.status == IpcFrameStatus::frame) {
                message = read.object;
            }
        }
        if (!message.isEmpty()) {
            if (is_valid_ipc_secret(secret)) {
                const IpcAuthStatus status =
                    is_event_message(message)
                        ? authenticate_ipc_event(message, secret, replay_cache, kIpcAuthWindowMs)
                        : authenticate_ipc_response(message, secret, replay_cache, kIpcAuthWindowMs);
                if (!status.ok) {
                    last_auth_error = status.error_code;
                    return std::nullopt;
                }
            }
            return message;
        }
        const int left = timeout_ms - static_cast<int>(elapsed.elapsed());
        if (left <= 0 || !fill(left)) {
            return std::nullopt;
        }
    }
}

std::optional<QJsonObject> RawPeer::read_response(const QString& id, int timeout_ms, std::vector<QJsonObject>* others) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeout_ms) {
        auto message = read_message(timeout_ms - static_cast<int>(elapsed.elapsed()));
        if (!message) {
            return std::nullopt;
        }
        if (is_request_completed_event(*message)) {
            const QJsonObject inner =
                message->value(QStringLiteral("payload")).toObject().value(QStringLiteral("response")).toObject();
            if (inner.value(QStringLiteral("id")).toString() == id) {
                return message;
            }
        } else if (!is_event_message(*message) && message->value(QStringLiteral("id")).toString() == id &&
                   !message->value(QStringLiteral("accepted")).toBool()) {
            return message;
        }
        if (others != nullptr) {
            others->push_back(*message);
        }
    }
    return std::nullopt;
}

bool RawPeer::wait_disconnected(int timeout_ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (socket.state() != QLocalSocket::UnconnectedState && elapsed.elapsed() < timeout_ms) {
        socket.waitForReadyRead(20);
        socket.readAll();
    }
    return socket.state() == QLocalSocket::UnconnectedState;
}

QJsonObject result_of(const QJsonObject& response) {
    if (is_request_completed_event(response)) {
        return response.value(QStringLiteral("payload"))
            .toObject()
            .value(QStringLiteral("response"))
            .toObject()
            .value(QStringLiteral("result"))
            .toObject();
    }
    return response.value(QStringLiteral("result")).toObject();
}

QString error_code_of(const QJsonObject& response) {
    QJsonObject reply = response;
    if (is_request_completed_event(response)) {
        reply = response.value(QStringLiteral("payload")).toObject().value(QStringLiteral("response")).toObject();
    }
    return reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
}

} // namespace zorvan::desktop::ipc::server_test
