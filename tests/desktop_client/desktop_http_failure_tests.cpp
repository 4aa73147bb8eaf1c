#include "desktop_client/desktop_http_failure.h"
#include "native_client/http_failure.h"
#include "service/child_log_capture.h"
#include "service/qt_test_printers.h"
#include "service/fetch_reply.h"
#include "service/test_service.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

using zorvan::desktop::DesktopHttpFailure;
using zorvan::desktop::DesktopHttpFailureKind;
using zorvan::desktop::classify_desktop_http_failure;
using zorvan::desktop::desktop_http_failure_from_status;

namespace {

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
        {"unauthorized", DesktopHttpFailureKind::authentication_required, "authentication_required", "Sign in required"},
        {"challenge_header", DesktopHttpFailureKind::cloudflare_challenge, "cloudflare_challenge",
         zorvan::desktop::desktop_cloudflare_challenge_message()},
        {"session_expired", DesktopHttpFailureKind::authentication_required, "authentication_required",
         "Sign in required"},
        {"rate_limited_retry_after", DesktopHttpFailureKind::rate_limited, "rate_limited",
         zorvan::desktop::desktop_rate_limited_message()},
        {"bad_gateway_html", DesktopHttpFailureKind::other, "other", kFallback},
        {"server_error_text", DesktopHttpFailureKind::other, "other", "Database is unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        const QUrl url = service.url(QStringLiteral("/test/failure/") + c.failure);
        const auto fetched = zorvan::test_support::fetch(manager, url);
        const DesktopHttpFailure failure = classify_desktop_http_failure(fetched.reply.get(), fetched.body, kFallback);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(zorvan::desktop::desktop_http_failure_kind_name(failure.kind), c.kind_name);
        EXPECT_EQ(failure.message, c.message);
    }
}

TEST(DesktopHttpFailureTest, StatusFormKeepsTheServiceCodes) {
    const DesktopHttpFailure limited =
        desktop_http_failure_from_status(429, R"({"error":"slow_down","error_category":"quota"})", "application/json",
                                         {}, kFallback);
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
    EXPECT_EQ(zorvan::desktop::desktop_http_failure_kind_name(static_cast<DesktopHttpFailureKind>(9)), "other");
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

} // namespace
