#include "desktop_client/relay/relay_transfer_snapshot.h"
#include "desktop_client/relay/relay_types.h"
#include "relay_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSet>

#include <limits>

namespace zorvan::desktop::relay {
namespace {

using S = RelayTransferState;
using C = RelayErrorCategory;

const std::vector<S> kAllStates = {S::queued,       S::preparing, S::waiting_for_receiver, S::connecting,
                                   S::transferring, S::paused,    S::reconnecting,         S::completed,
                                   S::failed,       S::cancelled};

TEST(RelayVocabulary, DirectionNamesAndParsing) {
    struct Case {
        const char* text;
        RelayTransferDirection expected;
    };
    const std::vector<Case> cases = {{"receive", RelayTransferDirection::receive},
                                     {"RECEIVE", RelayTransferDirection::receive},
                                     {"Receive", RelayTransferDirection::receive},
                                     {"", RelayTransferDirection::send},
                                     {"upload", RelayTransferDirection::send},
                                     {"recv", RelayTransferDirection::send},
                                     {" receive", RelayTransferDirection::send}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_relay_direction(QString::fromUtf8(c.text)), c.expected);
    }
    EXPECT_EQ(relay_direction_name(RelayTransferDirection::send), "send");
    EXPECT_EQ(relay_direction_name(RelayTransferDirection::receive), "receive");
    EXPECT_EQ(relay_direction_name(static_cast<RelayTransferDirection>(7)), "send");
}

TEST(RelayVocabulary, StateNamesParseBackAndUnknownTextsAreQueued) {
    for (const S state : kAllStates) {
        SCOPED_TRACE(relay_transfer_state_name(state).toStdString());
        EXPECT_EQ(parse_relay_transfer_state(relay_transfer_state_name(state)), state);
    }
    struct Case {
        const char* text;
        S expected;
    };
    const std::vector<Case> cases = {{"Paused", S::paused},     {"WAITING_FOR_RECEIVER", S::waiting_for_receiver},
                                     {"queued", S::queued},     {"", S::queued},
                                     {"running", S::queued},    {" paused", S::queued}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_relay_transfer_state(QString::fromUtf8(c.text)), c.expected);
    }
    EXPECT_EQ(relay_transfer_state_name(static_cast<S>(42)), "unknown");
    EXPECT_TRUE(is_terminal_relay_state(S::completed));
    EXPECT_TRUE(is_terminal_relay_state(S::failed));
    EXPECT_TRUE(is_terminal_relay_state(S::cancelled));
    EXPECT_FALSE(is_terminal_relay_state(S::paused));
}

TEST(RelayVocabulary, TransitionTablePerDirection) {
    // Written out independently of the code: the allowed targets besides "same state" and "cancelled".
    const QHash<S, QSet<S>> table = {
        {S::queued, {S::preparing, S::failed}},
        {S::preparing, {S::waiting_for_receiver, S::connecting, S::reconnecting, S::failed}},
        {S::waiting_for_receiver, {S::connecting, S::transferring, S::paused, S::reconnecting, S::failed}},
        {S::connecting, {S::waiting_for_receiver, S::transferring, S::paused, S::reconnecting, S::failed}},
        {S::transferring, {S::paused, S::reconnecting, S::completed, S::failed}},
        {S::paused, {S::connecting, S::reconnecting, S::failed}},
        {S::reconnecting, {S::connecting, S::transferring, S::paused, S::failed}},
    };
    for (const RelayTransferDirection direction : {RelayTransferDirection::send, RelayTransferDirection::receive}) {
        for (const S from : kAllStates) {
            for (const S to : kAllStates) {
                bool expected = false;
                if (from == to) {
                    expected = true;
                } else if (is_terminal_relay_state(from)) {
                    expected = false;
                } else if (to == S::cancelled) {
                    expected = true;
                } else {
                    expected = table.value(from).contains(to) ||
                               (from == S::preparing && to == S::paused && direction == RelayTransferDirection::send);
                }
                SCOPED_TRACE(relay_direction_name(direction).toStdString() + " " +
                             relay_transfer_state_name(from).toStdString() + " -> " +
                             relay_transfer_state_name(to).toStdString());
                EXPECT_EQ(relay_transition_allowed(direction, from, to), expected);
            }
        }
    }
}

TEST(RelayVocabulary, FailureCodeTable) {
    struct Case {
        const char* text;
        C expected;
    };
    const std::vector<Case> cases = {
        {"", C::none},
        {"none", C::none},
        {"unsupported", C::unsupported},
        {"unauthorized", C::auth_expired},
        {"email_verification_required", C::auth_expired},
        {"anonymous_verification_required", C::auth_expired},
        {"max_file_size_exceeded", C::file_too_large},
        {"usage_limit_exceeded", C::quota_exceeded},
        {"free_relay_bytes_limit_exceeded", C::quota_exceeded},
        {"free_relay_link_limit_exceeded", C::quota_exceeded},
        {"anonymous_relay_bytes_limit_exceeded", C::quota_exceeded},
        {"anonymous_relay_link_limit_exceeded", C::quota_exceeded},
        {"anonymous_identity_limit_exceeded", C::quota_exceeded},
        {"service_unavailable", C::server_error},
        {"TOO_MANY_REQUESTS", C::rate_limited},
        {"Timeout", C::network_error},
        {" timeout", C::unknown},
        {"relay_session_file_size_mismatch", C::local_file_changed},
        {"relay_resume_state_expired", C::invalid_transition},
        {"relay_transfer_not_found", C::invalid_transition},
        {"relay_transfer_not_resumable", C::invalid_transition},
        {"relay_transfer_forbidden", C::invalid_transition},
        {"invalid_team", C::invalid_transition},
        {"something_new", C::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_relay_error_category(QString::fromUtf8(c.text)), c.expected);
    }
}

TEST(RelayVocabulary, EveryCategoryNameParsesBackWithItsRetryClassAndMessage) {
    struct Case {
        C category;
        const char* name;
        bool retryable;
        const char* message;
    };
    const std::vector<Case> cases = {
        {C::none, "none", false, ""},
        {C::unsupported, "unsupported", false, "This Relay operation is not supported by this app version."},
        {C::auth_expired, "auth_expired", false, "Sign in again to continue this transfer."},
        {C::file_too_large, "file_too_large", false, "This file is larger than the current Relay limit."},
        {C::quota_exceeded, "quota_exceeded", false, "Relay quota has been exceeded."},
        {C::server_error, "server_error", true, "Relay service returned an error."},
        {C::network_error, "network_error", true, "The network connection was interrupted."},
        {C::resume_peer_pending, "resume_peer_pending", true, "Waiting for the other side to reconnect."},
        {C::local_file_in_use, "local_file_in_use", false, "The selected local file is in use or being modified."},
        {C::local_file_missing, "local_file_missing", false, "The selected local file is no longer available."},
        {C::local_file_changed, "local_file_changed", false,
         "The selected local file changed and cannot be resumed safely."},
        {C::retry_exhausted, "retry_exhausted", false, "Automated retry attempts were exhausted."},
        {C::invalid_transition, "invalid_transition", false, "The transfer entered an invalid state."},
        {C::unknown, "unknown", true, "Relay transfer failed."},
        {C::cloudflare_challenge, "cloudflare_challenge", true,
         "Cloudflare blocked the app request before Zorvanta could process it. Try again. If this continues, "
         "contact Zorvanta Support."},
        {C::rate_limited, "rate_limited", true, "Request was rate limited. Wait a moment and try again."},
        {static_cast<C>(5), "unknown", false, "Relay transfer failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay_error_category_name(c.category), c.name);
        EXPECT_EQ(is_retryable_error_category(c.category), c.retryable);
        EXPECT_EQ(relay_error_message(c.category), QString::fromUtf8(c.message));
        if (static_cast<int>(c.category) != 5) {
            EXPECT_EQ(parse_relay_error_category(c.name), c.category);
        }
    }
    EXPECT_TRUE(relay_error_message(C::none).isNull());
}

RelayRetryPolicy agent_policy() {
    return RelayRetryPolicy{25, 250, 300000, 1.7, 150, true};
}

TEST(RelayRetryPolicy, AgentDelaysBeforeJitter) {
    RelayRetryPolicy policy = agent_policy();
    policy.jitter_ms = 0;
    const std::vector<std::int32_t> expected = {250,   425,   722,   1228,  2088,   3549,   6034,  10258,
                                                17439, 29646, 50399, 85679, 145655, 247614, 300000, 300000};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const RelayRetryDecision decision = policy.decide(static_cast<std::int32_t>(i), C::network_error);
        EXPECT_TRUE(decision.retry);
        EXPECT_EQ(decision.delay_ms, expected[i]);
        EXPECT_EQ(decision.reason, "retry_transient_error");
    }
    EXPECT_EQ(policy.decide(1000, C::network_error).delay_ms, 300000);
    EXPECT_EQ(policy.decide(-3, C::network_error).delay_ms, 250);
}

TEST(RelayRetryPolicy, DecisionOrderAndLimits) {
    struct Case {
        const char* name;
        RelayRetryPolicy policy;
        std::int32_t attempt;
        C category;
        bool retry;
        const char* reason;
    };
    const RelayRetryPolicy limited{3, 100, 1000, 2.0, 0, false};
    const std::vector<Case> cases = {
        {"exhausted first, even when retryable", limited, 3, C::network_error, false, "retry_exhausted"},
        {"non-retryable within the limit", limited, 2, C::auth_expired, false, "non_retryable_error"},
        {"unknown retries", limited, 2, C::unknown, true, "retry_transient_error"},
        {"none is not retryable", limited, 0, C::none, false, "non_retryable_error"},
        {"unlimited ignores max_attempts", RelayRetryPolicy{3, 100, 1000, 2.0, 0, true}, 50, C::rate_limited, true,
         "retry_transient_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayRetryDecision decision = c.policy.decide(c.attempt, c.category);
        EXPECT_EQ(decision.retry, c.retry);
        EXPECT_EQ(decision.reason, c.reason);
        if (!c.retry) {
            EXPECT_EQ(decision.delay_ms, 0);
        }
    }
    const RelayRetryPolicy overflowing{0, 10, 5000, 1e308, 0, true};
    EXPECT_EQ(overflowing.decide(5, C::network_error).delay_ms, 5000);
}

TEST(RelayRetryPolicy, JitterStaysBelowItsBoundAndUnderTheCeiling) {
    const RelayRetryPolicy policy = agent_policy();
    QSet<std::int32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::int32_t delay = policy.decide(0, C::network_error).delay_ms;
        ASSERT_GE(delay, 250);
        ASSERT_LT(delay, 400);
        seen.insert(delay);
        ASSERT_EQ(policy.decide(13, C::network_error).delay_ms <= 300000, true);
        const std::int32_t near_ceiling = RelayRetryPolicy{0, 299950, 300000, 1.0, 150, true}.decide(0, C::unknown).delay_ms;
        ASSERT_LE(near_ceiling, 300000);
        ASSERT_GE(near_ceiling, 299950);
    }
    EXPECT_GT(seen.size(), 50); // the jitter really varies
}

TEST(RelayVocabulary, LocalFileDisplayNames) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const std::vector<Case> cases = {{"C:\\data\\report.pdf", "report.pdf"},
                                     {"/home/u/a b.txt", "a b.txt"},
                                     {"plain.bin", "plain.bin"},
                                     {"/home/u/", "Selected file"},
                                     {"C:\\data\\", "Selected file"},
                                     {"", "Selected file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(relay_local_file_display_name(QString::fromUtf8(c.path)), QString::fromUtf8(c.expected));
    }
    EXPECT_EQ(relay_file_validation_status_name(RelayFileValidationStatus::size_changed), "size_changed");
    EXPECT_EQ(relay_file_validation_status_name(static_cast<RelayFileValidationStatus>(9)), "unknown");
}

TEST(RelayVocabulary, PartialPathsHashTheTransferIdThenTheAbsoluteTarget) {
    const QJsonArray vectors = test::relay_vectors().value("partial_paths").toArray();
    ASSERT_EQ(vectors.size(), 4);
    for (const QJsonValue& value : vectors) {
        const QJsonObject v = value.toObject();
        const QString target = v.value("target").toString();
        const QString id = v.value("transfer_id").toString();
        const QString hash = v.value("hash16").toString();
        SCOPED_TRACE(target.toStdString() + " " + id.toStdString());
        const QString dir = target.section('/', 0, -2);
        QString name = target.section('/', -1);
        if (name.isEmpty()) name = "download";
        EXPECT_EQ(relay_partial_path(target, id, QString()), dir + "/." + name + ".zvrelay-" + hash + ".part");
        EXPECT_EQ(relay_partial_path(target, id, "/parts"), "/parts/" + name + ".zvrelay-" + hash + ".part");
    }
    EXPECT_TRUE(relay_partial_path(QString(), "t1", "/parts").isEmpty());
    // A "%2" inside the name stays as it is.
    EXPECT_TRUE(relay_partial_path("/home/u/Downloads/r%2port.pdf", "f47ac10b-58cc-4372-a567-0e02b2c3d479", "/p")
                    .startsWith("/p/r%2port.pdf.zvrelay-"));
    EXPECT_EQ(relay_partial_path("x.bin", "t1", QString()).left(15), "./.x.bin.zvrela");
    EXPECT_EQ(relay_partial_path("/data/x.bin", "t1", QString()), relay_partial_path("/data/x.bin", "t1", QString()));
}

TEST(CloudTransferActivity, ReadingClampsAndRefusesUnknownPhases) {
    struct Case {
        const char* name;
        QJsonObject json;
        CloudTransferActivity expected;
    };
    const auto activity = [](const char* phase, std::int64_t elapsed, std::int64_t idle, std::int64_t retry,
                             const char* reason, std::int32_t affected, std::int32_t active) {
        return CloudTransferActivity{QString::fromUtf8(phase), elapsed, idle, retry, QString::fromUtf8(reason),
                                     affected, active};
    };
    const std::vector<Case> cases = {
        {"empty object", QJsonObject(), activity("", 0, 0, -1, "", 0, 0)},
        {"phase in capitals", QJsonObject{{"phase", "VERIFYING"}, {"elapsed_ms", 5}, {"retry_after_ms", 9}},
         activity("", 0, 0, -1, "", 0, 0)},
        {"phase missing", QJsonObject{{"elapsed_ms", 5}, {"reason", "timeout"}}, activity("", 0, 0, -1, "", 0, 0)},
        {"negative elapsed, large idle, negative retry",
         QJsonObject{{"phase", "verifying"}, {"elapsed_ms", -5}, {"progress_idle_ms", 40000000000.0},
                     {"retry_after_ms", -7}},
         activity("verifying", 0, 31536000000, -1, "", 0, 0)},
        {"elapsed as text or fraction",
         QJsonObject{{"phase", "uploading"}, {"elapsed_ms", "1000"}, {"progress_idle_ms", 1.5},
                     {"retry_after_ms", "5"}},
         activity("uploading", 0, 0, -1, "", 0, 0)},
        {"all members", QJsonObject{{"phase", "retry_wait"}, {"elapsed_ms", 1200}, {"progress_idle_ms", 3000},
                                    {"retry_after_ms", 4000}, {"reason", "timeout"}, {"affected_files", 2},
                                    {"active_files", 3}},
         activity("retry_wait", 1200, 3000, 4000, "timeout", 2, 3)},
        {"negative file counts", QJsonObject{{"phase", "saving"}, {"affected_files", -2}, {"active_files", 1.5}},
         activity("saving", 0, 0, -1, "", 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudTransferActivity read = cloud_transfer_activity_from_json(c.json);
        EXPECT_EQ(read.phase, c.expected.phase);
        EXPECT_EQ(read.elapsed_ms, c.expected.elapsed_ms);
        EXPECT_EQ(read.progress_idle_ms, c.expected.progress_idle_ms);
        EXPECT_EQ(read.retry_after_ms, c.expected.retry_after_ms);
        EXPECT_EQ(read.reason, c.expected.reason);
        EXPECT_EQ(read.affected_files, c.expected.affected_files);
        EXPECT_EQ(read.active_files, c.expected.active_files);
    }
}

TEST(CloudTransferActivity, WritingAnEmptyPhaseGivesAnEmptyObjectElseAllSevenMembers) {
    EXPECT_TRUE(cloud_transfer_activity_to_json(CloudTransferActivity{}).isEmpty());
    const QJsonObject json =
        cloud_transfer_activity_to_json(CloudTransferActivity{"verifying", 1, 2, 3, "why", 4, 5});
    EXPECT_EQ(json, (QJsonObject{{"phase", "verifying"}, {"elapsed_ms", 1}, {"progress_idle_ms", 2},
                                 {"retry_after_ms", 3}, {"reason", "why"}, {"affected_files", 4},
                                 {"active_files", 5}}));
}

TEST(CloudTransferActivity, UserTexts) {
    struct Case {
        const char* name;
        CloudTransferActivity activity;
        QString expected;
    };
    const QString dot = QString::fromUtf8(" \xC2\xB7 ");
    const std::vector<Case> cases = {
        {"nothing", {}, QString()},
        {"uploading idle 9999", {"uploading", 0, 9999, -1, "", 0, 0}, QString()},
        {"uploading idle 10000", {"uploading", 0, 10000, -1, "", 0, 0}, "Upload request still in progress"},
        {"uploading with elapsed", {"uploading", 12345, 10000, -1, "", 0, 0},
         "Upload request still in progress" + dot + "12s"},
        {"elapsed 999 adds nothing", {"uploading", 999, 10000, -1, "", 0, 0}, "Upload request still in progress"},
        {"retry in 1 ms", {"retry_wait", 0, 0, 1, "", 0, 0}, "Retrying automatically in 1s"},
        {"retry in 1001 ms", {"retry_wait", 0, 0, 1001, "", 0, 0}, "Retrying automatically in 2s"},
        {"retry in 0 ms", {"retry_wait", 0, 0, 0, "", 0, 0}, "Retrying automatically"},
        {"retry none", {"retry_wait", 5000, 0, -1, "", 0, 0}, "Retrying automatically"},
        {"retry after time-out", {"retry_wait", 0, 0, 5000, "timeout", 0, 0},
         "The request timed out. Retrying automatically in 5s"},
        {"retry after expired access", {"retry_wait", 0, 0, 5000, "expired_access", 0, 0},
         "Renewing transfer access. Retrying automatically in 5s"},
        {"retry while unavailable", {"retry_wait", 0, 0, -1, "service_unavailable", 0, 0},
         "The service is temporarily unavailable. Retrying automatically"},
        {"renewal at once", {"renewing_download_access", 0, 0, -1, "", 0, 0}, "Renewing download access"},
        {"memory wait at once", {"waiting_for_transfer_memory", 0, 0, -1, "", 0, 0}, "Waiting for transfer memory"},
        {"summary share",
         {"verifying", 40000, 0, -1, "", 2, 3},
         "2 of 3 active files: Waiting for cloud verification" + dot + "40s"},
        {"one active file names no share", {"queued", 0, 0, -1, "", 1, 1}, "Waiting for a transfer slot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloud_transfer_activity_message(c.activity), c.expected);
    }
}

TEST(CloudTransferActivity, SummaryChoosesTheMostTellingEntry) {
    const CloudTransferActivity verifying20{"verifying", 0, 20000, -1, "r", 0, 0};
    const CloudTransferActivity verifying40{"verifying", 0, 40000, -1, "r", 0, 0};
    const CloudTransferActivity summary =
        aggregate_cloud_transfer_activity({verifying20, verifying40, CloudTransferActivity{}}, 777);
    EXPECT_EQ(summary.phase, "verifying");
    EXPECT_EQ(summary.active_files, 3);
    EXPECT_EQ(summary.affected_files, 2);
    EXPECT_EQ(summary.progress_idle_ms, 777);
    EXPECT_EQ(cloud_transfer_activity_message(summary), "2 of 3 active files: Waiting for cloud verification");

    const CloudTransferActivity retry{"retry_wait", 0, 0, 2000, "", 0, 0};
    const CloudTransferActivity renewing{"renewing_upload_access", 0, 90000, -1, "", 0, 0};
    const CloudTransferActivity chosen = aggregate_cloud_transfer_activity({verifying40, renewing, retry}, 1);
    EXPECT_EQ(chosen.phase, "retry_wait");
    EXPECT_EQ(chosen.affected_files, 1);
    EXPECT_EQ(aggregate_cloud_transfer_activity({verifying40, renewing}, 1).phase, "renewing_upload_access");
    // A quiet entry (no text) loses to one that shows something, whatever its idle time.
    const CloudTransferActivity quiet{"uploading", 0, 9000, -1, "", 0, 0};
    const CloudTransferActivity shown{"saving", 0, 10000, -1, "", 0, 0};
    EXPECT_EQ(aggregate_cloud_transfer_activity({quiet, shown}, 0).phase, "saving");
    const CloudTransferActivity empty = aggregate_cloud_transfer_activity({}, 5);
    EXPECT_TRUE(empty.phase.isEmpty());
    EXPECT_EQ(empty.active_files, 0);
}

} // namespace
} // namespace zorvan::desktop::relay
