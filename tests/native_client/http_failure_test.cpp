#include "native_client/http_failure.h"
#include "service/child_log_capture.h"
#include "service/fetch_reply.h"
#include "service/qt_test_printers.h"
#include "service/test_service.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

using zorvan::native::classify_desktop_http_failure;
using zorvan::native::classify_http_failure;
using zorvan::native::desktop_http_failure_from_status;
using zorvan::native::DesktopHttpFailure;
using zorvan::native::DesktopHttpFailureKind;
using zorvan::native::HttpFailureInfo;
using zorvan::native::HttpFailureKind;

namespace {

const QString kFallback = QStringLiteral("Could not load the list.");
const QString kSignIn = QStringLiteral("Sign in required");

struct PartsCase {
    const char* name;
    int status;
    QByteArray body;
    QByteArray content_type;
    QByteArray cf_mitigated;
    HttpFailureKind kind;
    QString message;
    QString error_code = {};
    QString error_category = {};
};

TEST(HttpFailureTest, ClassifiesFromStatusBodyAndHeaders) {
    const QByteArray json = "application/json";
    const QByteArray far_marker = "<html>" + QByteArray(65536, ' ') + "Just a moment</html>";
    const QString long_text(600, QLatin1Char('x'));
    const std::vector<PartsCase> cases = {
        {"401 ignores the body's sentence",
         401,
         R"({"message":"Go away","error":" bad_cookie ","error_category":" auth "})",
         json,
         {},
         HttpFailureKind::authentication_required,
         kSignIn,
         "bad_cookie",
         "auth"},
        {"403 with the challenge header in any case and blanks", 403, R"({"message":"Denied"})", json, "  ChAlLeNgE ",
         HttpFailureKind::cloudflare_challenge, zorvan::native::cloudflare_challenge_message()},
        {"403 with another cf-mitigated value", 403, R"({"message":"Denied"})", json, "block", HttpFailureKind::other,
         "Denied"},
        {"403 challenge page marker in any case",
         403,
         "<html><title>JUST A MOMENT...</title></html>",
         "text/html",
         {},
         HttpFailureKind::cloudflare_challenge,
         zorvan::native::cloudflare_challenge_message()},
        {"403 marker beyond the scanned bytes is not seen",
         403,
         far_marker,
         "text/html",
         {},
         HttpFailureKind::other,
         kFallback},
        {"403 session_expired under error",
         403,
         R"({"error":"session_expired"})",
         json,
         {},
         HttpFailureKind::authentication_required,
         kSignIn,
         "session_expired"},
        {"403 sentence naming session and expired",
         403,
         R"({"message":"Your Session has Expired."})",
         json,
         {},
         HttpFailureKind::authentication_required,
         kSignIn},
        {"403 sentence with sign in and required",
         403,
         R"({"detail":"Sign in is required here"})",
         json,
         {},
         HttpFailureKind::authentication_required,
         kSignIn},
        {"403 other sentence is shown trimmed",
         403,
         R"({"message":"  Not a team member.  "})",
         json,
         {},
         HttpFailureKind::other,
         "Not a team member."},
        {"429 ignores the body",
         429,
         R"({"message":"Slow"})",
         json,
         {},
         HttpFailureKind::rate_limited,
         zorvan::native::rate_limited_message()},
        {"502 html by content type shows the fallback",
         502,
         "Bad gateway",
         "text/html; charset=utf-8",
         {},
         HttpFailureKind::other,
         kFallback},
        {"502 html by doctype shows the fallback",
         502,
         "  <!DOCTYPE HTML><html></html>",
         "",
         {},
         HttpFailureKind::other,
         kFallback},
        {"502 html by html tag shows the fallback",
         502,
         "\n<HTML><body>x</body></HTML>",
         "text/plain",
         {},
         HttpFailureKind::other,
         kFallback},
        {"500 plain text is trimmed",
         500,
         "  Database is down.  ",
         "text/plain",
         {},
         HttpFailureKind::other,
         "Database is down."},
        {"500 plain text is cut at 500 characters",
         500,
         long_text.toUtf8(),
         "text/plain",
         {},
         HttpFailureKind::other,
         long_text.left(500)},
        {"JSON array body never shows raw text", 500, "[1,2]", "", {}, HttpFailureKind::other, kFallback},
        {"JSON object without message keys", 500, R"({"status":"bad"})", json, {}, HttpFailureKind::other, kFallback},
        {"unparsable body sent as JSON",
         500,
         "{not json",
         "application/problem+json",
         {},
         HttpFailureKind::other,
         kFallback},
        {"message keys in order: detail before error",
         400,
         R"({"detail":"Bad name","error":"invalid"})",
         json,
         {},
         HttpFailureKind::other,
         "Bad name",
         "invalid"},
        {"numeric code is not a string", 400, R"({"code":42})", json, {}, HttpFailureKind::other, kFallback},
        {"code used when error is empty",
         400,
         R"({"error":"  ","code":" E42 "})",
         json,
         {},
         HttpFailureKind::other,
         "E42",
         "E42"},
        {"status 0 without body", 0, {}, {}, {}, HttpFailureKind::other, kFallback},
        {"status 0 with a text body", 0, "connection refused", {}, {}, HttpFailureKind::other, "connection refused"},
        {"empty fallback stays empty", 418, {}, {}, {}, HttpFailureKind::other, QString()},
    };
    for (const PartsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fallback = QString(c.name) == "empty fallback stays empty" ? QString() : kFallback;
        const HttpFailureInfo info = classify_http_failure(c.status, c.body, c.content_type, c.cf_mitigated, fallback);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.message, c.message);
        EXPECT_EQ(info.error_code, c.error_code);
        EXPECT_EQ(info.error_category, c.error_category);
    }
}

TEST(HttpFailureTest, ExpiredSignInTextsAreMatchedExactlyOrByWordPairs) {
    struct Case {
        const char* text;
        bool expired;
    };
    const std::vector<Case> cases = {
        {"unauthorized", true},
        {"auth_expired", true},
        {"authentication_expired", true},
        {"session_expired", true},
        {"sign_in_required", true},
        {"sign in required", true},
        {"login_required", true},
        {"authentication required", true},
        {"please sign in, it is required", true},
        {"the session token expired", true},
        {"", false},
        {"unauthorized access", false},
        {"Unauthorized", false},
        {"forbidden", false},
        {"session", false},
        {"expired", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zorvan::native::is_expired_sign_in_text(QString::fromUtf8(c.text)), c.expired);
    }
}

TEST(HttpFailureTest, JsonContentTypesAreRecognised) {
    struct Case {
        const char* value;
        bool json;
    };
    const std::vector<Case> cases = {{"application/json", true},
                                     {" Application/JSON ; charset=utf-8", true},
                                     {"text/json", true},
                                     {"application/problem+json", true},
                                     {"application/jsonp", false},
                                     {"text/plain", false},
                                     {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(zorvan::native::is_json_content_type(c.value), c.json);
    }
}

TEST(HttpFailureTest, ClassifiesRealRepliesOfTheService) {
    zorvan::test_support::TestService service;
    ASSERT_TRUE(service.start());
    QNetworkAccessManager manager;

    struct Case {
        const char* failure;
        HttpFailureKind kind;
        QString message;
        QString error_code;
    };
    const std::vector<Case> cases = {
        {"unauthorized", HttpFailureKind::authentication_required, kSignIn, "unauthorized"},
        {"challenge_header", HttpFailureKind::cloudflare_challenge, zorvan::native::cloudflare_challenge_message(),
         "forbidden"},
        {"challenge_page", HttpFailureKind::cloudflare_challenge, zorvan::native::cloudflare_challenge_message(), ""},
        {"session_expired", HttpFailureKind::authentication_required, kSignIn, "session_expired"},
        {"forbidden_message", HttpFailureKind::other, "You are not a member of this team.", "forbidden"},
        {"rate_limited_retry_after", HttpFailureKind::rate_limited, zorvan::native::rate_limited_message(),
         "rate_limited"},
        {"rate_limited", HttpFailureKind::rate_limited, zorvan::native::rate_limited_message(), ""},
        {"bad_gateway_html", HttpFailureKind::other, kFallback, ""},
        {"server_error_text", HttpFailureKind::other, "Database is unavailable.", ""},
        {"service_unavailable_json", HttpFailureKind::other, "The service is under maintenance.", "maintenance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        const QUrl url = service.url(QStringLiteral("/test/failure/") + c.failure);
        const auto fetched = zorvan::test_support::fetch(manager, url);
        const HttpFailureInfo info = classify_http_failure(fetched.reply.get(), fetched.body, kFallback);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.message, c.message);
        EXPECT_EQ(info.error_code, c.error_code);
    }
}

TEST(HttpFailureTest, ANullReplyCountsAsNoStatus) {
    const HttpFailureInfo empty = classify_http_failure(nullptr, {}, kFallback);
    EXPECT_EQ(empty.kind, HttpFailureKind::other);
    EXPECT_EQ(empty.message, kFallback);
    const HttpFailureInfo said = classify_http_failure(nullptr, R"({"message":"Try later"})", kFallback);
    EXPECT_EQ(said.message, "Try later");
}

} // namespace

// The desktop-named form: the same results, and one log line per classified reply.
namespace desktop_names {

const QString kFallback = QStringLiteral("Could not load the Vault.");

TEST(DesktopHttpFailureTest, ClassifiesRealRepliesIntoTheDesktopKinds) {
    zorvan::test_support::TestService service;
    ASSERT_TRUE(service.start());
    QNetworkAccessManager manager;
    struct Case {
        const char* failure;
        DesktopHttpFailureKind kind;
        const char* kind_name;
        QString message;
    };
    const std::vector<Case> cases = {
        {"unauthorized", DesktopHttpFailureKind::authentication_required, "authentication_required",
         "Sign in required"},
        {"challenge_header", DesktopHttpFailureKind::cloudflare_challenge, "cloudflare_challenge",
         zorvan::native::desktop_cloudflare_challenge_message()},
        {"session_expired", DesktopHttpFailureKind::authentication_required, "authentication_required",
         "Sign in required"},
        {"rate_limited_retry_after", DesktopHttpFailureKind::rate_limited, "rate_limited",
         zorvan::native::desktop_rate_limited_message()},
        {"bad_gateway_html", DesktopHttpFailureKind::other, "other", kFallback},
        {"server_error_text", DesktopHttpFailureKind::other, "other", "Database is unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        const QUrl url = service.url(QStringLiteral("/test/failure/") + c.failure);
        const auto fetched = zorvan::test_support::fetch(manager, url);
        const DesktopHttpFailure failure = classify_desktop_http_failure(fetched.reply.get(), fetched.body, kFallback);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(zorvan::native::desktop_http_failure_kind_name(failure.kind), c.kind_name);
        EXPECT_EQ(failure.message, c.message);
    }
}

TEST(DesktopHttpFailureTest, StatusFormKeepsTheServiceCodes) {
    const DesktopHttpFailure limited = desktop_http_failure_from_status(
        429, R"({"error":"slow_down","error_category":"quota"})", "application/json", {}, kFallback);
    EXPECT_EQ(limited.kind, DesktopHttpFailureKind::rate_limited);
    EXPECT_EQ(limited.message, zorvan::native::rate_limited_message());
    EXPECT_EQ(limited.error_code, "slow_down");
    EXPECT_EQ(limited.error_category, "quota");
    EXPECT_EQ(desktop_http_failure_from_status(403, {}, {}, "challenge", kFallback).kind,
              DesktopHttpFailureKind::cloudflare_challenge);
    const DesktopHttpFailure none = classify_desktop_http_failure(nullptr, R"({"detail":"Offline"})", kFallback);
    EXPECT_EQ(none.kind, DesktopHttpFailureKind::other);
    EXPECT_EQ(none.message, "Offline");
}

TEST(DesktopHttpFailureTest, KindNamesCoverUnknownValues) {
    EXPECT_EQ(zorvan::native::desktop_http_failure_kind_name(static_cast<DesktopHttpFailureKind>(9)), "other");
}

// Runs only as the child of LogsOneLinePerReplyWithoutPathOrBody.
TEST(DesktopHttpFailureTest, ChildClassifiesForTheLog) {
    if (!zorvan::test_support::start_child_logger()) {
        GTEST_SKIP() << "runs as a child of another test";
    }
    zorvan::test_support::TestService service;
    ASSERT_TRUE(service.start());
    QNetworkAccessManager manager;
    QUrl url = service.url("/test/failure/unauthorized?token=query-secret");
    url.setUserName("user-secret");
    const auto fetched = zorvan::test_support::fetch(manager, url);
    classify_desktop_http_failure(fetched.reply.get(), fetched.body, kFallback);
    classify_desktop_http_failure(nullptr, "null-reply-body", kFallback);
    desktop_http_failure_from_status(429, {}, {}, {}, kFallback);
}

TEST(DesktopHttpFailureTest, LogsOneLinePerReplyWithoutPathOrBody) {
    const QString log = zorvan::test_support::capture_child_log("DesktopHttpFailureTest.ChildClassifiesForTheLog");
    const qsizetype lines = log.count("desktop_http failure");
    EXPECT_EQ(lines, 1) << log.toStdString();
    EXPECT_TRUE(log.contains(QRegularExpression(
        R"(desktop_http failure kind=authentication_required status=401 endpoint=http://127\.0\.0\.1:\d+\s*$)",
        QRegularExpression::MultilineOption)))
        << log.toStdString();
    for (const char* hidden : {"query-secret", "user-secret", "/test/failure", "null-reply-body", "session cookie"}) {
        EXPECT_FALSE(log.contains(hidden)) << hidden;
    }
}

} // namespace desktop_names
