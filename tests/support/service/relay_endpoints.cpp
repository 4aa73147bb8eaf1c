// Relay REST endpoints as the relay client calls them, with their error replies. Sessions and
// single-file links live in memory; authenticated calls need the configured zv_sid cookie.

#include "service/relay_endpoints.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>

namespace zorvan::test_support {

namespace {

constexpr qint64 kSessionLifetimeSeconds = 3600;
constexpr qint64 kSingleLinkLifetimeSeconds = 86400;
const QString kSingleLinksPrefix = QStringLiteral("/api/v1/relay-single-links/");

QJsonObject body_object(const RecordedRequest& request) {
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    return document.isObject() ? document.object() : QJsonObject();
}

QString new_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

qint64 now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

void RelayServiceStandIn::set_single_link_lookup(const QString& value) {
    std::lock_guard lock(mutex_);
    single_link_lookup_ = value;
}

void RelayServiceStandIn::set_ws_host(const QString& value) {
    std::lock_guard lock(mutex_);
    ws_host_ = value;
}

void RelayServiceStandIn::set_lb_http_route(const QString& value) {
    std::lock_guard lock(mutex_);
    lb_http_route_ = value;
}

void RelayServiceStandIn::set_rotated_cookie(const std::optional<QString>& value) {
    std::lock_guard lock(mutex_);
    rotated_cookie_ = value;
}

void RelayServiceStandIn::set_session_cookie(const QString& value) {
    std::lock_guard lock(mutex_);
    session_cookie_ = value;
}

QHash<QString, RelayStandInSession> RelayServiceStandIn::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::optional<RelayStandInSingleLink> RelayServiceStandIn::single_link(const QString& locator_hash) const {
    std::lock_guard lock(mutex_);
    const auto found = single_links_.constFind(locator_hash);
    if (found == single_links_.constEnd()) return std::nullopt;
    return found.value();
}

void RelayServiceStandIn::put_single_link(const QString& locator_hash, const RelayStandInSingleLink& link) {
    std::lock_guard lock(mutex_);
    single_links_.insert(locator_hash, link);
}

// The caller holds mutex_.
bool RelayServiceStandIn::signed_in(const RecordedRequest& request) const {
    return request.header("Cookie") == "zv_sid=" + session_cookie_.toUtf8();
}

// The caller holds mutex_.
CannedReply RelayServiceStandIn::answer(int status, const QJsonObject& object) const {
    HeaderList headers;
    if (rotated_cookie_) {
        headers.append({"Set-Cookie", "zv_sid=" + rotated_cookie_->toUtf8() + "; Path=/; HttpOnly; Secure"});
    }
    return json_reply(status, object, headers);
}

CannedReply RelayServiceStandIn::create_session(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (!signed_in(request)) return answer(401, {{"error", "unauthorized"}});
    const QJsonObject body = body_object(request);
    if (!body.value("file_size").isDouble()) return answer(400, {{"error", "invalid_request"}});
    RelayStandInSession session;
    session.transfer_id = new_id();
    session.relay_session_token = "rst-" + new_id();
    session.relay_token_expires_at = now_seconds() + kSessionLifetimeSeconds;
    session.file_size = body.value("file_size").toInteger();
    session.file_name = body.value("file_name").toString();
    session.team_id = body.value("team_id").toString();
    sessions_.insert(session.transfer_id, session);
    QJsonObject reply{{"transfer_id", session.transfer_id},
                      {"relay_session_token", session.relay_session_token},
                      {"relay_token_expires_at", session.relay_token_expires_at},
                      {"relay_vertical", "test"},
                      {"relay_admission_mode", "direct"}};
    if (!single_link_lookup_.isEmpty()) reply.insert("single_link_lookup", single_link_lookup_);
    return answer(200, reply);
}

CannedReply RelayServiceStandIn::refresh_session(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (!signed_in(request)) return answer(401, {{"error", "unauthorized"}});
    const QString id = body_object(request).value("transfer_id").toString();
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return answer(404, {{"error", "relay_transfer_not_found"}});
    if (found->cancelled) return answer(409, {{"error", "relay_transfer_not_resumable"}});
    found->relay_session_token = "rst-" + new_id();
    found->relay_token_expires_at = now_seconds() + kSessionLifetimeSeconds;
    return answer(200, {{"transfer_id", id},
                        {"transfer_url", ws_host_ + "/" + id},
                        {"relay_session_token", found->relay_session_token},
                        {"relay_token_expires_at", found->relay_token_expires_at},
                        {"relay_vertical", "test"},
                        {"relay_admission_mode", "direct"}});
}

CannedReply RelayServiceStandIn::cancel_session(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (!signed_in(request)) return answer(401, {{"error", "unauthorized"}});
    const QString id = body_object(request).value("transfer_id").toString();
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return answer(404, {{"error", "relay_transfer_not_found"}});
    found->cancelled = true;
    return answer(200, {{"cancelled", true}});
}

CannedReply RelayServiceStandIn::connection_meta(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (!signed_in(request)) return answer(401, {{"error", "unauthorized"}});
    QJsonObject reply{{"ws_host", ws_host_}};
    if (!lb_http_route_.isEmpty()) reply.insert("lb_http_route", lb_http_route_);
    return answer(200, reply);
}

CannedReply RelayServiceStandIn::get_single_link(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const QString hash = request.path.mid(kSingleLinksPrefix.size());
    const auto found = single_links_.constFind(hash);
    if (found == single_links_.constEnd()) return answer(404, {{"error", "relay_single_link_not_found"}});
    return answer(200, {{"transfer_id", found->transfer_id},
                        {"encrypted_descriptor", found->encrypted_descriptor},
                        {"revision", found->revision},
                        {"expires_at", found->expires_at}});
}

CannedReply RelayServiceStandIn::update_single_link(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (!signed_in(request)) return answer(401, {{"error", "unauthorized"}});
    const QString hash = request.path.mid(kSingleLinksPrefix.size());
    const QJsonObject body = body_object(request);
    const qint64 expected = body.value("expected_revision").toInteger(-1);
    const auto found = single_links_.constFind(hash);
    const qint64 current = found == single_links_.constEnd() ? 0 : found->revision;
    if (expected != current) {
        return answer(409, {{"error", "relay_single_link_revision_conflict"}, {"revision", current}});
    }
    RelayStandInSingleLink link;
    link.transfer_id = body.value("transfer_id").toString();
    link.encrypted_descriptor = body.value("encrypted_descriptor").toString();
    link.revision = current + 1;
    link.expires_at = now_seconds() + kSingleLinkLifetimeSeconds;
    single_links_.insert(hash, link);
    return answer(200, {{"transfer_id", link.transfer_id}, {"revision", link.revision}, {"expires_at", link.expires_at}});
}

void install_relay_endpoints(ServiceRoutes& routes, const std::shared_ptr<RelayServiceStandIn>& relay) {
    const auto route = [relay](CannedReply (RelayServiceStandIn::*handler)(const RecordedRequest&)) {
        return [relay, handler](const RecordedRequest& request, ServiceState&) { return ((*relay).*handler)(request); };
    };
    routes.add("POST", QStringLiteral("/api/v1/create-transfer-session"), route(&RelayServiceStandIn::create_session));
    routes.add("POST", QStringLiteral("/api/v1/refresh-transfer-session"), route(&RelayServiceStandIn::refresh_session));
    routes.add("POST", QStringLiteral("/api/v1/cancel-transfer-session"), route(&RelayServiceStandIn::cancel_session));
    routes.add("GET", QStringLiteral("/api/v1/get-conx-meta"), route(&RelayServiceStandIn::connection_meta));
    routes.add_prefix("GET", kSingleLinksPrefix, route(&RelayServiceStandIn::get_single_link));
    routes.add_prefix("PUT", kSingleLinksPrefix, route(&RelayServiceStandIn::update_single_link));
}

} // namespace zorvan::test_support
