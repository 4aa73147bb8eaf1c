#pragma once

// Checks a snapshot object key by key against the document's table: the exact key set and each
// value's JSON type.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <cmath>
#include <utility>
#include <vector>

namespace zorvan::desktop::agent_test {

enum class JsonKind { boolean, integer, number, string, object, array, object_or_null, digits };

inline const char* json_kind_name(JsonKind kind) {
    switch (kind) {
    case JsonKind::boolean: return "bool";
    case JsonKind::integer: return "integer";
    case JsonKind::number: return "number";
    case JsonKind::string: return "string";
    case JsonKind::object: return "object";
    case JsonKind::array: return "array";
    case JsonKind::object_or_null: return "object or null";
    case JsonKind::digits: return "decimal digits in a string";
    }
    return "?";
}

inline bool has_kind(const QJsonValue& value, JsonKind kind) {
    switch (kind) {
    case JsonKind::boolean: return value.isBool();
    case JsonKind::integer: return value.isDouble() && std::trunc(value.toDouble()) == value.toDouble();
    case JsonKind::number: return value.isDouble();
    case JsonKind::string: return value.isString();
    case JsonKind::object: return value.isObject();
    case JsonKind::array: return value.isArray();
    case JsonKind::object_or_null: return value.isObject() || value.isNull();
    case JsonKind::digits: {
        bool ok = false;
        value.toString().toLongLong(&ok, 10);
        return value.isString() && ok;
    }
    }
    return false;
}

using JsonShape = std::vector<std::pair<const char*, JsonKind>>;

inline void expect_shape(const QJsonObject& object, const JsonShape& shape) {
    QStringList expected;
    for (const auto& [key, kind] : shape) {
        expected << QString::fromLatin1(key);
        EXPECT_TRUE(has_kind(object.value(QLatin1String(key)), kind))
            << key << " should be " << json_kind_name(kind);
    }
    QStringList actual = object.keys();
    expected.sort();
    actual.sort();
    EXPECT_EQ(actual, expected);
}

} // namespace zorvan::desktop::agent_test
