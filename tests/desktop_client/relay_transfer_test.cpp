#include "desktop_client/relay/relay_transfer.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace zorvan::desktop::relay {
namespace {

using S = RelayTransferState;
using T = RelayTransferEventType;
using C = RelayErrorCategory;

const RelayRetryPolicy kAgentPolicy{25, 250, 300000, 1.7, 150, true};
const RelayRetryPolicy kNoJitterPolicy{25, 250, 300000, 1.7, 0, true};

// A steady clock and a wall clock that only move when the test moves them.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> steady = std::make_shared<std::atomic<std::int64_t>>(100000);
    std::shared_ptr<std::atomic<std::int64_t>> unix_seconds =
        std::make_shared<std::atomic<std::int64_t>>(1700000000);

    RelayTransferClock clock() const {
        return {[s = steady] { return s->load(); }, [u = unix_seconds] { return u->load(); }};
    }
    void advance(std::int64_t ms) const { *steady += ms; }
};

StartRelaySendRequest send_request(std::int64_t size = 100) {
    StartRelaySendRequest request;
    request.files = {RelayFileSnapshot{"/data/in/report.pdf", "", size, 0, "", ""}};
    request.client_encrypted = true;
    return request;
}

RelayTransferEvent event(T type, std::int64_t bytes = 0) {
    RelayTransferEvent e;
    e.type = type;
    e.bytes = bytes;
    return e;
}

// Drives a fresh transfer to `state` through ordinary events.
void drive_to(RelayTransfer& transfer, S state) {
    transfer.mark_preparing();
    if (state == S::preparing) return;
    if (state == S::waiting_for_receiver) {
        transfer.apply(event(T::receiver_pending));
        return;
    }
    transfer.apply(event(T::connecting));
    if (state == S::connecting) return;
    transfer.apply(event(T::transferring));
    if (state == S::transferring) return;
    if (state == S::reconnecting) {
        transfer.apply(event(T::connection_lost));
        return;
    }
    if (state == S::paused) {
        transfer.pause();
        return;
    }
    if (state == S::completed) transfer.apply(event(T::completed));
    if (state == S::failed) transfer.apply(event(T::failed));
    if (state == S::cancelled) transfer.cancel();
}

struct EventCase {
    const char* name;
    RelayTransferDirection direction;
    S start;
    std::function<void(RelayTransfer&)> prepare; // may be empty
    RelayTransferEvent event;
    bool result;
    std::function<void(const RelayTransferSnapshot&, const RelayTransfer&)> check;
};

std::shared_ptr<RelayTransfer> make_transfer(RelayTransferDirection direction, const FakeClock& clock,
                                             const RelayRetryPolicy& policy = kNoJitterPolicy,
                                             StartRelaySendRequest request = send_request()) {
    if (direction == RelayTransferDirection::send) {
        return std::make_shared<RelayTransfer>("local-1", request, policy, clock.clock());
    }
    StartRelayReceiveRequest receive;
    receive.output_path = "/data/out/movie.mkv";
    auto transfer = std::make_shared<RelayTransfer>("local-1", receive, policy, clock.clock());
    return transfer;
}

TEST(RelayTransferEvents, EveryEventTypeFollowsItsRule) {
    const auto send = RelayTransferDirection::send;
    const auto receive = RelayTransferDirection::receive;
    RelayTransferEvent session = event(T::session_ready);
    session.share_url = QUrl("https://relay.example/dl#dp=x");
    session.share_expires_at = 99;
    session.transfer_url = QUrl("wss://relay.example/ws");
    session.relay_vertical = "eu";
    session.peer_client_kind = "browser";
    session.peer_durable_restart_resume = true;
    RelayTransferEvent metadata = event(T::metadata);
    metadata.local_file_display_name = "renamed.pdf";
    metadata.bytes_total = 500;
    metadata.server_transfer_id = "server-7";
    metadata.client_encrypted = false;
    RelayTransferEvent background_connect = event(T::connecting);
    background_connect.background_upload = true;
    RelayTransferEvent failure = event(T::failed);
    failure.category = C::none;
    RelayTransferEvent quota = event(T::failed);
    quota.category = C::quota_exceeded;
    quota.message = "Plan limit.";
    RelayTransferEvent peer_message = event(T::peer_reconnect_pending);
    RelayTransferEvent activity = event(T::cloud_activity);
    activity.activity = {"verifying", 0, 0, -1, "", 0, 0};
    RelayResumeMetadata resume;
    resume.transfer_id = "server-9";
    resume.staked_offset = 70;
    resume.resume_eligible = true;
    resume.peer_client_kind = "mobile";
    RelayTransferEvent resume_event = event(T::resume_metadata);
    resume_event.resume = resume;
    RelayTransferEvent transient_auth = event(T::transient_error);
    transient_auth.category = C::auth_expired;

    const std::vector<EventCase> cases = {
        {"terminal ignores everything", send, S::completed, {}, event(T::connecting), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.state, S::completed); }},
        {"failed ignores progress", send, S::failed, {}, event(T::progress, 5), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.bytes_sent, 0); }},
        {"cancelled ignores completion", send, S::cancelled, {}, event(T::completed), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.state, S::cancelled); }},
        {"awaiting receiver on a receive never sets background", receive, S::preparing,
         {}, [] { auto e = event(T::awaiting_receiver); e.background_upload = true; return e; }(), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::waiting_for_receiver);
             EXPECT_FALSE(s.background_upload);
         }},
        {"session ready copies links and peer", send, S::preparing, {}, session, true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::waiting_for_receiver);
             EXPECT_EQ(s.share_expires_at, 99);
             EXPECT_EQ(s.relay_vertical, "eu");
             EXPECT_EQ(s.peer_client_kind, "browser");
             EXPECT_TRUE(s.peer_durable_restart_resume);
         }},
        {"metadata changes no state", send, S::connecting, {}, metadata, true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::connecting);
             EXPECT_EQ(s.bytes_total, 500);
             EXPECT_EQ(s.server_transfer_id, "server-7");
             EXPECT_FALSE(s.client_encrypted);
             EXPECT_EQ(s.diagnostics.local_file_display_name, "renamed.pdf");
             EXPECT_EQ(s.local_path, "/data/in/report.pdf");
         }},
        {"receiver pending from queued is refused", send, S::queued, {}, event(T::receiver_pending), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::queued);
             EXPECT_EQ(s.last_error_category, C::invalid_transition);
             EXPECT_EQ(s.safe_error_message, "The transfer entered an invalid state.");
         }},
        {"connecting with background on a send", send, S::preparing, {}, background_connect, true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_TRUE(s.background_upload); }},
        {"transferring sets the peer", send, S::connecting, {},
         [] { auto e = event(T::transferring); e.peer_client_kind = "desktop"; return e; }(), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::transferring);
             EXPECT_EQ(s.peer_client_kind, "desktop");
         }},
        {"progress clamps to the total", send, S::transferring, {}, event(T::progress, 150), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.bytes_sent, 100); }},
        {"negative progress reads 0", send, S::transferring, {}, event(T::progress, -5), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.bytes_sent, 0); }},
        {"progress while reconnecting fails the transfer", send, S::reconnecting, {}, event(T::progress, 10), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::failed);
             EXPECT_EQ(s.last_error_category, C::invalid_transition);
         }},
        {"acknowledgement on a receive is refused", receive, S::transferring, {}, event(T::upload_acknowledged, 10),
         false, [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_FALSE(s.background_upload); }},
        {"full acknowledgement of 99 of 100 is refused", send, S::transferring, {},
         event(T::upload_fully_acknowledged, 99), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_FALSE(s.finalizing); }},
        {"acknowledgement past the total is refused", send, S::transferring, {}, event(T::upload_acknowledged, 101),
         false, [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.uploaded_bytes, 0); }},
        {"full acknowledgement finalizes", send, S::transferring, {}, event(T::upload_fully_acknowledged, 100), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_TRUE(s.finalizing);
             EXPECT_TRUE(s.background_upload);
             EXPECT_EQ(s.uploaded_bytes, 100);
             EXPECT_EQ(s.speed_bytes_per_second, -1);
             EXPECT_EQ(s.eta_seconds, -1);
         }},
        {"a later partial acknowledgement clears finalizing", send, S::transferring,
         [](RelayTransfer& t) { t.apply(event(T::upload_fully_acknowledged, 100)); }, event(T::upload_acknowledged, 100),
         true, [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_FALSE(s.finalizing); }},
        {"background finish completes from waiting", send, S::preparing,
         [](RelayTransfer& t) {
             auto e = event(T::awaiting_receiver);
             e.background_upload = true;
             t.apply(e);
         },
         event(T::background_upload_finished), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::completed);
             EXPECT_EQ(s.bytes_sent, 100);
             EXPECT_EQ(s.uploaded_bytes, 100);
         }},
        {"background finish without a background upload is refused", send, S::transferring, {},
         event(T::background_upload_finished), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.state, S::transferring); }},
        {"connection lost while transferring", send, S::transferring, {}, event(T::connection_lost), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.state, S::reconnecting); }},
        {"connection lost while reconnecting", send, S::reconnecting, {}, event(T::connection_lost), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.state, S::reconnecting); }},
        {"connection lost while connecting", send, S::connecting, {}, event(T::connection_lost), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.state, S::connecting); }},
        {"peer reconnect while transferring leaves no error", send, S::transferring, {}, peer_message, true,
         [](const RelayTransferSnapshot& s, const RelayTransfer& t) {
             EXPECT_EQ(s.state, S::reconnecting);
             EXPECT_EQ(s.last_error_category, C::none);
             EXPECT_EQ(t.retry_delay_ms(), 0);
         }},
        {"peer reconnect while reconnecting records the wait", send, S::reconnecting, {}, peer_message, true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.last_error_category, C::resume_peer_pending);
             EXPECT_EQ(s.safe_error_message, "Waiting for the other side to reconnect.");
         }},
        {"transient none is judged as unknown and retried", send, S::transferring, {}, event(T::transient_error), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer& t) {
             EXPECT_EQ(s.state, S::reconnecting);
             EXPECT_EQ(s.retry_count, 1);
             EXPECT_EQ(s.last_error_category, C::none);
             EXPECT_EQ(t.retry_delay_ms(), 250);
         }},
        {"transient auth error exhausts", send, S::transferring, {}, transient_auth, false,
         [](const RelayTransferSnapshot& s, const RelayTransfer& t) {
             EXPECT_EQ(s.state, S::failed);
             EXPECT_EQ(s.last_error_category, C::retry_exhausted);
             EXPECT_EQ(s.safe_error_message, "Automated retry attempts were exhausted.");
             EXPECT_EQ(t.retry_delay_ms(), 0);
         }},
        {"failure with no category is unknown", send, S::connecting, {}, failure, true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.last_error_category, C::unknown);
             EXPECT_EQ(s.safe_error_message, "Relay transfer failed.");
         }},
        {"failure keeps its message", send, S::queued, {}, quota, true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::failed);
             EXPECT_EQ(s.safe_error_message, "Plan limit.");
         }},
        {"completed fills the byte count", send, S::transferring, {}, event(T::completed), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::completed);
             EXPECT_EQ(s.bytes_sent, 100);
         }},
        {"completed from connecting is refused", send, S::connecting, {}, event(T::completed), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) {
             EXPECT_EQ(s.state, S::connecting);
             EXPECT_EQ(s.last_error_category, C::invalid_transition);
         }},
        {"resume metadata outside transferring moves the byte count", send, S::connecting,
         [](RelayTransfer& t) { t.apply(event(T::retry_scheduled)); }, resume_event, true,
         [](const RelayTransferSnapshot& s, const RelayTransfer& t) {
             EXPECT_EQ(s.bytes_sent, 70);
             EXPECT_EQ(s.retry_count, 0);
             EXPECT_TRUE(s.resume_eligible);
             EXPECT_EQ(s.server_transfer_id, "server-9");
             EXPECT_EQ(s.peer_client_kind, "mobile");
             EXPECT_TRUE(t.resume_metadata().has_value());
         }},
        {"resume event without metadata is refused", send, S::connecting, {}, event(T::resume_metadata), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_FALSE(s.resume_eligible); }},
        {"activity while paused is refused", send, S::paused, {}, activity, false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_TRUE(s.activity.phase.isEmpty()); }},
        {"activity while connecting is shown", send, S::connecting, {}, activity, true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.activity.phase, "verifying"); }},
        {"retry scheduled counts", send, S::connecting, {}, event(T::retry_scheduled), true,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.retry_count, 1); }},
        {"retry scheduled while paused is refused", send, S::paused, {}, event(T::retry_scheduled), false,
         [](const RelayTransferSnapshot& s, const RelayTransfer&) { EXPECT_EQ(s.retry_count, 0); }},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        auto transfer = make_transfer(c.direction, clock);
        if (c.start != S::queued) drive_to(*transfer, c.start);
        ASSERT_EQ(transfer->snapshot().state, c.start);
        if (c.prepare) c.prepare(*transfer);
        EXPECT_EQ(transfer->apply(c.event), c.result);
        c.check(transfer->snapshot(), *transfer);
    }
}

TEST(RelayTransferEvents, ProgressCountsOnlyRealProgress) {
    FakeClock clock;
    auto transfer = make_transfer(RelayTransferDirection::send, clock);
    drive_to(*transfer, S::transferring);
    transfer->apply(event(T::retry_scheduled));
    clock.advance(500);
    ASSERT_TRUE(transfer->apply(event(T::progress, 150)));
    transfer->apply(event(T::retry_scheduled));
    clock.advance(500);
    ASSERT_TRUE(transfer->apply(event(T::progress, 80)));
    const RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.bytes_sent, 80);
    EXPECT_EQ(s.retry_count, 1); // the second event made no progress, so the count stays
}

TEST(RelayTransferEvents, RetryCountGrowsAcrossErrorsAndResetsOnProgress) {
    FakeClock clock;
    auto transfer = make_transfer(RelayTransferDirection::send, clock, kAgentPolicy);
    drive_to(*transfer, S::transferring);
    RelayTransferEvent network = event(T::transient_error);
    network.category = C::network_error;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(transfer->apply(network));
        EXPECT_EQ(transfer->snapshot().retry_count, i);
        const std::int32_t delay = transfer->retry_delay_ms();
        if (i == 1) {
            EXPECT_GE(delay, 250);
            EXPECT_LT(delay, 400);
        }
        transfer->apply(event(T::transferring));
    }
    transfer->apply(event(T::progress, 10));
    EXPECT_EQ(transfer->snapshot().retry_count, 0);
}

TEST(RelayTransferEvents, RecipientWaitRetriesWithoutLimitUntilTheDeadline) {
    FakeClock clock;
    StartRelaySendRequest request = send_request();
    request.awaits_recipient_start = true;
    request.recipient_start_deadline = 1700000100;
    const RelayRetryPolicy limited{1, 10, 100, 2.0, 0, false};
    auto transfer = make_transfer(RelayTransferDirection::send, clock, limited, request);
    drive_to(*transfer, S::connecting);
    EXPECT_EQ(transfer->recipient_start_deadline(), 1700000100);
    RelayTransferEvent error = event(T::transient_error);
    error.category = C::network_error;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(transfer->apply(error)) << i; // max_attempts 1 does not apply while waiting
        transfer->apply(event(T::connecting));
    }
    EXPECT_EQ(transfer->snapshot().retry_count, 0);
    transfer->set_recipient_start_deadline(1700000050);
    EXPECT_EQ(transfer->recipient_start_deadline(), 1700000050);
    *clock.unix_seconds = 1700000050;
    EXPECT_FALSE(transfer->apply(error));
    const RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.state, S::failed);
    EXPECT_EQ(s.last_error_category, C::retry_exhausted);
    EXPECT_EQ(s.safe_error_message, "Relay bundle expired before recipient start.");
    EXPECT_EQ(transfer->recipient_start_deadline(), 1700000050);

    // Once the recipient has started, the ordinary policy and count apply again.
    auto started = make_transfer(RelayTransferDirection::send, clock, limited, request);
    drive_to(*started, S::transferring);
    EXPECT_EQ(started->recipient_start_deadline(), 0);
    started->set_recipient_start_deadline(1800000000);
    EXPECT_EQ(started->recipient_start_deadline(), 0);
    ASSERT_TRUE(started->apply(error));
    started->apply(event(T::transferring));
    EXPECT_FALSE(started->apply(error));
    EXPECT_EQ(started->snapshot().safe_error_message, "Automated retry attempts were exhausted.");
}

TEST(RelayTransferTransitions, BackgroundCompletionBypassesTheTableOnSendsOnly) {
    FakeClock clock;
    auto transfer = make_transfer(RelayTransferDirection::send, clock);
    drive_to(*transfer, S::transferring);
    transfer->apply(event(T::upload_acknowledged, 50));
    transfer->pause();
    RelayTransferEvent finished = event(T::background_upload_finished);
    EXPECT_FALSE(transfer->apply(event(T::completed))); // paused -> completed is not in the table
    EXPECT_TRUE(transfer->apply(finished));
    EXPECT_EQ(transfer->snapshot().state, S::completed);

    auto receive = make_transfer(RelayTransferDirection::receive, clock);
    drive_to(*receive, S::paused);
    finished.background_upload = true;
    EXPECT_FALSE(receive->apply(finished));
    EXPECT_EQ(receive->snapshot().state, S::paused);
}

TEST(RelayTransferTransitions, ReconnectingKeepsTheDelayAndFailingKeepsTheError) {
    FakeClock clock;
    auto transfer = make_transfer(RelayTransferDirection::send, clock);
    drive_to(*transfer, S::transferring);
    RelayTransferEvent network = event(T::transient_error);
    network.category = C::network_error;
    transfer->apply(network);
    EXPECT_EQ(transfer->retry_delay_ms(), 250);
    RelayTransferEvent failure = event(T::failed);
    failure.category = C::server_error;
    transfer->apply(failure);
    EXPECT_EQ(transfer->retry_delay_ms(), 0);
    EXPECT_EQ(transfer->snapshot().last_error_category, C::server_error);
}

TEST(RelayTransferLifecycle, PauseResumeCancelAndAttempts) {
    FakeClock clock;
    auto fresh = make_transfer(RelayTransferDirection::send, clock);
    drive_to(*fresh, S::connecting);
    EXPECT_TRUE(fresh->pause());
    EXPECT_EQ(fresh->attempt(), 1u);
    EXPECT_TRUE(fresh->resume());
    EXPECT_EQ(fresh->snapshot().state, S::connecting); // no bytes yet
    EXPECT_EQ(fresh->attempt(), 2u);

    auto moved = make_transfer(RelayTransferDirection::send, clock);
    drive_to(*moved, S::transferring);
    moved->apply(event(T::progress, 10));
    EXPECT_FALSE(moved->resume());
    EXPECT_EQ(moved->snapshot().last_error_category, C::invalid_transition);
    EXPECT_EQ(moved->snapshot().state, S::transferring);
    EXPECT_TRUE(moved->pause());
    EXPECT_TRUE(moved->resume());
    EXPECT_EQ(moved->snapshot().state, S::reconnecting);
    EXPECT_EQ(moved->attempt(), 2u);
    EXPECT_TRUE(moved->cancel());
    EXPECT_EQ(moved->attempt(), 3u);
    EXPECT_TRUE(moved->cancel()); // cancelled -> cancelled is allowed and bumps again
    EXPECT_EQ(moved->attempt(), 4u);
    EXPECT_FALSE(moved->pause());
    EXPECT_EQ(moved->attempt(), 4u);
}

RelayResumeMetadata restore_record(std::int64_t offset) {
    RelayResumeMetadata m;
    m.transfer_id = "server-1";
    m.staked_offset = offset;
    m.file = {"/data/in/restored.bin", "restored.bin", 1000, 0, "", ""};
    m.transfer_url = QUrl("wss://relay.example/ws");
    m.local_encryption_key_ref = "ref";
    m.resume_eligible = true;
    return m;
}

TEST(RelayTransferLifecycle, RestoreClampsTheOffsetAndRefusesTerminalTransfers) {
    struct Case {
        const char* name;
        std::int64_t offset;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {{"inside", 400, 400}, {"beyond the file", 5000, 1000}, {"negative", -3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        auto transfer = make_transfer(RelayTransferDirection::send, clock);
        ASSERT_TRUE(transfer->restore(restore_record(c.offset)));
        const RelayTransferSnapshot s = transfer->snapshot();
        EXPECT_EQ(s.state, S::paused);
        EXPECT_EQ(s.bytes_total, 1000);
        EXPECT_EQ(s.bytes_sent, c.expected);
        EXPECT_EQ(s.server_transfer_id, "server-1");
        EXPECT_TRUE(s.client_encrypted);
        EXPECT_TRUE(s.resume_eligible);
        EXPECT_EQ(s.local_path, "/data/in/restored.bin");
        EXPECT_EQ(transfer->attempt(), 1u);
    }
    FakeClock clock;
    auto done = make_transfer(RelayTransferDirection::send, clock);
    drive_to(*done, S::completed);
    EXPECT_FALSE(done->restore(restore_record(10)));
    EXPECT_EQ(done->attempt(), 0u);
}

TEST(RelayTransferLifecycle, AttemptGateAndAttemptFilter) {
    FakeClock clock;
    auto restored = make_transfer(RelayTransferDirection::send, clock);
    restored->restore(restore_record(0));
    EXPECT_EQ(restored->attempt_for(1, true), std::optional<std::uint64_t>(1));
    EXPECT_EQ(restored->attempt_for(1, false), std::nullopt); // paused
    // Paused: only a connecting event of attempt 1 passes, or a failure when the caller asks for the attempt.
    EXPECT_FALSE(restored->apply_for_attempt(event(T::retry_scheduled), 1, true).accepted);
    std::uint64_t effective = 0;
    RelayTransferEvent failure = event(T::failed);
    EXPECT_FALSE(restored->apply_for_attempt(failure, 1, true).accepted);
    EXPECT_TRUE(restored->apply_for_attempt(event(T::connecting), 1, true).accepted);
    auto restored_failure = make_transfer(RelayTransferDirection::send, clock);
    restored_failure->restore(restore_record(0));
    const RelayTransferApplyResult failed = restored_failure->apply_for_attempt(failure, 1, true, &effective);
    EXPECT_TRUE(failed.accepted);
    EXPECT_EQ(effective, 1u);
    EXPECT_EQ(restored_failure->snapshot().state, S::failed);
    // The connecting exemption moved the first restored transfer on; take it back to paused at attempt 1.
    restored = make_transfer(RelayTransferDirection::send, clock);
    restored->restore(restore_record(0));
    ASSERT_TRUE(restored->resume());
    EXPECT_EQ(restored->snapshot().state, S::connecting);
    EXPECT_EQ(restored->attempt_for(1, true), std::optional<std::uint64_t>(2));
    EXPECT_EQ(restored->attempt_for(2, true), std::optional<std::uint64_t>(2));
    EXPECT_EQ(restored->attempt_for(3, true), std::nullopt);
    const RelayTransferApplyResult late = restored->apply_for_attempt(event(T::transferring), 1, true, &effective);
    EXPECT_TRUE(late.accepted);
    EXPECT_TRUE(late.applied);
    EXPECT_EQ(effective, 2u);
    EXPECT_FALSE(restored->apply_for_attempt(event(T::progress, 5), 1, false).accepted);

    auto fresh = make_transfer(RelayTransferDirection::send, clock);
    drive_to(*fresh, S::connecting);
    fresh->pause();
    fresh->resume();
    fresh->pause();
    fresh->resume();
    fresh->pause();
    fresh->resume(); // three pauses and three resumes
    EXPECT_EQ(fresh->attempt(), 6u);
    EXPECT_FALSE(fresh->apply_for_attempt(event(T::transferring), 5, false).accepted);
    const RelayTransferApplyResult current = fresh->apply_for_attempt(event(T::transferring), 6, false);
    EXPECT_TRUE(current.accepted);
    EXPECT_TRUE(current.applied);
    fresh->pause();
    EXPECT_FALSE(fresh->apply_for_attempt(event(T::connecting), 7, true).accepted); // paused, no resume record
    EXPECT_EQ(fresh->attempt_for(7, false), std::nullopt);
}

TEST(RelayTransferSnapshots, SpeedWindow) {
    FakeClock clock;
    auto transfer = make_transfer(RelayTransferDirection::send, clock, kNoJitterPolicy, send_request(1000000));
    drive_to(*transfer, S::transferring); // window starts at t0 with 0 bytes
    clock.advance(500);
    transfer->apply(event(T::progress, 5000));
    EXPECT_EQ(transfer->snapshot().speed_bytes_per_second, -1); // under 1000 ms of history
    clock.advance(700);
    transfer->apply(event(T::progress, 12000));
    const RelayTransferSnapshot first = transfer->snapshot();
    EXPECT_DOUBLE_EQ(first.speed_bytes_per_second, 12000 * 1000.0 / 1200);
    EXPECT_DOUBLE_EQ(first.eta_seconds, (1000000 - 12000) / first.speed_bytes_per_second);
    clock.advance(100);
    transfer->apply(event(T::progress, 20000));
    EXPECT_EQ(transfer->snapshot().speed_bytes_per_second, first.speed_bytes_per_second); // 100 ms apart
    clock.advance(3001);
    EXPECT_EQ(transfer->snapshot().speed_bytes_per_second, -1); // window restarted
    clock.advance(1000);
    transfer->apply(event(T::progress, 30000));
    EXPECT_DOUBLE_EQ(transfer->snapshot().speed_bytes_per_second, 10000.0);

    // A background upload's time left is counted from the acknowledged bytes.
    auto background = make_transfer(RelayTransferDirection::send, clock, kNoJitterPolicy, send_request(10000));
    drive_to(*background, S::transferring);
    background->apply(event(T::progress, 9000));
    clock.advance(1000);
    background->apply(event(T::upload_acknowledged, 2000));
    const RelayTransferSnapshot acked = background->snapshot();
    EXPECT_EQ(acked.uploaded_bytes, 2000);
    EXPECT_DOUBLE_EQ(acked.speed_bytes_per_second, 11000.0);
    EXPECT_DOUBLE_EQ(acked.eta_seconds, 8000 / 11000.0);
}

TEST(RelayTransferSnapshots, ActivityTimesAreRoundedFromTheEventTime) {
    struct Case {
        const char* name;
        std::int64_t retry_after_ms;
        std::int64_t elapsed_ms;
        std::int64_t since_event_ms;
        std::int64_t expected_retry;
        std::int64_t expected_elapsed;
    };
    const std::vector<Case> cases = {
        {"1500 ms retry updated 200 ms ago", 1500, 0, 200, 2000, 0},
        {"1500 ms retry updated 1600 ms ago", 1500, 0, 1600, 0, 1000},
        {"no retry scheduled", -1, 2500, 600, -1, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        auto transfer = make_transfer(RelayTransferDirection::send, clock);
        drive_to(*transfer, S::connecting);
        clock.advance(700);
        RelayTransferEvent activity = event(T::cloud_activity);
        activity.activity = {"retry_wait", c.elapsed_ms, 0, c.retry_after_ms, "timeout", 0, 0};
        ASSERT_TRUE(transfer->apply(activity));
        clock.advance(c.since_event_ms);
        const RelayTransferSnapshot s = transfer->snapshot();
        EXPECT_EQ(s.activity.retry_after_ms, c.expected_retry);
        EXPECT_EQ(s.activity.elapsed_ms, c.expected_elapsed);
        EXPECT_EQ(s.activity.progress_idle_ms, (c.since_event_ms / 1000) * 1000);
        EXPECT_EQ(s.activity.reason, "timeout");
    }
    FakeClock clock;
    auto paused = make_transfer(RelayTransferDirection::send, clock);
    drive_to(*paused, S::connecting);
    RelayTransferEvent activity = event(T::cloud_activity);
    activity.activity = {"verifying", 0, 0, -1, "", 0, 0};
    paused->apply(activity);
    paused->pause();
    paused->resume();
    EXPECT_TRUE(paused->snapshot().activity.phase.isEmpty()); // pausing cleared it
}

TEST(RelayTransferSnapshots, DisplayNamesAndDiagnostics) {
    FakeClock clock;
    StartRelaySendRequest windows = send_request();
    windows.files = {RelayFileSnapshot{"C:\\data\\report.pdf", "", 5, 0, "", ""}};
    EXPECT_EQ(relay_transfer_display_name(windows), "report.pdf");
    EXPECT_EQ(relay_transfer_display_name(StartRelaySendRequest{}), "Selected file");
    auto send = make_transfer(RelayTransferDirection::send, clock, kNoJitterPolicy, windows);
    RelayTransferSnapshot s = send->snapshot();
    EXPECT_EQ(s.diagnostics.local_file_display_name, "report.pdf");
    EXPECT_EQ(s.diagnostics.transfer_id, "local-1");
    EXPECT_TRUE(s.client_encrypted);
    auto empty = std::make_shared<RelayTransfer>("e", StartRelaySendRequest{}, kNoJitterPolicy, clock.clock());
    EXPECT_EQ(empty->snapshot().diagnostics.local_file_display_name, "Selected file");
    EXPECT_TRUE(empty->snapshot().local_path.isEmpty());
    auto receive = make_transfer(RelayTransferDirection::receive, clock);
    s = receive->snapshot();
    EXPECT_EQ(s.diagnostics.local_file_display_name, "movie.mkv");
    EXPECT_EQ(s.local_path, "/data/out/movie.mkv");
    EXPECT_EQ(s.direction, RelayTransferDirection::receive);
    EXPECT_FALSE(s.client_encrypted);
}

TEST(RelayTransferConcurrency, EventsFromManyThreadsWhileAnotherSnapshots) {
    auto transfer = std::make_shared<RelayTransfer>("shared", send_request(1000000), kAgentPolicy);
    drive_to(*transfer, S::transferring);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const RelayTransferSnapshot s = transfer->snapshot();
            ASSERT_LE(s.bytes_sent, s.bytes_total);
            (void)relay_transfer_snapshot_to_json(s);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 16; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                transfer->apply(event(T::progress, t * 1000 + i));
                transfer->apply(event(T::retry_scheduled));
                RelayTransferEvent activity = event(T::cloud_activity);
                activity.activity = {"uploading", i, 0, -1, "", 0, 0};
                transfer->apply(activity);
                (void)transfer->attempt_for(0, false);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    stop = true;
    reader.join();
    const RelayTransferSnapshot s = transfer->snapshot();
    EXPECT_EQ(s.state, S::transferring);
    EXPECT_GE(s.bytes_sent, 0);
}

} // namespace
} // namespace zorvan::desktop::relay
