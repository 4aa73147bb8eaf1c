#include "native_client/cloud_transfer_client.h"

#include "native_client/http_failure.h"
#include "native_client/serialized_http_client.h"
#include "native_client/session_cookie.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrlQuery>
#include <QUuid>

namespace zorvan::native {

namespace {

constexpr std::int64_t kReplyLimitBytes = 2 * 1024 * 1024;
const QString kCollectionPath = QStringLiteral("/api/v1/cloud-transfers");

QString translated(const char* text) { return QCoreApplication::translate("CloudTransferClient", text); }

CloudTransferClientResult refused(const QString& code, const QString& message, bool authentication_required = false)
{
    CloudTransferClientResult result;
    result.error_code = code;
    result.error_message = message;
    result.authentication_required = authentication_required;
    return result;
}

bool is_loopback_name(const QString& host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") || host == QLatin1String("localhost");
}

bool usable_endpoint(const QUrl& url, bool allow_local_http)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasFragment()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return true;
    }
    return scheme == QLatin1String("http") && allow_local_http && is_loopback_name(url.host().toLower());
}

// Numbers as their integer value, strings as they are; anything else, and empty texts, are left out.
QUrlQuery query_of(const QJsonObject& query)
{
    QUrlQuery items;
    for (auto it = query.begin(); it != query.end(); ++it) { // QJsonObject iterates in ascending key order
        QString text;
        if (it.value().isDouble()) {
            text = QString::number(it.value().toInteger());
        } else if (it.value().isString()) {
            text = it.value().toString();
        }
        if (!text.isEmpty()) {
            items.addQueryItem(it.key(), text);
        }
    }
    return items;
}

} // namespace

QString cloud_transfer_scope(const QString& workspace_id)
{
    return workspace_id == QLatin1String("private") ? QStringLiteral("private_workspace") : workspace_id;
}

bool is_cloud_transfer_id(const QString& text)
{
    const QUuid id = QUuid::fromString(text);
    return !id.isNull() && id.toString(QUuid::WithoutBraces).compare(text, Qt::CaseInsensitive) == 0;
}

CloudTransferClient::CloudTransferClient(CloudTransferClientConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)), lane_(make_serialized_http_client())
{
}

CloudTransferClient::~CloudTransferClient() = default;

CloudTransferClientResult CloudTransferClient::options(const QString& workspace_id)
{
    return send_request(QStringLiteral("GET"), kCollectionPath + QStringLiteral("/options"),
                        {{QStringLiteral("workspace_id"), cloud_transfer_scope(workspace_id)}}, {}, false);
}

CloudTransferClientResult CloudTransferClient::list(const QJsonObject& filter)
{
    QJsonObject query;
    for (const char* key : {"workspace_id", "cleanup_state", "cursor", "limit", "sort"}) {
        const QString name = QString::fromLatin1(key);
        if (filter.contains(name)) {
            query.insert(name, filter.value(name));
        }
    }
    // Read as a string: a value of another type becomes empty and is left out.
    if (query.contains(QStringLiteral("workspace_id"))) {
        query.insert(QStringLiteral("workspace_id"),
                     cloud_transfer_scope(query.value(QStringLiteral("workspace_id")).toString()));
    }
    return send_request(QStringLiteral("GET"), kCollectionPath, query, {}, true);
}

CloudTransferClientResult CloudTransferClient::get(const QString& transfer_id, const QString& workspace_id)
{
    return transfer_request(QStringLiteral("GET"), transfer_id, workspace_id, QString(), {});
}

CloudTransferClientResult CloudTransferClient::rename(const QString& transfer_id, const QString& workspace_id,
                                                      const QString& friendly_name)
{
    return transfer_request(QStringLiteral("POST"), transfer_id, workspace_id, QStringLiteral("/name"),
                            {{QStringLiteral("friendly_name"), friendly_name}});
}

CloudTransferClientResult CloudTransferClient::extend_expiry(const QString& transfer_id, const QString& workspace_id,
                                                             std::int64_t expires_at)
{
    return transfer_request(QStringLiteral("POST"), transfer_id, workspace_id, QStringLiteral("/expiry"),
                            {{QStringLiteral("expires_at"), static_cast<qint64>(expires_at)}});
}

CloudTransferClientResult CloudTransferClient::revoke(const QString& transfer_id, const QString& workspace_id)
{
    return transfer_request(QStringLiteral("DELETE"), transfer_id, workspace_id, QString(), {});
}

CloudTransferClientResult CloudTransferClient::transfer_request(const QString& verb, const QString& transfer_id,
                                                                const QString& workspace_id, const QString& suffix,
                                                                const QJsonObject& body)
{
    if (!is_cloud_transfer_id(transfer_id)) {
        return refused(QStringLiteral("invalid_request"), translated("Choose a valid Cloud transfer."));
    }
    return send_request(verb, kCollectionPath + QLatin1Char('/') + transfer_id + suffix,
                        {{QStringLiteral("workspace_id"), cloud_transfer_scope(workspace_id)}}, body, true);
}

CloudTransferClientResult CloudTransferClient::send_request(const QString& verb, const QString& path,
                                                            const QJsonObject& query, const QJsonObject& body,
                                                            bool session_needed)
{
    if (!usable_endpoint(config_.base_url, config_.allow_local_http)) {
        return refused(QStringLiteral("endpoint_unavailable"), translated("Cloud transfer service is unavailable."));
    }
    if (session_needed && config_.session_cookie.isEmpty()) {
        return refused(QStringLiteral("authentication_required"), translated("Sign in to manage Cloud transfers."), true);
    }

    QUrl url = config_.base_url;
    url.setPath(path);
    url.setQuery(query_of(query));
    QNetworkRequest request(url);
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Accept", "application/json");
    const bool sent_cookie = !config_.session_cookie.isEmpty();
    if (sent_cookie) {
        request.setRawHeader("Cookie", QByteArrayLiteral("zv_sid=") + config_.session_cookie.toUtf8());
    }

    NativeHttpResponse response;
    if (verb == QLatin1String("GET")) {
        response = lane_->get(request, config_.timeout_ms, kReplyLimitBytes);
    } else if (verb == QLatin1String("DELETE")) {
        response = lane_->delete_resource(request, config_.timeout_ms, kReplyLimitBytes);
    } else {
        request.setRawHeader("Content-Type", "application/json");
        response = lane_->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact), config_.timeout_ms,
                               kReplyLimitBytes);
    }

    if (sent_cookie) {
        const QString rotated = session_cookie_from_set_cookie(response.raw_headers);
        if (!rotated.isEmpty() && rotated != config_.session_cookie) {
            config_.session_cookie = rotated;
            if (config_.session_cookie_rotated) {
                config_.session_cookie_rotated(rotated);
            }
        }
    }

    CloudTransferClientResult result;
    result.http_status = response.status;
    result.authentication_required = response.status == 401;
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    const bool transported = response.network_error == 0;
    const bool success_status = response.status >= 200 && response.status <= 299;
    if (transported && success_status && document.isObject()) {
        result.ok = true;
        result.payload = document.object();
        return result;
    }
    if (transported && response.status == 204 && response.body.isEmpty()) {
        result.ok = true;
        return result;
    }
    const HttpFailureInfo failure = classify_http_failure(response.status, response.body, QByteArray(), QByteArray(),
                                                          translated("Cloud transfer request failed. Try again."));
    result.error_code = failure.error_code.isEmpty() ? QStringLiteral("cloud_transfer_request_failed")
                                                     : failure.error_code;
    result.error_message = failure.message;
    return result;
}

} // namespace zorvan::native
