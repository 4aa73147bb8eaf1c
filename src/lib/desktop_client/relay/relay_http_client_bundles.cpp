#include "desktop_client/relay/relay_http_client.h"

#include "crypto_hash/crypto_hash.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_single_link.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>

#include <algorithm>

namespace zorvan::desktop::relay {

namespace {

constexpr int kHashBytes = 32;
constexpr int kLocatorBytes = 16;
constexpr int kManifestMinBytes = 41;
constexpr int kManifestMaxBytes = 1048616;
constexpr std::int64_t kMaxOrdinal = 2147483647;
constexpr std::int64_t kMaxRetryAfterMs = 2147483647;
const QString kBundlesPath = QStringLiteral("/api/v1/relay-bundles");

bool is_success(int status) { return status >= 200 && status <= 299; }

QString text_member(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

QString hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

template <typename Result>
Result refused_locally(const char* code) {
    Result result;
    result.error = QString::fromLatin1(code);
    result.error_category = RelayErrorCategory::invalid_transition;
    return result;
}

// The members every create and refresh reply is read for, whatever its status.
void read_session_members(const QJsonObject& body, RelayBundleSession& session) {
    session.bundle_id = text_member(body, "bundle_id");
    session.parent_transfer_id = text_member(body, "parent_transfer_id");
    session.relay_admission_mode = text_member(body, "relay_admission_mode");
    session.relay_vertical = text_member(body, "relay_vertical");
    session.status = text_member(body, "status").trimmed();
    session.expires_at = json_safe_integer(body.value(QLatin1String("expires_at"))).value_or(0);
    const auto retry = json_safe_integer(body.value(QLatin1String("retry_after_ms")));
    session.retry_after_ms = static_cast<std::int32_t>(std::min(retry.value_or(0), kMaxRetryAfterMs));
}

// The ordinal of an element when it is acceptable and above `previous`, else -1.
std::int64_t rising_ordinal(const QJsonValue& element, std::int64_t previous) {
    const auto ordinal = json_safe_integer(element.toObject().value(QLatin1String("ordinal")));
    if (!element.isObject() || !ordinal || *ordinal > kMaxOrdinal || *ordinal <= previous) return -1;
    return *ordinal;
}

std::optional<std::int64_t> positive_size(const QJsonObject& element) {
    const auto size = canonical_decimal_int64(element.value(QLatin1String("file_size")));
    if (!size || *size < 1) return std::nullopt;
    return size;
}

} // namespace

bool is_transient_network_error(int network_error) {
    switch (static_cast<QNetworkReply::NetworkError>(network_error)) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

QString relay_bundle_path_id(const QString& bundle_id) { return QString::fromLatin1(bundle_id.toUtf8().toPercentEncoding()); }

QNetworkRequest RelayHttpClient::anonymous_request(const QString& path) const {
    QNetworkRequest request(endpoint_url(path));
    request.setRawHeader("Accept", "application/json");
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

RelayBundleSession RelayHttpClient::create_bundle(const RelayBundleCreateRequest& request) {
    const auto all_hashes_sound = [&request] {
        if (request.locator_hash.size() != kHashBytes || request.finalize_capability_hash.size() != kHashBytes ||
            request.cancel_capability_hash.size() != kHashBytes) {
            return false;
        }
        return std::all_of(request.children.cbegin(), request.children.cend(), [](const RelayBundleChildRequest& c) {
            return c.uploader_grant_hash.size() == kHashBytes && c.receiver_capability_hash.size() == kHashBytes;
        });
    };
    if (!all_hashes_sound()) return refused_locally<RelayBundleSession>("relay_hash_failed");
    QJsonArray children;
    for (const RelayBundleChildRequest& child : request.children) {
        children.append(QJsonObject{{"ordinal", child.ordinal},
                                    {"child_transfer_id", child.child_transfer_id},
                                    {"file_size", QString::number(child.file_size)},
                                    {"uploader_grant_hash", hex(child.uploader_grant_hash)},
                                    {"receiver_capability_hash", hex(child.receiver_capability_hash)}});
    }
    const QJsonObject body{{"bundle_id", request.bundle_id},
                           {"parent_transfer_id", request.bundle_id},
                           {"workspace_id", request.workspace_id},
                           {"total_size", QString::number(request.total_size)},
                           {"locator_hash", hex(request.locator_hash)},
                           {"manifest_ciphertext", encode_base64url(request.manifest_ciphertext)},
                           {"finalize_capability_hash", hex(request.finalize_capability_hash)},
                           {"cancel_capability_hash", hex(request.cancel_capability_hash)},
                           {"children", children}};
    const Reply reply = send("POST", authenticated_request(kBundlesPath), compact(body));
    RelayBundleSession result;
    result.http_status = reply.http_status;
    read_session_members(reply.object, result);
    const auto url = relay_socket_url_from_json(reply.object.value(QLatin1String("transfer_url")));
    if (url) result.transfer_url = *url;
    const auto streams = max_concurrent_streams_from_json(reply.object.value(QLatin1String("max_concurrent_relay_streams")));
    if (streams) result.max_concurrent_relay_streams = *streams;

    const QJsonValue children_value = reply.object.value(QLatin1String("children"));
    const QJsonArray reply_children = children_value.toArray();
    bool children_valid = children_value.isArray();
    QSet<std::int32_t> ordinals;
    QSet<QString> ids;
    for (qsizetype i = 0; children_valid && i < reply_children.size(); ++i) {
        const QJsonValue value = reply_children.at(i);
        children_valid = value.isObject() && i < request.children.size();
        if (!children_valid) break;
        const QJsonObject element = value.toObject();
        const RelayBundleChildRequest& asked = request.children.at(i);
        const auto ordinal = json_safe_integer(element.value(QLatin1String("ordinal")));
        const auto size = positive_size(element);
        const auto expires = json_safe_integer(element.value(QLatin1String("relay_token_expires_at")));
        const QString id = text_member(element, "child_transfer_id");
        children_valid = ordinal && *ordinal <= kMaxOrdinal && size && expires && *expires >= 1 &&
                         is_relay_transfer_uuid(id) && text_member(element, "status") == QLatin1String("pending") &&
                         is_trimmed_nonempty_string(element.value(QLatin1String("relay_session_token"))) &&
                         *ordinal == asked.ordinal && id == asked.child_transfer_id && *size == asked.file_size &&
                         !ordinals.contains(static_cast<std::int32_t>(*ordinal)) && !ids.contains(id);
        if (!children_valid) break;
        ordinals.insert(static_cast<std::int32_t>(*ordinal));
        ids.insert(id);
        result.children.append({static_cast<std::int32_t>(*ordinal), id, *size, QStringLiteral("pending"),
                                text_member(element, "relay_session_token"), *expires});
    }
    result.ok = is_success(reply.http_status) && is_relay_transfer_uuid(result.bundle_id) &&
                result.bundle_id == request.bundle_id && result.parent_transfer_id == result.bundle_id &&
                result.status == QLatin1String("pending") && !result.relay_vertical.isEmpty() && url && streams &&
                children_valid && reply_children.size() == request.children.size() &&
                result.children.size() == request.children.size();
    if (!result.ok) result.error_category = error_category_for(reply, result.error);
    return result;
}

RelayBundleInfo RelayHttpClient::fetch_bundle(const QString& locator) {
    if (!decode_base64url_field(QJsonValue(locator), kLocatorBytes, kLocatorBytes)) {
        return refused_locally<RelayBundleInfo>("invalid_relay_bundle_link");
    }
    const QByteArray digest = crypto::sha256(locator.toUtf8());
    const QString locator_hash = hex(digest);
    if (locator_hash.size() != 2 * kHashBytes) return refused_locally<RelayBundleInfo>("relay_hash_failed");
    bool timed_out = false;
    const Reply reply = send("GET", anonymous_request(kBundlesPath + QLatin1Char('/') + locator_hash), {}, &timed_out);
    RelayBundleInfo result;
    result.http_status = reply.http_status;
    result.timed_out = timed_out;
    result.network_error = reply.reply != nullptr ? static_cast<int>(reply.reply->error()) : 0;
    result.retry_after_ms = retry_after_ms_from_reply(reply.reply, reply.object);
    const int status = reply.http_status;
    result.retryable = status == 408 || status == 429 || (status >= 500 && status <= 599) ||
                       ((status == 0 || is_success(status)) && (timed_out || is_transient_network_error(result.network_error)));

    result.bundle_id = text_member(reply.object, "bundle_id");
    const auto url = relay_socket_url_from_json(reply.object.value(QLatin1String("transfer_url")));
    if (url) result.transfer_url = *url;
    const auto manifest =
        decode_base64url_field(reply.object.value(QLatin1String("manifest_ciphertext")), kManifestMinBytes, kManifestMaxBytes);
    if (manifest) result.manifest_ciphertext = *manifest;
    const auto streams = max_concurrent_streams_from_json(reply.object.value(QLatin1String("max_concurrent_relay_streams")));
    if (streams) result.max_concurrent_relay_streams = *streams;

    const QJsonValue children_value = reply.object.value(QLatin1String("children"));
    bool children_valid = children_value.isArray();
    std::int64_t previous = -1;
    QSet<QString> ids;
    for (const QJsonValue& value : children_value.toArray()) {
        const QJsonObject element = value.toObject();
        const std::int64_t ordinal = rising_ordinal(value, previous);
        const auto size = positive_size(element);
        const QString id = text_member(element, "child_transfer_id");
        children_valid = ordinal >= 0 && size && is_relay_transfer_uuid(id) && !ids.contains(id);
        if (!children_valid) break;
        previous = ordinal;
        ids.insert(id);
        result.children.append({static_cast<std::int32_t>(ordinal), id, size.value_or(0)});
    }
    result.ok = !timed_out && result.network_error == 0 && is_success(status) &&
                is_relay_transfer_uuid(result.bundle_id) && url && manifest && streams && children_valid;
    if (!result.ok) result.error_category = error_category_for(reply, result.error);
    return result;
}

RelayBundleSession RelayHttpClient::refresh_bundle(const RelayBundleRefreshRequest& request) {
    const Reply reply = send("POST",
                             authenticated_request(kBundlesPath + QLatin1Char('/') +
                                                   relay_bundle_path_id(request.bundle_id) + QStringLiteral("/refresh")),
                             compact(QJsonObject()));
    RelayBundleSession result;
    result.http_status = reply.http_status;
    read_session_members(reply.object, result);
    const bool pending = result.status == QLatin1String("pending");
    const bool terminal = result.status == QLatin1String("finalizing") || result.status == QLatin1String("completed") ||
                          result.status == QLatin1String("cancelled");
    std::optional<QUrl> url;
    std::optional<std::int32_t> streams;
    if (pending) {
        url = relay_socket_url_from_json(reply.object.value(QLatin1String("transfer_url")));
        if (url) result.transfer_url = *url;
        streams = max_concurrent_streams_from_json(reply.object.value(QLatin1String("max_concurrent_relay_streams")));
        if (streams) result.max_concurrent_relay_streams = *streams;
    }
    const QJsonValue children_value = reply.object.value(QLatin1String("children"));
    bool children_valid = pending ? children_value.isArray() : children_value.toArray().isEmpty();
    if (pending) {
        std::int64_t previous = -1;
        QSet<QString> ids;
        for (const QJsonValue& value : children_value.toArray()) {
            const QJsonObject element = value.toObject();
            const std::int64_t ordinal = rising_ordinal(value, previous);
            const auto size = positive_size(element);
            const QString id = text_member(element, "child_transfer_id");
            const QString status = text_member(element, "status");
            children_valid = ordinal >= 0 && size && is_relay_transfer_uuid(id) && !ids.contains(id);
            RelayBundleChildSession child;
            if (children_valid && status == QLatin1String("pending")) {
                const auto expires = json_safe_integer(element.value(QLatin1String("relay_token_expires_at")));
                children_valid = expires && *expires >= 1 &&
                                 is_trimmed_nonempty_string(element.value(QLatin1String("relay_session_token")));
                if (children_valid) {
                    child.relay_session_token = text_member(element, "relay_session_token");
                    child.relay_token_expires_at = *expires;
                }
            } else if (children_valid && (status == QLatin1String("delivered") || status == QLatin1String("failed") ||
                                          status == QLatin1String("cancelled"))) {
                children_valid = !element.contains(QLatin1String("relay_session_token")) &&
                                 !element.contains(QLatin1String("relay_token_expires_at"));
            } else {
                children_valid = false;
            }
            if (!children_valid) break;
            previous = ordinal;
            ids.insert(id);
            child.ordinal = static_cast<std::int32_t>(ordinal);
            child.child_transfer_id = id;
            child.file_size = size.value_or(0);
            child.status = status;
            result.children.append(child);
        }
    }
    const bool ids_match = is_relay_transfer_uuid(result.bundle_id) && result.bundle_id == request.bundle_id &&
                           result.parent_transfer_id == result.bundle_id;
    const bool pending_ok = pending && url && streams && !result.relay_vertical.isEmpty() && children_valid;
    const bool terminal_ok = terminal && !reply.object.contains(QLatin1String("children")) &&
                             !reply.object.contains(QLatin1String("transfer_url")) &&
                             !reply.object.contains(QLatin1String("relay_vertical")) &&
                             !reply.object.contains(QLatin1String("max_concurrent_relay_streams"));
    result.ok = is_success(reply.http_status) && ids_match && (pending_ok || terminal_ok);
    if (!result.ok) result.error_category = error_category_for(reply, result.error);
    return result;
}

RelayBundleControlResult RelayHttpClient::finalize_bundle(const RelayBundleCapabilityRequest& request) {
    const Reply reply = send("POST",
                             authenticated_request(kBundlesPath + QLatin1Char('/') +
                                                   relay_bundle_path_id(request.bundle_id) + QStringLiteral("/finalize")),
                             compact(QJsonObject{{"finalize_capability", encode_base64url(request.capability)}}));
    RelayBundleControlResult result;
    result.http_status = reply.http_status;
    result.ok = is_success(reply.http_status) && reply.object.value(QLatin1String("finalized")) == QJsonValue(true);
    if (!result.ok) {
        result.error_category = error_category_for(reply, result.error);
        if (reply.http_status == 409 && result.error == QLatin1String("relay_bundle_incomplete")) {
            auto children = parse_relay_bundle_child_delivery_statuses(reply.object.value(QLatin1String("children")));
            if (children) {
                result.children = std::move(*children);
                result.has_children = true;
            }
        }
    }
    return result;
}

RelayBundleControlResult RelayHttpClient::cancel_bundle(const RelayBundleCapabilityRequest& request) {
    const Reply reply = send("POST",
                             authenticated_request(kBundlesPath + QLatin1Char('/') +
                                                   relay_bundle_path_id(request.bundle_id) + QStringLiteral("/cancel")),
                             compact(QJsonObject{{"cancel_capability", encode_base64url(request.capability)}}));
    RelayBundleControlResult result;
    result.http_status = reply.http_status;
    result.ok = is_success(reply.http_status);
    if (!result.ok) result.error_category = error_category_for(reply, result.error);
    return result;
}

} // namespace zorvan::desktop::relay
