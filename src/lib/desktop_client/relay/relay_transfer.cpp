#include "desktop_client/relay/relay_transfer.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>
#include <limits>

namespace zorvan::desktop::relay {

namespace {

constexpr std::int64_t kSpeedWindowMs = 3000;
constexpr std::int64_t kSpeedSampleSpacingMs = 250;
constexpr std::int64_t kSpeedMinHistoryMs = 1000;
constexpr std::int32_t kMaxCount = std::numeric_limits<std::int32_t>::max();

const QString& bundle_expired_message() {
    static const QString text = QStringLiteral("Relay bundle expired before recipient start.");
    return text;
}

void saturating_increment(std::int32_t& counter) {
    if (counter < kMaxCount) counter += 1;
}

std::int64_t steady_clock_ms() {
    static QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

} // namespace

QString relay_transfer_display_name(const StartRelaySendRequest& request) {
    if (request.files.isEmpty()) return QStringLiteral("Selected file");
    const RelayFileSnapshot& first = request.files.first();
    if (!first.display_name.isEmpty()) return first.display_name;
    return relay_local_file_display_name(first.local_path);
}

void RelaySpeedSampler::reset(std::int64_t now_ms, std::int64_t bytes) {
    samples.clear();
    samples.push_back({now_ms, bytes});
    last_speed = -1;
}

double RelaySpeedSampler::sample(std::int64_t bytes, std::int64_t now_ms) {
    if (samples.empty() || now_ms < samples.back().time_ms || now_ms - samples.back().time_ms > kSpeedWindowMs ||
        bytes < samples.back().bytes) {
        reset(now_ms, bytes);
        return -1;
    }
    if (now_ms - samples.back().time_ms < kSpeedSampleSpacingMs) return last_speed;
    samples.push_back({now_ms, bytes});
    while (samples.size() > 2 && samples[1].time_ms <= now_ms - kSpeedWindowMs) samples.pop_front();
    const RelaySpeedSample& oldest = samples.front();
    const std::int64_t span = now_ms - oldest.time_ms;
    last_speed = span < kSpeedMinHistoryMs ? -1 : static_cast<double>(bytes - oldest.bytes) * 1000.0 / span;
    return last_speed;
}

RelayTransfer::RelayTransfer(const QString& id, const StartRelaySendRequest& request, const RelayRetryPolicy& policy,
                             RelayTransferClock clock)
    : clock_(std::move(clock)), id_(id), send_request(request), retry_policy(policy) {
    direction = RelayTransferDirection::send;
    bytes_total = relay_file_snapshots_total_size(request.files);
    recipient_started = !request.awaits_recipient_start;
    display_name = relay_transfer_display_name(request);
    if (!request.files.isEmpty()) {
        local_path = request.files.first().local_path;
        client_encrypted = request.client_encrypted;
    }
}

RelayTransfer::RelayTransfer(const QString& id, const StartRelayReceiveRequest& request,
                             const RelayRetryPolicy& policy, RelayTransferClock clock)
    : clock_(std::move(clock)), id_(id), receive_request(request), retry_policy(policy) {
    direction = RelayTransferDirection::receive;
    local_path = request.output_path;
    display_name = relay_local_file_display_name(request.output_path);
}

std::int64_t RelayTransfer::now_ms() const {
    return clock_.steady_ms ? clock_.steady_ms() : steady_clock_ms();
}

std::int64_t RelayTransfer::now_unix_seconds() const {
    return clock_.unix_seconds ? clock_.unix_seconds() : QDateTime::currentSecsSinceEpoch();
}

QString RelayTransfer::id() const {
    return id_;
}

std::uint64_t RelayTransfer::attempt() const {
    QMutexLocker lock(&mutex);
    return attempt_;
}

std::int32_t RelayTransfer::retry_delay_ms() const {
    QMutexLocker lock(&mutex);
    return retry_delay_ms_;
}

std::optional<RelayResumeMetadata> RelayTransfer::resume_metadata() const {
    QMutexLocker lock(&mutex);
    return resume_metadata_;
}

bool RelayTransfer::transition(RelayTransferState to) {
    const bool background_done = background_upload && background_complete &&
                                 direction == RelayTransferDirection::send && to == RelayTransferState::completed;
    if (!relay_transition_allowed(direction, state, to) && !background_done) {
        last_error_category = RelayErrorCategory::invalid_transition;
        safe_error_message = relay_error_message(RelayErrorCategory::invalid_transition);
        return false;
    }
    if (to == RelayTransferState::transferring && state != RelayTransferState::transferring) {
        speed_sampler.reset(now_ms(), progress_total);
    }
    state = to;
    if (to == RelayTransferState::paused || is_terminal_relay_state(to)) activity = CloudTransferActivity();
    if (to == RelayTransferState::failed) {
        retry_delay_ms_ = 0;
        return true;
    }
    if (to != RelayTransferState::reconnecting) retry_delay_ms_ = 0;
    last_error_category = RelayErrorCategory::none;
    safe_error_message.clear();
    return true;
}

void RelayTransfer::fail(RelayErrorCategory category, const QString& message) {
    last_error_category = category;
    retry_delay_ms_ = 0;
    safe_error_message = message.isEmpty() ? relay_error_message(category) : message;
    state = RelayTransferState::failed;
    activity = CloudTransferActivity();
}

RelayTransferDiagnostics RelayTransfer::diagnostics() const {
    RelayTransferDiagnostics d;
    d.direction = direction;
    d.transfer_id = id_;
    d.state = state;
    d.bytes_sent = bytes_sent;
    d.bytes_total = bytes_total;
    d.retry_count = retry_count;
    d.last_error_category = last_error_category;
    d.safe_error_message = safe_error_message;
    d.local_file_display_name = display_name.isEmpty() ? relay_transfer_display_name(send_request) : display_name;
    d.resume_eligible = resume_eligible;
    d.file_validation_status = file_validation_status;
    d.share_expires_at = share_expires_at;
    d.transfer_url = transfer_url;
    d.relay_vertical = relay_vertical;
    d.local_path = local_path;
    d.client_encrypted = client_encrypted;
    d.server_transfer_id = server_transfer_id;
    d.peer_client_kind = peer_client_kind;
    d.peer_durable_restart_resume = peer_durable_restart_resume;
    return d;
}

RelayTransferSnapshot RelayTransfer::snapshot() {
    QMutexLocker lock(&mutex);
    const std::int64_t now = now_ms();
    RelayTransferSnapshot s;
    s.direction = direction;
    s.transfer_id = id_;
    s.state = state;
    s.bytes_sent = bytes_sent;
    s.bytes_total = bytes_total;
    s.background_upload = background_upload;
    s.uploaded_bytes = background_upload ? acknowledged_bytes : bytes_sent;
    s.finalizing = finalizing && !is_terminal_relay_state(state);
    if (state == RelayTransferState::transferring && !finalizing) {
        s.speed_bytes_per_second = speed_sampler.sample(progress_total, now);
        s.eta_seconds = s.speed_bytes_per_second > 0
                            ? static_cast<double>(std::max<std::int64_t>(0, bytes_total - s.uploaded_bytes)) /
                                  s.speed_bytes_per_second
                            : -1;
    }
    s.retry_count = retry_count;
    s.resume_eligible = resume_eligible;
    s.last_error_category = last_error_category;
    s.safe_error_message = safe_error_message;
    s.share_url = share_url;
    s.share_expires_at = share_expires_at;
    s.transfer_url = transfer_url;
    s.relay_vertical = relay_vertical;
    s.local_path = local_path;
    s.client_encrypted = client_encrypted;
    s.server_transfer_id = server_transfer_id;
    s.peer_client_kind = peer_client_kind;
    s.peer_durable_restart_resume = peer_durable_restart_resume;
    s.diagnostics = diagnostics();
    if (!activity.phase.isEmpty() && state != RelayTransferState::paused && !is_terminal_relay_state(state)) {
        const std::int64_t since_update = std::max<std::int64_t>(0, now - activity_updated_ms);
        s.activity = activity;
        s.activity.elapsed_ms = ((since_update + activity.elapsed_ms) / 1000) * 1000;
        s.activity.progress_idle_ms = (std::max<std::int64_t>(0, now - last_progress_ms) / 1000) * 1000;
        if (activity.retry_after_ms >= 0) {
            // The remaining wait, rounded up to whole seconds.
            s.activity.retry_after_ms =
                (std::max<std::int64_t>(0, activity.retry_after_ms - since_update + 999) / 1000) * 1000;
        }
    }
    return s;
}

bool RelayTransfer::apply(const RelayTransferEvent& event) {
    QMutexLocker lock(&mutex);
    return apply_locked(event);
}

RelayTransferApplyResult RelayTransfer::apply_for_attempt(const RelayTransferEvent& event, std::uint64_t attempt,
                                                          bool allow_resumed_first_attempt,
                                                          std::uint64_t* effective_attempt) {
    QMutexLocker lock(&mutex);
    std::uint64_t effective = attempt;
    bool connecting_exempt = false;
    bool restored_failure_exempt = false;
    const bool resumed = resume_metadata_.has_value();
    if (allow_resumed_first_attempt) {
        if (effective_attempt != nullptr && resumed && attempt == 1 && attempt_ == 2 &&
            (state == RelayTransferState::connecting || state == RelayTransferState::reconnecting)) {
            // An event of the connection a restored transfer started with counts for its first resumed attempt.
            effective = 2;
        } else {
            connecting_exempt = resumed && attempt == 1 && event.type == RelayTransferEventType::connecting;
        }
        restored_failure_exempt = effective_attempt != nullptr && resumed && effective == 1 &&
                                  (event.type == RelayTransferEventType::failed ||
                                   event.type == RelayTransferEventType::resume_metadata);
    }
    if (effective != attempt_) return {};
    if (state == RelayTransferState::paused && !connecting_exempt && !restored_failure_exempt) return {};
    if (effective_attempt != nullptr) *effective_attempt = effective;
    return {apply_locked(event), true};
}

void RelayTransfer::update_peer(const RelayTransferEvent& event) {
    if (event.peer_client_kind.isEmpty()) return;
    peer_client_kind = event.peer_client_kind;
    peer_durable_restart_resume = event.peer_durable_restart_resume;
}

bool RelayTransfer::apply_locked(const RelayTransferEvent& e) {
    using T = RelayTransferEventType;
    using S = RelayTransferState;
    if (is_terminal_relay_state(state)) return false;
    const bool is_send = direction == RelayTransferDirection::send;
    switch (e.type) {
    case T::awaiting_receiver:
        background_upload = e.background_upload && is_send;
        return transition(S::waiting_for_receiver);
    case T::session_ready:
        share_url = e.share_url;
        share_expires_at = e.share_expires_at;
        transfer_url = e.transfer_url;
        relay_vertical = e.relay_vertical;
        update_peer(e);
        return transition(S::waiting_for_receiver);
    case T::metadata:
        if (!e.local_file_display_name.isEmpty()) display_name = e.local_file_display_name;
        if (!e.local_path.isEmpty()) local_path = e.local_path;
        if (e.bytes_total > 0) bytes_total = e.bytes_total;
        transfer_url = e.transfer_url;
        relay_vertical = e.relay_vertical;
        client_encrypted = e.client_encrypted;
        server_transfer_id = e.server_transfer_id;
        update_peer(e);
        return true;
    case T::receiver_pending: return transition(S::waiting_for_receiver);
    case T::connecting:
        if (e.background_upload && is_send) background_upload = true;
        was_reconnecting = was_reconnecting || state == S::reconnecting;
        return transition(S::connecting);
    case T::transferring: {
        update_peer(e);
        const bool moved = transition(S::transferring);
        if (moved) {
            recipient_started = true;
            was_reconnecting = false;
        }
        return moved;
    }
    case T::progress: {
        if (state != S::transferring) {
            fail(RelayErrorCategory::invalid_transition, QString());
            return false;
        }
        const std::int64_t value = std::clamp<std::int64_t>(e.bytes, 0, std::max<std::int64_t>(bytes_total, 0));
        bytes_sent = value;
        if (value > progress_high_water) {
            progress_total += value - progress_high_water;
            progress_high_water = value;
            retry_count = 0;
            last_progress_ms = now_ms();
        }
        return true;
    }
    case T::upload_acknowledged:
    case T::upload_fully_acknowledged: {
        const bool full = e.type == T::upload_fully_acknowledged;
        if (!is_send || state != S::transferring || e.bytes < 0 || e.bytes > bytes_total ||
            (full && e.bytes != bytes_total)) {
            return false;
        }
        background_upload = true;
        if (e.bytes > acknowledged_bytes) {
            progress_total += e.bytes - acknowledged_bytes;
            acknowledged_bytes = e.bytes;
            retry_count = 0;
            last_progress_ms = now_ms();
        }
        finalizing = full; // a later partial acknowledgement clears it again
        return true;
    }
    case T::background_upload_finished:
        if (!is_send || !(background_upload || e.background_upload)) return false;
        background_upload = true;
        background_complete = true;
        acknowledged_bytes = bytes_total;
        bytes_sent = bytes_total;
        return transition(S::completed);
    case T::connection_lost:
        if (state == S::reconnecting) return true;
        if (state == S::transferring) return transition(S::reconnecting);
        return false;
    case T::peer_reconnect_pending:
        last_error_category = RelayErrorCategory::resume_peer_pending;
        safe_error_message =
            e.message.isEmpty() ? relay_error_message(RelayErrorCategory::resume_peer_pending) : e.message;
        retry_delay_ms_ = 0;
        if (state == S::reconnecting) return true;
        return transition(S::reconnecting);
    case T::transient_error: {
        const RelayErrorCategory category =
            e.category == RelayErrorCategory::none ? RelayErrorCategory::unknown : e.category;
        const bool waiting_for_recipient = is_send && send_request.awaits_recipient_start && !recipient_started;
        RelayRetryPolicy policy = retry_policy;
        std::int32_t* counter = &retry_count;
        if (waiting_for_recipient) {
            if (send_request.recipient_start_deadline > 0 &&
                now_unix_seconds() >= send_request.recipient_start_deadline) {
                retry_delay_ms_ = 0;
                fail(RelayErrorCategory::retry_exhausted, bundle_expired_message());
                return false;
            }
            policy.max_attempts = kMaxCount;
            counter = &recipient_wait_retry_count;
        }
        const RelayRetryDecision decision = policy.decide(*counter, category);
        if (!decision.retry) {
            retry_delay_ms_ = 0;
            fail(RelayErrorCategory::retry_exhausted, QString());
            return false;
        }
        saturating_increment(*counter);
        retry_delay_ms_ = decision.delay_ms;
        return transition(S::reconnecting);
    }
    case T::failed:
        fail(e.category == RelayErrorCategory::none ? RelayErrorCategory::unknown : e.category, e.message);
        return true;
    case T::completed:
        bytes_sent = bytes_total;
        return transition(S::completed);
    case T::resume_metadata: {
        if (!e.resume) return false;
        const RelayResumeMetadata& m = *e.resume;
        resume_metadata_ = m;
        resume_eligible = m.resume_eligible;
        const std::int64_t offset = std::clamp<std::int64_t>(m.staked_offset, 0, std::max<std::int64_t>(bytes_total, 0));
        const std::int64_t previous = is_send ? confirmed_high_water : progress_high_water;
        if (state != S::transferring) {
            bytes_sent = offset;
            progress_high_water = std::max(progress_high_water, offset);
        }
        if (is_send) confirmed_high_water = std::max(confirmed_high_water, offset);
        if (offset > previous) retry_count = 0;
        if (!m.transfer_url.isEmpty()) transfer_url = m.transfer_url;
        if (!m.share_url.isEmpty()) share_url = m.share_url;
        if (m.share_expires_at > 0) share_expires_at = m.share_expires_at;
        if (!m.relay_vertical.isEmpty()) relay_vertical = m.relay_vertical;
        if (!e.peer_client_kind.isEmpty()) {
            update_peer(e);
        } else if (!m.peer_client_kind.isEmpty()) {
            peer_client_kind = m.peer_client_kind;
            peer_durable_restart_resume = m.peer_durable_restart_resume;
        }
        server_transfer_id = m.transfer_id;
        return true;
    }
    case T::cloud_activity:
        if (state == S::paused) return false;
        if (activity.phase.isEmpty()) last_progress_ms = now_ms();
        activity = e.activity;
        activity_updated_ms = now_ms();
        return true;
    case T::retry_scheduled:
        if (state == S::paused) return false;
        saturating_increment(retry_count);
        return true;
    }
    return false;
}

bool RelayTransfer::mark_preparing() {
    QMutexLocker lock(&mutex);
    return transition(RelayTransferState::preparing);
}

bool RelayTransfer::cancel() {
    QMutexLocker lock(&mutex);
    const bool moved = transition(RelayTransferState::cancelled);
    if (moved) attempt_ += 1;
    return moved;
}

bool RelayTransfer::pause() {
    QMutexLocker lock(&mutex);
    const bool was = was_reconnecting || state == RelayTransferState::reconnecting;
    const bool moved = transition(RelayTransferState::paused);
    if (moved) {
        attempt_ += 1;
        was_reconnecting = was;
    }
    return moved;
}

bool RelayTransfer::resume() {
    QMutexLocker lock(&mutex);
    if (state != RelayTransferState::paused) {
        last_error_category = RelayErrorCategory::invalid_transition;
        safe_error_message = relay_error_message(RelayErrorCategory::invalid_transition);
        return false;
    }
    const bool moved = transition(bytes_sent <= 0 ? RelayTransferState::connecting : RelayTransferState::reconnecting);
    if (moved) attempt_ += 1;
    return moved;
}

bool RelayTransfer::restore(const RelayResumeMetadata& m) {
    QMutexLocker lock(&mutex);
    if (is_terminal_relay_state(state)) return false;
    resume_metadata_ = m;
    resume_eligible = m.resume_eligible;
    if (m.file.size > 0) bytes_total = m.file.size;
    bytes_sent = std::clamp<std::int64_t>(m.staked_offset, 0, std::max<std::int64_t>(bytes_total, 0));
    progress_high_water = std::max(progress_high_water, bytes_sent);
    confirmed_high_water = std::max(confirmed_high_water, bytes_sent);
    transfer_url = m.transfer_url;
    share_url = m.share_url;
    share_expires_at = m.share_expires_at;
    relay_vertical = m.relay_vertical;
    if (!m.peer_client_kind.isEmpty()) {
        peer_client_kind = m.peer_client_kind;
        peer_durable_restart_resume = m.peer_durable_restart_resume;
    }
    if (!m.file.display_name.isEmpty()) display_name = m.file.display_name;
    if (!m.file.local_path.isEmpty()) local_path = m.file.local_path;
    client_encrypted = client_encrypted || !m.local_encryption_key_ref.isEmpty();
    server_transfer_id = m.transfer_id;
    state = RelayTransferState::paused;
    attempt_ += 1;
    last_error_category = RelayErrorCategory::none;
    safe_error_message.clear();
    return true;
}

RelayRetryDecision RelayTransfer::retry_decision(int attempt_index, RelayErrorCategory category) const {
    QMutexLocker lock(&mutex);
    return retry_policy.decide(attempt_index, category);
}

std::optional<std::uint64_t> RelayTransfer::attempt_for(std::uint64_t expected, bool restored) const {
    QMutexLocker lock(&mutex);
    if (is_terminal_relay_state(state)) return std::nullopt;
    if (!restored) {
        if (expected == attempt_ && state != RelayTransferState::paused) return attempt_;
        return std::nullopt;
    }
    if (!resume_metadata_ || (expected != 1 && expected != 2)) return std::nullopt;
    if (expected == 1 && attempt_ == 1 && state == RelayTransferState::paused) return 1;
    if (attempt_ == 2 && (state == RelayTransferState::connecting || state == RelayTransferState::reconnecting)) {
        return 2;
    }
    return std::nullopt;
}

void RelayTransfer::set_recipient_start_deadline(std::int64_t unix_seconds) {
    QMutexLocker lock(&mutex);
    if (unix_seconds <= 0 || direction != RelayTransferDirection::send || !send_request.awaits_recipient_start ||
        recipient_started || is_terminal_relay_state(state)) {
        return;
    }
    send_request.recipient_start_deadline = unix_seconds;
}

std::int64_t RelayTransfer::recipient_start_deadline() const {
    QMutexLocker lock(&mutex);
    return send_request.awaits_recipient_start && !recipient_started ? send_request.recipient_start_deadline : 0;
}

} // namespace zorvan::desktop::relay
