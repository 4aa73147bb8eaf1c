#include "desktop_app/desktop_controller_records.h"

#include "desktop_app/desktop_relay_record_key.h"

#include <QStringList>

#include <cmath>
#include <limits>

namespace {

constexpr double kBytesPerUnit = 1024.0;
constexpr double kOneDecimalFrom = 10.0;
constexpr double kInt64Limit = 9223372036854775808.0;

} // namespace

std::optional<WorkspaceAccountSettings> readWorkspaceAccountSettings(const QJsonObject& object) {
    static const char* const keys[] = {"loaded", "client_side_encryption_enabled", "resumable_transfers_enabled",
                                       "detailed_transfer_tracking_enabled", "store_file_names_enabled"};
    for (const char* key : keys) {
        if (!object.value(QLatin1String(key)).isBool()) {
            return std::nullopt;
        }
    }
    WorkspaceAccountSettings settings;
    settings.loaded = object.value(QLatin1String("loaded")).toBool();
    if (!settings.loaded) {
        return std::nullopt;
    }
    settings.client_side_encryption_enabled = object.value(QLatin1String("client_side_encryption_enabled")).toBool();
    settings.resumable_transfers_enabled = object.value(QLatin1String("resumable_transfers_enabled")).toBool();
    settings.detailed_transfer_tracking_enabled =
        object.value(QLatin1String("detailed_transfer_tracking_enabled")).toBool();
    settings.store_file_names_enabled = object.value(QLatin1String("store_file_names_enabled")).toBool();
    return settings;
}

QString byte_size_text(std::int64_t bytes) {
    if (bytes <= 0) {
        return QString();
    }
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    constexpr int last_unit = 4;
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= kBytesPerUnit && unit < last_unit) {
        value /= kBytesPerUnit;
        ++unit;
    }
    if (unit == 0) {
        return QStringLiteral("%1 %2").arg(bytes).arg(QLatin1String(units[0]));
    }
    const int decimals = value < kOneDecimalFrom ? 2 : 1;
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(units[unit]));
}

std::int64_t json_int64(const QJsonValue& value, std::int64_t default_value) {
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Beyond the 64-bit range (or not a number) there is no integer to take.
        if (!std::isfinite(number) || std::fabs(number) >= kInt64Limit) {
            return default_value;
        }
        return static_cast<std::int64_t>(std::trunc(number));
    }
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : default_value;
    }
    return default_value;
}

bool json_int32(const QJsonObject& object, const QString& key, int* out) {
    const QJsonValue value = object.value(key);
    if (!value.isDouble()) {
        return false;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < static_cast<double>(std::numeric_limits<int>::min()) ||
        number > static_cast<double>(std::numeric_limits<int>::max())) {
        return false;
    }
    if (out != nullptr) {
        *out = static_cast<int>(std::nearbyint(number));
    }
    return true;
}

int normalized_cloud_retention_seconds(int seconds, int minimum_seconds, int maximum_seconds) {
    const int days = (seconds / kSecondsPerDay) * kSecondsPerDay;
    if (days > maximum_seconds) {
        return maximum_seconds;
    }
    if (days < minimum_seconds) {
        return minimum_seconds;
    }
    return days;
}

void RelayRecordStore::replace_all(const std::vector<zorvan::desktop::relay::RelayTransferSnapshot>& incoming) {
    clear();
    for (const auto& record : incoming) {
        upsert(record);
    }
}

void RelayRecordStore::upsert(const zorvan::desktop::relay::RelayTransferSnapshot& record) {
    const QString key = relay_record_key(record);
    if (!records.contains(key)) {
        order.append(key);
    }
    records.insert(key, record);
}

void RelayRecordStore::remove(const QString& key) {
    records.remove(key);
    order.removeAll(key);
}

void RelayRecordStore::clear() {
    records.clear();
    order.clear();
}
