#include "desktop_client/relay/relay_bundle_delivery_status.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <vector>

namespace zorvan::desktop::relay {
namespace {

const QString kA = QStringLiteral("3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5");
const QString kB = QStringLiteral("4f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5");

QJsonObject child(const QString& id, const QJsonValue& ordinal, const QString& status) {
    return {{"child_transfer_id", id}, {"ordinal", ordinal}, {"status", status}};
}

TEST(RelayBundleDeliveryStatusParser, AcceptanceTable) {
    QJsonObject extra = child(kA, 0, "pending");
    extra.insert("size", 5);
    struct Case {
        const char* name;
        QJsonValue value;
        int size; // -1: no value
    };
    const std::vector<Case> cases = {
        {"empty array", QJsonArray(), 0},
        {"missing", QJsonValue(QJsonValue::Undefined), -1},
        {"null", QJsonValue(), -1},
        {"object", QJsonObject(), -1},
        {"string", "[]", -1},
        {"two children", QJsonArray{child(kA, 0, "delivered"), child(kB, 3.0, "cancelled")}, 2},
        {"extra member ignored", QJsonArray{extra}, 1},
        {"same ordinal twice", QJsonArray{child(kA, 0, "pending"), child(kB, 0, "pending")}, -1},
        {"same id twice", QJsonArray{child(kA, 0, "pending"), child(kA, 1, "pending")}, -1},
        {"upper-case id", QJsonArray{child(kA.toUpper(), 0, "pending")}, -1},
        {"id in braces", QJsonArray{child("{" + kA + "}", 0, "pending")}, -1},
        {"nil id", QJsonArray{child("00000000-0000-0000-0000-000000000000", 0, "pending")}, -1},
        {"ordinal 3.5", QJsonArray{child(kA, 3.5, "pending")}, -1},
        {"ordinal -1", QJsonArray{child(kA, -1, "pending")}, -1},
        {"ordinal as text", QJsonArray{child(kA, "1", "pending")}, -1},
        {"ordinal above int32", QJsonArray{child(kA, 2147483648.0, "pending")}, -1},
        {"Delivered", QJsonArray{child(kA, 0, "Delivered")}, -1},
        {"expired", QJsonArray{child(kA, 0, "expired")}, -1},
        {"element not an object", QJsonArray{5}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = parse_relay_bundle_child_delivery_statuses(c.value);
        EXPECT_EQ(list ? static_cast<int>(list->size()) : -1, c.size);
    }
}

} // namespace
} // namespace zorvan::desktop::relay
