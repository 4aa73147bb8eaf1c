#pragma once

// Reaches into LocalRpcServer for the in-process server tests: the per-peer tables and the outbound entry points
// that no caller outside the server uses.

#include <QLocalSocket>

#include "desktop_ipc/desktop_ipc_server.h"

namespace zorvan::desktop::ipc {

struct LocalRpcServerTestAccess {
    static QList<QLocalSocket*> peers(LocalRpcServer& server) { return server.peers.keys(); }
    static bool is_authenticated(LocalRpcServer& server, QLocalSocket* socket) {
        return server.is_peer_authenticated(socket);
    }
    static bool has_crypto(LocalRpcServer& server, QLocalSocket* socket) { return server.inbound_crypto.contains(socket); }
    static void enable_dedicated_io(LocalRpcServer& server) { server.enable_dedicated_io(); }
    static bool queue_outbound(LocalRpcServer& server, QLocalSocket* socket, const QJsonObject& message,
                               LocalRpcServer::WriteCallback on_handoff = {},
                               LocalRpcServer::WriteCallback on_written = {}) {
        return server.queue_outbound(socket, message, std::move(on_handoff), false, std::move(on_written));
    }
    static std::shared_ptr<LocalRpcServer::OutboundSocketState> outbound_state(LocalRpcServer& server,
                                                                               QLocalSocket* socket) {
        return server.outbound_states.value(socket);
    }
    static void read_pass(LocalRpcServer& server, QLocalSocket* socket) { server.read_peer_frames(socket); }
    static void close_peer(LocalRpcServer& server, QLocalSocket* socket, const char* reason) {
        server.close_peer(socket, reason);
    }
    static LocalRpcServer* inner(LocalRpcServer& server) { return server.inner_server; }
    static void set_auth_secret_direct(LocalRpcServer& server, const QByteArray& secret) { server.set_auth_secret(secret); }
};

}  // namespace zorvan::desktop::ipc
