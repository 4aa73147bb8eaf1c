#pragma once

// The field readers through which the Vault REST client reads the service's replies, and the
// small strict checks some replies must pass. Pure functions; safe on any thread.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <cstdint>

namespace zorvan::desktop::vault {

// The top-level object of the body; empty when the body is not JSON or not an object.
QJsonObject json_object_from_reply(const QByteArray& body);
// The top-level array of the body; empty (and `is_array` false) otherwise.
QJsonArray json_array_from_reply_body(const QByteArray& body, bool* is_array = nullptr);
// A string value trimmed; the fallback when that is empty or the value is not a string.
QString json_string_or(const QJsonObject& object, const QString& key, const QString& fallback);
// A number as a 64-bit integer; otherwise the trimmed text as a signed base-10 integer.
std::int64_t json_int64_or(const QJsonObject& object, const QString& key, std::int64_t fallback);
// A number only when exact and within 32 bits; otherwise the trimmed text within 32 bits.
std::int32_t json_int_or(const QJsonObject& object, const QString& key, std::int32_t fallback);
// Exact JSON numbers only; strings are refused.
bool json_integral_in_range(const QJsonValue& value, std::int64_t min, std::int64_t max, std::int64_t* out);
bool json_int_at_least(const QJsonValue& value, std::int32_t min, std::int32_t* out);

// The plain string of a key, untrimmed; empty for a missing key or another type.
QString json_text(const QJsonObject& object, const QString& key);
// A boolean value, else the fallback.
bool json_bool_or(const QJsonObject& object, const QString& key, bool fallback);
// The platform's general conversion: a number, a numeric string, else 0.
std::int64_t json_number64(const QJsonValue& value);

// Each string element trimmed, blank and non-string elements dropped.
QList<QString> json_string_list(const QJsonArray& array);
// Each string trimmed, blank ones left out.
QJsonArray json_array_of_trimmed_strings(const QList<QString>& strings);

// Standard padded Base64 that decodes to min_bytes..max_bytes and re-encodes to the same text.
bool is_canonical_base64(const QJsonValue& value, int min_bytes, int max_bytes);
// "file" or "folder", trimmed and without regard to case.
bool is_vault_object_kind_name(const QString& kind);
bool json_number_equals(const QJsonObject& object, const QString& key, int expected);
// Absent: `allow_missing`; present: a string equal to itself trimmed (empty passes).
bool is_trimmed_string_field(const QJsonObject& object, const QString& key, bool allow_missing);
// "object_id", else "id", when it is a string equal to itself trimmed; else empty.
QString canonical_object_id(const QJsonObject& object);

} // namespace zorvan::desktop::vault
