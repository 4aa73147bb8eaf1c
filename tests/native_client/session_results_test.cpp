#include "native_client/session_results.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <vector>

using namespace zorvan::native;

namespace {

NativeHttpResponse response(std::int32_t status, const QByteArray& body, QList<QPair<QByteArray, QByteArray>> headers = {},
                            std::int32_t network_error = 0, const QString& error = QString()) {
    NativeHttpResponse r;
    r.status = status;
    r.body = body;
    r.raw_headers = std::move(headers);
    r.network_error = network_error;
    r.error = error;
    return r;
}

const QList<QPair<QByteArray, QByteArray>> kSetsCookie = {{"Set-Cookie", "zv_sid=new-cookie; Path=/; HttpOnly"}};
const QByteArray kCompleteAccount =
    R"({"global_account_guid":"g-1","email":" a@example.com ","home_vertical":"EU","web_session":{"persistent":true,"expires_at":900}})";

} // namespace

TEST(WebSessionRecord, ReadsTheReplyObject) {
    struct Case {
        const char* name;
        QByteArray reply;
        bool present;
        bool persistent;
        std::int64_t expires_at;
        std::int64_t rotated_at;
    };
    const std::vector<Case> cases = {
        {"no web_session", R"({})", false, false, 0, 0},
        {"empty object", R"({"web_session":{}})", false, false, 0, 0},
        {"only rotated_at null", R"({"web_session":{"rotated_at":null}})", true, false, 0, 0},
        {"persistent as a string", R"({"web_session":{"persistent":"true"}})", true, false, 0, 0},
        {"expires_at as digits", R"({"web_session":{"expires_at":"900"}})", true, false, 900, 0},
        {"expires_at as letters", R"({"web_session":{"expires_at":"soon"}})", true, false, 0, 0},
        {"booleans as numbers", R"({"web_session":{"expires_at":true,"rotated_at":false}})", true, false, 1, 0},
        {"full record", R"({"web_session":{"persistent":true,"expires_at":1700000000,"rotated_at":1690000000}})",
         true, true, 1700000000, 1690000000},
        {"string value", R"({"web_session":"yes"})", false, false, 0, 0},
        {"number value", R"({"web_session":5})", false, false, 0, 0},
        {"array value", R"({"web_session":[1]})", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WebSessionInfo info = web_session_from_json(QJsonDocument::fromJson(c.reply).object());
        EXPECT_EQ(info.present, c.present);
        EXPECT_EQ(info.persistent, c.persistent);
        EXPECT_EQ(info.expires_at, c.expires_at);
        EXPECT_EQ(info.rotated_at, c.rotated_at);
    }
}

TEST(NativeSignInResults, ParseLoginResultOutcomes) {
    struct Case {
        const char* name;
        NativeHttpResponse response;
        NativeLoginStatus status;
        QString message;
        bool adopts_cookie;
    };
    const std::vector<Case> cases = {
        {"success with cookie and account", response(200, kCompleteAccount, kSetsCookie), NativeLoginStatus::success,
         "", true},
        {"200 cookie without web_session",
         response(200, R"({"global_account_guid":"g-1"})", kSetsCookie), NativeLoginStatus::invalid_request,
         "The sign-in response was invalid", false},
        {"200 with blank guid",
         response(200, R"({"global_account_guid":"   ","web_session":{"persistent":false}})", kSetsCookie),
         NativeLoginStatus::invalid_request, "The sign-in response was invalid", false},
        {"200 without cookie", response(200, kCompleteAccount), NativeLoginStatus::invalid_request,
         "The sign-in response was invalid", false},
        {"401 with mfa_required", response(401, R"({"mfa_required":true,"challenge_id":"c-1"})"),
         NativeLoginStatus::mfa_required, "", false},
        {"mfa_required as a string", response(401, R"({"mfa_required":"true","error":"unauthorized"})"),
         NativeLoginStatus::unauthorized, "unauthorized", false},
        {"409 wrong_vertical", response(409, R"({"error":"wrong_vertical","redirect_url":"https://eu.example"})"),
         NativeLoginStatus::wrong_vertical, "wrong_vertical", false},
        {"403 native challenge required", response(403, R"({"error":"native_login_challenge_required"})"),
         NativeLoginStatus::human_verification_required, "native_login_challenge_required", false},
        {"403 desktop challenge required", response(403, R"({"error":"desktop_login_challenge_required"})"),
         NativeLoginStatus::human_verification_required, "desktop_login_challenge_required", false},
        {"email verification flag with cookie",
         response(403, R"({"email_verification_required":true})", kSetsCookie),
         NativeLoginStatus::email_verification_required, "", true},
        {"verification_required flag", response(200, R"({"verification_required":true})"),
         NativeLoginStatus::email_verification_required, "", false},
        {"email verification code", response(403, R"({"error":"email_verification_required"})"),
         NativeLoginStatus::email_verification_required, "email_verification_required", false},
        {"codes compare with case", response(409, R"({"error":"Wrong_Vertical"})"), NativeLoginStatus::invalid_request,
         "Wrong_Vertical", false},
        {"network error without status beats mfa",
         response(0, R"({"mfa_required":true})", {}, 5, "Network request timed out"), NativeLoginStatus::network_error,
         "Network request timed out", false},
        {"network error with a 502", response(502, R"({"message":"Bad gateway"})", {}, 401, "Gateway"),
         NativeLoginStatus::server_error, "Bad gateway", false},
        {"other 4xx", response(400, R"({"detail":"Missing field"})"), NativeLoginStatus::invalid_request,
         "Missing field", false},
        {"3xx stays unknown", response(302, ""), NativeLoginStatus::unknown, "", false},
        {"401 setting a cookie", response(401, R"({"error":"invalid_credentials"})", kSetsCookie),
         NativeLoginStatus::unauthorized, "invalid_credentials", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString cookie = QStringLiteral("old-cookie");
        const NativeLoginResult result = parse_login_result(&cookie, c.response);
        EXPECT_EQ(result.status, c.status) << login_status_name(result.status).toStdString();
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(cookie, c.adopts_cookie ? QStringLiteral("new-cookie") : QStringLiteral("old-cookie"));
    }
}

TEST(NativeSignInResults, ParseLoginResultFields) {
    QString cookie;
    const NativeLoginResult mfa =
        parse_login_result(&cookie, response(401, R"({"mfa_required":true,"challenge_id":"c-9",
            "methods":["totp","",7,"recovery_code"]})"));
    EXPECT_EQ(mfa.challenge_id, "c-9");
    EXPECT_EQ(mfa.methods, QStringList({"totp", "recovery_code"}));

    const NativeLoginResult moved =
        parse_login_result(&cookie, response(409, R"({"error":" wrong_vertical ","redirect_url":"https://eu.example"})"));
    EXPECT_EQ(moved.status, NativeLoginStatus::wrong_vertical);
    EXPECT_EQ(moved.redirect_url, "https://eu.example");

    const NativeLoginResult ok = parse_login_result(&cookie, response(200, kCompleteAccount, kSetsCookie));
    EXPECT_EQ(ok.session_cookie, "new-cookie");
    EXPECT_EQ(ok.email, "a@example.com");
    EXPECT_EQ(ok.home_vertical, "EU");
    EXPECT_TRUE(ok.web_session.persistent);
    EXPECT_EQ(ok.web_session.expires_at, 900);
    EXPECT_EQ(ok.reply.value("global_account_guid").toString(), "g-1");
}

TEST(NativeSignInResults, ReplyErrorTextAndLists) {
    EXPECT_EQ(reply_error_text(QJsonObject{{"message", "m"}, {"detail", "d"}, {"error", "e"}}, "f"), "m");
    EXPECT_EQ(reply_error_text(QJsonObject{{"message", 5}, {"detail", "d"}}, "f"), "d");
    EXPECT_EQ(reply_error_text(QJsonObject{{"error", "e"}}, "f"), "e");
    EXPECT_EQ(reply_error_text(QJsonObject{}, "f"), "f");
    EXPECT_EQ(reply_error_text(QJsonObject{{"message", QString(600, QLatin1Char('x'))}}, "f").size(), 500);
    EXPECT_EQ(text_list_from_json(QJsonValue("totp")), QStringList());
}

TEST(NativeSignInResults, AuthRejection) {
    struct Case {
        const char* name;
        int status;
        QJsonObject reply;
        bool rejected;
    };
    const std::vector<Case> cases = {
        {"401", 401, {}, true},
        {"403 session_expired in mixed case with blanks", 403, {{"error", "  Session_Expired "}}, true},
        {"403 login_required", 403, {{"detail", "login_required"}}, true},
        {"400 with the same code", 400, {{"error", "session_expired"}}, false},
        {"403 with prose in message", 403, {{"message", "Please sign in"}, {"error", "auth_expired"}}, false},
        {"403 forbidden", 403, {{"error", "forbidden"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_auth_rejection(c.status, c.reply), c.rejected);
    }
}

TEST(NativeSignInResults, ChallengeStateNames) {
    EXPECT_EQ(challenge_state_from_text("Verified"), NativeChallengeState::verified);
    EXPECT_EQ(challenge_state_from_text("network_error"), NativeChallengeState::unknown);
    EXPECT_EQ(challenge_state_from_text("server_error"), NativeChallengeState::unknown);
    EXPECT_EQ(challenge_state_name(static_cast<NativeChallengeState>(9)), "unknown");
    EXPECT_EQ(challenge_state_name(NativeChallengeState::expired), "expired");
    EXPECT_EQ(login_status_name(NativeLoginStatus::human_verification_required), "human_verification_required");
    EXPECT_EQ(login_status_name(static_cast<NativeLoginStatus>(42)), "unknown");
}
