#pragma once

// REST client for Cloud transfers that already exist on the service: a workspace's management options,
// its transfers page by page, and reading, renaming, moving the expiry of and revoking one transfer.
// Every operation blocks its calling thread; the network work runs on the client's own lane.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

namespace zorvan::native {

class SerializedHttpClient;

struct CloudTransferClientConfig {
    QUrl base_url;
    QString session_cookie;
    // Told each new session cookie a response sets, on the calling thread.
    std::function<void(const QString&)> session_cookie_rotated;
    std::int32_t timeout_ms = 15000;
    bool allow_local_http = false;
};

struct CloudTransferClientResult {
    bool ok = false;
    bool authentication_required = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error_message;
    QJsonObject payload;
};

// "private" becomes "private_workspace"; every other id is sent as it is.
QString cloud_transfer_scope(const QString& workspace_id);
// A non-nil UUID in its canonical text without braces, in either letter case.
bool is_cloud_transfer_id(const QString& text);

// Used by one thread; built for one request in the agent.
class CloudTransferClient : public QObject {
public:
    explicit CloudTransferClient(CloudTransferClientConfig config, QObject* parent = nullptr);
    ~CloudTransferClient() override;

    CloudTransferClientResult options(const QString& workspace_id);
    CloudTransferClientResult list(const QJsonObject& filter);
    CloudTransferClientResult get(const QString& transfer_id, const QString& workspace_id);
    CloudTransferClientResult rename(const QString& transfer_id, const QString& workspace_id,
                                     const QString& friendly_name);
    CloudTransferClientResult extend_expiry(const QString& transfer_id, const QString& workspace_id,
                                            std::int64_t expires_at);
    CloudTransferClientResult revoke(const QString& transfer_id, const QString& workspace_id);

private:
    CloudTransferClientResult transfer_request(const QString& verb, const QString& transfer_id,
                                               const QString& workspace_id, const QString& suffix,
                                               const QJsonObject& body);
    CloudTransferClientResult send_request(const QString& verb, const QString& path, const QJsonObject& query,
                                           const QJsonObject& body, bool session_needed);

    CloudTransferClientConfig config_;
    std::unique_ptr<SerializedHttpClient> lane_;
};

} // namespace zorvan::native
