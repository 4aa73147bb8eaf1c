#pragma once

// Reaches into LocalRpcServer for the in-process server tests: the per-peer tables and the outbound entry points
// that no caller outside the server uses.

#include <QLocalSocket>

#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_server_internal.h"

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
    // Runs the first step of a fan-out of `event` on the inner server's thread and returns, per peer, whether
    // that step handed it the event; the later steps follow on the inner server's event loop.
    static std::vector<bool> first_fanout_step(LocalRpcServer& outer, const QJsonObject& event);
    static void set_auth_secret_direct(LocalRpcServer& server, const QByteArray& secret) { server.set_auth_secret(secret); }
};

inline std::vector<bool> LocalRpcServerTestAccess::first_fanout_step(LocalRpcServer& outer, const QJsonObject& event) {
    std::vector<bool> served;
    LocalRpcServer* inner = outer.inner_server;
    const auto target = outer.io_target.load();
    QMetaObject::invokeMethod(
        inner,
        [&]() {
            quint64 generation = 0;
            {
                std::lock_guard lock(target->mailbox->mutex);
                generation = target->mailbox->generation;
            }
            inner->start_prevalidated_fanout(event, target, target->mailbox, generation);
            for (QLocalSocket* socket : inner->peers.keys()) {
                const auto state = inner->outbound_states.value(socket);
                std::lock_guard lock(state->mutex);
                served.push_back(state->queued_items > 0 || !state->pending_writes.empty());
            }
        },
        Qt::BlockingQueuedConnection);
    return served;
}

}  // namespace zorvan::desktop::ipc
