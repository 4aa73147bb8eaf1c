#pragma once

// An in-process stand-in for the agent's end of the channel, built from the
// protocol functions, for the cases the Python peer cannot time precisely.

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <functional>

namespace zorvan::desktop::ipc::test {

class FakeAgent {
public:
    // Returns the answer to a request, or an empty object for none.
    using Handler = std::function<QJsonObject(const QJsonObject& request)>;

    // Listens on `listen_name` (the endpoint itself unless given) and binds
    // `endpoint` as the handshake's context.
    FakeAgent(const QString& endpoint, const QByteArray& secret, const QString& listen_name = {})
        : endpoint_(endpoint), secret_(secret) {
        server_.listen(local_socket_path_for_endpoint(listen_name.isEmpty() ? endpoint : listen_name));
        QObject::connect(&server_, &QLocalServer::newConnection, [this] {
            while (QLocalSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                peer_ = socket;
                session_.reset();
                buffer_.clear();
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { read(socket); });
            }
        });
    }

    bool listening() const { return server_.isListening(); }
    void set_handler(Handler handler) { handler_ = std::move(handler); }

    void send(const QJsonObject& message) {
        if (!peer_) return;
        const QByteArray payload = session_.is_active() ? session_.encrypt_json(message) : compact_json(message);
        peer_->write(encode_frame(payload));
        peer_->flush();
    }
    void send_event(const QString& name, const QJsonObject& payload = {}) {
        send(sign_ipc_event(make_event(name, ++sequence_, payload), secret_));
    }
    void close_peer() {
        if (peer_) peer_->disconnectFromServer();
    }

    int connections = 0;
    int hellos = 0;
    QStringList methods;
    QStringList auth_errors;

private:
    void read(QLocalSocket* socket) {
        if (socket != peer_) return;
        buffer_ += socket->readAll();
        while (true) {
            QJsonObject message;
            if (!session_.is_active()) {
                const IpcJsonFrameRead read = take_json_frame(buffer_);
                if (read.status != IpcFrameStatus::frame) return;
                QJsonObject reply;
                if (accept_client_hello(read.object, endpoint_, secret_, &session_, &reply)) {
                    ++hellos;
                    socket->write(encode_json_frame(reply));
                }
                continue;
            }
            const IpcFrameRead read = take_frame(buffer_, kMaxSealedFramePayloadBytes);
            if (read.status != IpcFrameStatus::frame || !session_.decrypt_frame(read.payload, &message)) return;
            const IpcAuthStatus status = authenticate_ipc_request(message, secret_, cache_, kIpcAuthWindowMs);
            if (!status.ok) {
                auth_errors << status.error_code;
                continue;
            }
            methods << request_method(message);
            QJsonObject answer = request_method(message) == "agent.hello"
                                     ? make_success_response(request_id(message), {{"agent", "fake"}})
                                     : (handler_ ? handler_(message) : QJsonObject());
            if (!answer.isEmpty()) {
                send(is_event_message(answer) ? sign_ipc_event(answer, secret_) : sign_ipc_response(answer, secret_));
            }
        }
    }

    QLocalServer server_;
    QString endpoint_;
    QByteArray secret_;
    QPointer<QLocalSocket> peer_;
    IpcCryptoSession session_;
    QByteArray buffer_;
    IpcAuthReplayCache cache_;
    Handler handler_;
    qint64 sequence_ = 0;
};

}  // namespace zorvan::desktop::ipc::test
