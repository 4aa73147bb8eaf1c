#include "native_relay/relay_transport_helpers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvan::desktop::relay {
namespace {

QJsonObject fixed_v1_vectors() {
    QFile file(QStringLiteral(ZV_TEST_DATA_DIR "/relay_fixed_v1_vectors.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

std::uint64_t u64(const QJsonValue& value) { return value.toString().toULongLong(); }

TEST(RelayFixedV1Tags, CheckpointTagsEqualAnIndependentHkdfAndHmac) {
    const QJsonArray vectors = fixed_v1_vectors().value("checkpoint_tags").toArray();
    ASSERT_EQ(vectors.size(), 6);
    for (const QJsonValue& value : vectors) {
        const QJsonObject v = value.toObject();
        SCOPED_TRACE(v.value("attempt").toString().toStdString());
        const QByteArray key = QByteArray::fromHex(v.value("key").toString().toLatin1());
        const QByteArray tag = fixed_v1_checkpoint_tag(key, v.value("attempt").toString(), u64(v.value("a")),
                                                       u64(v.value("b")));
        EXPECT_EQ(tag.size(), 32);
        EXPECT_TRUE(fixed_v1_tag_matches(v.value("tag").toString(), tag));
    }
}

TEST(RelayFixedV1Tags, ProfileTagsEqualAnIndependentHkdfAndHmac) {
    const QJsonArray vectors = fixed_v1_vectors().value("profile_tags").toArray();
    ASSERT_EQ(vectors.size(), 4);
    for (const QJsonValue& value : vectors) {
        const QJsonObject v = value.toObject();
        SCOPED_TRACE(v.value("identity").toString().toStdString());
        const QByteArray key = QByteArray::fromHex(v.value("key").toString().toLatin1());
        const QByteArray tag = fixed_v1_profile_tag(key, v.value("attempt").toString(), u64(v.value("size")),
                                                    u64(v.value("count")), v.value("identity").toString());
        EXPECT_TRUE(fixed_v1_tag_matches(v.value("tag").toString(), tag));
        // The two labels differ, so a profile tag never passes as a checkpoint tag.
        EXPECT_FALSE(fixed_v1_tag_matches(
            v.value("tag").toString(),
            fixed_v1_checkpoint_tag(key, v.value("attempt").toString(), u64(v.value("size")), u64(v.value("count")))));
    }
}

TEST(RelayFixedV1Tags, WrongSizedKeysAndTagsNeverMatch) {
    const QByteArray key(32, '\x07');
    const QByteArray tag = fixed_v1_checkpoint_tag(key, "a", 0, 0);
    ASSERT_EQ(tag.size(), 32);
    EXPECT_TRUE(fixed_v1_checkpoint_tag(QByteArray(31, '\x07'), "a", 0, 0).isEmpty());
    EXPECT_TRUE(fixed_v1_profile_tag(QByteArray(33, '\x07'), "a", 0, 1, "{}").isEmpty());
    const QString text = QString::fromLatin1(tag.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    EXPECT_TRUE(fixed_v1_tag_matches(text, tag));
    const QString short_text =
        QString::fromLatin1(tag.left(31).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    EXPECT_FALSE(fixed_v1_tag_matches(short_text, tag.left(31)));
    EXPECT_FALSE(fixed_v1_tag_matches(short_text, tag));
    QByteArray flipped = tag;
    flipped[5] = static_cast<char>(flipped[5] ^ 1);
    EXPECT_FALSE(fixed_v1_tag_matches(text, flipped));
    EXPECT_FALSE(fixed_v1_tag_matches(text, QByteArray()));
}

TEST(RelayFixedV1Frames, ArithmeticFollowsOneMebibyteFrames) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::int64_t index;
        std::int64_t count;
        std::int64_t offset;
        std::int64_t length;
    };
    const std::vector<Case> cases = {
        {"negative size", -1, 0, -1, -1, -1},
        {"empty file has one empty frame", 0, 0, 1, 0, 0},
        {"empty file end", 0, 1, 1, 0, -1},
        {"one byte", 1, 0, 1, 0, 1},
        {"exactly one frame", 1048576, 0, 1, 0, 1048576},
        {"exactly one frame end", 1048576, 1, 1, 1048576, -1},
        {"one frame and a byte, last frame", 1048577, 1, 2, 1048576, 1},
        {"one frame and a byte, end", 1048577, 2, 2, 1048577, -1},
        {"index past the end", 1048577, 3, 2, -1, -1},
        {"negative index", 1048577, -1, 2, -1, -1},
        {"200 MiB, frame 199", 209715200, 199, 200, 199LL * 1048576, 1048576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixed_v1_frame_count(c.size), c.count);
        EXPECT_EQ(fixed_v1_frame_offset(c.size, c.index), c.offset);
        EXPECT_EQ(fixed_v1_frame_length(c.size, c.index), c.length);
    }
}

TEST(RelayErrorReplies, CloseReasonsAreReadAsTheRelayMeansThem) {
    struct Case {
        const char* name;
        QString reason;
        bool matched;
        std::int32_t retry_after_ms;
        QString connect_to;
    };
    const std::vector<Case> cases = {
        {"empty", "", false, 1000, ""},
        {"pending with a short delay is clamped up", R"({"error":"relay_resume_claim_pending","retry_after_ms":50})",
         true, 100, ""},
        {"unavailable by code with a long text delay is clamped down",
         R"({"code":"relay_resume_claim_unavailable","retry_after_ms":"90000"})", true, 30000, ""},
        {"empty error falls back to code", R"({"error":"","code":"relay_resume_claim_pending"})", true, 1000, ""},
        {"bare claim code", "relay_resume_claim_pending", true, 1000, ""},
        {"upper-case code is not a claim", R"({"error":"RELAY_RESUME_CLAIM_PENDING"})", false, 1000, ""},
        {"invalid connect_to is dropped",
         R"({"error":"relay_resume_claim_pending","connect_to":"http://[::1"})", true, 1000, ""},
        {"connect_to is kept",
         R"({"error":"relay_resume_claim_pending","retry_after_ms":2500,"connect_to":"wss://node-2.example/u"})",
         true, 2500, "wss://node-2.example/u"},
        {"non-numeric delay counts as the default", R"({"error":"relay_resume_claim_pending","retry_after_ms":"x"})",
         true, 1000, ""},
        {"other json", R"({"error":"denied"})", false, 1000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayErrorReply reply = parse_relay_error_reply(c.reason);
        EXPECT_EQ(reply.matched, c.matched);
        if (c.matched) {
            EXPECT_EQ(reply.retry_after_ms, c.retry_after_ms);
            EXPECT_EQ(reply.connect_to.has_value(), !c.connect_to.isEmpty());
            if (reply.connect_to) {
                EXPECT_EQ(reply.connect_to->toString(), c.connect_to);
            }
        }
    }
}

TEST(RelayErrorReplies, ResumeSentencesAndDirectFallback) {
    EXPECT_TRUE(is_non_retryable_resume_failure("x: failed RESUME attempt, should not retry."));
    EXPECT_FALSE(is_retryable_resume_failure("Failed resume attempt, should not retry"));
    EXPECT_TRUE(is_retryable_resume_failure("Failed resume attempt, OK for retry"));
    EXPECT_FALSE(is_non_retryable_resume_failure("Failed resume attempt, ok for retry"));

    struct Case {
        const char* name;
        int code;
        QString reason;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"1006 with a reason", 1006, "boom", true},   {"1000", 1000, "bye", true},
        {"1001", 1001, "away", true},                 {"1005", 1005, "x", true},
        {"1015", 1015, "tls", true},                  {"1002 with a reason", 1002, "protocol", false},
        {"1008 with a reason", 1008, "policy", false}, {"any code, empty reason", 1011, "", true},
        {"claim reply", 4000, "relay_resume_claim_unavailable", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(allows_direct_fallback(c.code, c.reason, parse_relay_error_reply(c.reason)), c.allowed);
    }
}

TEST(RelayErrorReplies, OnlyChallengesAndRateLimitsWithStatusAreRetryable) {
    struct Case {
        const char* name;
        int status;
        RelayErrorCategory category;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {"challenge", 403, RelayErrorCategory::cloudflare_challenge, true},
        {"rate limited 429", 429, RelayErrorCategory::rate_limited, true},
        {"rate limited 503", 503, RelayErrorCategory::rate_limited, false},
        {"challenge without status", 0, RelayErrorCategory::cloudflare_challenge, false},
        {"server error", 503, RelayErrorCategory::server_error, false},
        {"network", 0, RelayErrorCategory::network_error, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayTransferSessionResult session;
        session.http_status = c.status;
        session.error_category = c.category;
        EXPECT_EQ(is_challenge_or_rate_limited(session), c.retryable);
    }
}

} // namespace
} // namespace zorvan::desktop::relay
