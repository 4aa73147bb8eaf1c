#include "desktop_client/routing/desktop_session_snapshot.h"

#include <QJsonValue>

#include <cmath>

namespace zorvan::desktop {

namespace {

QString string_member(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString();
}

QUrl url_member(const QJsonObject& object, const char* key) {
    const QString text = string_member(object, key).trimmed();
    return text.isEmpty() ? QUrl() : QUrl(text, QUrl::TolerantMode);
}

bool bool_member(const QJsonObject& object, const char* key, bool fallback) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// A number gives its integer value, a decimal string its parsed value; anything else 0.
std::int64_t time_member(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isDouble()) {
        // Fractions are cut; numbers beyond the 64-bit range (never sent) read as unknown.
        constexpr double kInt64Limit = 9.2233720368547758e18;
        const double number = value.toDouble();
        const bool in_range = std::isfinite(number) && std::fabs(number) < kInt64Limit;
        return value.toInteger(in_range ? static_cast<qint64>(number) : 0);
    }
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return 0;
}

QString url_text(const QUrl& url) {
    return url.isEmpty() ? QString() : url.toString(QUrl::FullyEncoded);
}

} // namespace

QJsonObject DesktopSessionSnapshot::to_json(const DesktopActiveSessionRecord& record) {
    return QJsonObject{
        {QStringLiteral("home_vertical"), record.home_vertical},
        {QStringLiteral("current_vertical"), record.current_vertical},
        {QStringLiteral("app_base_url"), url_text(record.app_base_url)},
        {QStringLiteral("api_base_url"), url_text(record.api_base_url)},
        {QStringLiteral("global_account_guid"), record.global_account_guid},
        {QStringLiteral("auth_stale"), record.auth_stale},
        {QStringLiteral("remembered"), record.remembered},
        {QStringLiteral("session_expires_at"), static_cast<qint64>(record.session_expires_at)},
        {QStringLiteral("last_validated_at"), static_cast<qint64>(record.last_validated_at)},
        {QStringLiteral("updated_at"), static_cast<qint64>(record.updated_at)},
    };
}

std::optional<DesktopActiveSessionRecord> DesktopSessionSnapshot::from_json(const QJsonObject& object) {
    if (object.isEmpty()) {
        return std::nullopt;
    }
    DesktopActiveSessionRecord record;
    record.home_vertical = string_member(object, "home_vertical").trimmed().toUpper();
    record.current_vertical = string_member(object, "current_vertical").trimmed().toUpper();
    record.app_base_url = url_member(object, "app_base_url");
    record.api_base_url = url_member(object, "api_base_url");
    record.global_account_guid = string_member(object, "global_account_guid").trimmed();
    record.auth_stale = bool_member(object, "auth_stale", false);
    record.remembered = bool_member(object, "remembered", true);
    record.session_expires_at = time_member(object, "session_expires_at");
    record.last_validated_at = time_member(object, "last_validated_at");
    record.updated_at = time_member(object, "updated_at");
    if (record.home_vertical.isEmpty() && record.app_base_url.isEmpty() && record.api_base_url.isEmpty() &&
        record.global_account_guid.isEmpty()) {
        return std::nullopt;
    }
    return record;
}

} // namespace zorvan::desktop
