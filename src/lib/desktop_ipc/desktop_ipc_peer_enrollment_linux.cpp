// The agent's side of peer enrollment over Unix sockets: the capture endpoint
// records the peer process from the socket's own credentials (SO_PEERCRED and
// a pidfd), never from anything the client states.

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <map>

namespace zorvan::desktop::ipc {
namespace {

constexpr std::size_t kServerReplayCacheCapacity = 128;
constexpr qsizetype kReadLimitBytes = kPeerEnrollmentMaxLineBytes + 1;
constexpr int kStaleProbeTimeoutMs = 100;

} // namespace

class PeerEnrollmentCapacity {
public:
    std::atomic<std::uint32_t> active{0};
};

namespace {

// Holds one capacity slot for as long as anything holds its ticket.
class Reservation {
public:
    explicit Reservation(std::shared_ptr<PeerEnrollmentCapacity> capacity) : capacity_(std::move(capacity)) {
        capacity_->active.fetch_add(1);
    }
    ~Reservation() { capacity_->active.fetch_sub(1); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

private:
    std::shared_ptr<PeerEnrollmentCapacity> capacity_;
};

// Keeps the ticket alive exactly as long as its capture socket.
class CaptureCustody : public QObject {
public:
    CaptureCustody(std::shared_ptr<PeerEnrollmentTicket> ticket, QObject* socket)
        : QObject(socket), ticket_(std::move(ticket)) {}

private:
    std::shared_ptr<PeerEnrollmentTicket> ticket_;
};

} // namespace

struct PeerEnrollmentServer::Impl {
    struct Generation {
        std::atomic<bool> alive{true};
    };
    struct Connection {
        QPointer<QLocalSocket> socket;
        std::shared_ptr<PeerEnrollmentTicket> ticket;
    };
    struct RunContext {
        QString main_endpoint;
        QByteArray key;
        QString owner_instance_id;
        QString owner_generation_id;
        PeerEnrollmentGrantCallback grant_callback;
        ~RunContext() { wipe_bytes(key); }
    };

    QLocalServer* listener = nullptr;
    std::shared_ptr<PeerEnrollmentCapacity> capacity = std::make_shared<PeerEnrollmentCapacity>();
    std::shared_ptr<Generation> generation;
    std::map<QLocalSocket*, Connection> connections;
    IpcAuthReplayCache replay_cache{kServerReplayCacheCapacity};

    void on_new_connection(const std::shared_ptr<Generation>& run, QLocalServer* server,
                           const std::shared_ptr<RunContext>& context);
    void on_request_bytes(const std::shared_ptr<Generation>& run, QLocalSocket* socket,
                          const std::shared_ptr<PeerEnrollmentTicket>& ticket,
                          const std::shared_ptr<QByteArray>& buffer, const std::shared_ptr<RunContext>& context);
};

void PeerEnrollmentServer::Impl::on_new_connection(const std::shared_ptr<Generation>& run, QLocalServer* server,
                                                   const std::shared_ptr<RunContext>& context) {
    while (run->alive.load() && server->hasPendingConnections()) {
        QLocalSocket* socket = server->nextPendingConnection();
        socket->setParent(server);
        if (capacity->active.load() >= std::uint32_t(kPeerEnrollmentMaxLiveTickets)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto ticket = std::make_shared<PeerEnrollmentTicket>();
        ticket->reservation = std::make_shared<Reservation>(capacity);
        const zorvan::process_memory::ProcessOpenResult captured =
            zorvan::process_memory::open_named_pipe_client(socket->socketDescriptor());
        ticket->capture_status = captured.status;
        ticket->process = captured.process;
        if (captured.process) {
            ticket->process_id = captured.process->identity().pid;
        }
        ticket->owner_instance_id = context->owner_instance_id;
        ticket->owner_generation_id = context->owner_generation_id;
        ticket->deadline = QDeadlineTimer(kPeerEnrollmentCaptureLifeMs);
        new CaptureCustody(ticket, socket);
        connections.try_emplace(socket, Connection{QPointer<QLocalSocket>(socket), ticket});
        socket->setReadBufferSize(kReadLimitBytes);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QLocalSocket::readyRead, server, [this, run, socket, ticket, buffer, context] {
            on_request_bytes(run, socket, ticket, buffer, context);
        });
        QObject::connect(socket, &QLocalSocket::disconnected, server, [this, run, socket] {
            if (run->alive.load()) {
                connections.erase(socket);
            }
            socket->deleteLater();
        });
        QObject::connect(socket, &QObject::destroyed, server, [this, run, socket] {
            if (run->alive.load()) {
                connections.erase(socket);
            }
        });
        // A child of the socket, so it goes with the connection: a pending single-shot functor would
        // hold the ticket, and with it a capacity slot, for the full capture life after the client left.
        auto* life_timer = new QTimer(socket);
        life_timer->setSingleShot(true);
        QObject::connect(life_timer, &QTimer::timeout, socket, [socket, ticket] {
            if (!ticket->request_consumed.load()) {
                ticket->closed.store(true);
            }
            socket->abort();
            socket->deleteLater();
        });
        life_timer->start(kPeerEnrollmentCaptureLifeMs);
        if (socket->bytesAvailable() > 0) {
            on_request_bytes(run, socket, ticket, buffer, context);
        }
    }
}

void PeerEnrollmentServer::Impl::on_request_bytes(const std::shared_ptr<Generation>& run, QLocalSocket* socket,
                                                  const std::shared_ptr<PeerEnrollmentTicket>& ticket,
                                                  const std::shared_ptr<QByteArray>& buffer,
                                                  const std::shared_ptr<RunContext>& context) {
    if (!run->alive.load() || ticket->closed.load() || ticket->request_consumed.load()) {
        return;
    }
    QPointer<QLocalSocket> guard(socket);
    buffer->append(socket->read(std::max<qsizetype>(0, kReadLimitBytes - buffer->size())));
    if (buffer->size() <= kPeerEnrollmentMaxLineBytes && !buffer->contains('\n')) {
        return;
    }
    ticket->request_consumed.store(true);
    const std::optional<QJsonObject> request = parse_enrollment_line(*buffer);
    const qint64 now_ms = ipc_wall_clock_ms();
    const QJsonObject params = request ? request->value("params").toObject() : QJsonObject();
    const qint64 deadline_utc_ms = read_int64_lenient(params.value("deadline_utc_ms"));
    const bool accepted =
        request && !ticket->deadline.hasExpired() && read_text(request->value("method")) == peer_enrollment_domain() &&
        deadline_utc_ms > now_ms && deadline_utc_ms - now_ms <= kPeerEnrollmentMaxTimeoutMs &&
        read_text(params.value("endpoint")) == context->main_endpoint &&
        authenticate_ipc_request(*request, context->key, replay_cache, kIpcAuthWindowMs).ok &&
        zorvan::process_memory::verify_named_pipe_client(socket->socketDescriptor(), ticket->process, true);
    std::optional<PeerEnrollmentGrant> grant;
    if (accepted) {
        const qint64 left = std::min(deadline_utc_ms - now_ms, ticket->deadline.remainingTime());
        ticket->deadline = QDeadlineTimer(std::max<qint64>(0, left));
        if (context->grant_callback) {
            grant = context->grant_callback(ticket);
        }
    }
    if (!guard) {
        return;
    }
    if (grant && !ticket->closed.load() && !ticket->deadline.hasExpired()) {
        const QJsonObject result{{"domain", peer_enrollment_domain()},
                                 {"endpoint_context", context->main_endpoint},
                                 {"endpoint", grant->endpoint},
                                 {"grant_id", grant->grant_id}};
        const QByteArray line =
            compact_json(sign_ipc_response(make_success_response(request_id(*request), result), context->key)) + '\n';
        if (socket->write(line) != line.size()) {
            ticket->closed.store(true);
        }
        socket->disconnectFromServer();
        return;
    }
    ticket->closed.store(true);
    socket->abort();
    socket->deleteLater();
}

PeerEnrollmentServer::PeerEnrollmentServer() : impl_(std::make_unique<Impl>()) {}

PeerEnrollmentServer::~PeerEnrollmentServer() {
    stop();
}

int PeerEnrollmentServer::live_ticket_count() const {
    return int(impl_->capacity->active.load());
}

bool PeerEnrollmentServer::start(const QString& main_endpoint, const QByteArray& secret,
                                 const QString& owner_instance_id, const QString& owner_generation_id,
                                 PeerEnrollmentGrantCallback grant_callback) {
    stop();
    if (!is_valid_ipc_secret(secret)) {
        return false;
    }
    auto* listener = new QLocalServer();
    auto run = std::make_shared<Impl::Generation>();
    impl_->listener = listener;
    impl_->generation = run;
    listener->setSocketOptions(QLocalServer::UserAccessOption);
    listener->setMaxPendingConnections(kPeerEnrollmentMaxLiveTickets);
    listener->setListenBacklogSize(kPeerEnrollmentMaxLiveTickets);
    auto context = std::make_shared<Impl::RunContext>();
    context->main_endpoint = main_endpoint;
    context->key = peer_enrollment_key(secret, main_endpoint);
    context->owner_instance_id = owner_instance_id;
    context->owner_generation_id = owner_generation_id;
    context->grant_callback = std::move(grant_callback);
    Impl* impl = impl_.get();
    QObject::connect(listener, &QLocalServer::newConnection, listener,
                     [impl, run, listener, context] { impl->on_new_connection(run, listener, context); });
    const QString path = local_socket_path_for_endpoint(peer_capture_endpoint_name(main_endpoint));
    if (path.isEmpty()) {
        stop();
        return false;
    }
    if (!listener->listen(path)) {
        // A socket file outlives a crashed agent (a named pipe would not): when
        // nothing answers on it, it is stale and may be replaced once.
        QLocalSocket probe;
        probe.connectToServer(path);
        const bool live = probe.waitForConnected(kStaleProbeTimeoutMs);
        probe.abort();
        if (live || !QLocalServer::removeServer(path) || !listener->listen(path)) {
            stop();
            return false;
        }
    }
    return true;
}

void PeerEnrollmentServer::stop() {
    if (impl_->generation) {
        impl_->generation->alive.store(false);
    }
    impl_->generation.reset();
    std::map<QLocalSocket*, Impl::Connection> taken = std::exchange(impl_->connections, {});
    QLocalServer* listener = std::exchange(impl_->listener, nullptr);
    if (listener) {
        listener->disconnect();
        listener->close();
    }
    for (auto& [socket, connection] : taken) {
        connection.ticket->closed.store(true);
        if (connection.socket && listener) {
            connection.socket->disconnect(listener);
        }
    }
    for (auto& [socket, connection] : taken) {
        if (connection.socket) {
            connection.socket->abort();
        }
    }
    if (listener) {
        listener->deleteLater();
    }
}

} // namespace zorvan::desktop::ipc
