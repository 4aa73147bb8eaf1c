#include "desktop_client/relay/relay_account_settings.h"

#include <QJsonValue>

#include <cmath>

namespace zorvan::desktop::relay {

bool json_lenient_bool(const QJsonObject& object, const QString& key, bool default_value) {
    const QJsonValue value = object.value(key);
    if (value.isBool()) return value.toBool();
    if (value.isDouble()) {
        const double number = value.toDouble();
        const bool whole_int32 = std::isfinite(number) && number == std::trunc(number) && number >= -2147483648.0 &&
                                 number <= 2147483647.0;
        return whole_int32 && number != 0;
    }
    const QString text = value.isString() ? value.toString().trimmed().toLower() : QString();
    if (text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes")) return true;
    if (text == QLatin1String("false") || text == QLatin1String("0") || text == QLatin1String("no")) return false;
    return default_value;
}

RelayAccountSettings parse_relay_account_settings(const QJsonObject& settings) {
    RelayAccountSettings parsed;
    parsed.loaded = true;
    parsed.client_side_encryption_enabled =
        json_lenient_bool(settings, QStringLiteral("client_side_encryption_enabled"), true);
    parsed.resumable_transfers_enabled = json_lenient_bool(settings, QStringLiteral("resumable_transfers_enabled"), true);
    parsed.detailed_transfer_tracking_enabled =
        json_lenient_bool(settings, QStringLiteral("detailed_transfer_tracking_enabled"), false);
    parsed.store_file_names_enabled = json_lenient_bool(settings, QStringLiteral("store_file_names_enabled"), false);
    return parsed;
}

} // namespace zorvan::desktop::relay
