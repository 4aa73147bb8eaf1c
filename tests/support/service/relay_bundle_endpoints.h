#pragma once

// The relay bundle REST group of the stand-in: create, look up by locator hash, refresh, finalize
// and cancel, with bundles and their children's delivery states in memory. Switches make it answer
// wrongly (children out of order, sizes as numbers, stream limits out of range), fail with a status
// (408, 429 with Retry-After, 5xx), or carry contradicting members in refresh replies. Its state has
// its own lock: tests read and switch it from their thread while handlers run on the service thread.

#include "service/test_service.h"

#include <QHash>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>

namespace zorvan::test_support {

struct RelayStandInBundleChild {
    int ordinal = 0;
    QString child_transfer_id;
    qint64 file_size = 0;
    QString status = QStringLiteral("pending"); // written as it stands, so tests may set any text
};

struct RelayStandInBundle {
    QString bundle_id;
    QString workspace_id;
    qint64 total_size = 0;
    QString locator_hash;        // lower-case hex
    QString manifest_ciphertext; // base64url as received
    QString finalize_capability_hash;
    QString cancel_capability_hash;
    QString status = QStringLiteral("pending"); // pending, finalizing, completed, cancelled
    QList<RelayStandInBundleChild> children;
};

enum class RelayBundleCreateFault {
    none,
    children_reversed,   // the reply lists the children in reverse order
    size_as_number,      // "file_size" as a JSON number
    size_leading_zero,   // "file_size" as "0" followed by the digits
    zero_streams,        // "max_concurrent_relay_streams": 0
    too_many_streams,    // "max_concurrent_relay_streams": 257
    streams_missing,     // no "max_concurrent_relay_streams"
};

enum class RelayBundleRefreshFault {
    none,
    terminal_with_url,       // a terminal bundle's reply still carries "transfer_url"
    delivered_with_token,    // a delivered child still carries its session token
};

class RelayBundleServiceStandIn {
public:
    void set_session_cookie(const QString& value); // the cookie authenticated calls must carry
    void set_create_fault(RelayBundleCreateFault fault);
    void set_refresh_fault(RelayBundleRefreshFault fault);
    // Every bundle call answers this status (with "Retry-After" when given) until cleared with 0.
    void set_failure(int status, const QByteArray& retry_after = {});
    // The lookup lists its children with these ordinals, in this order, when set.
    void set_lookup_ordinals(const std::optional<QList<int>>& ordinals);
    // The lookup answers with Set-Cookie: zv_sid=value.
    void set_lookup_cookie(const std::optional<QString>& value);

    void add_bundle(const RelayStandInBundle& bundle);
    std::optional<RelayStandInBundle> bundle(const QString& bundle_id) const;
    void set_bundle_status(const QString& bundle_id, const QString& status);
    void set_child_status(const QString& bundle_id, const QString& child_transfer_id, const QString& status);

    CannedReply create(const RecordedRequest& request);
    CannedReply under_bundles(const RecordedRequest& request); // lookup, refresh, finalize, cancel

private:
    CannedReply lookup(const QString& locator_hash);
    CannedReply refresh(const QString& bundle_id);
    CannedReply finalize(const QString& bundle_id, const QJsonObject& body);
    CannedReply cancel(const QString& bundle_id, const QJsonObject& body);
    bool signed_in(const RecordedRequest& request) const;

    mutable std::mutex mutex_;
    QString session_cookie_ = QStringLiteral("session-1");
    RelayBundleCreateFault create_fault_ = RelayBundleCreateFault::none;
    RelayBundleRefreshFault refresh_fault_ = RelayBundleRefreshFault::none;
    int failure_status_ = 0;
    QByteArray failure_retry_after_;
    std::optional<QList<int>> lookup_ordinals_;
    std::optional<QString> lookup_cookie_;
    QHash<QString, RelayStandInBundle> bundles_; // by bundle id
};

void install_relay_bundle_endpoints(ServiceRoutes& routes, const std::shared_ptr<RelayBundleServiceStandIn>& bundles);

} // namespace zorvan::test_support
