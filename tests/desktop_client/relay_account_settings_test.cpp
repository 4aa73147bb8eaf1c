#include "desktop_client/relay/relay_account_settings.h"
#include "desktop_client/relay/relay_diagnostic_texts.h"
#include "relay_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace zorvan::desktop::relay {
namespace {

TEST(RelayAccountSettings, LenientSwitches) {
    struct Case {
        const char* name;
        QJsonValue value; // undefined: the key is missing
        bool default_value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"true", true, false, true},
        {"false", false, true, false},
        {"zero", 0, true, false},
        {"two", 2, false, true},
        {"negative one", -1, false, true},
        {"half", 0.5, true, false},
        {"beyond 32 bits", 3e9, true, false},
        {"YES with spaces", " YES ", false, true},
        {"off keeps the default", "off", true, true},
        {"text 0", "0", true, false},
        {"text No", "No", true, false},
        {"null keeps the default", QJsonValue(QJsonValue::Null), false, false},
        {"missing keeps the default", QJsonValue(QJsonValue::Undefined), true, true},
        {"array keeps the default", QJsonArray{1}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object;
        if (!c.value.isUndefined()) object.insert("k", c.value);
        EXPECT_EQ(json_lenient_bool(object, "k", c.default_value), c.expected);
    }
}

TEST(RelayAccountSettings, ParsedRecords) {
    struct Case {
        const char* name;
        QJsonObject settings;
        RelayAccountSettings expected;
    };
    const std::vector<Case> cases = {
        {"empty object", {}, {true, true, true, false, false}},
        {"store names in capitals", {{"store_file_names_enabled", " YES "}}, {true, true, true, false, true}},
        {"resumable off keeps true", {{"resumable_transfers_enabled", "off"}}, {true, true, true, false, false}},
        {"encryption as zero", {{"client_side_encryption_enabled", 0}}, {true, false, true, false, false}},
        {"encryption as two", {{"client_side_encryption_enabled", 2}}, {true, true, true, false, false}},
        {"encryption as half", {{"client_side_encryption_enabled", 0.5}}, {true, false, true, false, false}},
        {"tracking null", {{"detailed_transfer_tracking_enabled", QJsonValue()}}, {true, true, true, false, false}},
        {"tracking on", {{"detailed_transfer_tracking_enabled", true}}, {true, true, true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayAccountSettings s = parse_relay_account_settings(c.settings);
        EXPECT_EQ(s.loaded, c.expected.loaded);
        EXPECT_EQ(s.client_side_encryption_enabled, c.expected.client_side_encryption_enabled);
        EXPECT_EQ(s.resumable_transfers_enabled, c.expected.resumable_transfers_enabled);
        EXPECT_EQ(s.detailed_transfer_tracking_enabled, c.expected.detailed_transfer_tracking_enabled);
        EXPECT_EQ(s.store_file_names_enabled, c.expected.store_file_names_enabled);
    }
    const RelayAccountSettings unloaded;
    EXPECT_FALSE(unloaded.loaded);
    EXPECT_TRUE(unloaded.client_side_encryption_enabled);
    EXPECT_TRUE(unloaded.resumable_transfers_enabled);
}

TEST(RelayDiagnosticTexts, FingerprintsMatchHashlib) {
    const QJsonArray vectors = test::relay_vectors().value("fingerprints").toArray();
    ASSERT_EQ(vectors.size(), 3);
    for (const QJsonValue& value : vectors) {
        const QJsonObject v = value.toObject();
        SCOPED_TRACE(v.value("text").toString().toStdString());
        EXPECT_EQ(diagnostic_fingerprint_text(v.value("text").toString()), v.value("fingerprint").toString());
    }
    EXPECT_TRUE(diagnostic_fingerprint_text(QString()).isEmpty());
    EXPECT_EQ(diagnostic_fingerprint_text("a"), diagnostic_fingerprint_text("a"));
}

TEST(RelayDiagnosticTexts, EndpointsKeepSchemeHostPortAndPathOnly) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"https://user:secret@api.example:8443/api/v1/x?token=abc#frag", "https://api.example:8443/api/v1/x"},
        {"https://api.example/path", "https://api.example/path"},
        {"wss://relay.example", "wss://relay.example"},
        {"http://[::1]:8080/a%20b", "http://[::1]:8080/a b"},
        {"", ""},
        {"http://exa mple.com", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(diagnostic_endpoint_text(QUrl(QString::fromUtf8(c.url))), QString::fromUtf8(c.expected));
    }
}

} // namespace
} // namespace zorvan::desktop::relay
