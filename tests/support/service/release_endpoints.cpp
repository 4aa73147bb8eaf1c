// The release API: latest release per component, download tickets, and package downloads.

#include "service/test_service.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>

namespace zorvan::test_support {

namespace {

const QString kLatestPath = QStringLiteral("/api/v1/components/releases/latest");
const QString kTicketPath = QStringLiteral("/api/v1/components/releases/download-ticket");
const QString kDownloadPrefix = QStringLiteral("/downloads/");
constexpr qint64 kTicketLifetimeSeconds = 300;

CannedReply error_reply(int status, const char* code, const char* message) {
    return json_reply(status, {{"error", QString::fromLatin1(code)}, {"message", QString::fromLatin1(message)}});
}

CannedReply latest_release(const RecordedRequest& request, ServiceState& state) {
    const QString component = request.query.queryItemValue(QStringLiteral("component_code"));
    if (component.isEmpty()) {
        return error_reply(400, "invalid_request", "component_code is required.");
    }
    const auto found = state.latest_releases.constFind(component);
    if (found == state.latest_releases.constEnd()) {
        return error_reply(404, "not_found", "No published release for this component.");
    }
    return json_reply(200, found.value());
}

CannedReply download_ticket(const RecordedRequest& request, ServiceState& state) {
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    if (!document.isObject()) {
        return error_reply(400, "invalid_request", "The request body must be a JSON object.");
    }
    const QString asset_id = document.object().value(QStringLiteral("asset_id")).toString();
    const auto found = state.packages.constFind(asset_id);
    if (found == state.packages.constEnd()) {
        return error_reply(404, "not_found", "No such release asset.");
    }
    const PublishedPackage& package = found.value();
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    state.download_tokens.insert(token, asset_id);
    const QString true_sha256 =
        QString::fromLatin1(QCryptographicHash::hash(package.content, QCryptographicHash::Sha256).toHex());
    const QDateTime expires = QDateTime::currentDateTimeUtc().addSecs(kTicketLifetimeSeconds);
    return json_reply(
        200, {{"asset_id", asset_id},
              {"download_url",
               package.advertised_download_url.value_or(state.base_url.resolved(QUrl(kDownloadPrefix + token)).toString())},
              {"expires_at", expires.toString(Qt::ISODateWithMs)},
              {"expires_in_seconds", kTicketLifetimeSeconds},
              {"sha256", package.advertised_sha256.value_or(true_sha256)},
              {"byte_size", package.advertised_byte_size.value_or(package.content.size())},
              {"filename", package.filename}});
}

CannedReply download(const RecordedRequest& request, ServiceState& state) {
    const QString token = request.path.mid(kDownloadPrefix.size());
    const auto asset = state.download_tokens.constFind(token);
    if (asset == state.download_tokens.constEnd()) {
        return error_reply(404, "not_found", "Unknown download.");
    }
    return CannedReply{200, "application/octet-stream", state.packages.value(asset.value()).content, {}};
}

} // namespace

void install_release_endpoints(ServiceRoutes& routes) {
    routes.add("GET", kLatestPath, latest_release);
    routes.add("POST", kTicketPath, download_ticket);
    routes.add_prefix("GET", kDownloadPrefix, download);
}

} // namespace zorvan::test_support
