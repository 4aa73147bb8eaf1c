#include "native_client/session_cookie.h"

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

TEST(SessionCookieTest, FindsTheFirstSessionCookieAmongSetCookieHeaders) {
    struct Case {
        const char* name;
        Headers headers;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"no headers", {}, ""},
        {"other header only", {{"Cookie", "zv_sid=abc"}}, ""},
        {"plain", {{"Set-Cookie", "zv_sid=abc; Path=/; HttpOnly; Secure"}}, "abc"},
        {"header name in another case", {{"set-cookie", "zv_sid=lower"}}, "lower"},
        {"cookie name differs in case", {{"Set-Cookie", "ZV_SID=upper"}}, ""},
        {"other cookie first", {{"Set-Cookie", "theme=dark"}, {"Set-Cookie", "zv_sid=second"}}, "second"},
        {"two session cookies", {{"Set-Cookie", "zv_sid=first"}, {"Set-Cookie", "zv_sid=second"}}, "first"},
        {"joined by a line feed", {{"Set-Cookie", "theme=dark\nzv_sid=joined; Path=/"}}, "joined"},
        {"prefix of the name", {{"Set-Cookie", "zv_sid2=nope"}}, ""},
        {"empty value", {{"Set-Cookie", "zv_sid=; Max-Age=0"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session_cookie_from_set_cookie(c.headers), c.expected);
    }
}

}  // namespace
}  // namespace zorvan::native
