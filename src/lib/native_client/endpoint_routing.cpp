#include "native_client/endpoint_routing.h"

#include "crypto_hash/crypto_hash.h"
#include "native_client/address_rule.h"

#include <QDateTime>
#include <QRegularExpression>

namespace zorvan::native {

namespace {

std::int64_t now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

QString identifier_hash(const QString& identifier) {
    if (identifier.isEmpty()) {
        return QString();
    }
    return QString::fromLatin1(crypto::sha256(identifier.toLower().toUtf8()).toHex());
}

QString session_store_key_for_vertical(const QString& vertical) {
    static const QRegularExpression removed(QStringLiteral("[^a-z0-9_-]"));
    QString code = vertical.toLower();
    code.remove(removed);
    return code.isEmpty() ? QString::fromLatin1(kBootstrapSessionStoreKey) : QStringLiteral("mobile.session.") + code;
}

QUrl normalize_app_host(const QString& host) {
    if (host.isEmpty()) {
        return QUrl();
    }
    QString text = host;
    if (!text.contains(QLatin1String("://"))) {
        text.prepend(QLatin1String("https://"));
    }
    return QUrl(text, QUrl::TolerantMode).adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

NativeVerticalEndpoint make_vertical_endpoint(const QString& code, const QUrl& base_url, bool resolved) {
    NativeVerticalEndpoint endpoint;
    endpoint.code = code.toLower();
    endpoint.app_base_url = base_url;
    endpoint.api_base_url = base_url;
    endpoint.relay_http_url = base_url;
    QUrl ws = base_url;
    ws.setScheme(base_url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    endpoint.relay_ws_url = ws;
    endpoint.resolved = resolved;
    return endpoint;
}

QString json_text(const QJsonObject& object, const QString& key) {
    return object.value(key).toString().trimmed();
}

NativeWorkspaceContext workspace_context_from_json(const QString& global_account_id, const QJsonObject& workspace) {
    NativeWorkspaceContext context;
    context.global_account_guid = global_account_id;
    for (const char* key : {"workspace_id", "team_id", "id"}) {
        context.workspace_id = json_text(workspace, QLatin1String(key));
        if (!context.workspace_id.isEmpty()) {
            break;
        }
    }
    const QJsonValue private_flag = workspace.value(QStringLiteral("private_workspace"));
    context.kind = (private_flag.isBool() && private_flag.toBool())
                           || context.workspace_id == QLatin1String("private_workspace")
                       ? 0
                       : 1;
    context.display_name = json_text(workspace, QStringLiteral("display_name"));
    if (context.display_name.isEmpty()) {
        context.display_name = json_text(workspace, QStringLiteral("name"));
    }
    context.home_vertical = json_text(workspace, QStringLiteral("home_vertical")).toLower();
    context.current_vertical = json_text(workspace, QStringLiteral("current_vertical")).toLower();
    context.home_app_host = json_text(workspace, QStringLiteral("home_app_host"));
    const QJsonValue ready = workspace.value(QStringLiteral("access_ready"));
    context.access_ready = ready.isBool() ? ready.toBool() : true;
    context.updated_at = now_seconds();
    return context;
}

NativeEndpointRouting::NativeEndpointRouting(QUrl bootstrap_base_url)
    : bootstrap_base_url_(std::move(bootstrap_base_url)) {}

NativeVerticalEndpoint NativeEndpointRouting::default_endpoint() const {
    return make_vertical_endpoint(QString(), bootstrap_base_url_, false);
}

std::optional<NativeSessionRouting> NativeEndpointRouting::session_routing() const {
    return session_;
}

NativeVerticalEndpoint NativeEndpointRouting::current_endpoint() const {
    if (!session_) {
        return default_endpoint();
    }
    NativeVerticalEndpoint endpoint = make_vertical_endpoint(session_->current_vertical, session_->app_base_url, true);
    endpoint.api_base_url = session_->api_base_url.isEmpty() ? session_->app_base_url : session_->api_base_url;
    return endpoint;
}

NativeVerticalEndpoint NativeEndpointRouting::endpoint_for_vertical(const QString& vertical) const {
    return make_vertical_endpoint(vertical, bootstrap_base_url_, false);
}

NativeVerticalEndpoint NativeEndpointRouting::endpoint_for_home_host(const QString& vertical,
                                                                     const QString& host) const {
    const QUrl base = normalize_app_host(host);
    // The host comes from a service reply; the routing has no allow_local_http setting.
    if (!is_allowed_bootstrap_url(base, false)) {
        return default_endpoint();
    }
    return make_vertical_endpoint(vertical, base, true);
}

NativeVerticalEndpoint NativeEndpointRouting::endpoint_for_identifier(const QString& identifier) const {
    const auto found = accounts_.constFind(identifier_hash(identifier));
    if (found == accounts_.constEnd()) {
        return default_endpoint();
    }
    const NativeAccountRouting& account = found.value();
    NativeVerticalEndpoint endpoint = endpoint_for_vertical(account.home_vertical);
    if (!endpoint.resolved && !account.home_app_host.isEmpty()) {
        endpoint = endpoint_for_home_host(account.home_vertical, account.home_app_host);
    }
    return endpoint;
}

NativeVerticalEndpoint NativeEndpointRouting::endpoint_for_workspace(const NativeWorkspaceContext& workspace) const {
    if (workspace.kind != 0) {
        if (!workspace.home_vertical.isEmpty()) {
            const NativeVerticalEndpoint home = endpoint_for_vertical(workspace.home_vertical);
            if (home.resolved) {
                return home;
            }
        }
        if (!workspace.home_app_host.isEmpty()) {
            return endpoint_for_home_host(workspace.home_vertical, workspace.home_app_host);
        }
        if (workspace.home_vertical.isEmpty() && !workspace.current_vertical.isEmpty()) {
            const NativeVerticalEndpoint current = endpoint_for_vertical(workspace.current_vertical);
            if (current.resolved) {
                return current;
            }
        }
    }
    return current_endpoint();
}

void NativeEndpointRouting::remember_account(const QString& identifier, const QJsonObject& reply) {
    NativeAccountRouting account;
    account.identifier_hash = identifier_hash(identifier);
    account.global_account_guid = json_text(reply, QStringLiteral("global_account_guid"));
    account.home_vertical = json_text(reply, QStringLiteral("home_vertical")).toLower();
    account.home_app_host = json_text(reply, QStringLiteral("home_app_host"));
    account.home_vertical_display_name = json_text(reply, QStringLiteral("home_vertical_display_name"));
    account.updated_at = now_seconds();
    if (account.identifier_hash.isEmpty() || account.home_vertical.isEmpty()) {
        return;
    }
    accounts_.insert(account.identifier_hash, account);
}

void NativeEndpointRouting::remember_session(const QJsonObject& reply, const NativeVerticalEndpoint& endpoint,
                                             const QString& key, bool remembered, std::int64_t session_expires_at) {
    NativeSessionRouting session;
    session.global_account_guid = json_text(reply, QStringLiteral("global_account_guid"));
    session.home_vertical = json_text(reply, QStringLiteral("home_vertical")).toLower();
    session.current_vertical = json_text(reply, QStringLiteral("current_vertical")).toLower();
    if (session.current_vertical.isEmpty()) {
        session.current_vertical = endpoint.code;
    }
    session.app_base_url = endpoint.app_base_url;
    session.api_base_url = endpoint.api_base_url;
    session.secure_store_key = key.isEmpty() ? session_store_key_for_vertical(session.home_vertical) : key;
    session.remembered = remembered;
    session.session_expires_at = session_expires_at;
    session.updated_at = now_seconds();
    session_ = session;
}

bool NativeEndpointRouting::persist_session_routing(const QJsonObject& reply, const NativeVerticalEndpoint& endpoint,
                                                    const QString& key, bool remembered,
                                                    std::int64_t session_expires_at, QString* error) {
    remember_session(reply, endpoint, key, remembered, session_expires_at);
    if (error != nullptr) {
        *error = QStringLiteral("Routing store is unavailable");
    }
    return false;
}

bool NativeEndpointRouting::forget_session_routing(QString* error) {
    session_.reset();
    if (error != nullptr && !error->isEmpty()) {
        error->clear();
    }
    return true;
}

void NativeEndpointRouting::remember_workspace_context(const QString&, const QJsonObject&) {}

} // namespace zorvan::native
