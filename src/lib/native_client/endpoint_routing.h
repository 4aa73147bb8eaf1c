#pragma once

// Which base URLs the native sign-in client sends to: the bootstrap base until it knows better,
// an account's home, or the vertical the last sign-in named. In-memory only, no store; used on
// the thread of the session client that owns it.

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace zorvan::native {

struct NativeVerticalEndpoint {
    QString code;
    QUrl app_base_url;
    QUrl api_base_url;
    QUrl relay_ws_url;
    QUrl relay_http_url;
    bool resolved = false;
};

struct NativeAccountRouting {
    QString identifier_hash;
    QString global_account_guid;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    std::int64_t updated_at = 0;
};

struct NativeSessionRouting {
    QString global_account_guid;
    QString home_vertical;
    QString current_vertical;
    QUrl app_base_url;
    QUrl api_base_url;
    QString secure_store_key;
    bool remembered = false;
    std::int64_t session_expires_at = 0;
    std::int64_t updated_at = 0;
};

struct NativeWorkspaceContext {
    QString global_account_guid;
    std::int32_t kind = 0; // 0 private, 1 team
    QString workspace_id;
    QString display_name;
    QString home_vertical;
    QString home_app_host;
    QString current_vertical;
    bool access_ready = true;
    std::int64_t updated_at = 0;
};

inline constexpr char kBootstrapSessionStoreKey[] = "mobile.session.bootstrap";

// Lower-cased identifier, SHA-256 of its UTF-8, 64 hex digits; empty for an empty identifier.
QString identifier_hash(const QString& identifier);
QString session_store_key_for_vertical(const QString& vertical);
QUrl normalize_app_host(const QString& host);
NativeVerticalEndpoint make_vertical_endpoint(const QString& code, const QUrl& base_url, bool resolved);
QString json_text(const QJsonObject& object, const QString& key);
NativeWorkspaceContext workspace_context_from_json(const QString& global_account_id, const QJsonObject& workspace);

class NativeEndpointRouting {
public:
    explicit NativeEndpointRouting(QUrl bootstrap_base_url);

    NativeVerticalEndpoint default_endpoint() const;
    std::optional<NativeSessionRouting> session_routing() const;
    NativeVerticalEndpoint current_endpoint() const;
    NativeVerticalEndpoint endpoint_for_vertical(const QString& vertical) const;
    NativeVerticalEndpoint endpoint_for_identifier(const QString& identifier) const;
    NativeVerticalEndpoint endpoint_for_workspace(const NativeWorkspaceContext& workspace) const;

    void remember_account(const QString& identifier, const QJsonObject& reply);
    void remember_session(const QJsonObject& reply, const NativeVerticalEndpoint& endpoint, const QString& key,
                          bool remembered, std::int64_t session_expires_at);
    // No routing store exists: updates the in-memory record, then reports failure.
    bool persist_session_routing(const QJsonObject& reply, const NativeVerticalEndpoint& endpoint,
                                 const QString& key, bool remembered, std::int64_t session_expires_at,
                                 QString* error);
    bool forget_session_routing(QString* error);
    // Without a routing store there is nowhere to keep it.
    void remember_workspace_context(const QString& global_account_id, const QJsonObject& workspace);

private:
    // An endpoint from a reply's home host, or the bootstrap one when the host fails the address rule.
    NativeVerticalEndpoint endpoint_for_home_host(const QString& vertical, const QString& host) const;

    QUrl bootstrap_base_url_;
    QHash<QString, NativeAccountRouting> accounts_;
    std::optional<NativeSessionRouting> session_;
};

} // namespace zorvan::native
