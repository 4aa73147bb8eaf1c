#include "desktop_ipc/desktop_ipc_server.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <chrono>

#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/desktop_ipc_server_internal.h"

namespace zorvan::desktop::ipc {

using namespace server_detail;

namespace server_detail {

void WakeRegistry::add(const std::shared_ptr<ReplyDispatchTarget>& target) {
    if (!target) {
        return;
    }
    std::lock_guard lock(mutex);
    std::erase_if(entries, [](const auto& entry) { return entry.expired(); });
    for (const auto& entry : entries) {
        if (entry.lock() == target) {
            return;
        }
    }
    entries.push_back(target);
}

void WakeRegistry::remove(const std::shared_ptr<ReplyDispatchTarget>& target) {
    if (!target) {
        return;
    }
    std::lock_guard lock(mutex);
    std::erase_if(entries, [&](const auto& entry) {
        const auto live = entry.lock();
        return !live || live == target;
    });
}

std::vector<std::shared_ptr<ReplyDispatchTarget>> WakeRegistry::live_targets() {
    std::vector<std::shared_ptr<ReplyDispatchTarget>> live;
    std::lock_guard lock(mutex);
    std::erase_if(entries, [&](const auto& entry) {
        auto target = entry.lock();
        if (!target) {
            return true;
        }
        live.push_back(std::move(target));
        return false;
    });
    return live;
}

WakeRegistry& decode_wake_registry() {
    static auto* registry = new WakeRegistry; // lives until process exit; pool threads may still use it
    return *registry;
}

WakeRegistry& encoder_wake_registry() {
    static auto* registry = new WakeRegistry;
    return *registry;
}

namespace {

// Pool threads are named after their pool; unnamed, they would inherit the name of the thread that happened to
// start them ("DesktopIpcServer") and pass for it in the system's thread list.
QThreadPool* make_pool(const char* name, int threads) {
    auto* pool = new QThreadPool;
    pool->setObjectName(QString::fromLatin1(name));
    pool->setMaxThreadCount(threads);
    pool->setExpiryTimeout(-1);
    return pool;
}

int small_pool_threads() {
    return QThread::idealThreadCount() < 2 ? 1 : 2;
}

} // namespace

QThreadPool& decode_pool() {
    static QThreadPool* pool = make_pool("IpcDecode", 2);
    return *pool;
}

QThreadPool& event_preflight_pool() {
    static QThreadPool* pool = make_pool("IpcPreflight", small_pool_threads());
    return *pool;
}

QThreadPool& encoder_pool(LocalRpcServer::EncoderLane lane) {
    static QThreadPool* event_pool = make_pool("IpcEncodeEvent", small_pool_threads());
    static QThreadPool* reply_pool = make_pool("IpcEncodeReply", small_pool_threads());
    static QThreadPool* accepted_pool = make_pool("IpcEncodeAccept", 1);
    switch (lane) {
    case LocalRpcServer::EncoderLane::event: return *event_pool;
    case LocalRpcServer::EncoderLane::reply: return *reply_pool;
    case LocalRpcServer::EncoderLane::accepted: break;
    }
    return *accepted_pool;
}

std::atomic<int>& decode_slot_counter() {
    static std::atomic<int> counter{0};
    return counter;
}

std::atomic<int>& encoder_slot_counter(LocalRpcServer::EncoderLane lane) {
    static std::atomic<int> counters[3] = {0, 0, 0};
    return counters[static_cast<int>(lane)];
}

int encoder_lane_limit(LocalRpcServer::EncoderLane lane) {
    return lane == LocalRpcServer::EncoderLane::accepted ? 1 : 2;
}

namespace {

bool try_acquire_below(std::atomic<int>& counter, int limit) {
    int current = counter.load();
    while (current < limit) {
        if (counter.compare_exchange_weak(current, current + 1)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool try_acquire_encoder_slot(LocalRpcServer::EncoderLane lane) {
    return try_acquire_below(encoder_slot_counter(lane), encoder_lane_limit(lane));
}

bool try_acquire_decode_slot() {
    return try_acquire_below(decode_slot_counter(), kDecodeSlotLimit);
}

bool listen_user_only(QLocalServer& server, const QString& path) {
    server.setSocketOptions(QLocalServer::NoOptions);
    if (!server.listen(path)) {
        return false;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

QString new_uuid_text() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool is_power_of_two(quint64 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace server_detail

qint64 monotonic_now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

LocalRpcServer::LocalRpcServer(QObject* parent)
    : QObject(parent), local_server(new QLocalServer(this)), replay_cache(8192) {
    make_reply_dispatch_target();
    connect(local_server, &QLocalServer::newConnection, this, &LocalRpcServer::accept_pending_connections);
}

LocalRpcServer::~LocalRpcServer() {
    close();
    deactivate_reply_target();
}

void LocalRpcServer::set_dedicated_mode(bool enabled) {
    if (inner_server != nullptr || local_server->isListening()) {
        return;
    }
    dedicated_mode = enabled;
}

void LocalRpcServer::set_accepted_replies_enabled(bool enabled) {
    accepted_replies_enabled = enabled;
}

void LocalRpcServer::set_control_handler(ControlHandler handler) {
    control_handler = std::move(handler);
}

void LocalRpcServer::set_runtime_dispatcher(RuntimeDispatcher dispatcher, QObject* context) {
    dedicated_forwarder = nullptr;
    runtime_handler = nullptr;
    runtime_dispatcher = std::move(dispatcher);
    dispatcher_context = context;
}

void LocalRpcServer::set_runtime_handler(RuntimeHandler handler, QObject* context) {
    dedicated_forwarder = nullptr;
    runtime_dispatcher = nullptr;
    runtime_handler = std::move(handler);
    dispatcher_context = context;
}

void LocalRpcServer::set_dedicated_forwarder(DedicatedForwarder forwarder) {
    runtime_handler = nullptr;
    runtime_dispatcher = nullptr;
    dispatcher_context = nullptr;
    dedicated_forwarder = std::move(forwarder);
}

void LocalRpcServer::set_max_pending_requests(int n) {
    max_pending_requests = std::max(1, n);
}

bool LocalRpcServer::set_memory_accounting(std::shared_ptr<zorvan::process_memory::Registry> registry) {
    if (local_server->isListening() || inner_server != nullptr || !peers.isEmpty()) {
        return false;
    }
    process_registry = std::move(registry);
    return true;
}

void LocalRpcServer::set_auth_exempt_methods(QSet<QString> methods) {
    auth_exempt_methods = methods;
    if (inner_server != nullptr) {
        QMetaObject::invokeMethod(
            inner_server, [inner = inner_server, methods]() { inner->set_auth_exempt_methods(methods); },
            Qt::QueuedConnection);
    }
}

void LocalRpcServer::enable_dedicated_io() {
    if (!peers.isEmpty()) {
        return;
    }
    dedicated_io = true;
    encoder_wake_registry().add(reply_target);
}

int LocalRpcServer::connected_client_count() const {
    if (dedicated_mode || has_dedicated_resources()) {
        return mirrored_client_count.load();
    }
    return static_cast<int>(peers.size());
}

void LocalRpcServer::make_reply_dispatch_target() {
    auto target = std::make_shared<ReplyDispatchTarget>();
    target->server = this;
    target->alive = true;
    reply_target = target;
    decode_wake_registry().add(target);
    if (dedicated_io) {
        encoder_wake_registry().add(target);
    }
}

void LocalRpcServer::deactivate_reply_target() {
    const auto target = reply_target;
    if (!target) {
        return;
    }
    {
        std::lock_guard lock(target->mutex);
        target->alive = false;
        target->server = nullptr;
    }
    encoder_wake_registry().remove(target);
    decode_wake_registry().remove(target);
}

bool LocalRpcServer::listen(const QString& endpoint, QString* error) {
    close();
    return dedicated_mode ? listen_dedicated(endpoint, error) : listen_inline(endpoint, error);
}

bool LocalRpcServer::listen_inline(const QString& endpoint, QString* error) {
    listen_id = new_uuid_text();
    endpoint_name = endpoint;
    if (endpoint_name.isEmpty()) {
        if (error != nullptr) {
            *error = QStringLiteral("IPC endpoint name is empty");
        }
        return false;
    }
    QString path_error;
    const QString address = local_socket_path_for_endpoint(endpoint_name, &path_error);
    if (address.isEmpty()) {
        if (error != nullptr) {
            *error = path_error;
        }
        return false;
    }
    bool listening = listen_user_only(*local_server, address);
    if (!listening) {
        const QString first_error = local_server->errorString();
        if (endpoint_has_live_server(endpoint_name, kLiveOwnerProbeMs)) {
            if (error != nullptr) {
                *error = QStringLiteral("IPC endpoint is already owned: %1").arg(endpoint_name);
            }
            return false;
        }
        // Nobody answers: the socket file is left over from a server that died without cleaning up.
        QLocalServer::removeServer(address);
        listening = listen_user_only(*local_server, address);
        if (!listening) {
            if (error != nullptr) {
                *error = QStringLiteral("%1; retry after stale cleanup failed with: %2")
                             .arg(first_error, local_server->errorString());
            }
            return false;
        }
    }
    make_reply_dispatch_target();
    inline_listening = true;
    start_peer_enrollment();
    return true;
}

bool LocalRpcServer::endpoint_has_live_server(const QString& endpoint, int timeout_ms) {
    QLocalSocket probe;
    probe.connectToServer(local_socket_path_for_endpoint(endpoint), QIODevice::ReadWrite);
    const bool connected = probe.waitForConnected(std::max(timeout_ms, 1));
    if (connected) {
        probe.disconnectFromServer();
        if (probe.state() != QLocalSocket::UnconnectedState) {
            probe.waitForDisconnected(100);
        }
    }
    return connected;
}

bool LocalRpcServer::has_dedicated_resources() const {
    return inner_server != nullptr || server_thread != nullptr || control_context != nullptr ||
           control_thread != nullptr || !runtime_context.isNull() || runtime_thread != nullptr;
}

void LocalRpcServer::close() {
    if (has_dedicated_resources()) {
        stop_dedicated();
    } else {
        close_inline();
    }
}

void LocalRpcServer::close_inline() {
    listen_id = new_uuid_text();
    revoke_peer_grants();
    deactivate_reply_target();

    const auto sockets = peers.keys();
    for (QLocalSocket* socket : sockets) {
        socket->disconnect(this);
        socket->disconnectFromServer();
        if (const auto custody = custodies.take(socket)) {
            custody->socket = nullptr; // ownership comes back here; the socket goes with deleteLater below
            if (custody->anchor) {
                custody->anchor->deleteLater();
            }
        }
        socket->deleteLater();
    }
    peers.clear();
    peer_received_us.clear();
    read_scheduled.clear();

    for (const auto& state : std::as_const(outbound_states)) {
        shutdown_outbound_state(state);
    }
    outbound_states.clear();
    clear_encoder_waiters();
    drain_scheduled = false;

    for (const auto& state : std::as_const(inbound_crypto)) {
        if (!state->decode_in_flight) {
            release_decode_slot(state);
        }
    }
    inbound_crypto.clear();
    decode_waiters.clear();
    authenticated_peers.clear();
    peer_processes.clear();
    accounted_peers.clear();
    custodies.clear();
    replay_cache.clear();
    abandon_pending_requests();
    if (local_server->isListening()) {
        local_server->close();
    }
    if (inline_listening && !endpoint_name.isEmpty()) {
        QLocalServer::removeServer(local_socket_path_for_endpoint(endpoint_name));
    }
    inline_listening = false;
}

} // namespace zorvan::desktop::ipc
