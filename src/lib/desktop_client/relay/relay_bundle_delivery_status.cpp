#include "desktop_client/relay/relay_bundle_delivery_status.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

namespace zorvan::desktop::relay {

namespace {

constexpr double kMaxOrdinal = 2147483647.0;

bool is_canonical_uuid(const QString& text) {
    const QUuid uuid = QUuid::fromString(text);
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == text;
}

bool is_delivery_status(const QString& status) {
    return status == QLatin1String("pending") || status == QLatin1String("delivered") ||
           status == QLatin1String("failed") || status == QLatin1String("cancelled");
}

} // namespace

std::optional<QList<RelayBundleChildDeliveryStatus>> parse_relay_bundle_child_delivery_statuses(
    const QJsonValue& children) {
    if (!children.isArray()) return std::nullopt;
    const QJsonArray array = children.toArray();
    if (array.size() > kRelayBundleMaxDeliveryStatuses) return std::nullopt;
    QSet<QString> ids;
    QSet<std::int32_t> ordinals;
    QList<RelayBundleChildDeliveryStatus> list;
    list.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isObject()) return std::nullopt;
        const QJsonObject object = element.toObject();
        const QString id = object.value(QLatin1String("child_transfer_id")).toString();
        if (!is_canonical_uuid(id)) return std::nullopt;
        const QJsonValue ordinal_value = object.value(QLatin1String("ordinal"));
        if (!ordinal_value.isDouble()) return std::nullopt;
        const double number = ordinal_value.toDouble();
        if (!(number >= 0.0 && number <= kMaxOrdinal) || number != static_cast<double>(static_cast<std::int64_t>(number))) {
            return std::nullopt;
        }
        const auto ordinal = static_cast<std::int32_t>(number);
        if (ids.contains(id) || ordinals.contains(ordinal)) return std::nullopt;
        const QJsonValue status = object.value(QLatin1String("status"));
        if (!status.isString() || !is_delivery_status(status.toString())) return std::nullopt;
        ids.insert(id);
        ordinals.insert(ordinal);
        list.append({id, ordinal, status.toString()});
    }
    return list;
}

} // namespace zorvan::desktop::relay
