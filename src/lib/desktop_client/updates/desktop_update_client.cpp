// The release client itself: its construction and configuration, the release API's requests (the latest
// release of the running build and a download ticket for one asset) and how their failures read.
#include "desktop_client/updates/desktop_update_client.h"

#include "core/logging.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/updates/desktop_update_client_detail.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

#include <cmath>

namespace zorvan::desktop {

namespace {

const QString kLatestReleasePath = QStringLiteral("/api/v1/components/releases/latest");
const QString kDownloadTicketPath = QStringLiteral("/api/v1/components/releases/download-ticket");
const QString kDefaultSiteUrl = QString::fromLatin1(kDesktopProductionSiteUrl);
constexpr int kPollIntervalMs = 25;

} // namespace

namespace update_client_detail {

bool is_sha256_hex(const QString& text) {
    if (text.size() != 64) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) {
            return false;
        }
    }
    return true;
}

void run_cancellable_wait(QEventLoop& loop, QNetworkReply* reply, QTimer& deadline, int timeout_ms,
                          const UpdateContinuePredicate& should_continue, const std::function<void()>& abort_work) {
    QTimer poll;
    poll.setInterval(kPollIntervalMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!may_continue(should_continue)) {
            abort_work();
        }
    });
    deadline.start(timeout_ms);
    if (!may_continue(should_continue)) {
        abort_work();
    } else if (!reply->isFinished()) {
        poll.start();
        loop.exec();
    }
    poll.stop();
}

} // namespace update_client_detail

using namespace update_client_detail;

namespace {

QString json_text(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString().trimmed() : QString();
}

std::int64_t json_integer(const QJsonObject& object, const QString& key, std::int64_t fallback) {
    const QJsonValue value = object.value(key);
    if (value.isDouble()) {
        return static_cast<std::int64_t>(std::trunc(value.toDouble()));
    }
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : fallback;
    }
    return fallback;
}

bool json_bool(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

QJsonObject parse_object(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    return error.error == QJsonParseError::NoError && document.isObject() ? document.object() : QJsonObject();
}

QUrl api_url(const QUrl& site, const QString& path) {
    // An absolute path replaces the base's own path: requests go to the origin's root.
    return site.resolved(QUrl(path));
}

struct WaitOutcome {
    bool aborted = false;
    QByteArray body;
};

WaitOutcome wait_for_reply(QNetworkReply* reply, int timeout_ms, const UpdateContinuePredicate& should_continue) {
    WaitOutcome outcome;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    const auto abort_work = [&] {
        if (!outcome.aborted) {
            outcome.aborted = true;
            reply->abort();
            loop.quit();
        }
    };
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    run_cancellable_wait(loop, reply, deadline, timeout_ms, should_continue, abort_work);
    if (outcome.aborted) {
        return outcome;
    }
    if (!reply->isFinished()) {
        reply->abort();
    }
    outcome.body = reply->readAll();
    return outcome;
}

DesktopUpdateAsset read_asset(const QJsonObject& object) {
    DesktopUpdateAsset asset;
    asset.asset_id = json_text(object, QStringLiteral("asset_id"));
    asset.asset_role = json_text(object, QStringLiteral("asset_role")).toLower();
    asset.filename = json_text(object, QStringLiteral("filename"));
    asset.display_label = json_text(object, QStringLiteral("display_label"));
    asset.content_type = json_text(object, QStringLiteral("content_type"));
    asset.byte_size = json_integer(object, QStringLiteral("byte_size"), 0);
    asset.sha256 = json_text(object, QStringLiteral("sha256")).toLower();
    const QJsonValue metadata = object.value(QStringLiteral("metadata"));
    asset.metadata = metadata.isObject() ? metadata.toObject() : QJsonObject();
    return asset;
}

// One release-API request: sent, waited for, logged and judged up to the reply's body.
struct ApiReply {
    bool cancelled = false;
    std::int32_t status = 0;
    QJsonObject response;
    std::optional<std::pair<DesktopUpdateErrorCode, QString>> failure;
};

ApiReply run_api_request(QNetworkAccessManager* manager, const char* op, const QNetworkRequest& request,
                         const std::optional<QByteArray>& post_body, int timeout_ms,
                         const UpdateContinuePredicate& should_continue, const QString& status_fallback,
                         const QString& invalid_body_message) {
    ApiReply result;
    QElapsedTimer clock;
    clock.start();
    QNetworkReply* reply = post_body ? manager->post(request, *post_body) : manager->get(request);
    const WaitOutcome waited = wait_for_reply(reply, timeout_ms, should_continue);
    reply->deleteLater();
    if (waited.aborted || !may_continue(should_continue)) {
        result.cancelled = true;
        return result;
    }
    result.status = reply_status(reply);
    result.response = parse_object(waited.body);
    ZV_LOG_INFO("desktop_update http op={} endpoint={} status={} network_error={} elapsed_ms={}", op,
                log_text(request.url()), result.status, static_cast<int>(reply->error()),
                static_cast<std::int64_t>(clock.elapsed()));
    if (reply->error() != QNetworkReply::NoError && result.status == 0) {
        result.failure = {DesktopUpdateErrorCode::network_error, reply->errorString()};
    } else if (result.status < 200 || result.status > 299) {
        result.failure = {update_status_error_code(result.status),
                          update_http_error(result.response, result.status, status_fallback)};
    } else if (result.response.isEmpty()) {
        result.failure = {DesktopUpdateErrorCode::invalid_response, invalid_body_message};
    }
    return result;
}

// Keeps the reply's status and body in the result; a failed result when the reply failed.
template <typename Result>
std::optional<Result> take_api_reply(Result& result, const ApiReply& reply) {
    if (reply.cancelled) {
        return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    result.http_status = reply.status;
    result.response = reply.response;
    if (reply.failure) {
        return failure(result, reply.failure->first, reply.failure->second);
    }
    return std::nullopt;
}

} // namespace

DesktopUpdateClient::DesktopUpdateClient(DesktopUpdateClientConfig config, QNetworkAccessManager* manager,
                                         QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      own_manager_(new QNetworkAccessManager(this)),
      manager_(manager != nullptr ? manager : own_manager_) {}

DesktopUpdateClient::~DesktopUpdateClient() = default;

DesktopUpdateClientConfig default_desktop_update_client_config(const std::optional<DesktopConfig>& config) {
    DesktopUpdateClientConfig result;
    if (config) {
        result.site_base_url =
            config->bootstrap_api_base_url.isEmpty() ? config->bootstrap_app_base_url : config->bootstrap_api_base_url;
        result.request_timeout_ms = config->network_timeout_ms;
        result.allow_local_http = config->allow_local_http;
    }
    if (result.site_base_url.isEmpty()) {
        result.site_base_url = QUrl(kDefaultSiteUrl);
    }
    return result;
}

std::optional<DesktopUpdateAsset> select_primary_update_asset(const DesktopUpdateCheckResult& result) {
    for (const DesktopUpdateAsset& asset : result.assets) {
        if (asset.asset_role == QLatin1String("primary")) {
            return asset;
        }
    }
    if (result.assets.size() == 1) {
        return result.assets.first();
    }
    return std::nullopt;
}

QString update_error_code_name(DesktopUpdateErrorCode code) {
    switch (code) {
    case DesktopUpdateErrorCode::none: return QStringLiteral("none");
    case DesktopUpdateErrorCode::unsupported: return QStringLiteral("unsupported");
    case DesktopUpdateErrorCode::invalid_request: return QStringLiteral("invalid_request");
    case DesktopUpdateErrorCode::network_error: return QStringLiteral("network_error");
    case DesktopUpdateErrorCode::server_error: return QStringLiteral("server_error");
    case DesktopUpdateErrorCode::rate_limited: return QStringLiteral("rate_limited");
    case DesktopUpdateErrorCode::not_found: return QStringLiteral("not_found");
    case DesktopUpdateErrorCode::invalid_response: return QStringLiteral("invalid_response");
    case DesktopUpdateErrorCode::no_installable_asset: return QStringLiteral("no_installable_asset");
    case DesktopUpdateErrorCode::file_error: return QStringLiteral("file_error");
    case DesktopUpdateErrorCode::checksum_mismatch: return QStringLiteral("checksum_mismatch");
    case DesktopUpdateErrorCode::size_mismatch: return QStringLiteral("size_mismatch");
    case DesktopUpdateErrorCode::handoff_failed: return QStringLiteral("handoff_failed");
    }
    return QStringLiteral("unknown");
}

DesktopUpdateErrorCode update_status_error_code(std::int32_t http_status) {
    if (http_status == 404) {
        return DesktopUpdateErrorCode::not_found;
    }
    if (http_status == 429) {
        return DesktopUpdateErrorCode::rate_limited;
    }
    return http_status < 500 ? DesktopUpdateErrorCode::invalid_request : DesktopUpdateErrorCode::server_error;
}

QString update_http_error(const QJsonObject& response, std::int32_t http_status, const QString& fallback) {
    for (const char* key : {"message", "error"}) {
        const QString text = json_text(response, QLatin1String(key));
        if (!text.isEmpty()) {
            return text;
        }
    }
    if (http_status == 429) {
        return QStringLiteral("Too many update requests. Try again later.");
    }
    if (http_status == 404) {
        return QStringLiteral("No published update was found for this build.");
    }
    return http_status < 500 ? fallback : QStringLiteral("The update service is temporarily unavailable.");
}

DesktopUpdateCheckResult DesktopUpdateClient::check_latest_release(const DesktopBuildMetadata& build,
                                                                   const UpdateContinuePredicate& should_continue) {
    DesktopUpdateCheckResult result;
    result.current_version_code = build.version_code;
    if (!may_continue(should_continue)) {
        return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    if (!supports_update_checks(build)) {
        return failure(result, DesktopUpdateErrorCode::unsupported,
                       QStringLiteral("This build does not use Zorvanta update checks."));
    }
    const QString component = update_component_code(build);
    if (component.isEmpty() || config_.site_base_url.isEmpty() || !config_.site_base_url.isValid()) {
        return failure(result, DesktopUpdateErrorCode::invalid_request,
                       QStringLiteral("This build cannot determine its update endpoint."));
    }

    QUrl url = api_url(config_.site_base_url, kLatestReleasePath);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("component_code"), component);
    query.addQueryItem(QStringLiteral("distribution_channel"), build.distribution_channel);
    query.addQueryItem(QStringLiteral("current_version_code"), QString::number(build.version_code));
    const QString package_kind = release_query_package_kind(build);
    if (!package_kind.isEmpty()) {
        query.addQueryItem(QStringLiteral("package_kind"), package_kind);
    }
    url.setQuery(query);

    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    const ApiReply reply = run_api_request(manager_, "latest", request, std::nullopt, config_.request_timeout_ms,
                                           should_continue, QStringLiteral("Could not check for updates."),
                                           QStringLiteral("The update service returned an invalid response."));
    if (auto failed = take_api_reply(result, reply)) {
        return *failed;
    }

    const QJsonObject& body = result.response;
    result.update_available = json_bool(body, QStringLiteral("update_available"));
    result.mandatory = json_bool(body, QStringLiteral("mandatory"));
    result.current_version_code = json_integer(body, QStringLiteral("current_version_code"), build.version_code);
    result.latest_version = json_text(body, QStringLiteral("latest_version"));
    result.latest_version_code = json_integer(body, QStringLiteral("latest_version_code"), 0);
    result.minimum_supported_version_code = json_integer(body, QStringLiteral("minimum_supported_version_code"), 0);
    result.release_notes_url = json_text(body, QStringLiteral("release_notes_url"));
    result.component_code = json_text(body, QStringLiteral("component_code"));
    result.distribution_channel = json_text(body, QStringLiteral("distribution_channel"));
    for (const QJsonValue& element : body.value(QStringLiteral("assets")).toArray()) {
        if (!may_continue(should_continue)) {
            return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
        }
        if (element.isObject()) {
            result.assets.append(read_asset(element.toObject()));
        }
    }
    if (result.update_available && result.mandatory && result.latest_version_code <= build.version_code) {
        return failure(result, DesktopUpdateErrorCode::invalid_response,
                       QStringLiteral("The update service returned an invalid mandatory update."));
    }
    result.ok = true;
    return result;
}

DesktopUpdateDownloadTicket DesktopUpdateClient::request_download_ticket(
    const DesktopBuildMetadata& build, const QString& asset_id, const UpdateContinuePredicate& should_continue) {
    DesktopUpdateDownloadTicket ticket;
    if (!may_continue(should_continue)) {
        return failure(ticket, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    if (!supports_self_hosted_updates(build)) {
        return failure(ticket, DesktopUpdateErrorCode::unsupported,
                       supports_package_manager_updates(build)
                           ? QStringLiteral("This build is updated by the system package manager.")
                           : QStringLiteral("This build does not use Zorvanta self-updates."));
    }
    if (asset_id.trimmed().isEmpty()) {
        return failure(ticket, DesktopUpdateErrorCode::invalid_request, QStringLiteral("Missing update asset."));
    }
    if (config_.site_base_url.isEmpty() || !config_.site_base_url.isValid()) {
        return failure(ticket, DesktopUpdateErrorCode::invalid_request,
                       QStringLiteral("This build cannot determine its update endpoint."));
    }

    const QUrl url = api_url(config_.site_base_url, kDownloadTicketPath);
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QJsonObject body{{QStringLiteral("asset_id"), asset_id},
                           {QStringLiteral("component_code"), update_component_code(build)},
                           {QStringLiteral("distribution_channel"), build.distribution_channel},
                           {QStringLiteral("current_version_code"), static_cast<qint64>(build.version_code)},
                           {QStringLiteral("desktop"), build.to_json()}};
    const ApiReply reply = run_api_request(
        manager_, "download_ticket", request, QJsonDocument(body).toJson(QJsonDocument::Compact),
        config_.request_timeout_ms, should_continue, QStringLiteral("Could not prepare the update download."),
        QStringLiteral("The update service returned an invalid download ticket."));
    if (auto failed = take_api_reply(ticket, reply)) {
        return *failed;
    }

    const QJsonObject& answer = ticket.response;
    ticket.asset_id = json_text(answer, QStringLiteral("asset_id"));
    ticket.download_url = QUrl(json_text(answer, QStringLiteral("download_url")));
    ticket.expires_at = QDateTime::fromString(json_text(answer, QStringLiteral("expires_at")), Qt::ISODateWithMs);
    ticket.expires_in_seconds = json_integer(answer, QStringLiteral("expires_in_seconds"), 0);
    ticket.sha256 = json_text(answer, QStringLiteral("sha256")).toLower();
    ticket.byte_size = json_integer(answer, QStringLiteral("byte_size"), 0);
    ticket.filename = safe_update_file_name(json_text(answer, QStringLiteral("filename")));
    if (ticket.asset_id.isEmpty() || !ticket.download_url.isValid() || ticket.download_url.isEmpty() ||
        !is_sha256_hex(ticket.sha256)) {
        return failure(ticket, DesktopUpdateErrorCode::invalid_response,
                       QStringLiteral("The update service returned an incomplete download ticket."));
    }
    ticket.ok = true;
    ticket.error = DesktopUpdateErrorCode::none;
    return ticket;
}

} // namespace zorvan::desktop
