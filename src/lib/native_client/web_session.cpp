#include "native_client/web_session.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace zorvan::native {

std::int64_t json_int64_value(const QJsonValue& value) {
    if (value.isBool()) {
        return value.toBool() ? 1 : 0;
    }
    if (value.isDouble()) {
        // Fractions are cut toward zero; values outside the 64-bit range read as 0.
        const double number = value.toDouble();
        if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) {
            return 0;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().trimmed().toLongLong(&ok);
        return ok ? parsed : 0;
    }
    return 0;
}

WebSessionInfo web_session_from_json(const QJsonObject& reply) {
    const QJsonObject session = reply.value(QStringLiteral("web_session")).toObject();
    WebSessionInfo info;
    info.present = session.contains(QStringLiteral("persistent")) || session.contains(QStringLiteral("expires_at"))
                   || session.contains(QStringLiteral("rotated_at"));
    const QJsonValue persistent = session.value(QStringLiteral("persistent"));
    info.persistent = persistent.isBool() && persistent.toBool();
    info.expires_at = json_int64_value(session.value(QStringLiteral("expires_at")));
    info.rotated_at = json_int64_value(session.value(QStringLiteral("rotated_at")));
    return info;
}

} // namespace zorvan::native
