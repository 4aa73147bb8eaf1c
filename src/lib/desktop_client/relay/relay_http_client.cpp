#include "desktop_client/relay/relay_http_client.h"

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/relay/relay_single_link.h"
#include "native_client/http_failure.h"
#include "native_client/session_cookie.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvan::desktop::relay {

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0; // 2^53 - 1
constexpr std::int64_t kMaxRetryAfterSeconds = 2147483;
constexpr std::int64_t kMaxRetryAfterMs = 2147483647;
constexpr int kSingleDescriptorMinBytes = 41;
constexpr int kSingleDescriptorMaxBytes = 16424;
constexpr char kRelayFailureFallback[] = "Relay request failed.";
const QString kSingleLinksPath = QStringLiteral("/api/v1/relay-single-links/");

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

QString string_member(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// A JSON number with an exact integer value, else 0.
std::int64_t exact_integer_member(const QJsonObject& object, const char* key) {
    return relay_json_integer(object.value(QLatin1String(key))).value_or(0);
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

template <typename Result>
Result local_refusal() {
    Result result;
    result.error = QStringLiteral("invalid_relay_single_link");
    result.error_category = RelayErrorCategory::invalid_transition;
    return result;
}

} // namespace

std::optional<std::int64_t> json_safe_integer(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::trunc(number) || number < 0 || number > kMaxSafeInteger) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

std::optional<std::int64_t> json_positive_integer(const QJsonValue& value) {
    const auto number = json_safe_integer(value);
    if (!number || *number <= 0) return std::nullopt;
    return number;
}

std::optional<std::int32_t> max_concurrent_streams_from_json(const QJsonValue& value) {
    const auto number = json_safe_integer(value);
    if (!number || *number < 1 || *number > 256) return std::nullopt;
    return static_cast<std::int32_t>(*number);
}

std::optional<std::int64_t> canonical_decimal_int64(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    const QString text = value.toString();
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok, 10);
    if (!ok || number < 0 || QString::number(number) != text) return std::nullopt;
    return number;
}

bool is_trimmed_nonempty_string(const QJsonValue& value) {
    return value.isString() && !value.toString().isEmpty() && value.toString() == value.toString().trimmed();
}

std::optional<QByteArray> decode_base64url_field(const QJsonValue& value, int minimum, int maximum) {
    if (!value.isString() || minimum < 0 || minimum > maximum) return std::nullopt;
    const QString text = value.toString();
    const std::int64_t longest = 4 * ((static_cast<std::int64_t>(maximum) + 2) / 3);
    if (text.isEmpty() || text.size() > longest) return std::nullopt;
    const QByteArray bytes = decode_base64url_strict(text);
    if (bytes.isEmpty() || bytes.size() < minimum || bytes.size() > maximum) return std::nullopt;
    return bytes;
}

std::optional<QUrl> relay_socket_url_from_json(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    QUrl url(value.toString(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || scheme.isEmpty() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment()) {
        return std::nullopt;
    }
    if (scheme == QLatin1String("http")) {
        url.setScheme(QStringLiteral("ws"));
    } else if (scheme == QLatin1String("https")) {
        url.setScheme(QStringLiteral("wss"));
    } else if (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) {
        return std::nullopt;
    }
    return url;
}

QUrl relay_route_url(const QString& text, const QUrl& base_url) {
    if (text.isEmpty()) return {};
    QString route = text;
    if (!route.contains(QLatin1String("://")) && !route.startsWith(QLatin1Char('/'))) {
        route.prepend(QLatin1String("//"));
    }
    QUrl url(route, QUrl::TolerantMode);
    if (url.scheme().isEmpty()) url = base_url.resolved(url);
    if (url.scheme().isEmpty() && !base_url.scheme().isEmpty()) url.setScheme(base_url.scheme());
    return url;
}

std::int32_t retry_after_ms_from_values(const QJsonObject& body, const QByteArray& retry_after_header,
                                        const QDateTime& now) {
    std::int64_t delay = json_safe_integer(body.value(QLatin1String("retry_after_ms"))).value_or(0);
    const QString header = QString::fromLatin1(retry_after_header).trimmed();
    bool is_number = false;
    const qlonglong seconds = header.toLongLong(&is_number, 10);
    if (is_number) {
        if (seconds >= 0) delay = std::max<std::int64_t>(delay, std::min<std::int64_t>(seconds, kMaxRetryAfterSeconds) * 1000);
    } else if (!header.isEmpty()) {
        QString date_text = header;
        if (date_text.endsWith(QLatin1String(" GMT"))) {
            date_text.chop(4);
            date_text += QStringLiteral(" +0000");
        }
        const QDateTime date = QDateTime::fromString(date_text, Qt::RFC2822Date);
        if (date.isValid()) delay = std::max<std::int64_t>(delay, now.msecsTo(date));
    }
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(delay, 0, kMaxRetryAfterMs));
}

std::int32_t retry_after_ms_from_reply(const QNetworkReply* reply, const QJsonObject& body) {
    const QByteArray header = reply != nullptr ? reply->rawHeader("Retry-After") : QByteArray();
    return retry_after_ms_from_values(body, header, QDateTime::currentDateTimeUtc());
}

RelayHttpClient::RelayHttpClient(RelayClientConfig config, QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), config_(std::move(config)), own_manager_(std::make_unique<QNetworkAccessManager>()) {
    manager_ = manager != nullptr ? manager : own_manager_.get();
    connect(manager_, &QNetworkAccessManager::finished, this, &RelayHttpClient::adopt_rotated_session_cookie);
}

RelayHttpClient::~RelayHttpClient() = default;

QUrl RelayHttpClient::endpoint_url(const QString& path) const {
    return config_.base_url.resolved(QUrl(path, QUrl::TolerantMode));
}

bool RelayHttpClient::may_carry_session_cookie(const QUrl& url) const {
    return is_allowed_bootstrap_url(url, config_.allow_local_http);
}

QNetworkRequest RelayHttpClient::authenticated_request(const QString& path) const {
    QNetworkRequest request(endpoint_url(path));
    request.setRawHeader("Accept", "application/json");
    // Only our own zv_sid goes out: no cookies from the manager's jar.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    if (!config_.session_cookie.isEmpty() && may_carry_session_cookie(request.url())) {
        request.setRawHeader("Cookie", QByteArray(native::kSessionCookieName) + '=' + config_.session_cookie.toUtf8());
        // A redirect would carry the header to an address that was never checked.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    }
    return request;
}

QByteArray RelayHttpClient::wait_for_reply(QNetworkReply* reply, bool* timed_out) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(std::max(config_.network_timeout_ms, 0));
    if (!reply->isFinished()) loop.exec();
    if (!reply->isFinished()) {
        if (timed_out != nullptr) *timed_out = true;
        reply->abort();
    }
    return reply->readAll();
}

RelayHttpClient::Reply RelayHttpClient::send(const QByteArray& verb, const QNetworkRequest& request,
                                             const QByteArray& body, bool* timed_out) {
    QNetworkRequest prepared = request;
    QNetworkReply* network_reply = nullptr;
    if (verb == "GET") {
        network_reply = manager_->get(prepared);
    } else {
        prepared.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        network_reply = manager_->sendCustomRequest(prepared, verb, body);
    }
    Reply reply;
    reply.body = wait_for_reply(network_reply, timed_out);
    reply.http_status = network_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    reply.object = document.isObject() ? document.object() : QJsonObject();
    reply.reply = network_reply;
    network_reply->deleteLater();
    return reply;
}

void RelayHttpClient::adopt_rotated_session_cookie(QNetworkReply* reply) {
    if (reply == nullptr) return;
    if (reply->request().attribute(QNetworkRequest::CookieSaveControlAttribute).toInt() == QNetworkRequest::Manual) {
        return;
    }
    // A rotation is taken only from an address the cookie may be sent to.
    if (!may_carry_session_cookie(reply->url())) return;
    const QString rotated = native::session_cookie_from_set_cookie(reply->rawHeaderPairs());
    if (rotated.isEmpty() || rotated == config_.session_cookie) return;
    config_.session_cookie = rotated;
    if (config_.on_session_cookie_rotated) config_.on_session_cookie_rotated(rotated);
}

RelayErrorCategory RelayHttpClient::error_category_for(const Reply& reply, QString& error) const {
    using C = RelayErrorCategory;
    error = string_member(reply.object, "error");
    const native::HttpFailureInfo info =
        native::classify_http_failure(reply.reply, reply.body, QString::fromLatin1(kRelayFailureFallback));
    if (error.isEmpty()) error = info.error_code;
    const C code = parse_relay_error_category(error);
    if (info.kind == native::HttpFailureKind::cloudflare_challenge) return C::cloudflare_challenge;
    if (code == C::quota_exceeded) return C::quota_exceeded;
    if (info.kind == native::HttpFailureKind::rate_limited) return C::rate_limited;
    if (code != C::none && code != C::unknown) return code;
    if (info.kind == native::HttpFailureKind::authentication_required) return C::auth_expired;
    if (reply.http_status == 0) return C::network_error;
    if (reply.http_status >= 500) return C::server_error;
    if (code == C::unknown) return C::unknown;
    return C::invalid_transition;
}

RelayTransferSessionResult RelayHttpClient::create_transfer_session(const RelayTransferSessionRequest& request) {
    QJsonObject body{{"file_size", static_cast<qint64>(request.file_size)}};
    if (!request.file_name.isEmpty()) body.insert("file_name", request.file_name);
    if (!request.team_id.isEmpty()) body.insert("team_id", request.team_id);
    const Reply reply =
        send("POST", authenticated_request(QStringLiteral("/api/v1/create-transfer-session")), compact(body));
    RelayTransferSessionResult result;
    result.http_status = reply.http_status;
    result.ok = is_success(reply.http_status);
    result.transfer_id = string_member(reply.object, "transfer_id");
    result.relay_session_token = string_member(reply.object, "relay_session_token");
    result.relay_vertical = string_member(reply.object, "relay_vertical");
    result.relay_admission_mode = string_member(reply.object, "relay_admission_mode");
    result.single_link_lookup = string_member(reply.object, "single_link_lookup");
    result.relay_token_expires_at = exact_integer_member(reply.object, "relay_token_expires_at");
    if (!result.ok) result.error_category = error_category_for(reply, result.error);
    return result;
}

RelayTransferSessionRefreshResult RelayHttpClient::refresh_transfer_session(
    const RelayTransferSessionRefreshRequest& request) {
    QJsonObject body{{"transfer_id", request.transfer_id}};
    if (request.file_size > 0) body.insert("file_size", static_cast<qint64>(request.file_size));
    const Reply reply =
        send("POST", authenticated_request(QStringLiteral("/api/v1/refresh-transfer-session")), compact(body));
    RelayTransferSessionRefreshResult result;
    result.http_status = reply.http_status;
    result.transfer_id = string_member(reply.object, "transfer_id");
    result.transfer_url = QUrl(string_member(reply.object, "transfer_url"), QUrl::TolerantMode);
    result.relay_session_token = string_member(reply.object, "relay_session_token");
    result.relay_vertical = string_member(reply.object, "relay_vertical");
    result.relay_admission_mode = string_member(reply.object, "relay_admission_mode");
    result.relay_token_expires_at = exact_integer_member(reply.object, "relay_token_expires_at");
    result.ok = is_success(reply.http_status) && !result.relay_session_token.isEmpty();
    if (!result.ok) result.error_category = error_category_for(reply, result.error);
    return result;
}

RelayHttpStatus RelayHttpClient::cancel_transfer_session(const QString& transfer_id) {
    const Reply reply = send("POST", authenticated_request(QStringLiteral("/api/v1/cancel-transfer-session")),
                             compact(QJsonObject{{"transfer_id", transfer_id}}));
    RelayHttpStatus result;
    result.http_status = reply.http_status;
    result.ok = is_success(reply.http_status);
    if (!result.ok) result.error_category = error_category_for(reply, result.error);
    return result;
}

RelayConnectionMeta RelayHttpClient::fetch_connection_meta() {
    const Reply reply = send("GET", authenticated_request(QStringLiteral("/api/v1/get-conx-meta")), {});
    RelayConnectionMeta result;
    result.http_status = reply.http_status;
    result.ws_url = QUrl(string_member(reply.object, "ws_host"), QUrl::TolerantMode);
    result.ok = is_success(reply.http_status) && !result.ws_url.isEmpty();
    result.http_route_url = relay_route_url(string_member(reply.object, "lb_http_route"), config_.base_url);
    if (!result.ok) result.error_category = error_category_for(reply, result.error);
    return result;
}

RelaySingleLinkRecord RelayHttpClient::fetch_single_link(const QString& locator) {
    const QString hash = relay_single_locator_hash(locator);
    if (hash.isEmpty()) return local_refusal<RelaySingleLinkRecord>();
    QNetworkRequest request(endpoint_url(kSingleLinksPath + hash));
    request.setRawHeader("Accept", "application/json");
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const Reply reply = send("GET", request, {});
    RelaySingleLinkRecord result;
    result.http_status = reply.http_status;
    result.transfer_id = string_member(reply.object, "transfer_id");
    result.encrypted_descriptor = string_member(reply.object, "encrypted_descriptor");
    const auto revision = json_positive_integer(reply.object.value("revision"));
    const auto expires_at = json_positive_integer(reply.object.value("expires_at"));
    const auto descriptor = decode_base64url_field(reply.object.value("encrypted_descriptor"),
                                                   kSingleDescriptorMinBytes, kSingleDescriptorMaxBytes);
    result.revision = revision.value_or(0);
    result.expires_at = expires_at.value_or(0);
    result.ok = is_success(reply.http_status) && is_relay_transfer_uuid(result.transfer_id) && revision &&
                expires_at && descriptor;
    if (!result.ok) {
        if (reply.http_status == 408) {
            result.error = string_member(reply.object, "error");
            result.error_category = RelayErrorCategory::network_error;
        } else {
            result.error_category = error_category_for(reply, result.error);
        }
    }
    return result;
}

RelaySingleLinkPutResult RelayHttpClient::put_single_link(const RelaySingleLinkPutRequest& request) {
    const QString hash = relay_single_locator_hash(request.locator);
    if (hash.isEmpty() || !is_relay_transfer_uuid(request.transfer_id) ||
        !decode_base64url_field(QJsonValue(request.encrypted_descriptor), kSingleDescriptorMinBytes,
                                kSingleDescriptorMaxBytes) ||
        request.expected_revision < 0) {
        return local_refusal<RelaySingleLinkPutResult>();
    }
    const QJsonObject body{{"transfer_id", request.transfer_id},
                           {"encrypted_descriptor", request.encrypted_descriptor},
                           {"expected_revision", static_cast<qint64>(request.expected_revision)}};
    const Reply reply = send("PUT", authenticated_request(kSingleLinksPath + hash), compact(body));
    RelaySingleLinkPutResult result;
    result.http_status = reply.http_status;
    result.transfer_id = string_member(reply.object, "transfer_id");
    const auto revision = json_positive_integer(reply.object.value("revision"));
    const auto expires_at = json_positive_integer(reply.object.value("expires_at"));
    result.revision = revision.value_or(0);
    result.expires_at = expires_at.value_or(0);
    result.ok = is_success(reply.http_status) && result.transfer_id == request.transfer_id && revision && expires_at;
    if (!result.ok) result.error_category = error_category_for(reply, result.error);
    return result;
}

} // namespace zorvan::desktop::relay
