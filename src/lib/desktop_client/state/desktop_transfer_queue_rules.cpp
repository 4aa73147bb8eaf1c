#include "desktop_client/state/desktop_transfer_queue_rules.h"

#include "desktop_client/relay/relay_bundle.h"
#include "desktop_client/state/desktop_state_text.h"

#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <limits>

namespace zorvan::desktop {

namespace {

using State = DesktopTransferQueueState;
using relay::RelayErrorCategory;

constexpr int kMaxBackoffExponent = 30;

bool blank(const QString& text) {
    return text.trimmed().isEmpty();
}

bool payload_flag(const QJsonObject& payload, const char* key) {
    return payload.value(QLatin1String(key)).toBool();
}

std::int32_t at_least_one(std::int32_t value) {
    return std::max<std::int32_t>(1, value);
}

bool is_relay(const DesktopTransferQueueRecord& r) {
    return r.product == DesktopTransferQueueProduct::relay;
}
bool is_vault(const DesktopTransferQueueRecord& r) {
    return r.product == DesktopTransferQueueProduct::vault;
}

bool is_cloud_backed(const QJsonObject& payload) {
    return payload.value(QLatin1String("transport_mode")).toString() == QLatin1String("cloud_backed") ||
           payload_flag(payload, "cloud_parent_draft") || payload_flag(payload, "cloud_recipient_parent");
}

relay::RelayTransferDirection relay_direction_of(const DesktopTransferQueueRecord& r) {
    return r.direction == DesktopTransferQueueDirection::receive ? relay::RelayTransferDirection::receive
                                                                 : relay::RelayTransferDirection::send;
}

QString receive_output_key(const DesktopTransferQueueRecord& r) {
    if (!is_relay(r) || r.direction != DesktopTransferQueueDirection::receive) return {};
    const QString path = parse_json_object(r.payload_json).value(QLatin1String("output_path")).toString().trimmed();
    if (path.isEmpty()) return {};
    // Qt's clean path: on Linux a "\" is an ordinary character of a name, not a separator.
    return QStringLiteral("receive-output:") + QDir::cleanPath(path);
}

QString dedup_key(const DesktopTransferQueueRecord& r) {
    if (!is_relay(r)) return {};
    const QString resume_key = relay_resume_key(relay_direction_of(r), r.resume_id);
    if (!resume_key.isEmpty()) return QStringLiteral("resume:") + resume_key;
    return receive_output_key(r);
}

int relay_queue_record_rank(const DesktopTransferQueueRecord& r) {
    int rank = 0;
    if (!is_terminal_transfer_queue_state(r.state)) {
        rank = 100;
        if (r.state == State::running || r.state == State::retrying)
            rank += 30;
        else if (r.state == State::queued)
            rank += 20;
        else if (r.state == State::paused)
            rank += 10;
    }
    if (!blank(r.transfer_id)) rank += 4;
    if (!blank(r.resume_id)) rank += 2;
    if (!blank(r.payload_json)) rank += 1;
    return rank;
}

bool prefer_relay_queue_record(const DesktopTransferQueueRecord& a, const DesktopTransferQueueRecord& b) {
    const int rank_a = relay_queue_record_rank(a);
    const int rank_b = relay_queue_record_rank(b);
    if (rank_a != rank_b) return rank_a > rank_b;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.queue_id < b.queue_id;
}

DesktopTransferQueueRecord merge_relay_queue_records(DesktopTransferQueueRecord winner,
                                                     const DesktopTransferQueueRecord& loser) {
    if (same_retained_transfer_identity(winner, loser)) {
        winner.activity_cleared = winner.activity_cleared || loser.activity_cleared;
    }
    if (winner.created_at < 1 || (loser.created_at > 0 && loser.created_at < winner.created_at)) {
        winner.created_at = loser.created_at;
    }
    for (const auto field : {&DesktopTransferQueueRecord::workspace_id, &DesktopTransferQueueRecord::resume_id,
                             &DesktopTransferQueueRecord::display_name, &DesktopTransferQueueRecord::batch_id,
                             &DesktopTransferQueueRecord::secret_ref, &DesktopTransferQueueRecord::payload_json,
                             &DesktopTransferQueueRecord::safe_error_message}) {
        if (blank(winner.*field)) winner.*field = loser.*field;
    }
    if (winner.completed_at < 1 && is_terminal_transfer_queue_state(winner.state)) {
        winner.completed_at = loser.completed_at;
    }
    return winner;
}

void append_superseded_record(QList<DesktopTransferQueueRecord>& superseded, const DesktopTransferQueueRecord& r) {
    const QString id = r.queue_id.trimmed();
    if (id.isEmpty()) return;
    for (const auto& listed : superseded) {
        if (listed.queue_id.trimmed() == id) return;
    }
    superseded.append(r);
}

std::int64_t relay_retry_delay(const DesktopTransferRetryPolicy& policy, std::int32_t retries_before) {
    const std::int64_t base = std::max<std::int64_t>(1, policy.base_delay_seconds);
    if (!policy.backoff) return base;
    const std::int64_t cap = std::max(base, policy.max_delay_seconds);
    const int exponent = std::clamp(retries_before, 0, kMaxBackoffExponent);
    std::int64_t delay = cap;
    if (base <= (cap >> exponent)) delay = std::min(cap, base << exponent);
    if (policy.jitter_seconds >= 1) {
        // Spreads the retries of many rows that failed together.
        delay += QRandomGenerator::global()->bounded(static_cast<qint64>(policy.jitter_seconds) + 1);
    }
    return std::min(delay, cap);
}

} // namespace

bool relay_failure_is_resumable(const relay::RelayTransferSnapshot& snapshot,
                                const std::optional<relay::RelayResumeMetadata>& metadata) {
    return snapshot.state == relay::RelayTransferState::failed && metadata && !blank(metadata->transfer_id) &&
           metadata->resume_eligible && relay::is_retryable_error_category(snapshot.last_error_category);
}

DesktopTransferQueueRecord mark_transfer_queue_record_failed(const DesktopTransferQueueRecord& record,
                                                             const QString& message, std::int64_t now_seconds) {
    DesktopTransferQueueRecord r = record;
    r.state = State::failed;
    r.user_paused = true; // automatic resumption leaves the row alone
    r.safe_error_message = message;
    r.next_attempt_at = 0;
    r.completed_at = now_seconds;
    return r;
}

DesktopTransferQueueRetryResult apply_relay_failure_to_queue_record(
    const DesktopTransferQueueRecord& record, const relay::RelayTransferSnapshot& snapshot,
    const std::optional<relay::RelayResumeMetadata>& metadata, const DesktopTransferRetryPolicy& policy,
    std::int64_t now_seconds) {
    DesktopTransferQueueRetryResult result{record, false};
    if (snapshot.state != relay::RelayTransferState::failed) return result;
    DesktopTransferQueueRecord& r = result.record;
    r.transfer_id = snapshot.transfer_id;
    if (!blank(snapshot.server_transfer_id)) r.resume_id = snapshot.server_transfer_id.trimmed();
    r.safe_error_message = blank(snapshot.safe_error_message) ? relay::relay_error_message(snapshot.last_error_category)
                                                              : snapshot.safe_error_message;
    const RelayErrorCategory category = snapshot.last_error_category;
    const bool connectivity =
        category == RelayErrorCategory::network_error || category == RelayErrorCategory::rate_limited;
    const bool retry_possible =
        relay_failure_is_resumable(snapshot, metadata) || (policy.retry_connectivity_failures && connectivity);
    const bool attempts_left = policy.backoff || r.retry_count < at_least_one(policy.max_attempts);
    if (!retry_possible || !attempts_left) {
        r = mark_transfer_queue_record_failed(r, r.safe_error_message, now_seconds);
        return result;
    }
    const std::int32_t retries_before = r.retry_count;
    if (r.retry_count < std::numeric_limits<std::int32_t>::max()) ++r.retry_count;
    r.transfer_id.clear(); // the next attempt begins a new transfer
    r.state = State::retrying;
    r.user_paused = false;
    r.completed_at = 0;
    r.next_attempt_at = now_seconds + relay_retry_delay(policy, retries_before);
    result.retry_scheduled = true;
    return result;
}

DesktopTransferQueueRecord requeue_failed_relay_record(const DesktopTransferQueueRecord& record,
                                                       std::int32_t max_attempts, bool ignore_attempt_limit) {
    if (!is_relay(record) || record.state != State::failed || record.user_paused || blank(record.resume_id) ||
        !(ignore_attempt_limit || record.retry_count < at_least_one(max_attempts))) {
        return record;
    }
    DesktopTransferQueueRecord r = record;
    r.state = State::queued;
    r.safe_error_message.clear();
    r.transfer_id.clear();
    r.next_attempt_at = 0;
    r.completed_at = 0;
    return r;
}

DesktopTransferQueueRetryResult apply_vault_failure_to_queue_record(
    const DesktopTransferQueueRecord& record, const vault::VaultTransferSnapshot& snapshot, bool is_vault_sync_transfer,
    bool transient_failure, std::int32_t max_attempts, std::int64_t retry_delay_seconds, std::int64_t now_seconds) {
    DesktopTransferQueueRetryResult result{record, false};
    if (snapshot.state != vault::VaultTransferState::failed || record.state != State::running) return result;
    DesktopTransferQueueRecord& r = result.record;
    r.safe_error_message = snapshot.safe_error_message;
    // A source that another program holds open is waited for without using up an attempt.
    const bool source_in_use =
        is_vault_sync_transfer && snapshot.failure_reason == vault::VaultTransferFailureReason::upload_source_in_use;
    if (!source_in_use) {
        if (!(is_vault_sync_transfer && transient_failure) || r.retry_count >= at_least_one(max_attempts)) {
            r.completed_at = now_seconds;
            r.state = State::failed;
            r.next_attempt_at = 0;
            return result;
        }
        ++r.retry_count;
    }
    r.next_attempt_at = now_seconds + std::max<std::int64_t>(1, retry_delay_seconds);
    r.completed_at = 0;
    r.user_paused = false;
    r.state = State::retrying;
    result.retry_scheduled = true;
    return result;
}

DesktopTransferQueueRecord requeue_failed_vault_record(const DesktopTransferQueueRecord& record, bool has_resume_record,
                                                       bool sync_root_accepts, bool is_vault_sync_transfer,
                                                       bool transient_failure, std::int32_t max_attempts) {
    const QString id = blank(record.resume_id) ? record.transfer_id : record.resume_id;
    if (!is_vault(record) || record.state != State::failed || record.user_paused || blank(id) || !has_resume_record ||
        !sync_root_accepts || !is_vault_sync_transfer || !transient_failure ||
        record.retry_count >= at_least_one(max_attempts)) {
        return record;
    }
    DesktopTransferQueueRecord r = record;
    r.state = State::queued;
    r.user_paused = false;
    r.safe_error_message.clear();
    r.next_attempt_at = 0;
    r.completed_at = 0;
    return r;
}

bool has_runnable_vault_record(const QList<DesktopTransferQueueRecord>& records) {
    return std::any_of(records.cbegin(), records.cend(), [](const DesktopTransferQueueRecord& r) {
        return is_vault(r) && !r.user_paused && (r.state == State::queued || r.state == State::retrying);
    });
}

DesktopTransferQueueRecord normalize_relay_bundle_queue_record(const DesktopTransferQueueRecord& record) {
    QJsonObject payload = parse_json_object(record.payload_json);
    if (payload_flag(payload, "history_only")) return record;
    const bool bundle = payload_flag(payload, "bundle");
    if (bundle && (record.state == State::completed || record.state == State::cancelled ||
                   payload_flag(payload, "bundle_cancel_pending") || payload_flag(payload, "bundle_clear_pending"))) {
        return record;
    }
    DesktopTransferQueueRecord r = record;
    if (r.state == State::failed && !payload_flag(payload, "cloud_parent_draft") &&
        !payload_flag(payload, "cloud_recipient_parent")) {
        r.transfer_id.clear(); // a new transfer must begin; a cloud parent keeps its transfer
    }
    r.retry_count = 0;
    r.state = State::queued;
    r.user_paused = false;
    r.safe_error_message.clear();
    r.next_attempt_at = 0;
    r.completed_at = 0;
    if (!bundle) return r;
    auto safe_state =
        relay::parse_relay_bundle_local_state(payload.value(QLatin1String("bundle_safe_state")).toObject());
    if (!safe_state) return r;
    bool had_failed_child = false;
    for (relay::RelayBundleLocalChild& child : safe_state->children) {
        if (child.state == relay::RelayTransferState::failed) had_failed_child = true;
        if (child.state == relay::RelayTransferState::paused || child.state == relay::RelayTransferState::failed) {
            child.state = relay::RelayTransferState::queued;
        }
    }
    if (had_failed_child && r.direction == DesktopTransferQueueDirection::send) {
        payload.insert(QStringLiteral("bundle_refresh_required"), true);
    }
    payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_local_state_to_json(*safe_state));
    r.payload_json = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return r;
}

RelayQueueCanonicalization canonicalize_relay_queue_records(const QList<DesktopTransferQueueRecord>& records) {
    RelayQueueCanonicalization out;
    QHash<QString, qsizetype> positions;
    for (const DesktopTransferQueueRecord& input : records) {
        DesktopTransferQueueRecord copy = input;
        if (!is_relay(input) || is_cloud_backed(parse_json_object(input.payload_json))) {
            out.records.append(copy);
            continue;
        }
        const QString resume_key = relay_resume_key(relay_direction_of(input), input.resume_id);
        const QString canonical_id = resume_key.isEmpty() ? QString() : QStringLiteral("relay:") + resume_key;
        if (!canonical_id.isEmpty() && canonical_id != input.queue_id) {
            append_superseded_record(out.superseded, input);
            copy.queue_id = canonical_id;
            out.changed = true;
        }
        const QString key = dedup_key(copy);
        if (key.isEmpty()) {
            out.records.append(copy);
            continue;
        }
        const auto found = positions.constFind(key);
        if (found == positions.cend()) {
            positions.insert(key, out.records.size());
            out.records.append(copy);
            continue;
        }
        DesktopTransferQueueRecord& held = out.records[*found];
        if (prefer_relay_queue_record(copy, held)) {
            if (held.queue_id != copy.queue_id) append_superseded_record(out.superseded, held);
            held = merge_relay_queue_records(copy, held);
        } else {
            if (input.queue_id != held.queue_id) append_superseded_record(out.superseded, input);
            held = merge_relay_queue_records(held, copy);
        }
        out.changed = true;
    }

    // Unfinished receives that write one output path end as one row as well.
    QList<DesktopTransferQueueRecord> kept;
    QHash<QString, qsizetype> outputs;
    for (const DesktopTransferQueueRecord& row : out.records) {
        const QString key = is_terminal_transfer_queue_state(row.state) ? QString() : receive_output_key(row);
        const auto found = key.isEmpty() ? outputs.cend() : outputs.constFind(key);
        if (found == outputs.cend()) {
            if (!key.isEmpty()) outputs.insert(key, kept.size());
            kept.append(row);
            continue;
        }
        DesktopTransferQueueRecord& first = kept[*found];
        const bool later_wins = prefer_relay_queue_record(row, first);
        const DesktopTransferQueueRecord& winner = later_wins ? row : first;
        const DesktopTransferQueueRecord& loser = later_wins ? first : row;
        if (winner.queue_id != loser.queue_id) append_superseded_record(out.superseded, loser);
        first = merge_relay_queue_records(winner, loser);
        out.changed = true;
    }
    out.records = kept;
    if (!out.superseded.isEmpty() || out.records.size() != records.size()) out.changed = true;
    return out;
}

bool has_relay_queue_record_for_transfer(const DesktopTransferQueueRecord& record,
                                         const QList<DesktopTransferQueueRecord>& records) {
    const QString transfer_id = record.transfer_id.trimmed();
    if (!is_relay(record) || transfer_id.isEmpty()) return false;
    return std::any_of(records.cbegin(), records.cend(), [&](const DesktopTransferQueueRecord& r) {
        return is_relay(r) && r.direction == record.direction && r.transfer_id.trimmed() == transfer_id;
    });
}

bool is_vault_admission_failure_record(const DesktopTransferQueueRecord& record) {
    if (!is_vault(record)) return false;
    if (record.queue_id.trimmed().startsWith(QLatin1String("vault:admission:"))) return true;
    return parse_json_object(record.payload_json).value(QLatin1String("kind")).toString() ==
           QLatin1String("vault_folder_admission_failure");
}

} // namespace zorvan::desktop
