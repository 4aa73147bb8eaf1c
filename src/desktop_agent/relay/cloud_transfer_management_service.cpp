#include "desktop_agent/relay/cloud_transfer_management_service.h"

#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_client/cloud_transfer_client.h"

#include <QJsonArray>
#include <QMetaObject>

#include <memory>

namespace zorvan::desktop::agent_detail {

namespace {

const QString kOptions = QStringLiteral("cloudTransfers.options");
const QString kList = QStringLiteral("cloudTransfers.list");
const QString kGet = QStringLiteral("cloudTransfers.get");
const QString kRename = QStringLiteral("cloudTransfers.rename");
const QString kRevoke = QStringLiteral("cloudTransfers.revoke");
const QString kExtendExpiry = QStringLiteral("cloudTransfers.extendExpiry");

QJsonObject error_answer(const QString& id, const char* code, const QString& message, bool retryable)
{
    return ipc::make_error_response(id, QString::fromLatin1(code), message, retryable);
}

QString string_param(const QJsonObject& params, const char* key)
{
    const QJsonValue value = params.value(QString::fromLatin1(key));
    return value.isString() ? value.toString() : QString();
}

// A decimal string or a number; anything else (and text that is not a number) is 0, and the service decides.
std::int64_t expiry_param(const QJsonObject& params)
{
    const QJsonValue value = params.value(QStringLiteral("expires_at"));
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return value.isDouble() ? value.toInteger() : 0;
}

QUrl active_api_base(const DesktopEndpointResolver* resolver)
{
    return resolver != nullptr ? resolver->active_endpoints().api_base_url : QUrl();
}

// Built on the worker, run once on the runtime thread.
struct Delivery {
    QString id;
    QString method;
    const AgentSessionState* session_state = nullptr;
    const DesktopEndpointResolver* endpoint_resolver = nullptr;
    QUrl api_base_url;
    QString session_cookie;
    std::function<void(const QString&)> rotation_handler;
    std::function<bool()> validity_guard;
    QString rotated_cookie;
    AgentIpcReply reply;
    QJsonObject payload;
    QString error_message;

    void run()
    {
        if (!reply) {
            return;
        }
        if (!session_cookie.isEmpty()) {
            const bool current = session_state != nullptr && session_state->signed_in && validity_guard &&
                                 validity_guard() && active_api_base(endpoint_resolver) == api_base_url;
            if (!current) {
                reply(error_answer(id, "stale_session", QStringLiteral("Cloud transfer request is no longer current."),
                                   true));
                return;
            }
        }
        if (!rotated_cookie.isEmpty() && rotation_handler) {
            rotation_handler(rotated_cookie);
        }
        if (error_message.isEmpty()) {
            QJsonObject result{{QStringLiteral("ok"), true}};
            if (method == kOptions) {
                result.insert(QStringLiteral("options"), payload);
            } else {
                result.insert(QStringLiteral("data"), cloud_transfer_management_data(payload));
            }
            reply(ipc::make_success_response(id, result));
            return;
        }
        reply(error_answer(id, "cloud_transfer_request_failed", error_message, true));
    }
};

native::CloudTransferClientResult run_operation(native::CloudTransferClient& client, const QString& method,
                                                const QJsonObject& params)
{
    const QString workspace_id = string_param(params, "workspace_id");
    const QString transfer_id = string_param(params, "transfer_id");
    if (method == kOptions) return client.options(workspace_id);
    if (method == kList) return client.list(params);
    if (method == kRename) return client.rename(transfer_id, workspace_id, string_param(params, "friendly_name"));
    if (method == kExtendExpiry) return client.extend_expiry(transfer_id, workspace_id, expiry_param(params));
    if (method == kRevoke) return client.revoke(transfer_id, workspace_id);
    return client.get(transfer_id, workspace_id);
}

} // namespace

QJsonObject cloud_transfer_management_record(const QJsonObject& source)
{
    static const QStringList kCopiedKeys = {
        QStringLiteral("friendly_name"), QStringLiteral("logical_bytes"),       QStringLiteral("retained_cipher_bytes"),
        QStringLiteral("accounted_bytes"), QStringLiteral("password_enabled"), QStringLiteral("upload_state"),
        QStringLiteral("delivery_state"), QStringLiteral("cleanup_state"),     QStringLiteral("created_at"),
        QStringLiteral("expires_at"),     QStringLiteral("upload_completed_at"),
    };
    QJsonObject record;
    const QJsonValue id = source.value(QStringLiteral("transfer_id"));
    if (id.isString()) {
        record.insert(QStringLiteral("id"), id);
    }
    for (const QString& key : kCopiedKeys) {
        if (source.contains(key)) {
            record.insert(key, source.value(key));
        }
    }
    return record;
}

QJsonObject cloud_transfer_management_data(const QJsonObject& payload)
{
    const QJsonValue items = payload.value(QStringLiteral("items"));
    if (items.isArray()) {
        QJsonArray transfers;
        for (const QJsonValue& item : items.toArray()) {
            if (item.isObject()) {
                transfers.append(cloud_transfer_management_record(item.toObject()));
            }
        }
        QJsonObject data{{QStringLiteral("transfers"), transfers}};
        if (payload.contains(QStringLiteral("cursor"))) {
            data.insert(QStringLiteral("cursor"), payload.value(QStringLiteral("cursor")));
        }
        return data;
    }
    const QJsonValue transfer = payload.value(QStringLiteral("transfer"));
    return {{QStringLiteral("transfer"),
             cloud_transfer_management_record(transfer.isObject() ? transfer.toObject() : payload)}};
}

AgentCloudTransferManagementService::AgentCloudTransferManagementService(Dependencies dependencies)
    : deps_(std::move(dependencies))
{
}

const QStringList& AgentCloudTransferManagementService::ipc_methods()
{
    static const QStringList methods = {kOptions, kList, kGet, kRename, kRevoke, kExtendExpiry};
    return methods;
}

void AgentCloudTransferManagementService::handle_ipc(const QJsonObject& request, AgentIpcReply respond)
{
    const QString id = ipc::request_id(request);
    const QString method = ipc::request_method(request);
    const QJsonObject params = ipc::request_params(request);
    const QString cookie = deps_.session_client != nullptr ? deps_.session_client->session_cookie() : QString();
    const bool signed_in = deps_.session_state != nullptr && deps_.session_state->signed_in;

    if (method != kOptions && (!signed_in || cookie.isEmpty())) {
        respond(error_answer(id, "authentication_required", QStringLiteral("Sign in to manage Cloud transfers."),
                             false));
        return;
    }
    if (method != kOptions && method != kList && !native::is_cloud_transfer_id(string_param(params, "transfer_id"))) {
        respond(error_answer(id, "invalid_request", QStringLiteral("A transfer is required."), false));
        return;
    }
    const QUrl api_base_url = active_api_base(deps_.endpoint_resolver);
    const QString scheme = api_base_url.scheme();
    if (!api_base_url.isValid() || scheme.isEmpty() || api_base_url.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        respond(error_answer(id, "endpoint_unavailable", QStringLiteral("Cloud transfer service is unavailable."),
                             true));
        return;
    }

    auto delivery = std::make_shared<Delivery>();
    delivery->id = id;
    delivery->method = method;
    delivery->session_state = deps_.session_state;
    delivery->endpoint_resolver = deps_.endpoint_resolver;
    delivery->api_base_url = api_base_url;
    delivery->session_cookie = signed_in ? cookie : QString();
    if (deps_.session_cookie_rotation_handler) {
        delivery->rotation_handler = deps_.session_cookie_rotation_handler();
    }
    if (deps_.session_cookie_rotation_validity_guard) {
        delivery->validity_guard = deps_.session_cookie_rotation_validity_guard();
    }
    const auto held = std::make_shared<AgentIpcReply>(std::move(respond));
    QPointer<QObject> reply_context = deps_.reply_context;
    const int timeout_ms = deps_.request_timeout_ms;

    const bool queued = submit_blocking_job(deps_.blocking_workers, [delivery, held, reply_context, params,
                                                                     timeout_ms] {
        delivery->reply = take_reply(held);
        native::CloudTransferClientConfig config;
        config.base_url = delivery->api_base_url;
        config.session_cookie = delivery->session_cookie;
        config.timeout_ms = timeout_ms;
        config.allow_local_http = delivery->api_base_url.scheme() == QLatin1String("http");
        config.session_cookie_rotated = [delivery](const QString& cookie) { delivery->rotated_cookie = cookie; };
        {
            native::CloudTransferClient client(std::move(config));
            const native::CloudTransferClientResult result = run_operation(client, delivery->method, params);
            delivery->payload = result.payload;
            if (!result.ok) {
                delivery->error_message = result.error_message.isEmpty()
                                              ? QStringLiteral("Cloud transfer service returned an invalid response.")
                                              : result.error_message;
            }
        }
        // A stopping runtime has no command object left: the answer is dropped, not delivered.
        if (reply_context) {
            QMetaObject::invokeMethod(reply_context.data(), [delivery] { delivery->run(); }, Qt::QueuedConnection);
        }
    });
    if (!queued) {
        if (AgentIpcReply reply = take_reply(held)) {
            reply(error_answer(id, "busy", QStringLiteral("Cloud transfer request could not be queued."), true));
        }
    }
}

} // namespace zorvan::desktop::agent_detail
