#pragma once

// Which service endpoints to use for the session, a login identifier, a vertical or a
// workspace, and what the service says about an account's routing, written to the state
// database. Never talks to the network and never touches a secret. Used on the thread that
// owns its state store; keeps no cache.

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/state/desktop_state_records.h"
#include "desktop_client/state/desktop_state_text.h" // normalize_vertical_code, shared with the store

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace zorvan::desktop {

class SqliteDesktopStateStore;

struct DesktopEndpoints {
    QString vertical_code;
    QUrl app_base_url;
    QUrl api_base_url;
    QUrl relay_ws_url;
    QUrl relay_http_route;
    bool from_config = false;
    bool from_state = false;
};

DesktopEndpoints make_desktop_endpoints(const QString& vertical_code, const QUrl& app_url, const QUrl& api_url);

class DesktopEndpointResolver {
public:
    // The store may be null: then nothing is read or written.
    DesktopEndpointResolver(DesktopEndpointConfig config, SqliteDesktopStateStore* store);

    std::optional<DesktopActiveSessionRecord> active_session() const;
    void set_active_session_override(std::optional<DesktopActiveSessionRecord> session);
    void clear_session_override();
    void clear_active_session();
    QString active_session_cookie_key() const;

    DesktopEndpoints bootstrap_endpoints() const;
    DesktopEndpoints endpoints_for_vertical(const QString& vertical_code) const;
    DesktopEndpoints endpoints_for_login_identifier(const QString& identifier) const;
    DesktopEndpoints endpoints_for_workspace(const DesktopWorkspaceContextRecord& context) const;
    DesktopEndpoints active_endpoints() const;

    std::optional<DesktopAccountHomeRecord> account_home_for_identifier(const QString& identifier) const;

    relay::RelayClientConfig relay_client_config_for_vertical(const QString& vertical_code,
                                                              const QString& session_cookie) const;
    relay::RelayClientConfig relay_client_config_for_workspace(const DesktopWorkspaceContextRecord& context,
                                                               const QString& session_cookie) const;

    void remember_account(const QString& identifier, const QJsonObject& response);
    bool repair_active_session(const QJsonObject& response, const QUrl& app_url, const QUrl& api_url,
                               const QString& cookie_key, std::optional<bool> remembered,
                               std::int64_t session_expires_at, std::int64_t last_validated_at);
    void save_login_session(const QString& identifier, const QUrl& app_url, const QUrl& api_url,
                            const QString& cookie_key, bool remembered, std::int64_t session_expires_at,
                            std::int64_t last_validated_at);
    void remember_workspace_context(const QString& fallback_account_id, const QJsonObject& workspace);

private:
    std::optional<DesktopActiveSessionRecord> stored_session() const;
    // Addresses the service sent pass the same rule as configured ones before they are used.
    bool address_allowed(const QUrl& url) const;
    relay::RelayClientConfig relay_client_config(const DesktopEndpoints& endpoints,
                                                 const QString& session_cookie) const;

    DesktopEndpointConfig config_;
    SqliteDesktopStateStore* store_;
    bool has_session_override_ = false;
    std::optional<DesktopActiveSessionRecord> session_override_;
};

// Adds "https://" to a bare host; leaves a URL with a scheme as it is. Callers that use the
// result as an address check it against the configured address rule.
QUrl normalize_app_host_url(const QString& text);
QString session_cookie_key(const QString& vertical_code);
QJsonObject account_routing_object(const QJsonObject& response);
QString json_string_or(const QJsonObject& object, const QString& key, const QString& fallback);

} // namespace zorvan::desktop
