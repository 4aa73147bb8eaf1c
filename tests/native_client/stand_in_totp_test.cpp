#include "service/totp.h"

#include <gtest/gtest.h>

#include <vector>

using zorvan::test_support::base32_encode;
using zorvan::test_support::totp_accepts;
using zorvan::test_support::totp_code;

// RFC 6238 Appendix B, SHA-1 rows (8 digits), secret "12345678901234567890".
TEST(StandInTotp, MatchesTheRfc6238Vectors) {
    struct Case {
        std::int64_t time;
        const char* code;
    };
    const std::vector<Case> cases = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    const QByteArray secret("12345678901234567890");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(totp_code(secret, c.time, 8), c.code);
        EXPECT_EQ(totp_code(secret, c.time), QString::fromLatin1(c.code).right(6));
    }
}

TEST(StandInTotp, AcceptsOnlyNeighbouringSteps) {
    const QByteArray secret("12345678901234567890");
    const std::int64_t now = 1111111111;
    EXPECT_TRUE(totp_accepts(secret, totp_code(secret, now), now));
    EXPECT_TRUE(totp_accepts(secret, totp_code(secret, now - 30), now));
    EXPECT_TRUE(totp_accepts(secret, totp_code(secret, now + 30), now));
    EXPECT_FALSE(totp_accepts(secret, totp_code(secret, now - 60), now));
    EXPECT_FALSE(totp_accepts(secret, totp_code(secret, now + 60), now));
}

// RFC 4648 section 10.
TEST(StandInTotp, Base32MatchesRfc4648) {
    EXPECT_EQ(base32_encode("f"), "MY");
    EXPECT_EQ(base32_encode("fo"), "MZXQ");
    EXPECT_EQ(base32_encode("foo"), "MZXW6");
    EXPECT_EQ(base32_encode("foob"), "MZXW6YQ");
    EXPECT_EQ(base32_encode("fooba"), "MZXW6YTB");
    EXPECT_EQ(base32_encode("foobar"), "MZXW6YTBOI");
}
