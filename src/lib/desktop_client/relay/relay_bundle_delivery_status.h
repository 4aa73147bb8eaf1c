#pragma once

// How far delivery of each child of a relay bundle has got, as the service lists it when it refuses
// to finalize a bundle whose children are not all delivered. Strict: one bad element refuses all.

#include <QJsonValue>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::relay {

inline constexpr int kRelayBundleMaxDeliveryStatuses = 10000;

struct RelayBundleChildDeliveryStatus {
    QString child_transfer_id;
    std::int32_t ordinal = 0;
    QString status; // "pending", "delivered", "failed" or "cancelled"
};

// No value when the reply cannot be used at all; an empty list when the service sent an empty array.
std::optional<QList<RelayBundleChildDeliveryStatus>> parse_relay_bundle_child_delivery_statuses(
    const QJsonValue& children);

} // namespace zorvan::desktop::relay
