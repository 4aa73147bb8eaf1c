#include "state_store_test_support.h"

#include "desktop_client/relay/relay_bundle.h"
#include "desktop_client/state/desktop_transfer_queue_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <limits>
#include <set>

// The pure rules that move transfer-queue rows between states.

namespace zorvan::desktop::test {
namespace {

using relay::RelayErrorCategory;
using relay::RelayTransferState;
using State = DesktopTransferQueueState;

constexpr std::int64_t kNow = 1700000000;

DesktopTransferQueueRecord relay_row(const QString& id, State state = State::running) {
    DesktopTransferQueueRecord r;
    r.queue_id = id;
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = DesktopTransferQueueDirection::send;
    r.state = state;
    r.transfer_id = QStringLiteral("tr-") + id;
    r.created_at = 100;
    r.updated_at = 100;
    return r;
}

DesktopTransferQueueRecord vault_row(const QString& id, State state = State::running) {
    DesktopTransferQueueRecord r = relay_row(id, state);
    r.product = DesktopTransferQueueProduct::vault;
    r.direction = DesktopTransferQueueDirection::upload;
    return r;
}

relay::RelayTransferSnapshot failed_snapshot(RelayErrorCategory category, const QString& message = QString()) {
    relay::RelayTransferSnapshot s;
    s.transfer_id = QStringLiteral("tr-new");
    s.state = RelayTransferState::failed;
    s.last_error_category = category;
    s.safe_error_message = message;
    s.server_transfer_id = QStringLiteral(" srv-1 ");
    return s;
}

relay::RelayResumeMetadata resumable_metadata() {
    relay::RelayResumeMetadata m;
    m.transfer_id = QStringLiteral("srv-1");
    m.resume_eligible = true;
    return m;
}

TEST(TransferQueueRules, RelayFailuresRetryWithBackoffOrBecomeFinal) {
    DesktopTransferRetryPolicy backoff;
    backoff.backoff = true;
    backoff.base_delay_seconds = 5;
    backoff.max_delay_seconds = 300;
    DesktopTransferRetryPolicy three;
    three.max_attempts = 3;
    three.base_delay_seconds = 7;
    DesktopTransferRetryPolicy connectivity = three;
    connectivity.retry_connectivity_failures = true;

    struct Case {
        const char* name;
        std::int32_t retry_count;
        RelayErrorCategory category;
        bool with_metadata;
        DesktopTransferRetryPolicy policy;
        bool scheduled;
        std::int32_t want_count;
        std::int64_t want_next;
    };
    const std::vector<Case> cases = {
        {"backoff after three retries", 3, RelayErrorCategory::network_error, true, backoff, true, 4, kNow + 40},
        {"backoff capped", 10, RelayErrorCategory::server_error, true, backoff, true, 11, kNow + 300},
        {"backoff exponent clamped", 40, RelayErrorCategory::server_error, true, backoff, true, 41, kNow + 300},
        {"first retry without backoff", 0, RelayErrorCategory::server_error, true, three, true, 1, kNow + 7},
        {"attempts used up", 3, RelayErrorCategory::server_error, true, three, false, 3, 0},
        {"not a retryable category", 0, RelayErrorCategory::quota_exceeded, true, three, false, 0, 0},
        {"category 16 retries", 0, RelayErrorCategory::unknown, true, three, true, 1, kNow + 7},
        {"no metadata", 0, RelayErrorCategory::network_error, false, three, false, 0, 0},
        {"no metadata, connectivity retried", 0, RelayErrorCategory::network_error, false, connectivity, true, 1,
         kNow + 7},
        {"no metadata, rate limit retried", 0, RelayErrorCategory::rate_limited, false, connectivity, true, 1,
         kNow + 7},
        {"no metadata, server error final", 0, RelayErrorCategory::server_error, false, connectivity, false, 0, 0},
        {"count stays at its maximum", std::numeric_limits<std::int32_t>::max(), RelayErrorCategory::server_error, true,
         backoff, true, std::numeric_limits<std::int32_t>::max(), kNow + 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = relay_row(QStringLiteral("q"));
        row.retry_count = c.retry_count;
        row.user_paused = true;
        row.completed_at = 5;
        const auto metadata = c.with_metadata ? std::optional(resumable_metadata()) : std::nullopt;
        const auto result =
            apply_relay_failure_to_queue_record(row, failed_snapshot(c.category), metadata, c.policy, kNow);
        EXPECT_EQ(result.retry_scheduled, c.scheduled);
        EXPECT_EQ(result.record.retry_count, c.want_count);
        EXPECT_EQ(result.record.resume_id, QStringLiteral("srv-1"));
        EXPECT_EQ(result.record.safe_error_message, relay::relay_error_message(c.category));
        if (c.scheduled) {
            EXPECT_EQ(result.record.state, State::retrying);
            EXPECT_TRUE(result.record.transfer_id.isEmpty());
            EXPECT_FALSE(result.record.user_paused);
            EXPECT_EQ(result.record.completed_at, 0);
            EXPECT_EQ(result.record.next_attempt_at, c.want_next);
        } else {
            EXPECT_EQ(result.record.state, State::failed);
            EXPECT_EQ(result.record.transfer_id, QStringLiteral("tr-new"));
            EXPECT_TRUE(result.record.user_paused);
            EXPECT_EQ(result.record.completed_at, kNow);
            EXPECT_EQ(result.record.next_attempt_at, 0);
        }
    }
    // The snapshot's own text wins over the category's sentence; a transfer that did not fail is left alone.
    const auto own = apply_relay_failure_to_queue_record(
        relay_row(QStringLiteral("q")),
        failed_snapshot(RelayErrorCategory::network_error, QStringLiteral("Peer went away.")), std::nullopt, three,
        kNow);
    EXPECT_EQ(own.record.safe_error_message, QStringLiteral("Peer went away."));
    auto running = failed_snapshot(RelayErrorCategory::network_error);
    running.state = RelayTransferState::transferring;
    const auto untouched =
        apply_relay_failure_to_queue_record(relay_row(QStringLiteral("q")), running, resumable_metadata(), three, kNow);
    EXPECT_TRUE(same_transfer_queue_record(untouched.record, relay_row(QStringLiteral("q"))));
    EXPECT_FALSE(untouched.retry_scheduled);
}

TEST(TransferQueueRules, RelayRetryJitterStaysWithinItsBoundsAndTheCap) {
    DesktopTransferRetryPolicy policy;
    policy.backoff = true;
    policy.base_delay_seconds = 5;
    policy.max_delay_seconds = 300;
    policy.jitter_seconds = 10;
    std::set<std::int64_t> delays;
    for (int i = 0; i < 400; ++i) {
        const auto result = apply_relay_failure_to_queue_record(relay_row(QStringLiteral("q")),
                                                                failed_snapshot(RelayErrorCategory::network_error),
                                                                resumable_metadata(), policy, kNow);
        const std::int64_t delay = result.record.next_attempt_at - kNow;
        ASSERT_GE(delay, 5);
        ASSERT_LE(delay, 15);
        delays.insert(delay);
    }
    // Drawn from the shared generator: more than one value turns up.
    EXPECT_GT(delays.size(), 1u);
    auto late = relay_row(QStringLiteral("q"));
    late.retry_count = 8; // 5 * 256 is beyond the cap already
    for (int i = 0; i < 50; ++i) {
        const auto result = apply_relay_failure_to_queue_record(
            late, failed_snapshot(RelayErrorCategory::network_error), resumable_metadata(), policy, kNow);
        ASSERT_EQ(result.record.next_attempt_at, kNow + 300);
    }
}

TEST(TransferQueueRules, RestoringFailedRowsAtStart) {
    struct Case {
        const char* name;
        DesktopTransferQueueRecord row;
        bool ignore_limit;
        bool requeued;
    };
    auto failed = relay_row(QStringLiteral("r"), State::failed);
    failed.resume_id = QStringLiteral("srv");
    failed.retry_count = 2;
    failed.safe_error_message = QStringLiteral("x");
    failed.completed_at = 9;
    auto final_failure = failed;
    final_failure.user_paused = true;
    auto no_resume = failed;
    no_resume.resume_id = QStringLiteral(" ");
    auto used_up = failed;
    used_up.retry_count = 3;
    auto vault = failed;
    vault.product = DesktopTransferQueueProduct::vault;
    const std::vector<Case> cases = {
        {"failed with a resume id", failed, false, true}, {"marked final", final_failure, false, false},
        {"no resume id", no_resume, false, false},        {"attempts used up", used_up, false, false},
        {"attempt limit ignored", used_up, true, true},   {"vault row", vault, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = requeue_failed_relay_record(c.row, 3, c.ignore_limit);
        if (!c.requeued) {
            EXPECT_TRUE(same_transfer_queue_record(r, c.row));
            continue;
        }
        EXPECT_EQ(r.state, State::queued);
        EXPECT_TRUE(r.transfer_id.isEmpty());
        EXPECT_TRUE(r.safe_error_message.isEmpty());
        EXPECT_EQ(r.completed_at, 0);
        EXPECT_EQ(r.retry_count, c.row.retry_count);
    }

    auto vault_failed = vault_row(QStringLiteral("v"), State::failed);
    vault_failed.transfer_id = QStringLiteral("t");
    vault_failed.retry_count = 1;
    const auto requeued = requeue_failed_vault_record(vault_failed, true, true, true, true, 3);
    EXPECT_EQ(requeued.state, State::queued);
    EXPECT_EQ(requeued.retry_count, 1);
    for (int flag = 0; flag < 4; ++flag) {
        SCOPED_TRACE(flag);
        const auto kept = requeue_failed_vault_record(vault_failed, flag != 0, flag != 1, flag != 2, flag != 3, 3);
        EXPECT_EQ(kept.state, State::failed);
    }
    EXPECT_EQ(requeue_failed_vault_record(vault_failed, true, true, true, true, 1).state, State::failed);
    auto no_id = vault_failed;
    no_id.transfer_id.clear();
    EXPECT_EQ(requeue_failed_vault_record(no_id, true, true, true, true, 3).state, State::failed);
}

TEST(TransferQueueRules, VaultFailuresRetryOnlyVaultSyncTransfers) {
    vault::VaultTransferSnapshot failed;
    failed.state = vault::VaultTransferState::failed;
    failed.safe_error_message = QStringLiteral("Vault upload failed.");
    auto in_use = failed;
    in_use.failure_reason = vault::VaultTransferFailureReason::upload_source_in_use;
    struct Case {
        const char* name;
        vault::VaultTransferSnapshot snapshot;
        State row_state;
        std::int32_t retry_count;
        bool sync;
        bool transient;
        bool scheduled;
        State want_state;
        std::int32_t want_count;
    };
    const std::vector<Case> cases = {
        {"sync transient", failed, State::running, 0, true, true, true, State::retrying, 1},
        {"sync source in use keeps its count", in_use, State::running, 3, true, false, true, State::retrying, 3},
        {"sync attempts used up", failed, State::running, 3, true, true, false, State::failed, 3},
        {"not a sync transfer", failed, State::running, 0, false, true, false, State::failed, 0},
        {"source in use outside sync", in_use, State::running, 0, false, true, false, State::failed, 0},
        {"sync not transient", failed, State::running, 0, true, false, false, State::failed, 0},
        {"row not running", failed, State::paused, 0, true, true, false, State::paused, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = vault_row(QStringLiteral("v"), c.row_state);
        row.retry_count = c.retry_count;
        row.user_paused = true;
        const auto result = apply_vault_failure_to_queue_record(row, c.snapshot, c.sync, c.transient, 3, 0, kNow);
        EXPECT_EQ(result.retry_scheduled, c.scheduled);
        EXPECT_EQ(result.record.state, c.want_state);
        EXPECT_EQ(result.record.retry_count, c.want_count);
        if (c.scheduled) {
            EXPECT_EQ(result.record.next_attempt_at, kNow + 1);
            EXPECT_FALSE(result.record.user_paused);
        } else if (c.want_state == State::failed) {
            EXPECT_EQ(result.record.completed_at, kNow);
            EXPECT_TRUE(result.record.user_paused); // not touched by a final Vault failure
        }
    }
    EXPECT_TRUE(has_runnable_vault_record(
        {relay_row(QStringLiteral("r"), State::queued), vault_row(QStringLiteral("v"), State::retrying)}));
    auto paused_by_user = vault_row(QStringLiteral("v"), State::queued);
    paused_by_user.user_paused = true;
    EXPECT_FALSE(has_runnable_vault_record({relay_row(QStringLiteral("r"), State::queued), paused_by_user,
                                            vault_row(QStringLiteral("w"), State::running)}));
}

QJsonObject bundle_state(const QString& direction, const std::vector<const char*>& child_states) {
    relay::RelayBundleLocalState s;
    s.bundle_id = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    s.workspace_id = QStringLiteral("private");
    s.direction = direction == QLatin1String("receive") ? relay::RelayTransferDirection::receive
                                                        : relay::RelayTransferDirection::send;
    s.state = RelayTransferState::paused;
    int i = 0;
    for (const char* state : child_states) {
        relay::RelayBundleLocalChild c;
        c.ordinal = i;
        c.child_id = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae%1").arg(i);
        c.size = 10;
        c.state = *relay::relay_transfer_state_from_name(QString::fromLatin1(state));
        s.total_size += c.size;
        s.children.push_back(c);
        ++i;
    }
    return relay::relay_bundle_local_state_to_json(s);
}

DesktopTransferQueueRecord bundle_row(DesktopTransferQueueDirection direction, State state, const QJsonObject& safe) {
    auto r = relay_row(QStringLiteral("b"), state);
    r.direction = direction;
    QJsonObject payload;
    payload.insert(QStringLiteral("bundle"), true);
    payload.insert(QStringLiteral("bundle_safe_state"), safe);
    r.payload_json = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    r.retry_count = 4;
    r.safe_error_message = QStringLiteral("failed");
    return r;
}

QStringList child_states(const DesktopTransferQueueRecord& r) {
    QStringList out;
    const QJsonObject payload = parse_json_object(r.payload_json);
    for (const auto& c :
         payload.value(QLatin1String("bundle_safe_state")).toObject().value(QLatin1String("children")).toArray()) {
        out << c.toObject().value(QLatin1String("state")).toString();
    }
    return out;
}

TEST(TransferQueueRules, ResetForANewAttempt) {
    // A bundle send with a failed and a paused child: both queued, refresh needed.
    const auto send = bundle_row(DesktopTransferQueueDirection::send, State::failed,
                                 bundle_state(QStringLiteral("send"), {"failed", "paused", "completed"}));
    const auto reset = normalize_relay_bundle_queue_record(send);
    EXPECT_EQ(reset.state, State::queued);
    EXPECT_EQ(reset.retry_count, 0);
    EXPECT_TRUE(reset.safe_error_message.isEmpty());
    EXPECT_TRUE(reset.transfer_id.isEmpty());
    EXPECT_EQ(child_states(reset),
              (QStringList{QStringLiteral("queued"), QStringLiteral("queued"), QStringLiteral("completed")}));
    EXPECT_TRUE(parse_json_object(reset.payload_json).value(QLatin1String("bundle_refresh_required")).toBool());
    EXPECT_FALSE(reset.payload_json.contains(QLatin1Char(' ')));
    EXPECT_TRUE(same_transfer_queue_record(normalize_relay_bundle_queue_record(reset), reset));

    const auto receive =
        normalize_relay_bundle_queue_record(bundle_row(DesktopTransferQueueDirection::receive, State::failed,
                                                       bundle_state(QStringLiteral("receive"), {"failed", "paused"})));
    EXPECT_EQ(child_states(receive), (QStringList{QStringLiteral("queued"), QStringLiteral("queued")}));
    EXPECT_FALSE(parse_json_object(receive.payload_json).contains(QLatin1String("bundle_refresh_required")));

    // Rows that must not restart come back unchanged.
    const auto completed = bundle_row(DesktopTransferQueueDirection::send, State::completed,
                                      bundle_state(QStringLiteral("send"), {"completed"}));
    EXPECT_TRUE(same_transfer_queue_record(normalize_relay_bundle_queue_record(completed), completed));
    auto history = relay_row(QStringLiteral("h"), State::failed);
    history.payload_json = QStringLiteral("{\"history_only\":true}");
    EXPECT_TRUE(same_transfer_queue_record(normalize_relay_bundle_queue_record(history), history));
    auto cancelling = bundle_row(DesktopTransferQueueDirection::send, State::paused,
                                 bundle_state(QStringLiteral("send"), {"paused"}));
    QJsonObject payload = parse_json_object(cancelling.payload_json);
    payload.insert(QStringLiteral("bundle_cancel_pending"), true);
    cancelling.payload_json = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    EXPECT_TRUE(same_transfer_queue_record(normalize_relay_bundle_queue_record(cancelling), cancelling));

    // A failed plain row starts a new transfer; a failed cloud parent draft keeps its transfer.
    const auto plain = normalize_relay_bundle_queue_record(relay_row(QStringLiteral("p"), State::failed));
    EXPECT_TRUE(plain.transfer_id.isEmpty());
    EXPECT_EQ(plain.state, State::queued);
    auto draft = relay_row(QStringLiteral("d"), State::failed);
    draft.payload_json = QStringLiteral("{\"cloud_parent_draft\":true}");
    EXPECT_EQ(normalize_relay_bundle_queue_record(draft).transfer_id, QStringLiteral("tr-d"));
    // A safe state that does not read leaves the payload as it was.
    auto broken = bundle_row(DesktopTransferQueueDirection::send, State::failed, QJsonObject{{QStringLiteral("x"), 1}});
    EXPECT_EQ(normalize_relay_bundle_queue_record(broken).payload_json, broken.payload_json);
}

TEST(TransferQueueRules, RelayRowsEndUnderCanonicalIdsWithoutDuplicates) {
    auto running = relay_row(QStringLiteral("a"), State::running);
    running.resume_id = QStringLiteral("R1");
    running.display_name = QString();
    running.created_at = 300;
    auto failed = relay_row(QStringLiteral("b"), State::failed);
    failed.resume_id = QStringLiteral(" R1 ");
    failed.display_name = QStringLiteral("report.pdf");
    failed.created_at = 200;
    failed.updated_at = 900;
    const auto vault = vault_row(QStringLiteral("v"));
    auto cloud = relay_row(QStringLiteral("c"));
    cloud.resume_id = QStringLiteral("R1");
    cloud.payload_json = QStringLiteral("{\"transport_mode\":\"cloud_backed\"}");

    const auto result = canonicalize_relay_queue_records({failed, vault, running, cloud});
    EXPECT_TRUE(result.changed);
    ASSERT_EQ(result.records.size(), 3);
    EXPECT_EQ(result.records[0].queue_id, QStringLiteral("relay:send:R1"));
    EXPECT_EQ(result.records[0].state, State::running);
    EXPECT_EQ(result.records[0].display_name, QStringLiteral("report.pdf"));
    EXPECT_EQ(result.records[0].created_at, 200);
    EXPECT_EQ(result.records[1].queue_id, QStringLiteral("v"));
    EXPECT_EQ(result.records[2].queue_id, QStringLiteral("c"));
    QStringList superseded;
    for (const auto& r : result.superseded) superseded << r.queue_id;
    EXPECT_EQ(superseded, (QStringList{QStringLiteral("b"), QStringLiteral("a")}));

    // Already canonical and alone: nothing changes.
    const auto again = canonicalize_relay_queue_records(result.records);
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(again.superseded.isEmpty());

    // Two unfinished receives into one output path (a trailing slash or a doubled separator) become one.
    auto first = relay_row(QStringLiteral("r1"), State::queued);
    first.direction = DesktopTransferQueueDirection::receive;
    first.payload_json = QStringLiteral("{\"output_path\":\"/home/u/Downloads/\"}");
    auto second = first;
    second.queue_id = QStringLiteral("r2");
    second.state = State::running;
    second.payload_json = QStringLiteral("{\"output_path\":\" /home/u//Downloads \"}");
    auto elsewhere = first;
    elsewhere.queue_id = QStringLiteral("r3");
    elsewhere.payload_json = QStringLiteral("{\"output_path\":\"/home/u/Downloads\\\\\"}");
    const auto receives = canonicalize_relay_queue_records({first, second, elsewhere});
    ASSERT_EQ(receives.records.size(), 2);
    EXPECT_EQ(receives.records[0].queue_id, QStringLiteral("r2"));
    ASSERT_EQ(receives.superseded.size(), 1);
    EXPECT_EQ(receives.superseded[0].queue_id, QStringLiteral("r1"));

    // Rows with resume ids that write one output path merge in the second pass while unfinished.
    auto resumed_a = first;
    resumed_a.queue_id = QStringLiteral("relay:receive:X");
    resumed_a.resume_id = QStringLiteral("X");
    auto resumed_b = first;
    resumed_b.queue_id = QStringLiteral("relay:receive:Y");
    resumed_b.resume_id = QStringLiteral("Y");
    resumed_b.updated_at = 500;
    const auto by_output = canonicalize_relay_queue_records({resumed_a, resumed_b});
    ASSERT_EQ(by_output.records.size(), 1);
    EXPECT_EQ(by_output.records[0].queue_id, QStringLiteral("relay:receive:Y"));
    resumed_b.state = State::completed;
    EXPECT_EQ(canonicalize_relay_queue_records({resumed_a, resumed_b}).records.size(), 2);
}

TEST(TransferQueueRules, TransferLookupAndAdmissionFailures) {
    auto row = relay_row(QStringLiteral("a"));
    row.transfer_id = QStringLiteral(" T ");
    auto same = relay_row(QStringLiteral("b"));
    same.transfer_id = QStringLiteral("T");
    auto receive = same;
    receive.direction = DesktopTransferQueueDirection::receive;
    auto vault = vault_row(QStringLiteral("v"));
    vault.transfer_id = QStringLiteral("T");
    EXPECT_TRUE(has_relay_queue_record_for_transfer(row, {vault, same}));
    EXPECT_FALSE(has_relay_queue_record_for_transfer(row, {vault, receive}));
    auto blank = row;
    blank.transfer_id = QStringLiteral(" ");
    EXPECT_FALSE(has_relay_queue_record_for_transfer(blank, {blank}));

    struct Case {
        const char* name;
        DesktopTransferQueueRecord row;
        bool failure;
    };
    auto admission = vault_row(QStringLiteral(" vault:admission:1"));
    admission.payload_json = QStringLiteral("[1]");
    auto by_kind = vault_row(QStringLiteral("v2"));
    by_kind.payload_json = QStringLiteral("{\"kind\":\"vault_folder_admission_failure\"}");
    auto other_kind = vault_row(QStringLiteral("v3"));
    other_kind.payload_json = QStringLiteral("{\"kind\":\"Vault_folder_admission_failure\"}");
    auto relay_kind = relay_row(QStringLiteral("vault:admission:2"));
    relay_kind.payload_json = by_kind.payload_json;
    auto broken = vault_row(QStringLiteral("v4"));
    broken.payload_json = QStringLiteral("{not json");
    const std::vector<Case> cases = {
        {"admission queue id", admission, true},          {"admission kind", by_kind, true},
        {"kind in other letter case", other_kind, false}, {"relay row", relay_kind, false},
        {"payload that does not parse", broken, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_vault_admission_failure_record(c.row), c.failure);
    }
}

TEST(RelayBundleLocalState, ReadingRules) {
    const QJsonObject valid = bundle_state(QStringLiteral("send"), {"queued", "failed"});
    ASSERT_TRUE(relay::parse_relay_bundle_local_state(valid));
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
        bool accepted;
    };
    const auto child = [](QJsonObject& o, int index, const char* key, const QJsonValue& value) {
        QJsonArray children = o.value(QLatin1String("children")).toArray();
        QJsonObject c = children[index].toObject();
        if (value.isUndefined())
            c.remove(QLatin1String(key));
        else
            c.insert(QLatin1String(key), value);
        children[index] = c;
        o.insert(QStringLiteral("children"), children);
    };
    const std::vector<Case> cases = {
        {"sizes sum one more", [](auto& o) { o.insert(QStringLiteral("total_size"), QStringLiteral("21")); }, false},
        {"transferred beyond size", [&](auto& o) { child(o, 1, "bytes_transferred", QStringLiteral("11")); }, false},
        {"ordinals 0, 2", [&](auto& o) { child(o, 1, "ordinal", 2); }, false},
        {"ordinal missing", [&](auto& o) { child(o, 0, "ordinal", QJsonValue(QJsonValue::Undefined)); }, false},
        {"direction in capitals with spaces",
         [](auto& o) { o.insert(QStringLiteral("direction"), QStringLiteral(" RECEIVE ")); }, true},
        {"other direction word", [](auto& o) { o.insert(QStringLiteral("direction"), QStringLiteral("upload")); },
         false},
        {"zero streams", [](auto& o) { o.insert(QStringLiteral("max_concurrent_relay_streams"), 0); }, false},
        {"257 streams", [](auto& o) { o.insert(QStringLiteral("max_concurrent_relay_streams"), 257); }, false},
        {"frame index as number", [&](auto& o) { child(o, 0, "encrypted_next_frame_index", 5); }, false},
        {"frame index absent",
         [&](auto& o) { child(o, 0, "encrypted_next_frame_index", QJsonValue(QJsonValue::Undefined)); }, true},
        {"init accepted as text", [&](auto& o) { child(o, 0, "upload_init_accepted", QStringLiteral("true")); }, false},
        {"size with leading zero", [&](auto& o) { child(o, 0, "size", QStringLiteral("010")); }, false},
        {"repeated child id",
         [&](auto& o) {
             child(o, 1, "child_id",
                   o.value(QLatin1String("children")).toArray()[0].toObject().value(QLatin1String("child_id")));
         },
         false},
        {"schema 1 without children",
         [](auto& o) {
             o.insert(QStringLiteral("schema_version"), 1);
             o.insert(QStringLiteral("children"), QJsonArray());
             o.insert(QStringLiteral("total_size"), QStringLiteral("0"));
         },
         false},
        {"schema 2 without children",
         [](auto& o) {
             o.insert(QStringLiteral("children"), QJsonArray());
             o.insert(QStringLiteral("total_size"), QStringLiteral("0"));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject o = valid;
        c.change(o);
        EXPECT_EQ(relay::parse_relay_bundle_local_state(o).has_value(), c.accepted);
    }
    auto zero_streams = *relay::parse_relay_bundle_local_state(valid);
    zero_streams.max_concurrent_relay_streams = 0;
    EXPECT_EQ(
        relay::relay_bundle_local_state_to_json(zero_streams).value(QLatin1String("max_concurrent_relay_streams")),
        QJsonValue(1));
}

} // namespace
} // namespace zorvan::desktop::test
