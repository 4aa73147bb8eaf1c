// The Cloud transfer management API: options, the paged list, and reading, renaming, moving the
// expiry of and revoking one transfer. Every call but options needs a signed-in session.

#include "service/cloud_transfer_state.h"
#include "service/session_state.h"
#include "service/test_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <algorithm>

namespace zorvan::test_support {

namespace {

const QString kCollection = QStringLiteral("/api/v1/cloud-transfers");
constexpr int kDefaultPageSize = 20;
constexpr int kMaxPageSize = 100;

using Sessions = std::shared_ptr<SessionServiceState>;
using Transfers = std::shared_ptr<CloudTransferServiceState>;

CannedReply error_reply(int status, const char* code, const char* message)
{
    return json_reply(status, {{"error", code}, {"message", message}});
}

bool sorted_before(const QJsonObject& a, const QJsonObject& b, const QString& sort)
{
    if (sort == QLatin1String("expiry")) return a.value("expires_at").toInteger() < b.value("expires_at").toInteger();
    if (sort == QLatin1String("size")) return a.value("logical_bytes").toInteger() > b.value("logical_bytes").toInteger();
    if (sort == QLatin1String("name")) return a.value("friendly_name").toString() < b.value("friendly_name").toString();
    if (sort == QLatin1String("name_desc")) {
        return a.value("friendly_name").toString() > b.value("friendly_name").toString();
    }
    return a.value("created_at").toInteger() > b.value("created_at").toInteger(); // "recent"
}

CannedReply list(const RecordedRequest& request, CloudTransferServiceState& state, const StandInAccount& account)
{
    const QString workspace = request.query.queryItemValue(QStringLiteral("workspace_id"));
    const QString cleanup = request.query.queryItemValue(QStringLiteral("cleanup_state"));
    const QString sort = request.query.queryItemValue(QStringLiteral("sort"));
    bool limit_ok = true;
    int limit = kDefaultPageSize;
    if (request.query.hasQueryItem(QStringLiteral("limit"))) {
        limit = request.query.queryItemValue(QStringLiteral("limit")).toInt(&limit_ok);
    }
    bool cursor_ok = true;
    const int offset = request.query.hasQueryItem(QStringLiteral("cursor"))
                           ? request.query.queryItemValue(QStringLiteral("cursor")).toInt(&cursor_ok)
                           : 0;
    if (!limit_ok || limit < 1 || limit > kMaxPageSize || !cursor_ok || offset < 0) {
        return error_reply(400, "invalid_request", "The page request is invalid.");
    }
    QList<QJsonObject> matching;
    for (const CloudStandInTransfer& transfer : state.transfers) {
        if (transfer.owner == account.username && (workspace.isEmpty() || transfer.workspace_id == workspace) &&
            (cleanup.isEmpty() || transfer.record.value("cleanup_state").toString() == cleanup)) {
            matching.append(transfer.record);
        }
    }
    std::stable_sort(matching.begin(), matching.end(),
                     [&](const QJsonObject& a, const QJsonObject& b) { return sorted_before(a, b, sort); });
    QJsonArray items;
    for (int i = offset; i < std::min<int>(offset + limit, static_cast<int>(matching.size())); ++i) {
        items.append(matching.at(i));
    }
    QJsonObject page{{"items", items}};
    if (offset + limit < matching.size()) {
        page.insert("cursor", QString::number(offset + limit));
    }
    return json_reply(200, page);
}

// "/api/v1/cloud-transfers/<id>[/name|/expiry]" for a transfer of this account and workspace.
CannedReply one_transfer(const RecordedRequest& request, CloudTransferServiceState& state,
                         const StandInAccount& account)
{
    const QStringList parts = request.path.mid(kCollection.size() + 1).split(QLatin1Char('/'));
    CloudStandInTransfer* transfer = state.find(parts.value(0));
    const QString workspace = request.query.queryItemValue(QStringLiteral("workspace_id"));
    if (transfer == nullptr || transfer->owner != account.username ||
        (!workspace.isEmpty() && transfer->workspace_id != workspace)) {
        return error_reply(404, "not_found", "That Cloud transfer does not exist.");
    }
    const QString action = parts.value(1);
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (request.method == "DELETE" && action.isEmpty()) {
        const QJsonValue id = transfer->record.value("transfer_id");
        state.transfers.removeIf([&](const CloudStandInTransfer& t) { return t.record.value("transfer_id") == id; });
        return CannedReply{204, {}, {}, {}};
    }
    if (request.method == "POST" && action == QLatin1String("name")) {
        const QString name = body.value("friendly_name").toString().trimmed();
        if (name.isEmpty() || name.size() > 200) {
            return error_reply(400, "invalid_name", "Choose a name of 1 to 200 characters.");
        }
        transfer->record.insert("friendly_name", name);
    } else if (request.method == "POST" && action == QLatin1String("expiry")) {
        const QJsonValue expires = body.value("expires_at");
        if (!expires.isDouble() || expires.toInteger() <= transfer->record.value("created_at").toInteger()) {
            return error_reply(400, "invalid_expiry", "Choose an expiry after the transfer was created.");
        }
        transfer->record.insert("expires_at", expires.toInteger());
    } else if (!(request.method == "GET" && action.isEmpty())) {
        return error_reply(404, "not_found", "Unknown path.");
    }
    return json_reply(200, {{"transfer", transfer->record}});
}

using TransferHandler =
    std::function<CannedReply(const RecordedRequest&, CloudTransferServiceState&, const StandInAccount&)>;

EndpointHandler signed_in(const Sessions& sessions, const Transfers& transfers, TransferHandler handler)
{
    return [sessions, transfers, handler](const RecordedRequest& request, ServiceState&) {
        return with_session(request, *sessions, [&](StandInAccount& account, StandInSession&) {
            std::lock_guard lock(transfers->mutex);
            return handler(request, *transfers, account);
        });
    };
}

} // namespace

QString CloudTransferServiceState::add_transfer(const QString& owner, const QString& workspace_id, QJsonObject record)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record.insert("transfer_id", id);
    transfers.append({owner, workspace_id, record});
    return id;
}

CloudStandInTransfer* CloudTransferServiceState::find(const QString& transfer_id)
{
    for (CloudStandInTransfer& transfer : transfers) {
        if (transfer.record.value("transfer_id").toString().compare(transfer_id, Qt::CaseInsensitive) == 0) {
            return &transfer;
        }
    }
    return nullptr;
}

void install_cloud_transfer_endpoints(ServiceRoutes& routes, const Sessions& sessions, const Transfers& transfers)
{
    routes.add("GET", kCollection + QStringLiteral("/options"), [transfers](const RecordedRequest& request,
                                                                          ServiceState&) {
        std::lock_guard lock(transfers->mutex);
        const QString workspace = request.query.queryItemValue(QStringLiteral("workspace_id"));
        const QJsonObject options = transfers->options.value(
            workspace, QJsonObject{{"max_expiry_days", 30}, {"password_supported", true}, {"workspace_id", workspace}});
        return json_reply(200, options);
    });
    routes.add("GET", kCollection, signed_in(sessions, transfers, list));
    for (const QByteArray method : {"GET", "POST", "DELETE"}) {
        routes.add_prefix(method, kCollection + QLatin1Char('/'), signed_in(sessions, transfers, one_transfer));
    }
}

} // namespace zorvan::test_support
