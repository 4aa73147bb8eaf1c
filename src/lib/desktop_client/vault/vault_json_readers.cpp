#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <cmath>
#include <limits>

namespace zorvan::desktop::vault {

namespace {

// A finite number with no fraction, within [min, max].
bool exact_integer(const QJsonValue& value, double min, double max, double* out) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < min || number > max) return false;
    *out = number;
    return true;
}

std::int64_t saturated_int64(double number) {
    if (!std::isfinite(number)) return 0;
    if (number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

} // namespace

QJsonObject json_object_from_reply(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    return error.error == QJsonParseError::NoError && document.isObject() ? document.object() : QJsonObject();
}

QJsonArray json_array_from_reply_body(const QByteArray& body, bool* is_array) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    const bool array = error.error == QJsonParseError::NoError && document.isArray();
    if (is_array != nullptr) *is_array = array;
    return array ? document.array() : QJsonArray();
}

QString json_text(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

bool json_bool_or(const QJsonObject& object, const QString& key, bool fallback) {
    const QJsonValue value = object.value(key);
    return value.isBool() ? value.toBool() : fallback;
}

QString json_string_or(const QJsonObject& object, const QString& key, const QString& fallback) {
    const QString text = json_text(object, key).trimmed();
    return text.isEmpty() ? fallback : text;
}

std::int64_t json_int64_or(const QJsonObject& object, const QString& key, std::int64_t fallback) {
    const QJsonValue value = object.value(key);
    if (value.isDouble()) return saturated_int64(std::trunc(value.toDouble()));
    bool ok = false;
    const qlonglong parsed = (value.isString() ? value.toString() : QString()).trimmed().toLongLong(&ok, 10);
    return ok ? static_cast<std::int64_t>(parsed) : fallback;
}

std::int32_t json_int_or(const QJsonObject& object, const QString& key, std::int32_t fallback) {
    const QJsonValue value = object.value(key);
    if (value.isDouble()) {
        double number = 0;
        return exact_integer(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                             &number)
                   ? static_cast<std::int32_t>(number)
                   : fallback;
    }
    bool ok = false;
    const qlonglong parsed = (value.isString() ? value.toString() : QString()).trimmed().toLongLong(&ok, 10);
    if (!ok || parsed < std::numeric_limits<std::int32_t>::min() || parsed > std::numeric_limits<std::int32_t>::max()) {
        return fallback;
    }
    return static_cast<std::int32_t>(parsed);
}

bool json_integral_in_range(const QJsonValue& value, std::int64_t min, std::int64_t max, std::int64_t* out) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number) return false;
    // 2^63 itself is a double that compares equal to the largest int64 after conversion.
    if (number >= 9223372036854775808.0 || number < -9223372036854775808.0) return false;
    const auto integral = static_cast<std::int64_t>(number);
    if (integral < min || integral > max) return false;
    if (out != nullptr) *out = integral;
    return true;
}

bool json_int_at_least(const QJsonValue& value, std::int32_t min, std::int32_t* out) {
    std::int64_t wide = 0;
    if (!json_integral_in_range(value, min, std::numeric_limits<std::int32_t>::max(), &wide)) return false;
    if (out != nullptr) *out = static_cast<std::int32_t>(wide);
    return true;
}

std::int64_t json_number64(const QJsonValue& value) {
    if (value.isDouble()) return saturated_int64(std::trunc(value.toDouble()));
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? static_cast<std::int64_t>(parsed) : 0;
    }
    return 0;
}

QList<QString> json_string_list(const QJsonArray& array) {
    QList<QString> strings;
    strings.reserve(array.size());
    for (const QJsonValue& element : array) {
        const QString text = (element.isString() ? element.toString() : QString()).trimmed();
        if (!text.isEmpty()) strings.append(text);
    }
    return strings;
}

QJsonArray json_array_of_trimmed_strings(const QList<QString>& strings) {
    QJsonArray array;
    for (const QString& text : strings) {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty()) array.append(trimmed);
    }
    return array;
}

bool is_canonical_base64(const QJsonValue& value, int min_bytes, int max_bytes) {
    if (!value.isString()) return false;
    const QByteArray text = value.toString().toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray bytes = decoded ? decoded.decoded : QByteArray();
    if (bytes.size() < min_bytes || bytes.size() > max_bytes) return false;
    return bytes.toBase64() == text;
}

bool is_vault_object_kind_name(const QString& kind) {
    const QString lowered = kind.trimmed().toLower();
    return lowered == QLatin1String("file") || lowered == QLatin1String("folder");
}

bool json_number_equals(const QJsonObject& object, const QString& key, int expected) {
    const QJsonValue value = object.value(key);
    return value.isDouble() && value.toDouble() == static_cast<double>(expected);
}

bool is_trimmed_string_field(const QJsonObject& object, const QString& key, bool allow_missing) {
    if (!object.contains(key)) return allow_missing;
    const QJsonValue value = object.value(key);
    return value.isString() && value.toString() == value.toString().trimmed();
}

QString canonical_object_id(const QJsonObject& object) {
    const QJsonValue value = object.value(object.contains(QLatin1String("object_id")) ? QStringLiteral("object_id")
                                                                                       : QStringLiteral("id"));
    if (!value.isString()) return {};
    const QString text = value.toString();
    return text == text.trimmed() ? text : QString();
}

} // namespace zorvan::desktop::vault
