// Peer identity grants (one-off ingress endpoints for enrolled processes, custody, the 25 ms sweep) and changes
// of the shared secret.

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "core/native_process_memory.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_server_internal.h"

namespace zorvan::desktop::ipc {

using namespace server_detail;

namespace {

constexpr int kMaxPendingGrants = 32;
constexpr int kIngressListenAttempts = 4;
constexpr int kIngressPendingConnections = 4;
constexpr quint32 kMaxRefusedIngressConnections = 4;
constexpr int kGrantSweepIntervalMs = 25;

} // namespace

struct LocalRpcServer::PeerGrant {
    std::shared_ptr<PeerEnrollmentTicket> ticket;
    std::unique_ptr<QLocalServer> ingress_server;
    QString grant_id;
    quint32 attempts = 0;
    bool consumed = false;
};

void LocalRpcServer::account_peer_process(QLocalSocket* socket) {
    const auto record = peer_processes.constFind(socket);
    if (record == peer_processes.constEnd()) {
        process_registry->mark_incomplete();
        return;
    }
    const bool verified =
        zorvan::process_memory::verify_named_pipe_client(socket->socketDescriptor(), record->process, true);
    if (custodies.contains(socket) && verified) {
        process_registry->register_process(*record);
    } else {
        process_registry->mark_incomplete();
    }
}

bool LocalRpcServer::ticket_is_current(const std::shared_ptr<PeerEnrollmentTicket>& ticket) const {
    if (!ticket || ticket->closed.load()) {
        return false;
    }
    if (ticket->deadline.hasExpired()) {
        return false;
    }
    if (ticket->owner_instance_id != listen_id || ticket->owner_generation_id != auth_generation_id) {
        return false;
    }
    return ticket->process && ticket->process->exit_state() == zorvan::process_memory::kExitStateRunning;
}

void LocalRpcServer::start_peer_enrollment() {
    if (!process_registry || !local_server->isListening() || !is_valid_ipc_secret(auth_secret)) {
        return;
    }
    if (auth_generation_id.isEmpty()) {
        auth_generation_id = new_uuid_text();
    }
    if (!enrollment_server) {
        enrollment_server = std::make_unique<PeerEnrollmentServer>();
    }
    enrollment_active = enrollment_server->start(
        endpoint_name, auth_secret, listen_id, auth_generation_id,
        [this](const std::shared_ptr<PeerEnrollmentTicket>& ticket) { return issue_peer_grant(ticket); });
    if (!enrollment_active) {
        return;
    }
    if (grant_sweep_timer == nullptr) {
        grant_sweep_timer = new QTimer(this);
        connect(grant_sweep_timer, &QTimer::timeout, this, [this]() {
            try {
                sweep_peer_grants();
            } catch (...) {
                expire_all_peer_grants();
            }
        });
    }
    grant_sweep_timer->start(kGrantSweepIntervalMs);
}

std::optional<PeerEnrollmentGrant> LocalRpcServer::issue_peer_grant(
    const std::shared_ptr<PeerEnrollmentTicket>& ticket) {
    if (!enrollment_active || !ticket_is_current(ticket) || pending_grants.size() >= kMaxPendingGrants ||
        peers.size() >= kMaxPeers) {
        return std::nullopt;
    }
    auto grant = std::make_shared<PeerGrant>();
    grant->ticket = ticket;
    grant->grant_id = new_uuid_text();
    grant->ingress_server = std::make_unique<QLocalServer>();
    grant->ingress_server->setMaxPendingConnections(kIngressPendingConnections);
    grant->ingress_server->setListenBacklogSize(kIngressPendingConnections);
    QString endpoint;
    for (int attempt = 0; attempt < kIngressListenAttempts; ++attempt) {
        const QString name = make_ingress_endpoint_name();
        if (name.isEmpty()) {
            return std::nullopt;
        }
        const QString path = local_socket_path_for_endpoint(name);
        if (!path.isEmpty() && listen_user_only(*grant->ingress_server, path)) {
            endpoint = name;
            break;
        }
    }
    if (endpoint.isEmpty() || !ticket_is_current(ticket)) {
        return std::nullopt;
    }
    connect(grant->ingress_server.get(), &QLocalServer::newConnection, this,
            [this, weak = std::weak_ptr<PeerGrant>(grant)]() {
                if (const auto live = weak.lock()) {
                    accept_grant_connections(live);
                }
            });
    pending_grants.insert(grant->grant_id, grant);
    return PeerEnrollmentGrant{endpoint, grant->grant_id};
}

void LocalRpcServer::accept_grant_connections(const std::shared_ptr<PeerGrant>& grant) {
    if (grant->consumed) {
        return;
    }
    while (QLocalSocket* socket = grant->ingress_server->nextPendingConnection()) {
        if (ticket_is_current(grant->ticket) &&
            zorvan::process_memory::verify_named_pipe_client(socket->socketDescriptor(), grant->ticket->process,
                                                             false) &&
            ticket_is_current(grant->ticket)) {
            grant->consumed = true;
            grant->ingress_server->close();
            if (!accept_peer(socket, PeerProcessRecord{grant->ticket->capture_status, grant->ticket->process},
                             grant->ticket)) {
                grant->ticket->closed.store(true);
            }
            pending_grants.remove(grant->grant_id);
            return;
        }
        socket->abort();
        socket->deleteLater();
        ++grant->attempts;
        if (grant->attempts >= kMaxRefusedIngressConnections || !ticket_is_current(grant->ticket)) {
            grant->ticket->closed.store(true);
            pending_grants.remove(grant->grant_id);
            return;
        }
    }
}

void LocalRpcServer::sweep_peer_grants() {
    for (auto it = pending_grants.begin(); it != pending_grants.end();) {
        if (!ticket_is_current(it.value()->ticket)) {
            it.value()->ticket->closed.store(true);
            it = pending_grants.erase(it);
        } else {
            ++it;
        }
    }
    const auto snapshot = custodies;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (custodies.value(it.key()) == it.value() && !ticket_is_current(it.value()->ticket)) {
            close_peer(it.key(), "identity_expired", true);
        }
    }
    if (!enrollment_active && custodies.isEmpty() && pending_grants.isEmpty() && grant_sweep_timer != nullptr) {
        grant_sweep_timer->stop();
    }
}

void LocalRpcServer::expire_all_peer_grants() {
    enrollment_active = false;
    for (const auto& grant : std::as_const(pending_grants)) {
        grant->ticket->closed.store(true);
    }
    for (const auto& custody : std::as_const(custodies)) {
        if (custody->ticket) {
            custody->ticket->closed.store(true);
        }
    }
    try {
        revoke_peer_grants();
    } catch (...) {}
}

void LocalRpcServer::revoke_peer_grants() {
    enrollment_active = false;
    if (grant_sweep_timer != nullptr) {
        grant_sweep_timer->stop();
    }
    for (const auto& grant : std::as_const(pending_grants)) {
        grant->ticket->closed.store(true);
    }
    pending_grants.clear();
    const auto snapshot = custodies;
    for (const auto& custody : snapshot) {
        if (custody->ticket) {
            custody->ticket->closed.store(true);
        }
    }
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (custodies.value(it.key()) != it.value()) {
            continue;
        }
        close_peer(it.key(), "identity_revoked", true);
        if (custodies.value(it.key()) == it.value()) {
            forget_peer(it.key());
        }
    }
    if (enrollment_server) {
        enrollment_server->stop();
    }
}

void LocalRpcServer::set_auth_secret(QByteArray secret) {
    auth_generation_id = new_uuid_text();
    revoke_peer_grants();
    auth_secret = secret;
    if (inner_server != nullptr) {
        QMetaObject::invokeMethod(
            inner_server, [inner = inner_server, secret]() { inner->set_auth_secret(secret); }, Qt::QueuedConnection);
        return;
    }
    authenticated_peers.clear();
    peer_processes.clear();
    accounted_peers.clear();
    replay_cache.clear();
    for (const auto& state : std::as_const(outbound_states)) {
        shutdown_outbound_state(state);
    }
    outbound_states.clear();
    clear_encoder_waiters();
    for (const auto& state : std::as_const(inbound_crypto)) {
        if (!state->decode_in_flight) {
            release_decode_slot(state);
        }
    }
    inbound_crypto.clear();
    decode_waiters.clear();
    abandon_pending_requests();
    if (local_server->isListening()) {
        start_peer_enrollment();
    }
}

} // namespace zorvan::desktop::ipc
