#include "desktop_client/routing/desktop_endpoint_resolver.h"

#include "core/logging.h"
#include "desktop_client/state/desktop_state_store.h"

#include <QDateTime>

namespace zorvan::desktop {

namespace {

constexpr int kFingerprintLength = 12;
const QString kPrivateWorkspaceId = QStringLiteral("private_workspace");

std::int64_t now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

QString json_trimmed(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString().trimmed() : QString();
}

bool json_true(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

DesktopEndpoints endpoints_of(const QString& code, const QUrl& app, const QUrl& api, const QUrl& relay_ws,
                              const QUrl& relay_http) {
    DesktopEndpoints endpoints = make_desktop_endpoints(code, app, api);
    endpoints.relay_ws_url = relay_ws;
    endpoints.relay_http_route = relay_http;
    return endpoints;
}

QString current_vertical_of(const QJsonObject& response) {
    return normalize_vertical_code(json_string_or(response, QStringLiteral("current_vertical"),
                                                  json_trimmed(response, QStringLiteral("current_dc"))));
}

} // namespace

DesktopEndpoints make_desktop_endpoints(const QString& vertical_code, const QUrl& app_url, const QUrl& api_url) {
    DesktopEndpoints endpoints;
    endpoints.vertical_code = normalize_vertical_code(vertical_code);
    endpoints.app_base_url = app_url;
    endpoints.api_base_url = api_url.isEmpty() ? app_url : api_url;
    return endpoints;
}

QUrl normalize_app_host_url(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QUrl();
    }
    const QUrl parsed(trimmed, QUrl::TolerantMode);
    if (!parsed.scheme().isEmpty()) {
        return parsed;
    }
    return QUrl(QStringLiteral("https://") + trimmed, QUrl::TolerantMode);
}

QString session_cookie_key(const QString& vertical_code) {
    const QString code = normalize_vertical_code(vertical_code);
    return code.isEmpty() ? QStringLiteral("zv_sid") : QStringLiteral("zv_sid:") + code;
}

QJsonObject account_routing_object(const QJsonObject& response) {
    const QJsonValue routing = response.value(QStringLiteral("account_routing"));
    if (routing.isObject() && !routing.toObject().isEmpty()) {
        return routing.toObject();
    }
    return response;
}

QString json_string_or(const QJsonObject& object, const QString& key, const QString& fallback) {
    const QString value = json_trimmed(object, key);
    return value.isEmpty() ? fallback : value;
}

DesktopEndpointResolver::DesktopEndpointResolver(DesktopEndpointConfig config, SqliteDesktopStateStore* store)
    : config_(std::move(config)), store_(store) {}

bool DesktopEndpointResolver::address_allowed(const QUrl& url) const {
    return is_allowed_bootstrap_url(url, config_.allow_local_http);
}

std::optional<DesktopActiveSessionRecord> DesktopEndpointResolver::stored_session() const {
    return store_ != nullptr ? store_->active_session() : std::nullopt;
}

std::optional<DesktopActiveSessionRecord> DesktopEndpointResolver::active_session() const {
    return has_session_override_ ? session_override_ : stored_session();
}

void DesktopEndpointResolver::set_active_session_override(std::optional<DesktopActiveSessionRecord> session) {
    has_session_override_ = true;
    session_override_ = std::move(session);
}

void DesktopEndpointResolver::clear_session_override() {
    has_session_override_ = false;
    session_override_.reset();
}

void DesktopEndpointResolver::clear_active_session() {
    session_override_.reset();
    if (store_ != nullptr) {
        store_->clear_active_session();
    }
}

QString DesktopEndpointResolver::active_session_cookie_key() const {
    const std::optional<DesktopActiveSessionRecord> session = active_session();
    if (!session) {
        return session_cookie_key(QString());
    }
    return session->secure_store_key.isEmpty() ? session_cookie_key(session->home_vertical) : session->secure_store_key;
}

DesktopEndpoints DesktopEndpointResolver::bootstrap_endpoints() const {
    return make_desktop_endpoints(QString(), config_.bootstrap_app_base_url, config_.bootstrap_api_base_url);
}

DesktopEndpoints DesktopEndpointResolver::endpoints_for_vertical(const QString& vertical_code) const {
    const QString code = normalize_vertical_code(vertical_code);
    if (code.isEmpty()) {
        return bootstrap_endpoints();
    }
    for (auto it = config_.verticals.constBegin(); it != config_.verticals.constEnd(); ++it) {
        if (normalize_vertical_code(it.key()) == code) {
            const DesktopVerticalConfig& entry = it.value();
            DesktopEndpoints endpoints =
                endpoints_of(code, entry.app_base_url, entry.api_base_url, entry.relay_ws_url, entry.relay_http_route);
            endpoints.from_config = true;
            return endpoints;
        }
    }
    if (store_ != nullptr) {
        if (const auto row = store_->vertical_endpoint(code)) {
            // Stored rows hold addresses the service sent: they must pass the configured rule.
            bool allowed = true;
            for (const QUrl& url : {row->app_base_url, row->api_base_url, row->relay_ws_url, row->relay_http_route}) {
                allowed = allowed && (url.isEmpty() || address_allowed(url));
            }
            if (allowed) {
                DesktopEndpoints endpoints =
                    endpoints_of(code, row->app_base_url, row->api_base_url, row->relay_ws_url, row->relay_http_route);
                endpoints.from_state = true;
                return endpoints;
            }
        }
    }
    return bootstrap_endpoints();
}

std::optional<DesktopAccountHomeRecord> DesktopEndpointResolver::account_home_for_identifier(
    const QString& identifier) const {
    return store_ != nullptr ? store_->account_home_cache_for_identifier(identifier) : std::nullopt;
}

DesktopEndpoints DesktopEndpointResolver::endpoints_for_login_identifier(const QString& identifier) const {
    const std::optional<DesktopAccountHomeRecord> home = account_home_for_identifier(identifier);
    if (!home) {
        return bootstrap_endpoints();
    }
    const DesktopEndpoints by_vertical = endpoints_for_vertical(home->home_vertical);
    if (by_vertical.from_config || by_vertical.from_state) {
        return by_vertical;
    }
    const QUrl host = normalize_app_host_url(home->home_app_host);
    const QUrl url = host.isEmpty() ? config_.bootstrap_app_base_url : host;
    if (!address_allowed(url)) {
        return bootstrap_endpoints();
    }
    DesktopEndpoints endpoints = make_desktop_endpoints(home->home_vertical, url, url);
    endpoints.from_state = true;
    return endpoints;
}

DesktopEndpoints DesktopEndpointResolver::active_endpoints() const {
    const std::optional<DesktopActiveSessionRecord> session = active_session();
    if (!session) {
        return bootstrap_endpoints();
    }
    if (!session->home_vertical.trimmed().isEmpty()) {
        const DesktopEndpoints by_vertical = endpoints_for_vertical(session->home_vertical);
        if (by_vertical.from_config || by_vertical.from_state) {
            return by_vertical;
        }
    }
    DesktopEndpoints endpoints =
        make_desktop_endpoints(session->home_vertical, session->app_base_url, session->api_base_url);
    endpoints.from_state = true;
    return endpoints;
}

DesktopEndpoints DesktopEndpointResolver::endpoints_for_workspace(const DesktopWorkspaceContextRecord& context) const {
    const QString code = normalize_vertical_code(context.home_vertical);
    if (!code.isEmpty()) {
        const DesktopEndpoints by_vertical = endpoints_for_vertical(code);
        if (by_vertical.from_config || by_vertical.from_state) {
            return by_vertical;
        }
    }
    QUrl url = normalize_app_host_url(context.home_app_host);
    if (url.isEmpty()) {
        url = context.open_url;
    }
    if (url.isEmpty() || !address_allowed(url)) {
        return context.kind == DesktopWorkspaceContextKind::team ? bootstrap_endpoints() : active_endpoints();
    }
    DesktopEndpoints endpoints = make_desktop_endpoints(code, url, url);
    endpoints.from_state = true;
    return endpoints;
}

relay::RelayClientConfig DesktopEndpointResolver::relay_client_config(const DesktopEndpoints& endpoints,
                                                                      const QString& session_cookie) const {
    relay::RelayClientConfig config;
    config.base_url = endpoints.api_base_url;
    config.session_cookie = session_cookie;
    config.network_timeout_ms = config_.network_timeout_ms;
    config.websocket_timeout_ms = config_.websocket_timeout_ms;
    config.allow_local_http = config_.allow_local_http;
    return config;
}

relay::RelayClientConfig DesktopEndpointResolver::relay_client_config_for_vertical(
    const QString& vertical_code, const QString& session_cookie) const {
    return relay_client_config(endpoints_for_vertical(vertical_code), session_cookie);
}

relay::RelayClientConfig DesktopEndpointResolver::relay_client_config_for_workspace(
    const DesktopWorkspaceContextRecord& context, const QString& session_cookie) const {
    return relay_client_config(endpoints_for_workspace(context), session_cookie);
}

void DesktopEndpointResolver::remember_account(const QString& identifier, const QJsonObject& response) {
    if (store_ == nullptr) {
        return;
    }
    const QJsonObject routing = account_routing_object(response);
    const QString home = normalize_vertical_code(json_trimmed(routing, QStringLiteral("home_vertical")));
    if (home.isEmpty()) {
        return;
    }
    const QString guid = json_trimmed(routing, QStringLiteral("global_account_guid"));
    const QString host = json_trimmed(routing, QStringLiteral("home_app_host"));
    const QString display = json_string_or(routing, QStringLiteral("home_vertical_display_name"),
                                           response.value(QStringLiteral("home_vertical_display_name")).toString());
    const QString current = current_vertical_of(response);

    const QUrl host_url = normalize_app_host_url(host);
    // The host becomes an API base: only an address that passes the configured rule is kept.
    if (!host_url.isEmpty() && address_allowed(host_url)) {
        DesktopVerticalEndpointRecord row;
        row.vertical_code = home;
        row.display_name = display;
        row.app_base_url = host_url;
        row.api_base_url = host_url;
        store_->save_vertical_endpoint(row);
    }

    DesktopAccountHomeRecord account_home;
    account_home.identifier_hash = account_identifier_hash(identifier);
    account_home.global_account_guid = guid;
    account_home.home_vertical = home;
    account_home.home_app_host = host;
    account_home.home_vertical_display_name = display;
    account_home.updated_at = 0;
    if (!account_home.identifier_hash.isEmpty()) {
        store_->save_account_home_cache(account_home);
    }
    if (!guid.isEmpty()) {
        store_->update_account_home_cache(account_home);
    }
    ZV_LOG_INFO("desktop_routing remember_account identifier_hash_fp={} global_fp={} home_vertical={} home_host={}",
                log_fingerprint(account_home.identifier_hash, kFingerprintLength),
                log_fingerprint(guid, kFingerprintLength), home, host);

    std::optional<DesktopActiveSessionRecord> session = store_->active_session();
    if (!session || guid.isEmpty() ||
        !(session->global_account_guid.isEmpty() || session->global_account_guid == guid)) {
        return;
    }
    const QString previous_home = normalize_vertical_code(session->home_vertical);
    const bool moved = !previous_home.isEmpty() && previous_home != home;
    const DesktopEndpoints endpoints = endpoints_for_vertical(home);
    session->home_vertical = home;
    if (!current.isEmpty()) {
        session->current_vertical = current;
    }
    session->global_account_guid = guid;
    session->app_base_url = endpoints.app_base_url;
    session->api_base_url = endpoints.api_base_url;
    if (moved) {
        ZV_LOG_WARNING("desktop_routing active_session_home_moved global_fp={} from={} to={}",
                       log_fingerprint(guid, kFingerprintLength), previous_home, home);
        session->secure_store_key = session_cookie_key(home);
        session->auth_stale = true;
    }
    store_->save_active_session(*session);
}

bool DesktopEndpointResolver::repair_active_session(const QJsonObject& response, const QUrl& app_url,
                                                    const QUrl& api_url, const QString& cookie_key,
                                                    std::optional<bool> remembered, std::int64_t session_expires_at,
                                                    std::int64_t last_validated_at) {
    if (store_ == nullptr) {
        return false;
    }
    const QJsonObject routing = account_routing_object(response);
    const QString home = normalize_vertical_code(json_trimmed(routing, QStringLiteral("home_vertical")));
    const QString guid = json_trimmed(routing, QStringLiteral("global_account_guid"));
    if (home.isEmpty() || guid.isEmpty()) {
        return false;
    }
    remember_account(QString(), response);
    const QString current = current_vertical_of(response);

    DesktopEndpoints endpoints = endpoints_for_vertical(home);
    if (!endpoints.from_config && !endpoints.from_state) {
        endpoints = make_desktop_endpoints(home, app_url, api_url);
    }
    DesktopActiveSessionRecord session = store_->active_session().value_or(DesktopActiveSessionRecord{});
    session.home_vertical = home;
    session.current_vertical = current.isEmpty() ? home : current;
    session.global_account_guid = guid;
    session.app_base_url = endpoints.app_base_url.isEmpty() ? app_url : endpoints.app_base_url;
    session.api_base_url = endpoints.api_base_url.isEmpty() ? api_url : endpoints.api_base_url;
    session.secure_store_key = cookie_key.trimmed().isEmpty() ? session_cookie_key(home) : cookie_key;
    session.auth_stale = false;
    if (remembered) {
        session.remembered = *remembered;
    }
    if (session_expires_at >= 1) {
        session.session_expires_at = session_expires_at;
    }
    session.last_validated_at = last_validated_at >= 1 ? last_validated_at : now_seconds();
    ZV_LOG_INFO("desktop_routing repair_active_session global_fp={} home_vertical={} current_vertical={}",
                log_fingerprint(guid, kFingerprintLength), home, session.current_vertical);
    return store_->save_active_session(session);
}

void DesktopEndpointResolver::save_login_session(const QString& identifier, const QUrl& app_url, const QUrl& api_url,
                                                 const QString& cookie_key, bool remembered,
                                                 std::int64_t session_expires_at, std::int64_t last_validated_at) {
    if (store_ == nullptr) {
        return;
    }
    DesktopActiveSessionRecord session;
    const std::optional<DesktopAccountHomeRecord> home = account_home_for_identifier(identifier);
    if (home) {
        session.home_vertical = home->home_vertical;
        session.global_account_guid = home->global_account_guid;
    }
    session.current_vertical = session.home_vertical;
    const DesktopEndpoints endpoints =
        home ? endpoints_for_login_identifier(identifier) : make_desktop_endpoints(QString(), app_url, api_url);
    session.app_base_url = endpoints.app_base_url.isEmpty() ? app_url : endpoints.app_base_url;
    session.api_base_url = endpoints.api_base_url.isEmpty() ? api_url : endpoints.api_base_url;
    session.secure_store_key = cookie_key;
    session.auth_stale = false;
    session.remembered = remembered;
    session.session_expires_at = session_expires_at;
    session.last_validated_at = last_validated_at >= 1 ? last_validated_at : now_seconds();
    store_->save_active_session(session);
}

void DesktopEndpointResolver::remember_workspace_context(const QString& fallback_account_id,
                                                         const QJsonObject& workspace) {
    if (store_ == nullptr) {
        return;
    }
    const QString guid = json_string_or(workspace, QStringLiteral("global_account_guid"), fallback_account_id);
    QString workspace_id =
        json_string_or(workspace, QStringLiteral("id"), workspace.value(QStringLiteral("team_id")).toString());
    const bool is_private = workspace_id.isEmpty() || workspace_id == kPrivateWorkspaceId ||
                            json_true(workspace, QStringLiteral("remote_personal_workspace"));
    if (is_private) {
        workspace_id = kPrivateWorkspaceId;
    }
    if (guid.isEmpty()) {
        return;
    }
    DesktopWorkspaceContextRecord context;
    context.global_account_guid = guid;
    context.kind = is_private ? DesktopWorkspaceContextKind::private_ : DesktopWorkspaceContextKind::team;
    context.workspace_id = workspace_id;
    context.display_name =
        json_string_or(workspace, QStringLiteral("name"), workspace.value(QStringLiteral("team_name")).toString());
    if (context.display_name.isEmpty() && is_private) {
        context.display_name = QStringLiteral("Private workspace");
    }
    context.home_vertical = normalize_vertical_code(json_trimmed(workspace, QStringLiteral("home_vertical")));
    context.home_app_host = json_trimmed(workspace, QStringLiteral("home_app_host"));
    context.home_vertical_display_name = workspace.value(QStringLiteral("home_vertical_display_name")).toString();
    context.current_vertical = current_vertical_of(workspace);
    context.open_url = normalize_app_host_url(workspace.value(QStringLiteral("open_url")).toString());
    context.remote_access = json_true(workspace, QStringLiteral("remote_team_access")) ||
                            json_true(workspace, QStringLiteral("remote_workspace_access")) ||
                            json_true(workspace, QStringLiteral("remote_personal_workspace")) ||
                            (!context.home_vertical.isEmpty() && !context.current_vertical.isEmpty() &&
                             context.home_vertical != context.current_vertical);
    const QJsonValue ready = workspace.value(QStringLiteral("access_ready"));
    context.access_ready = ready.isBool() ? ready.toBool() : true;
    context.updated_at = 0;

    const QUrl host_url = normalize_app_host_url(context.home_app_host);
    if (!context.home_vertical.isEmpty() && !host_url.isEmpty() && address_allowed(host_url)) {
        DesktopVerticalEndpointRecord row;
        row.vertical_code = context.home_vertical;
        row.display_name = context.home_vertical_display_name;
        row.app_base_url = host_url;
        row.api_base_url = host_url;
        store_->save_vertical_endpoint(row);
    }
    store_->save_workspace_context(context);
}

} // namespace zorvan::desktop
