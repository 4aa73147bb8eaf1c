#pragma once

// The relay REST group of the stand-in: transfer sessions, connection metadata and single-file
// link records. Its state has its own lock: tests read and switch it from their thread while
// handlers run on the service thread.

#include "service/test_service.h"

#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

namespace zorvan::test_support {

struct RelayStandInSession {
    QString transfer_id;
    QString relay_session_token;
    qint64 relay_token_expires_at = 0;
    qint64 file_size = 0;
    QString file_name;
    QString team_id;
    bool cancelled = false;
};

struct RelayStandInSingleLink {
    QString transfer_id;
    QString encrypted_descriptor;
    qint64 revision = 0;
    qint64 expires_at = 0;
};

class RelayServiceStandIn {
public:
    // Switches.
    void set_single_link_lookup(const QString& value);        // "v1" by default; empty leaves it out
    void set_ws_host(const QString& value);                   // the relay address handed out
    void set_lb_http_route(const QString& value);             // any of its forms; empty leaves it out
    void set_rotated_cookie(const std::optional<QString>& value); // answer with Set-Cookie: zv_sid=value
    void set_session_cookie(const QString& value);            // the cookie authenticated calls must carry

    QHash<QString, RelayStandInSession> sessions() const;
    std::optional<RelayStandInSingleLink> single_link(const QString& locator_hash) const;
    void put_single_link(const QString& locator_hash, const RelayStandInSingleLink& link);

    CannedReply create_session(const RecordedRequest& request);
    CannedReply refresh_session(const RecordedRequest& request);
    CannedReply cancel_session(const RecordedRequest& request);
    CannedReply connection_meta(const RecordedRequest& request);
    CannedReply get_single_link(const RecordedRequest& request);
    CannedReply update_single_link(const RecordedRequest& request);

private:
    bool signed_in(const RecordedRequest& request) const;
    CannedReply answer(int status, const QJsonObject& object) const;

    mutable std::mutex mutex_;
    QString single_link_lookup_ = QStringLiteral("v1");
    QString ws_host_ = QStringLiteral("wss://relay.test.invalid/ws");
    QString lb_http_route_;
    std::optional<QString> rotated_cookie_;
    QString session_cookie_ = QStringLiteral("session-1");
    QHash<QString, RelayStandInSession> sessions_;
    QHash<QString, RelayStandInSingleLink> single_links_;
};

void install_relay_endpoints(ServiceRoutes& routes, const std::shared_ptr<RelayServiceStandIn>& relay);

} // namespace zorvan::test_support
