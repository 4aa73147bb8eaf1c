#include "service/test_service.h"

#include "service/cloud_transfer_state.h"
#include "service/relay_bundle_endpoints.h"
#include "service/relay_endpoints.h"
#include "service/session_state.h"
#include "service/teams_state.h"

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QMetaObject>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <chrono>

namespace zorvan::test_support {

QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::has_header(const QByteArray& name) const {
    for (const auto& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

CannedReply json_reply(int status, const QJsonObject& object, HeaderList headers) {
    return CannedReply{status, "application/json", QJsonDocument(object).toJson(QJsonDocument::Compact),
                       std::move(headers)};
}

void ServiceRoutes::add(const QByteArray& method, const QString& path, EndpointHandler handler) {
    exact_.insert({method, path}, std::move(handler));
}

void ServiceRoutes::add_prefix(const QByteArray& method, const QString& prefix, EndpointHandler handler) {
    prefixes_.append({{method, prefix}, std::move(handler)});
}

const EndpointHandler* ServiceRoutes::find(const QByteArray& method, const QString& path) const {
    const auto exact = exact_.constFind({method, path});
    if (exact != exact_.constEnd()) {
        return &exact.value();
    }
    for (const auto& [key, handler] : prefixes_) {
        if (key.first == method && path.startsWith(key.second)) {
            return &handler;
        }
    }
    return nullptr;
}

struct TestService::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    ServiceState state;
    ServiceRoutes routes;
    QHash<QString, Fault> faults;
    QList<RecordedRequest> requests;
    int in_flight = 0;
    int max_in_flight = 0;
    std::shared_ptr<SessionServiceState> sessions = std::make_shared<SessionServiceState>();
    std::shared_ptr<TeamsServiceState> teams = std::make_shared<TeamsServiceState>();
    std::shared_ptr<CloudTransferServiceState> cloud_transfers = std::make_shared<CloudTransferServiceState>();
};

namespace {

QByteArray method_text(QHttpServerRequest::Method method) {
    const char* key = QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(static_cast<int>(method));
    return key != nullptr ? QByteArray(key).toUpper() : QByteArray("UNKNOWN");
}

QByteArray reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

class ServiceServer : public QAbstractHttpServer {
public:
    explicit ServiceServer(std::shared_ptr<TestService::Shared> shared) : shared_(std::move(shared)) {}

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        RecordedRequest recorded;
        recorded.method = method_text(request.method());
        recorded.path = request.url().path();
        recorded.encoded_path = request.url().path(QUrl::FullyEncoded);
        recorded.received_at_ms = QDateTime::currentMSecsSinceEpoch();
        recorded.query = request.query();
        recorded.headers = request.headers();
        recorded.body = request.body();

        CannedReply reply;
        Fault fault;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->requests.append(recorded);
            shared_->in_flight += 1;
            shared_->max_in_flight = std::max(shared_->max_in_flight, shared_->in_flight);
            fault = shared_->faults.value(recorded.path);
            if (fault.replace) {
                reply = *fault.replace;
            } else if (const EndpointHandler* handler = shared_->routes.find(recorded.method, recorded.path)) {
                reply = (*handler)(recorded, shared_->state);
            } else {
                reply = json_reply(404, {{"error", "not_found"}, {"message", "No such endpoint."}});
            }
        }
        shared_->arrived.notify_all();

        // Diagnostic endpoints may ask for their own delay.
        const int query_delay_ms = recorded.query.queryItemValue(QStringLiteral("delay_ms")).toInt();
        const int delay_ms = std::max(fault.delay_ms, query_delay_ms);
        QPointer<QTcpSocket> target(socket);
        if (delay_ms > 0) {
            QTimer::singleShot(delay_ms, this, [this, target, reply, cut = fault.cut_short] {
                send(target, reply, cut);
            });
        } else {
            send(target, reply, fault.cut_short);
        }
        return true;
    }

    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

private:
    void send(const QPointer<QTcpSocket>& socket, const CannedReply& reply, bool cut_short) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->in_flight -= 1;
        }
        if (socket.isNull() || socket->state() != QAbstractSocket::ConnectedState) {
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason_phrase(reply.status) + "\r\n";
        if (!reply.content_type.isEmpty()) {
            out += "Content-Type: " + reply.content_type + "\r\n";
        }
        for (const auto& [name, value] : reply.headers) {
            out += name + ": " + value + "\r\n";
        }
        if (!reply.omit_content_length) {
            out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        }
        const bool close_after = cut_short || reply.omit_content_length;
        if (close_after) {
            out += "Connection: close\r\n";
        }
        out += "\r\n";
        if (reply.stall) {
            if (!reply.body.isEmpty()) socket->write(out + reply.body.left(reply.body.size() / 2));
            return;
        }
        if (reply.bytes_per_second > 0) {
            socket->write(out);
            trickle(socket, reply.body, reply.bytes_per_second);
            return;
        }
        out += cut_short ? reply.body.left(reply.body.size() / 2) : reply.body;
        socket->write(out);
        if (close_after) {
            socket->disconnectFromHost();
        }
    }

    // A tenth of the rate every 100 ms until the body is out or the peer is gone.
    void trickle(const QPointer<QTcpSocket>& socket, QByteArray rest, int bytes_per_second) {
        if (socket.isNull() || socket->state() != QAbstractSocket::ConnectedState || rest.isEmpty()) {
            return;
        }
        const int chunk = std::max(1, bytes_per_second / 10);
        socket->write(rest.left(chunk));
        rest.remove(0, chunk);
        QTimer::singleShot(100, this, [this, socket, rest, bytes_per_second] { trickle(socket, rest, bytes_per_second); });
    }

    std::shared_ptr<TestService::Shared> shared_;
};

TestService::TestService()
    : shared_(std::make_shared<Shared>()), relay_(std::make_shared<RelayServiceStandIn>()),
      relay_bundles_(std::make_shared<RelayBundleServiceStandIn>()) {
    install_release_endpoints(shared_->routes);
    install_diagnostic_endpoints(shared_->routes);
    install_vault_endpoints(shared_->routes);
    install_relay_endpoints(shared_->routes, relay_);
    install_relay_bundle_endpoints(shared_->routes, relay_bundles_);
    install_session_endpoints(shared_->routes, shared_->sessions);
    install_account_endpoints(shared_->routes, shared_->sessions);
    install_team_endpoints(shared_->routes, shared_->sessions, shared_->teams);
    install_cloud_transfer_endpoints(shared_->routes, shared_->sessions, shared_->cloud_transfers);
}

TestService::~TestService() {
    if (thread_) {
        ServiceServer* server = server_;
        QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
        thread_->quit();
        thread_->wait();
    }
}

bool TestService::start(const TestServiceOptions& options) {
    // Built and bound here, then handed to the service thread with its listening sockets.
    auto* server = new ServiceServer(shared_);
    if (options.tls) {
        server->sslSetup(*options.tls);
    }
    const quint16 port = server->listen(QHostAddress::LocalHost, options.port);
    if (port == 0) {
        delete server;
        return false;
    }
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("TestService"));
    server->moveToThread(thread_.get());
    server_ = server;
    thread_->start();
    QUrl base;
    base.setScheme(options.tls ? QStringLiteral("https") : QStringLiteral("http"));
    base.setHost(QStringLiteral("127.0.0.1"));
    base.setPort(port);
    {
        std::lock_guard sessions_lock(shared_->sessions->mutex);
        shared_->sessions->base_url = base;
    }
    std::lock_guard lock(shared_->mutex);
    shared_->state.base_url = base;
    return true;
}

QUrl TestService::base_url() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.base_url;
}

QUrl TestService::url(const QString& path_and_query) const {
    return base_url().resolved(QUrl(path_and_query));
}

void TestService::set_fault(const QString& path, const Fault& fault) {
    std::lock_guard lock(shared_->mutex);
    shared_->faults.insert(path, fault);
}

void TestService::clear_faults() {
    std::lock_guard lock(shared_->mutex);
    shared_->faults.clear();
}

SessionServiceState& TestService::sessions() {
    return *shared_->sessions;
}

void TestService::set_latest_release(const QString& component_code, const QJsonObject& reply) {
    std::lock_guard lock(shared_->mutex);
    shared_->state.latest_releases.insert(component_code, reply);
}

void TestService::publish_package(const PublishedPackage& package) {
    std::lock_guard lock(shared_->mutex);
    shared_->state.packages.insert(package.asset_id, package);
}

void TestService::with_state(const std::function<void(ServiceState&)>& change) {
    std::lock_guard lock(shared_->mutex);
    change(shared_->state);
}

CloudTransferServiceState& TestService::cloud_transfers() {
    return *shared_->cloud_transfers;
}

TeamsServiceState& TestService::teams() {
    return *shared_->teams;
}

RelayServiceStandIn& TestService::relay() {
    return *relay_;
}

RelayBundleServiceStandIn& TestService::relay_bundles() {
    return *relay_bundles_;
}

QList<RecordedRequest> TestService::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

QList<RecordedRequest> TestService::requests_to(const QString& path) const {
    QList<RecordedRequest> matching;
    std::lock_guard lock(shared_->mutex);
    for (const RecordedRequest& request : shared_->requests) {
        if (request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

bool TestService::wait_for_requests(const QString& path, int count, int timeout_ms) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        int seen = 0;
        for (const RecordedRequest& request : shared_->requests) {
            seen += request.path == path ? 1 : 0;
        }
        return seen >= count;
    });
}

int TestService::max_in_flight() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->max_in_flight;
}

} // namespace zorvan::test_support
