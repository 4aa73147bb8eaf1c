// libFuzzer target for the server's frame reader: each input is sent over a fresh connection to an in-process
// server with a shared secret. An odd first byte runs the real hello handshake first, so that the rest of the
// input lands in the sealed-frame reader instead of the hello reader. The server must neither crash nor stop
// answering: every 64 inputs a well-behaved peer completes a round trip.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace {

using namespace zorvan::desktop::ipc;

const QByteArray kSecret(32, 'f');
const QString kEndpoint = QStringLiteral("cloud.zorvanta.desktop.agent.fuzz");

struct Fixture {
    int argc = 1;
    char name[5] = "fuzz";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QTemporaryDir runtime_dir;
    LocalRpcServer server;

    Fixture() {
        qputenv("XDG_RUNTIME_DIR", runtime_dir.path().toUtf8());
        server.set_auth_secret(kSecret);
        server.set_runtime_handler(
            [](const QJsonObject& request) { return make_success_response(request_id(request), {}); }, nullptr);
        if (!server.listen(kEndpoint, nullptr)) {
            std::abort();
        }
    }
};

void pump(int ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
}

bool connect_socket(QLocalSocket& socket) {
    socket.connectToServer(local_socket_path_for_endpoint(kEndpoint));
    pump(1);
    return socket.waitForConnected(1000);
}

// Reads one frame while the server, on this same thread, gets its turns.
QByteArray read_frame(QLocalSocket& socket, QByteArray& buffer, int timeout_ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeout_ms) {
        IpcFrameRead read = take_frame(buffer, kMaxSealedFramePayloadBytes);
        if (read.status == IpcFrameStatus::frame) {
            return read.payload;
        }
        if (read.status == IpcFrameStatus::error) {
            return {};
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        buffer += socket.readAll();
    }
    return {};
}

bool handshake(QLocalSocket& socket, QByteArray& buffer, IpcCryptoSession& session) {
    IpcCryptoClientHandshake state;
    QJsonObject hello;
    if (!begin_client_handshake(kEndpoint, kSecret, &state, &hello)) {
        return false;
    }
    socket.write(encode_json_frame(hello));
    const QByteArray reply = read_frame(socket, buffer, 1000);
    const QJsonObject server_hello = QJsonDocument::fromJson(reply).object();
    return state.complete_client_handshake(server_hello, kEndpoint, kSecret, &session);
}

void check_still_serving() {
    QLocalSocket socket;
    QByteArray buffer;
    IpcCryptoSession session;
    if (!connect_socket(socket) || !handshake(socket, buffer, session)) {
        std::abort();
    }
    socket.write(encode_frame(session.encrypt_json(
        sign_ipc_request(make_request(QStringLiteral("probe"), QStringLiteral("m"), {}), kSecret))));
    QJsonObject response;
    if (!session.decrypt_frame(read_frame(socket, buffer, 2000), &response) ||
        response.value(QStringLiteral("id")).toString() != QStringLiteral("probe")) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    static int runs = 0;
    if (size == 0) {
        return 0;
    }
    QLocalSocket socket;
    if (!connect_socket(socket)) {
        std::abort();
    }
    QByteArray buffer;
    IpcCryptoSession session;
    if ((data[0] & 1) != 0 && !handshake(socket, buffer, session)) {
        std::abort();
    }
    socket.write(reinterpret_cast<const char*>(data + 1), static_cast<qint64>(size - 1));
    socket.flush();
    pump(2);
    socket.abort();
    pump(1);
    if (++runs % 64 == 0) {
        check_still_serving();
    }
    return 0;
}
