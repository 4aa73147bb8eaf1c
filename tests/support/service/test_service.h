#pragma once

// In-process stand-in of the cloud service for tests: an HTTP(S) server on 127.0.0.1 that runs
// on its own thread (so a test thread may block on a request), keeps its state in memory,
// records every request and can be told to answer slowly, cut a reply short or answer wrongly.
// Endpoint groups install themselves through ServiceRoutes; later areas add their own group.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include "service/vault_state.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace zorvan::test_support {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct RecordedRequest {
    QByteArray method; // "GET", "POST", ...
    QString path;
    QString encoded_path; // as sent, escapes kept
    qint64 received_at_ms = 0; // wall clock
    QUrlQuery query;
    HeaderList headers;
    QByteArray body;

    // First header of that name, compared without case; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool has_header(const QByteArray& name) const;
};

struct CannedReply {
    int status = 200;
    QByteArray content_type;
    QByteArray body;
    HeaderList headers;
    // The handler writes its own Content-Length headers (or none; the connection then closes).
    bool omit_content_length = false;
    int bytes_per_second = 0; // above 0: the body goes out at this rate after the head
    bool stall = false;       // the head and half the body, then nothing (nothing at all for an empty body)
};

CannedReply json_reply(int status, const QJsonObject& object, HeaderList headers = {});

// How the service misbehaves on one path. The fault stays until cleared.
struct Fault {
    int delay_ms = 0;                    // wait before anything is sent
    bool cut_short = false;              // announce the full length, send half the body, close
    std::optional<CannedReply> replace;  // answer this instead of the endpoint's own reply
};

// A package the release endpoints can hand out. Empty optional members take the true values.
struct PublishedPackage {
    QString asset_id;
    QString filename;
    QByteArray content;
    std::optional<QString> advertised_sha256;
    std::optional<qint64> advertised_byte_size;
    std::optional<QString> advertised_download_url;
};

class ServiceState;
class RelayServiceStandIn;
class RelayBundleServiceStandIn;
class SessionServiceState;
class TeamsServiceState;
class CloudTransferServiceState;

// What an endpoint handler sees and answers.
using EndpointHandler = std::function<CannedReply(const RecordedRequest& request, ServiceState& state)>;

// The service's memory; handlers run on the service thread with `mutex` held.
class ServiceState {
public:
    QUrl base_url;
    QHash<QString, QJsonObject> latest_releases; // by component code
    QHash<QString, PublishedPackage> packages;   // by asset id
    QHash<QString, QString> download_tokens;     // token -> asset id
    VaultServiceState vault;
};

class ServiceRoutes {
public:
    void add(const QByteArray& method, const QString& path, EndpointHandler handler);
    // Matches every path below the prefix (the prefix ends with "/").
    void add_prefix(const QByteArray& method, const QString& prefix, EndpointHandler handler);
    const EndpointHandler* find(const QByteArray& method, const QString& path) const;

private:
    QHash<QPair<QByteArray, QString>, EndpointHandler> exact_;
    QList<std::pair<QPair<QByteArray, QString>, EndpointHandler>> prefixes_;
};

void install_release_endpoints(ServiceRoutes& routes);
void install_diagnostic_endpoints(ServiceRoutes& routes);
void install_vault_endpoints(ServiceRoutes& routes);

// The failure forms a REST client must recognise, by name ("unauthorized", "challenge_header",
// "challenge_page", "session_expired", "forbidden_message", "rate_limited_retry_after",
// "rate_limited", "bad_gateway_html", "server_error_text", "service_unavailable_json").
std::optional<CannedReply> failure_reply(const QString& name);
QStringList failure_reply_names();

struct TestServiceOptions {
    quint16 port = 0;
    std::optional<QSslConfiguration> tls; // serve https with this certificate and key
};

class TestService {
public:
    TestService();
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    bool start(const TestServiceOptions& options = {});
    QUrl base_url() const;
    QUrl url(const QString& path_and_query) const;

    void set_fault(const QString& path, const Fault& fault);
    void clear_faults();

    // Accounts, sessions and login challenges, with the controls tests act through.
    SessionServiceState& sessions();
    // Teams, members and team Vault access; lock its mutex while seeding or reading.
    TeamsServiceState& teams();
    // Cloud transfers of the management API; lock its mutex while seeding or reading.
    CloudTransferServiceState& cloud_transfers();

    void set_latest_release(const QString& component_code, const QJsonObject& reply);
    RelayServiceStandIn& relay();
    RelayBundleServiceStandIn& relay_bundles();
    void publish_package(const PublishedPackage& package);
    // Runs `change` on the service's memory with its lock held (seeding, switches, checks).
    void with_state(const std::function<void(ServiceState&)>& change);

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests_to(const QString& path) const;
    // Waits (without spinning an event loop) until `count` requests to `path` have arrived.
    bool wait_for_requests(const QString& path, int count, int timeout_ms) const;
    // Highest number of requests that were received but not yet answered at one time.
    int max_in_flight() const;

private:
    friend class ServiceServer;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<RelayServiceStandIn> relay_;
    std::shared_ptr<RelayBundleServiceStandIn> relay_bundles_;
    std::unique_ptr<QThread> thread_;
    class ServiceServer* server_ = nullptr;
};

} // namespace zorvan::test_support
