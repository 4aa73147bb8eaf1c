#include "desktop_client/routing/desktop_session_snapshot.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <string>
#include <vector>

using namespace zorvan::desktop;

namespace {

QJsonObject parse(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

DesktopActiveSessionRecord full_record() {
    DesktopActiveSessionRecord record;
    record.home_vertical = "EU";
    record.current_vertical = "US";
    record.app_base_url = QUrl("https://eu.zorvanta.example/app path?x=1");
    record.api_base_url = QUrl("https://api.eu.zorvanta.example");
    record.secure_store_key = "zv_sid:EU";
    record.global_account_guid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    record.auth_stale = true;
    record.remembered = false;
    record.session_expires_at = 1893456000;
    record.last_validated_at = 1765000000;
    record.updated_at = 9007199254740993LL; // beyond a double's exact range
    return record;
}

} // namespace

TEST(DesktopSessionSnapshot, WritesExactlyTheTenMembersWithoutTheStoreKey) {
    const QJsonObject json = DesktopSessionSnapshot::to_json(full_record());
    const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
    EXPECT_EQ(
        text.toStdString(),
        R"({"api_base_url":"https://api.eu.zorvanta.example","app_base_url":"https://eu.zorvanta.example/app%20path?x=1",)"
        R"("auth_stale":true,"current_vertical":"US","global_account_guid":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
        R"("home_vertical":"EU","last_validated_at":1765000000,"remembered":false,)"
        R"("session_expires_at":1893456000,"updated_at":9007199254740993})");

    const QJsonObject empty = DesktopSessionSnapshot::to_json(DesktopActiveSessionRecord{});
    EXPECT_EQ(QJsonDocument(empty).toJson(QJsonDocument::Compact).toStdString(),
              R"({"api_base_url":"","app_base_url":"","auth_stale":false,"current_vertical":"",)"
              R"("global_account_guid":"","home_vertical":"","last_validated_at":0,"remembered":true,)"
              R"("session_expires_at":0,"updated_at":0})");
}

TEST(DesktopSessionSnapshot, RoundTripKeepsEveryFieldButTheStoreKey) {
    DesktopActiveSessionRecord record = full_record();
    record.home_vertical = "  eu ";
    record.current_vertical = "us";
    const auto read = DesktopSessionSnapshot::from_json(DesktopSessionSnapshot::to_json(record));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->home_vertical, "EU");
    EXPECT_EQ(read->current_vertical, "US");
    EXPECT_EQ(read->app_base_url, record.app_base_url);
    EXPECT_EQ(read->api_base_url, record.api_base_url);
    EXPECT_EQ(read->secure_store_key, "");
    EXPECT_EQ(read->global_account_guid, record.global_account_guid);
    EXPECT_EQ(read->auth_stale, true);
    EXPECT_EQ(read->remembered, false);
    EXPECT_EQ(read->session_expires_at, record.session_expires_at);
    EXPECT_EQ(read->last_validated_at, record.last_validated_at);
    EXPECT_EQ(read->updated_at, record.updated_at);
}

TEST(DesktopSessionSnapshot, ReadsMembersByTheirRules) {
    struct Case {
        std::string name;
        const char* json;
        bool present;
        std::function<void(const DesktopActiveSessionRecord&)> check;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", false, nullptr},
        {"identifying members empty", R"({"home_vertical":" ","app_base_url":"","api_base_url":"  ",
           "global_account_guid":"","current_vertical":"EU","auth_stale":true,"updated_at":5})",
         false, nullptr},
        {"identifying members of the wrong type", R"({"home_vertical":1,"global_account_guid":true})", false, nullptr},
        {"vertical alone identifies", R"({"home_vertical":"  eu  "})", true,
         [](const DesktopActiveSessionRecord& r) {
             EXPECT_EQ(r.home_vertical, "EU");
             EXPECT_FALSE(r.auth_stale);
             EXPECT_TRUE(r.remembered);
             EXPECT_EQ(r.session_expires_at, 0);
         }},
        {"guid trimmed with case kept", R"({"global_account_guid":"  AbC-def  "})", true,
         [](const DesktopActiveSessionRecord& r) { EXPECT_EQ(r.global_account_guid, "AbC-def"); }},
        {"url trimmed and parsed", R"({"api_base_url":"  https://api.example/v1  "})", true,
         [](const DesktopActiveSessionRecord& r) {
             EXPECT_EQ(r.api_base_url, QUrl("https://api.example/v1"));
             EXPECT_TRUE(r.app_base_url.isEmpty());
         }},
        {"flags of the wrong type fall back", R"({"home_vertical":"eu","remembered":"false","auth_stale":1})", true,
         [](const DesktopActiveSessionRecord& r) {
             EXPECT_TRUE(r.remembered);
             EXPECT_FALSE(r.auth_stale);
         }},
        {"times from numbers and decimal strings",
         R"({"home_vertical":"eu","session_expires_at":"1893456000","last_validated_at":-42,"updated_at":"-7"})", true,
         [](const DesktopActiveSessionRecord& r) {
             EXPECT_EQ(r.session_expires_at, 1893456000);
             EXPECT_EQ(r.last_validated_at, -42);
             EXPECT_EQ(r.updated_at, -7);
         }},
        {"times that do not parse read as zero",
         R"({"home_vertical":"eu","session_expires_at":"soon","last_validated_at":true,"updated_at":null})", true,
         [](const DesktopActiveSessionRecord& r) {
             EXPECT_EQ(r.session_expires_at, 0);
             EXPECT_EQ(r.last_validated_at, 0);
             EXPECT_EQ(r.updated_at, 0);
         }},
        {"time as an object reads as zero", R"({"home_vertical":"eu","session_expires_at":{"s":1}})", true,
         [](const DesktopActiveSessionRecord& r) { EXPECT_EQ(r.session_expires_at, 0); }},
        {"fractional time is cut", R"({"home_vertical":"eu","session_expires_at":12.9})", true,
         [](const DesktopActiveSessionRecord& r) { EXPECT_EQ(r.session_expires_at, 12); }},
        {"store key in the JSON is ignored", R"({"home_vertical":"eu","secure_store_key":"zv_sid:EU"})", true,
         [](const DesktopActiveSessionRecord& r) { EXPECT_EQ(r.secure_store_key, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = DesktopSessionSnapshot::from_json(parse(c.json));
        ASSERT_EQ(record.has_value(), c.present);
        if (record) {
            c.check(*record);
        }
    }
}
