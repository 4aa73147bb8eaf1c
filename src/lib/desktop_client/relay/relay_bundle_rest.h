#pragma once

// Requests and results of the relay bundle REST calls (create, look up, refresh, finalize, cancel),
// which RelayHttpClient carries out. Locator, capabilities and grants travel at creation only as
// 32-byte hashes; finalize and cancel later present the capabilities themselves.

#include "desktop_client/relay/relay_bundle_delivery_status.h"
#include "desktop_client/relay/relay_types.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace zorvan::desktop::relay {

struct RelayBundleChildRequest {
    std::int32_t ordinal = 0;
    QString child_transfer_id;
    std::int64_t file_size = 0;
    QByteArray uploader_grant_hash;
    QByteArray receiver_capability_hash;
};

struct RelayBundleCreateRequest {
    QString bundle_id;
    QString workspace_id;
    std::int64_t total_size = 0;
    QByteArray locator_hash;
    QByteArray manifest_ciphertext;
    QByteArray finalize_capability_hash;
    QByteArray cancel_capability_hash;
    QList<RelayBundleChildRequest> children;
};

struct RelayBundleCapabilityRequest {
    QString bundle_id;
    QByteArray capability;
};

struct RelayBundleRefreshRequest {
    QString bundle_id;
};

struct RelayBundleChildSession {
    std::int32_t ordinal = 0;
    QString child_transfer_id;
    std::int64_t file_size = 0;
    QString status;
    QString relay_session_token;
    std::int64_t relay_token_expires_at = 0;
};

struct RelayBundleSession {
    bool ok = false;
    int http_status = 0;
    QString bundle_id;
    QString parent_transfer_id;
    QUrl transfer_url;
    QString relay_vertical;
    QString status;
    std::int64_t expires_at = 0;
    std::int32_t retry_after_ms = 0;
    std::int32_t max_concurrent_relay_streams = 1;
    QList<RelayBundleChildSession> children;
    QString relay_admission_mode;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct RelayBundleChildInfo {
    std::int32_t ordinal = 0;
    QString child_transfer_id;
    std::int64_t file_size = 0;
};

struct RelayBundleInfo {
    bool ok = false;
    int http_status = 0;
    int network_error = 0;
    bool timed_out = false;
    bool retryable = false;
    std::int32_t retry_after_ms = 0;
    QString bundle_id;
    QUrl transfer_url;
    QByteArray manifest_ciphertext;
    std::int32_t max_concurrent_relay_streams = 1;
    QList<RelayBundleChildInfo> children;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct RelayBundleControlResult {
    bool ok = false;
    int http_status = 0;
    QList<RelayBundleChildDeliveryStatus> children;
    bool has_children = false;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

// Connection refused, remote closed, host not found, time-out, temporary network failure, network
// session failure and the four proxy failures: worth another try.
bool is_transient_network_error(int network_error);
// A bundle id in a path: every character outside the unreserved set percent-encoded.
QString relay_bundle_path_id(const QString& bundle_id);

} // namespace zorvan::desktop::relay
