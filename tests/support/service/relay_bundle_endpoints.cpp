// Relay bundle REST endpoints as the relay client calls them, with their error replies.

#include "service/relay_bundle_endpoints.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace zorvan::test_support {

namespace {

constexpr qint64 kBundleLifetimeSeconds = 86400;
constexpr qint64 kTokenLifetimeSeconds = 3600;
constexpr int kStreams = 4;
const QString kBundlesPrefix = QStringLiteral("/api/v1/relay-bundles/");
const QString kTransferUrl = QStringLiteral("wss://relay.test.invalid/ws/bundle");

qint64 now_seconds() { return QDateTime::currentSecsSinceEpoch(); }

QJsonObject body_object(const RecordedRequest& request) {
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    return document.isObject() ? document.object() : QJsonObject();
}

bool is_hash(const QJsonValue& value) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return value.isString() && hex.match(value.toString()).hasMatch();
}

QString capability_hash(const QJsonValue& value) {
    const QByteArray bytes = QByteArray::fromBase64(value.toString().toLatin1(),
                                                    QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

CannedReply error_reply(int status, const char* code) { return json_reply(status, {{"error", code}}); }

QString session_token(const QString& child_id) { return QStringLiteral("rbt-") + child_id; }

} // namespace

void RelayBundleServiceStandIn::set_session_cookie(const QString& value) {
    std::lock_guard lock(mutex_);
    session_cookie_ = value;
}

void RelayBundleServiceStandIn::set_create_fault(RelayBundleCreateFault fault) {
    std::lock_guard lock(mutex_);
    create_fault_ = fault;
}

void RelayBundleServiceStandIn::set_refresh_fault(RelayBundleRefreshFault fault) {
    std::lock_guard lock(mutex_);
    refresh_fault_ = fault;
}

void RelayBundleServiceStandIn::set_failure(int status, const QByteArray& retry_after) {
    std::lock_guard lock(mutex_);
    failure_status_ = status;
    failure_retry_after_ = retry_after;
}

void RelayBundleServiceStandIn::set_lookup_ordinals(const std::optional<QList<int>>& ordinals) {
    std::lock_guard lock(mutex_);
    lookup_ordinals_ = ordinals;
}

void RelayBundleServiceStandIn::set_lookup_cookie(const std::optional<QString>& value) {
    std::lock_guard lock(mutex_);
    lookup_cookie_ = value;
}

void RelayBundleServiceStandIn::add_bundle(const RelayStandInBundle& bundle) {
    std::lock_guard lock(mutex_);
    bundles_.insert(bundle.bundle_id, bundle);
}

std::optional<RelayStandInBundle> RelayBundleServiceStandIn::bundle(const QString& bundle_id) const {
    std::lock_guard lock(mutex_);
    const auto found = bundles_.constFind(bundle_id);
    if (found == bundles_.constEnd()) return std::nullopt;
    return found.value();
}

void RelayBundleServiceStandIn::set_bundle_status(const QString& bundle_id, const QString& status) {
    std::lock_guard lock(mutex_);
    if (bundles_.contains(bundle_id)) bundles_[bundle_id].status = status;
}

void RelayBundleServiceStandIn::set_child_status(const QString& bundle_id, const QString& child_transfer_id,
                                                 const QString& status) {
    std::lock_guard lock(mutex_);
    if (!bundles_.contains(bundle_id)) return;
    for (RelayStandInBundleChild& child : bundles_[bundle_id].children) {
        if (child.child_transfer_id == child_transfer_id) child.status = status;
    }
}

// The caller holds mutex_.
bool RelayBundleServiceStandIn::signed_in(const RecordedRequest& request) const {
    return request.header("Cookie") == "zv_sid=" + session_cookie_.toUtf8();
}

CannedReply RelayBundleServiceStandIn::create(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (failure_status_ != 0) {
        HeaderList headers;
        if (!failure_retry_after_.isEmpty()) headers.append({"Retry-After", failure_retry_after_});
        return json_reply(failure_status_, {{"error", "relay_bundle_unavailable"}}, headers);
    }
    if (!signed_in(request)) return error_reply(401, "unauthorized");
    const QJsonObject body = body_object(request);
    const QJsonArray children = body.value("children").toArray();
    if (body.value("bundle_id").toString().isEmpty() ||
        body.value("parent_transfer_id").toString() != body.value("bundle_id").toString() ||
        !body.value("total_size").isString() || !is_hash(body.value("locator_hash")) ||
        !is_hash(body.value("finalize_capability_hash")) || !is_hash(body.value("cancel_capability_hash")) ||
        !body.value("manifest_ciphertext").isString() || !body.value("workspace_id").isString()) {
        return error_reply(400, "invalid_request");
    }
    RelayStandInBundle bundle;
    bundle.bundle_id = body.value("bundle_id").toString();
    bundle.workspace_id = body.value("workspace_id").toString();
    bundle.total_size = body.value("total_size").toString().toLongLong();
    bundle.locator_hash = body.value("locator_hash").toString();
    bundle.manifest_ciphertext = body.value("manifest_ciphertext").toString();
    bundle.finalize_capability_hash = body.value("finalize_capability_hash").toString();
    bundle.cancel_capability_hash = body.value("cancel_capability_hash").toString();
    for (const QJsonValue& value : children) {
        const QJsonObject child = value.toObject();
        if (!child.value("ordinal").isDouble() || !child.value("file_size").isString() ||
            !is_hash(child.value("uploader_grant_hash")) || !is_hash(child.value("receiver_capability_hash"))) {
            return error_reply(400, "invalid_request");
        }
        bundle.children.append({child.value("ordinal").toInt(), child.value("child_transfer_id").toString(),
                                child.value("file_size").toString().toLongLong(), QStringLiteral("pending")});
    }
    bundles_.insert(bundle.bundle_id, bundle);

    QJsonArray reply_children;
    const qint64 expires = now_seconds() + kTokenLifetimeSeconds;
    for (const RelayStandInBundleChild& child : bundle.children) {
        QJsonObject element{{"ordinal", child.ordinal},
                            {"child_transfer_id", child.child_transfer_id},
                            {"file_size", QString::number(child.file_size)},
                            {"status", "pending"},
                            {"relay_session_token", session_token(child.child_transfer_id)},
                            {"relay_token_expires_at", static_cast<double>(expires)}};
        if (create_fault_ == RelayBundleCreateFault::size_as_number) {
            element.insert("file_size", static_cast<double>(child.file_size));
        } else if (create_fault_ == RelayBundleCreateFault::size_leading_zero) {
            element.insert("file_size", "0" + QString::number(child.file_size));
        }
        reply_children.append(element);
    }
    if (create_fault_ == RelayBundleCreateFault::children_reversed) {
        QJsonArray reversed;
        for (qsizetype i = reply_children.size() - 1; i >= 0; --i) reversed.append(reply_children.at(i));
        reply_children = reversed;
    }
    QJsonObject reply{{"bundle_id", bundle.bundle_id},
                      {"parent_transfer_id", bundle.bundle_id},
                      {"status", "pending"},
                      {"relay_vertical", "test"},
                      {"relay_admission_mode", "direct"},
                      {"transfer_url", kTransferUrl},
                      {"expires_at", static_cast<double>(now_seconds() + kBundleLifetimeSeconds)},
                      {"max_concurrent_relay_streams", kStreams},
                      {"children", reply_children}};
    if (create_fault_ == RelayBundleCreateFault::zero_streams) reply.insert("max_concurrent_relay_streams", 0);
    if (create_fault_ == RelayBundleCreateFault::too_many_streams) reply.insert("max_concurrent_relay_streams", 257);
    if (create_fault_ == RelayBundleCreateFault::streams_missing) reply.remove("max_concurrent_relay_streams");
    return json_reply(200, reply);
}

CannedReply RelayBundleServiceStandIn::under_bundles(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (failure_status_ != 0) {
        HeaderList headers;
        if (!failure_retry_after_.isEmpty()) headers.append({"Retry-After", failure_retry_after_});
        return json_reply(failure_status_, {{"error", "relay_bundle_unavailable"}}, headers);
    }
    // The id stays percent-encoded on the wire, so a "/" inside it does not split the path.
    const QStringList parts = request.encoded_path.mid(kBundlesPrefix.size()).split('/');
    if (request.method == "GET" && parts.size() == 1) return lookup(parts[0]);
    if (request.method != "POST" || parts.size() != 2) return error_reply(404, "not_found");
    if (!signed_in(request)) return error_reply(401, "unauthorized");
    const QString id = QUrl::fromPercentEncoding(parts[0].toUtf8());
    if (parts[1] == "refresh") return refresh(id);
    if (parts[1] == "finalize") return finalize(id, body_object(request));
    if (parts[1] == "cancel") return cancel(id, body_object(request));
    return error_reply(404, "not_found");
}

// The caller holds mutex_ in the four answers below.
CannedReply RelayBundleServiceStandIn::lookup(const QString& locator_hash) {
    const auto found = std::find_if(bundles_.cbegin(), bundles_.cend(), [&locator_hash](const RelayStandInBundle& b) {
        return b.locator_hash == locator_hash;
    });
    if (found == bundles_.cend()) return error_reply(404, "relay_bundle_not_found");
    QJsonArray children;
    for (qsizetype i = 0; i < found->children.size(); ++i) {
        const RelayStandInBundleChild& child = found->children.at(i);
        const int ordinal = lookup_ordinals_ && i < lookup_ordinals_->size() ? lookup_ordinals_->at(i) : child.ordinal;
        children.append(QJsonObject{{"ordinal", ordinal},
                                    {"child_transfer_id", child.child_transfer_id},
                                    {"file_size", QString::number(child.file_size)}});
    }
    HeaderList headers;
    if (lookup_cookie_) headers.append({"Set-Cookie", "zv_sid=" + lookup_cookie_->toUtf8() + "; Path=/"});
    return json_reply(200,
                      {{"bundle_id", found->bundle_id},
                       {"transfer_url", kTransferUrl},
                       {"manifest_ciphertext", found->manifest_ciphertext},
                       {"max_concurrent_relay_streams", kStreams},
                       {"children", children}},
                      headers);
}

CannedReply RelayBundleServiceStandIn::refresh(const QString& bundle_id) {
    if (!bundles_.contains(bundle_id)) return error_reply(404, "relay_bundle_not_found");
    const RelayStandInBundle& bundle = bundles_[bundle_id];
    QJsonObject reply{{"bundle_id", bundle.bundle_id},
                      {"parent_transfer_id", bundle.bundle_id},
                      {"status", bundle.status},
                      {"expires_at", static_cast<double>(now_seconds() + kBundleLifetimeSeconds)}};
    if (bundle.status != "pending") {
        if (refresh_fault_ == RelayBundleRefreshFault::terminal_with_url) reply.insert("transfer_url", kTransferUrl);
        return json_reply(200, reply);
    }
    QJsonArray children;
    for (const RelayStandInBundleChild& child : bundle.children) {
        QJsonObject element{{"ordinal", child.ordinal},
                            {"child_transfer_id", child.child_transfer_id},
                            {"file_size", QString::number(child.file_size)},
                            {"status", child.status}};
        if (child.status == "pending" ||
            (child.status == "delivered" && refresh_fault_ == RelayBundleRefreshFault::delivered_with_token)) {
            element.insert("relay_session_token", session_token(child.child_transfer_id));
            element.insert("relay_token_expires_at", static_cast<double>(now_seconds() + kTokenLifetimeSeconds));
        }
        children.append(element);
    }
    reply.insert("transfer_url", kTransferUrl);
    reply.insert("relay_vertical", "test");
    reply.insert("max_concurrent_relay_streams", kStreams);
    reply.insert("children", children);
    return json_reply(200, reply);
}

CannedReply RelayBundleServiceStandIn::finalize(const QString& bundle_id, const QJsonObject& body) {
    if (!bundles_.contains(bundle_id)) return error_reply(404, "relay_bundle_not_found");
    RelayStandInBundle& bundle = bundles_[bundle_id];
    if (capability_hash(body.value("finalize_capability")) != bundle.finalize_capability_hash) {
        return error_reply(403, "relay_bundle_capability_invalid");
    }
    const bool all_delivered = std::all_of(bundle.children.cbegin(), bundle.children.cend(),
                                           [](const RelayStandInBundleChild& c) { return c.status == "delivered"; });
    if (!all_delivered) {
        QJsonArray children;
        for (const RelayStandInBundleChild& child : bundle.children) {
            children.append(QJsonObject{
                {"child_transfer_id", child.child_transfer_id}, {"ordinal", child.ordinal}, {"status", child.status}});
        }
        return json_reply(409, {{"error", "relay_bundle_incomplete"}, {"children", children}});
    }
    bundle.status = QStringLiteral("completed");
    return json_reply(200, {{"finalized", true}});
}

CannedReply RelayBundleServiceStandIn::cancel(const QString& bundle_id, const QJsonObject& body) {
    if (!bundles_.contains(bundle_id)) return error_reply(404, "relay_bundle_not_found");
    RelayStandInBundle& bundle = bundles_[bundle_id];
    if (capability_hash(body.value("cancel_capability")) != bundle.cancel_capability_hash) {
        return error_reply(403, "relay_bundle_capability_invalid");
    }
    bundle.status = QStringLiteral("cancelled");
    for (RelayStandInBundleChild& child : bundle.children) {
        if (child.status == "pending") child.status = QStringLiteral("cancelled");
    }
    return json_reply(200, {{"cancelled", true}});
}

void install_relay_bundle_endpoints(ServiceRoutes& routes, const std::shared_ptr<RelayBundleServiceStandIn>& bundles) {
    routes.add("POST", QStringLiteral("/api/v1/relay-bundles"),
               [bundles](const RecordedRequest& request, ServiceState&) { return bundles->create(request); });
    const EndpointHandler under = [bundles](const RecordedRequest& request, ServiceState&) {
        return bundles->under_bundles(request);
    };
    routes.add_prefix("GET", kBundlesPrefix, under);
    routes.add_prefix("POST", kBundlesPrefix, under);
}

} // namespace zorvan::test_support
