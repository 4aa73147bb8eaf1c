#pragma once

// The relay service's REST client: transfer sessions, connection metadata and single-file links.
// Each operation sends one request and blocks its thread in a local event loop until the reply or
// the time-out; every outcome comes back in a result record. A client and its replies belong to the
// thread that created it.

#include "core/relay_peer.h"
#include "desktop_client/relay/relay_bundle_rest.h"
#include "desktop_client/relay/relay_types.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace zorvan::native {
class TransferResources;
}

namespace zorvan::desktop::relay {

// Makes the owned read source of a send from its file's `source_id`; the transport's source layer
// defines it.
class RelaySourceFactory;

// The REST client reads the first fields; the WebSocket relay transport reads them all.
struct RelayClientConfig {
    QUrl base_url;
    QString session_cookie;
    std::function<void(const QString&)> on_session_cookie_rotated;
    std::function<bool()> send_gate;
    std::function<void(const QString& transfer_id)> resume_notifier;
    std::function<bool(const QString& transfer_id, const RelayResumeMetadata& metadata)> resume_persister;
    std::function<bool(const QString& transfer_id)> resume_reservation_hook;
    std::function<void(const QString& transfer_id, RelayTransferDirection direction, std::function<void(bool)> done)>
        acquire_admission;
    std::function<void(const QString& transfer_id, RelayTransferDirection direction)> release_admission;
    std::int32_t network_timeout_ms = 30000;
    std::int32_t websocket_timeout_ms = 30000;
    std::int32_t progress_timeout_ms = 0; // 0 or less: websocket_timeout_ms
    std::int32_t resume_handshake_timeout_ms = 30000;
    std::int32_t max_recovery_attempts = 3;
    std::int64_t sealed_frame_cache_limit = 33554432;
    RelayPeerKind client_kind = RelayPeerKind::desktop;
    bool durable_restart_resume = true;
    bool guard_upload_source = false;
    std::shared_ptr<RelaySourceFactory> source_factory;
    std::function<void(const QString& transfer_id, const QString& stage, std::int64_t done, std::int64_t total)>
        on_receive_stage_progress;
    std::function<bool(const QString& transfer_id, const QString& output_path)> retain_received_file;
    std::shared_ptr<native::TransferResources> transfer_resources;
    // The desktop configuration's switch: the session cookie goes only to addresses that pass
    // is_allowed_bootstrap_url with it, so never in clear beyond loopback unless it is set.
    bool allow_local_http = false;
};

struct RelayHttpStatus {
    bool ok = false;
    int http_status = 0;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct RelayTransferSessionRequest {
    std::int64_t file_size = 0;
    QString file_name;
    QString team_id;
};

struct RelayTransferSessionResult {
    bool ok = false;
    int http_status = 0;
    QString transfer_id;
    QString relay_session_token;
    std::int64_t relay_token_expires_at = 0;
    QString relay_vertical;
    QString relay_admission_mode;
    QString single_link_lookup;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct RelayTransferSessionRefreshRequest {
    QString transfer_id;
    std::int64_t file_size = 0;
};

struct RelayTransferSessionRefreshResult {
    bool ok = false;
    int http_status = 0;
    QString transfer_id;
    QUrl transfer_url;
    QString relay_session_token;
    std::int64_t relay_token_expires_at = 0;
    QString relay_vertical;
    QString relay_admission_mode;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct RelayConnectionMeta {
    bool ok = false;
    int http_status = 0;
    QUrl ws_url;
    QUrl http_route_url;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct RelaySingleLinkPutRequest {
    QString locator;
    QString transfer_id;
    QString encrypted_descriptor;
    std::int64_t expected_revision = 0;
};

struct RelaySingleLinkRecord {
    bool ok = false;
    int http_status = 0;
    QString transfer_id;
    QString encrypted_descriptor;
    std::int64_t revision = 0;
    std::int64_t expires_at = 0;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct RelaySingleLinkPutResult {
    bool ok = false;
    int http_status = 0;
    QString transfer_id;
    std::int64_t revision = 0;
    std::int64_t expires_at = 0;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

// Value readers shared by the response parsers; none for a missing or unacceptable member.
std::optional<std::int64_t> json_safe_integer(const QJsonValue& value);
std::optional<std::int64_t> json_positive_integer(const QJsonValue& value);
std::optional<std::int32_t> max_concurrent_streams_from_json(const QJsonValue& value);
std::optional<std::int64_t> canonical_decimal_int64(const QJsonValue& value);
bool is_trimmed_nonempty_string(const QJsonValue& value);
std::optional<QByteArray> decode_base64url_field(const QJsonValue& value, int minimum, int maximum);
std::optional<QUrl> relay_socket_url_from_json(const QJsonValue& value);

// "lb_http_route" as an address: a host:port/path without scheme becomes a network-path reference,
// a path is resolved against the base, and a scheme-less result takes the base's scheme.
QUrl relay_route_url(const QString& text, const QUrl& base_url);

// The wait a reply asks for, in milliseconds: the larger of the body's "retry_after_ms" and the
// "Retry-After" header (seconds or an HTTP date), within 0 .. 2147483647.
std::int32_t retry_after_ms_from_values(const QJsonObject& body, const QByteArray& retry_after_header,
                                        const QDateTime& now);
std::int32_t retry_after_ms_from_reply(const QNetworkReply* reply, const QJsonObject& body);

class RelayHttpClient : public QObject {
    Q_OBJECT

public:
    explicit RelayHttpClient(RelayClientConfig config, QNetworkAccessManager* manager = nullptr,
                             QObject* parent = nullptr);
    ~RelayHttpClient() override;

    QUrl endpoint_url(const QString& path) const;
    const RelayClientConfig& config() const { return config_; }

    RelayTransferSessionResult create_transfer_session(const RelayTransferSessionRequest& request);
    RelayTransferSessionRefreshResult refresh_transfer_session(const RelayTransferSessionRefreshRequest& request);
    RelayHttpStatus cancel_transfer_session(const QString& transfer_id);
    RelayConnectionMeta fetch_connection_meta();
    // Anonymous: no cookie, a Set-Cookie is ignored, redirects are not followed.
    RelaySingleLinkRecord fetch_single_link(const QString& locator);
    RelaySingleLinkPutResult put_single_link(const RelaySingleLinkPutRequest& request);

    // Relay bundles (relay_http_client_bundles.cpp). The lookup is anonymous like fetch_single_link.
    RelayBundleSession create_bundle(const RelayBundleCreateRequest& request);
    RelayBundleInfo fetch_bundle(const QString& locator);
    RelayBundleSession refresh_bundle(const RelayBundleRefreshRequest& request);
    RelayBundleControlResult finalize_bundle(const RelayBundleCapabilityRequest& request);
    RelayBundleControlResult cancel_bundle(const RelayBundleCapabilityRequest& request);

private:
    struct Reply {
        int http_status = 0;
        QByteArray body;
        QJsonObject object;
        QNetworkReply* reply = nullptr; // deleted later through the event loop
    };

    QNetworkRequest authenticated_request(const QString& path) const;
    Reply send(const QByteArray& verb, const QNetworkRequest& request, const QByteArray& body,
               bool* timed_out = nullptr);
    QByteArray wait_for_reply(QNetworkReply* reply, bool* timed_out);
    QNetworkRequest anonymous_request(const QString& path) const;
    void adopt_rotated_session_cookie(QNetworkReply* reply);
    bool may_carry_session_cookie(const QUrl& url) const;
    RelayErrorCategory error_category_for(const Reply& reply, QString& error) const;

    RelayClientConfig config_;
    std::unique_ptr<QNetworkAccessManager> own_manager_;
    QNetworkAccessManager* manager_ = nullptr;
};

} // namespace zorvan::desktop::relay
