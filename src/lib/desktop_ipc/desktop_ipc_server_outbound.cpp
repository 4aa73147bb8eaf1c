// Replies and outbound queues, the worst-case JSON size bounds, and the outbound encoder lanes.

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_server_internal.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::ipc {

using namespace server_detail;

namespace {

constexpr qint64 kSmallMessageByteBudget = 65024;
constexpr qint32 kSmallMessageValueBudget = 1024;
constexpr int kCoarseMaxDepth = 16;
constexpr int kExactMaxDepth = 64;
constexpr qint64 kLargeMessageByteBudget = 16776704;
constexpr int kMaxAcceptedReplyIdLength = 10752;

bool reads_true(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

// The longest text of a null, a boolean or a number; the exact and the coarse bound charge the same.
bool consume_scalar_budget(QJsonValue::Type type, qint64& bytes) {
    switch (type) {
    case QJsonValue::Bool:
        return consume_budget(5, bytes);
    case QJsonValue::Double:
        return consume_budget(64, bytes);
    default:
        return consume_budget(4, bytes);
    }
}

}  // namespace

bool consume_budget(qint64 cost, qint64& budget) {
    if (cost < 0 || cost > budget) {
        return false;
    }
    budget -= cost;
    return true;
}

bool json_string_size_within(const QString& text, qint64& bytes) {
    if (!consume_budget(2, bytes)) {
        return false;
    }
    // One pass over the UTF-16 units, charging the total at the end: the same answer as charging unit by unit,
    // since the budget only ever shrinks. Large strings stop early once the budget is gone.
    constexpr qsizetype kCheckEvery = 4096;
    qint64 cost = 0;
    const QChar* units = text.constData();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t code = units[i].unicode();
        cost += (code < 32 || code >= 128) ? 6 : (code == u'"' || code == u'\\') ? 2 : 1;
        if ((i % kCheckEvery) == 0 && cost > bytes) {
            return false;
        }
    }
    return consume_budget(cost, bytes);
}

bool json_size_within(const QJsonValue& value, qint64& bytes, int depth) {
    if (depth > kExactMaxDepth) {
        return false;
    }
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
    case QJsonValue::Bool:
    case QJsonValue::Double:
        return consume_scalar_budget(value.type(), bytes);
    case QJsonValue::String:
        return json_string_size_within(value.toString(), bytes);
    case QJsonValue::Array: {
        if (!consume_budget(2, bytes)) {
            return false;
        }
        bool first = true;
        for (const QJsonValue element : value.toArray()) {
            if (!first && !consume_budget(1, bytes)) {
                return false;
            }
            first = false;
            if (!json_size_within(element, bytes, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case QJsonValue::Object: {
        if (!consume_budget(2, bytes)) {
            return false;
        }
        const QJsonObject object = value.toObject();
        bool first = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!first && !consume_budget(1, bytes)) {
                return false;
            }
            first = false;
            if (!json_string_size_within(it.key(), bytes) || !consume_budget(1, bytes) ||
                !json_size_within(it.value(), bytes, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    }
    return false;
}

bool coarse_json_size_within(const QJsonValue& value, qint64& bytes, qint32& values, int depth) {
    --values;
    if (values < 0 || depth > kCoarseMaxDepth) {
        return false;
    }
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
    case QJsonValue::Bool:
    case QJsonValue::Double:
        return consume_scalar_budget(value.type(), bytes);
    case QJsonValue::String:
        return consume_budget(6 * static_cast<qint64>(value.toString().size()) + 2, bytes);
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        const qint64 n = array.size();
        if (values < n || !consume_budget(n + 2, bytes)) {
            return false;
        }
        for (const QJsonValue element : array) {
            if (!coarse_json_size_within(element, bytes, values, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        const qint64 n = object.size();
        if (values < n || !consume_budget(2 * n + 2, bytes)) {
            return false;
        }
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!consume_budget(6 * static_cast<qint64>(it.key().size()) + 2, bytes) ||
                !coarse_json_size_within(it.value(), bytes, values, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    }
    return false;
}

bool json_fits_budget(const QJsonValue& value, bool small) {
    qint64 budget = small ? kSmallMessageByteBudget : kLargeMessageByteBudget;
    return json_size_within(value, budget, 0);
}

qint64 outbound_reservation_bytes(const QJsonObject& message, bool accepted) {
    if (accepted) {
        return kSmallReservationBytes;
    }
    qint64 bytes = kSmallMessageByteBudget;
    qint32 values = kSmallMessageValueBudget;
    return coarse_json_size_within(message, bytes, values, 0) ? kSmallReservationBytes : kLargeReservationBytes;
}

bool is_canonical_accepted_reply(const QJsonObject& message) {
    if (message.size() != 5) {
        return false;
    }
    const QJsonValue protocol = message.value(QStringLiteral("protocol"));
    if (!protocol.isDouble() || protocol.toDouble() != 1.0) {
        return false;
    }
    const QJsonValue id = message.value(QStringLiteral("id"));
    if (!id.isString() || id.toString().size() > kMaxAcceptedReplyIdLength) {
        return false;
    }
    if (!reads_true(message, QStringLiteral("ok")) || !reads_true(message, QStringLiteral("accepted"))) {
        return false;
    }
    const QJsonValue result = message.value(QStringLiteral("result"));
    return result.isObject() && result.toObject().size() == 1 &&
           reads_true(result.toObject(), QStringLiteral("accepted"));
}

// --- Entry points -------------------------------------------------------------------------------------------

bool LocalRpcServer::write_object(QLocalSocket* socket, const QJsonObject& message, WriteCallback on_written) {
    if (socket == nullptr || socket->state() != QLocalSocket::ConnectedState) {
        if (on_written) {
            on_written(false);
        }
        return false;
    }
    if (dedicated_io) {
        auto reported = std::make_shared<std::atomic<bool>>(false);
        WriteCallback once = [reported, on_written = std::move(on_written)](bool ok) {
            if (!reported->exchange(true) && on_written) {
                on_written(ok);
            }
        };
        const bool queued = queue_outbound(socket, message, {}, false, once);
        if (!queued) {
            once(false);
        }
        return queued;
    }
    QByteArray frame;
    if (is_valid_ipc_secret(auth_secret)) {
        const QJsonObject signed_message =
            is_event_message(message) ? sign_ipc_event(message, auth_secret) : sign_ipc_response(message, auth_secret);
        IpcCryptoSession* session = peer_crypto_session(socket);
        if (session == nullptr || !session->is_active()) {
            if (on_written) {
                on_written(false);
            }
            return false;
        }
        QString error;
        const QByteArray sealed = session->encrypt_json(signed_message, &error);
        if (sealed.isEmpty()) {
            close_peer(socket, "crypto_send_failure");
            if (on_written) {
                on_written(false);
            }
            return false;
        }
        frame = encode_frame(sealed);
    } else {
        frame = encode_json_frame(message);
    }
    const bool ok = socket->write(frame) == frame.size();
    if (on_written) {
        on_written(ok);
    }
    return ok;
}

void LocalRpcServer::write_with_handoff(QLocalSocket* socket, const QJsonObject& message, WriteCallback callback) {
    if (!callback) {
        return;
    }
    if (socket == nullptr || socket->state() != QLocalSocket::ConnectedState) {
        callback(false);
        return;
    }
    if (dedicated_io) {
        if (!queue_outbound(socket, message, callback, false, {})) {
            callback(false);
        }
        return;
    }
    callback(write_object(socket, message, {}));
}

bool LocalRpcServer::queue_outbound(QLocalSocket* socket, const QJsonObject& message, WriteCallback on_handoff,
                                    bool prevalidated, WriteCallback on_written) {
    const auto state = outbound_states.value(socket);
    if (!state) {
        return false;
    }
    const bool accepted = reads_true(message, QStringLiteral("accepted"));
    const QJsonValue event_name = message.value(QStringLiteral("event"));
    const bool is_event = event_name.isString();
    const bool regular = !is_event || event_name.toString() == kRequestCompletedEventName;
    const bool low_priority = !regular;
    const bool snapshot = low_priority && event_name.toString() == kSnapshotEventName;
    const qint64 reservation = outbound_reservation_bytes(message, accepted);

    bool overflow = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) {
            return false;
        }
        if (snapshot && !state->regular_lane.empty() &&
            state->regular_lane.back().message.value(QStringLiteral("event")).toString() == kSnapshotEventName) {
            OutboundItem& waiting = state->regular_lane.back();
            const qint64 total = state->queued_reservation_bytes + reservation - waiting.reservation_bytes;
            if (total <= kMaxRegularReservationBytes) {
                // A slow peer only needs the newest snapshot; the waiting one keeps its place and callbacks.
                waiting.message = message;
                waiting.reservation_bytes = reservation;
                waiting.prevalidated = prevalidated;
                state->queued_reservation_bytes = total;
                return true;
            }
            overflow = true;
        }
        if (!overflow) {
            overflow = (accepted && !is_canonical_accepted_reply(message)) ||
                       state->queued_items >= kMaxQueuedItems ||
                       (accepted ? state->priority_reservation_bytes + reservation > kMaxPriorityReservationBytes
                                 : state->queued_reservation_bytes + reservation > kMaxRegularReservationBytes) ||
                       (low_priority && state->low_priority_events >= kMaxLowPriorityEvents);
        }
        if (!overflow) {
            OutboundItem item{message, reservation, accepted, regular, std::move(on_handoff), std::move(on_written),
                              prevalidated};
            if (accepted) {
                state->priority_lane.push_back(std::move(item));
                state->priority_reservation_bytes += reservation;
            } else {
                state->regular_lane.push_back(std::move(item));
                state->queued_reservation_bytes += reservation;
            }
            ++state->queued_items;
            if (low_priority) {
                ++state->low_priority_events;
            }
        }
    }
    if (overflow) {
        close_peer(socket, "outbound_queue_overflow", false, state);
        return false;
    }
    pump_outbound(state);
    return true;
}

void LocalRpcServer::pump_outbound(const std::shared_ptr<OutboundSocketState>& state) {
    if (!state) {
        return;
    }
    OutboundItem item;
    EncoderLane lane = EncoderLane::event;
    QLocalSocket* socket = nullptr;
    {
        std::unique_lock lock(state->mutex);
        socket = state->socket.data();
        if (state->closed || state->encoding || socket == nullptr ||
            socket->state() != QLocalSocket::ConnectedState) {
            return;
        }
        const qint64 backlog = socket->bytesToWrite();
        if (state->priority_lane.empty()) {
            if (state->regular_lane.empty() || backlog >= kLargeReservationBytes) {
                return;
            }
        } else if (backlog + kSmallReservationBytes > kAcceptedBacklogLimitBytes) {
            if (!state->backlog_timer_armed) {
                state->backlog_timer_armed = true;
                const quint64 generation = ++state->generation;
                lock.unlock();
                QTimer::singleShot(kAcceptedBacklogTimeoutMs, this, [this, state, generation]() {
                    check_accepted_reply_backlog(state, generation);
                });
            }
            return;
        }
        if (!state->priority_lane.empty()) {
            item = std::move(state->priority_lane.front());
            state->priority_lane.pop_front();
            state->backlog_timer_armed = false;
            ++state->generation;
        } else {
            item = std::move(state->regular_lane.front());
            state->regular_lane.pop_front();
        }
        state->encoding = true;
        state->active_reservation_bytes = item.reservation_bytes;
        state->active_priority_lane = item.accepted;
        state->active_reply_encoder = item.regular;
        state->active_low_priority = !item.regular;
        if (item.accepted) {
            state->accepted_handoff = std::move(item.on_handoff);
            item.on_handoff = nullptr;
        }
        state->active_on_written = std::move(item.on_written);
        item.on_written = nullptr;
        lane = item.accepted ? EncoderLane::accepted : (item.regular ? EncoderLane::reply : EncoderLane::event);
    }

    if (try_acquire_encoder_slot(lane)) {
        WriteCallback handoff;
        bool closed = false;
        {
            std::lock_guard lock(state->mutex);
            closed = state->closed;
            if (!closed) {
                state->encoder_admission_held = true;
                state->held_lane = lane;
                handoff = std::move(state->accepted_handoff);
                state->accepted_handoff = nullptr;
            }
        }
        if (closed) {
            // The shutdown already failed this item's callbacks; only the slot goes back.
            encoder_slot_counter(lane).fetch_sub(1);
            wake_encoder_waiters();
            return;
        }
        if (handoff) {
            handoff(true);
        }
        encoder_pool(lane).start([state, item = std::move(item)]() mutable { encode_outbound(state, std::move(item)); });
        return;
    }

    WriteCallback failed_handoff;
    WriteCallback failed_written;
    bool park = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) {
            failed_handoff = std::move(state->accepted_handoff);
            failed_written = std::move(state->active_on_written);
            state->accepted_handoff = nullptr;
            state->active_on_written = nullptr;
        } else {
            if (item.accepted) {
                item.on_handoff = std::move(state->accepted_handoff);
                state->accepted_handoff = nullptr;
            }
            item.on_written = std::move(state->active_on_written);
            state->active_on_written = nullptr;
            if (item.accepted) {
                state->priority_lane.push_front(std::move(item));
            } else {
                state->regular_lane.push_front(std::move(item));
            }
            state->encoding = false;
            state->active_reservation_bytes = 0;
            state->active_priority_lane = false;
            state->active_reply_encoder = false;
            state->active_low_priority = false;
            park = !state->socket.isNull();
        }
    }
    if (failed_handoff) {
        failed_handoff(false);
    }
    if (failed_written) {
        failed_written(false);
    }
    if (park) {
        park_encoder_waiter(socket, lane, state);
    }
}

void LocalRpcServer::encode_outbound(std::shared_ptr<OutboundSocketState> state, OutboundItem item) {
    QByteArray secret;
    std::shared_ptr<IpcCryptoSession> session;
    std::shared_ptr<ReplyDispatchTarget> target;
    bool closed = false;
    {
        std::lock_guard lock(state->mutex);
        target = state->reply_target;
        closed = state->closed;
        secret = state->auth_secret;
        session = state->sender_session;
    }
    if (closed) {
        release_encoder_slot(state);
        wake_encoder_waiters();
        return;
    }
    QByteArray frame;
    std::optional<QByteArray> failure;
    if (!item.prevalidated && !json_fits_budget(item.message, item.accepted)) {
        failure = QByteArrayLiteral("outbound_encoder_failure");
    } else if (is_valid_ipc_secret(secret)) {
        const QJsonObject signed_message =
            is_event_message(item.message) ? sign_ipc_event(item.message, secret) : sign_ipc_response(item.message, secret);
        QByteArray sealed;
        if (session && session->is_active()) {
            QString error;
            sealed = session->encrypt_json(signed_message, &error);
        }
        if (sealed.isEmpty()) {
            failure = QByteArrayLiteral("crypto_send_failure");
        } else {
            frame = encode_frame(sealed);
        }
    } else {
        const QByteArray text = QJsonDocument(item.message).toJson(QJsonDocument::Compact);
        if (text.size() > static_cast<qsizetype>(kMaxPlainPayloadBytes)) {
            failure = QByteArrayLiteral("outbound_encoder_failure");
        } else {
            frame = encode_frame(text);
        }
    }
    // When the hand-back never runs (server gone, queued call dropped), the slot still goes back. Once it runs,
    // finish_outbound_write owns the slot; by then the peer may already hold a slot for its next item.
    auto handed_back = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<void> slot_guard(nullptr, [state, handed_back](void*) {
        if (!handed_back->load()) {
            release_encoder_slot(state);
        }
    });
    post_to_server(target, nullptr,
                   [state, slot_guard, handed_back, frame = std::move(frame), failure](LocalRpcServer* server) {
                       handed_back->store(true);
                       server->finish_outbound_write(state, frame, failure);
                   });
}

void LocalRpcServer::release_encoder_slot(const std::shared_ptr<OutboundSocketState>& state) {
    EncoderLane lane = EncoderLane::event;
    {
        std::lock_guard lock(state->mutex);
        if (!state->encoder_admission_held) {
            return;
        }
        state->encoder_admission_held = false;
        lane = state->held_lane;
    }
    encoder_slot_counter(lane).fetch_sub(1);
    wake_encoder_waiters();
}

void LocalRpcServer::finish_outbound_write(const std::shared_ptr<OutboundSocketState>& state, const QByteArray& frame,
                                           std::optional<QByteArray> failure) {
    bool closed = false;
    QLocalSocket* socket = nullptr;
    {
        std::lock_guard lock(state->mutex);
        closed = state->closed;
        socket = state->socket.data();
    }
    const auto give_back = [&]() {
        release_encoder_slot(state);
        schedule_encoder_waiter_drain();
    };
    if (closed) {
        give_back();
        return;
    }
    if (failure) {
        close_peer(socket, failure->constData(), false, state);
        give_back();
        return;
    }
    if (socket == nullptr || socket->state() != QLocalSocket::ConnectedState) {
        shutdown_outbound_state(state);
        give_back();
        return;
    }
    if (socket->bytesToWrite() + frame.size() > kLargeReservationBytes) {
        close_peer(socket, "outbound_write_backlog_overflow", false, state);
        give_back();
        return;
    }
    bool appended = false;
    {
        std::lock_guard lock(state->mutex);
        if (!state->closed) {
            state->pending_writes.push_back(PendingWrite{frame.size(), std::move(state->active_on_written)});
            state->active_on_written = nullptr;
            appended = true;
        }
    }
    if (appended && socket->write(frame) == frame.size()) {
        bool still_open = false;
        {
            std::lock_guard lock(state->mutex);
            if (!state->closed) {
                still_open = true;
                qint64& lane_bytes =
                    state->active_priority_lane ? state->priority_reservation_bytes : state->queued_reservation_bytes;
                lane_bytes = std::max<qint64>(0, lane_bytes - state->active_reservation_bytes);
                state->active_reservation_bytes = 0;
                state->active_priority_lane = false;
                state->queued_items = std::max(0, state->queued_items - 1);
                if (state->active_low_priority) {
                    state->low_priority_events = std::max(0, state->low_priority_events - 1);
                }
                state->active_reply_encoder = false;
                state->active_low_priority = false;
                state->encoding = false;
            }
        }
        give_back();
        if (still_open) {
            pump_outbound(state);
        }
        return;
    }
    close_peer(socket, "outbound_writer_failure", false, state);
    give_back();
}

void LocalRpcServer::complete_outbound_writes(const std::shared_ptr<OutboundSocketState>& state, qint64 n) {
    if (n <= 0) {
        return;
    }
    std::vector<WriteCallback> done;
    {
        std::lock_guard lock(state->mutex);
        while (n > 0 && !state->pending_writes.empty()) {
            PendingWrite& front = state->pending_writes.front();
            const qint64 taken = std::min(front.remaining_bytes, n);
            front.remaining_bytes -= taken;
            if (front.remaining_bytes > 0) {
                break;
            }
            if (front.on_written) {
                done.push_back(std::move(front.on_written));
            }
            state->pending_writes.pop_front();
            n -= taken;
        }
    }
    for (auto& callback : done) {
        callback(true);
    }
}

void LocalRpcServer::check_accepted_reply_backlog(const std::shared_ptr<OutboundSocketState>& state,
                                                  quint64 generation) {
    std::unique_lock lock(state->mutex);
    if (state->closed || !state->backlog_timer_armed || state->generation != generation) {
        return;
    }
    state->backlog_timer_armed = false;
    if (state->priority_lane.empty()) {
        return;
    }
    QLocalSocket* socket = state->socket.data();
    const bool stuck = socket == nullptr || socket->state() != QLocalSocket::ConnectedState ||
                       socket->bytesToWrite() + kSmallReservationBytes > kAcceptedBacklogLimitBytes;
    lock.unlock();
    if (stuck) {
        close_peer(socket, "accepted_reply_backlog_timeout", false, state);
    } else {
        pump_outbound(state);
    }
}

void LocalRpcServer::shutdown_outbound_state(const std::shared_ptr<OutboundSocketState>& state) {
    if (!state) {
        return;
    }
    std::vector<WriteCallback> handoffs;
    std::vector<WriteCallback> written;
    {
        std::lock_guard lock(state->mutex);
        const auto collect = [](std::vector<WriteCallback>& into, WriteCallback& callback) {
            if (callback) {
                into.push_back(std::move(callback));
                callback = nullptr;
            }
        };
        for (auto& item : state->priority_lane) {
            collect(handoffs, item.on_handoff);
            collect(written, item.on_written);
        }
        for (auto& item : state->regular_lane) {
            collect(written, item.on_written);
        }
        collect(handoffs, state->accepted_handoff);
        collect(written, state->active_on_written);
        for (auto& pending : state->pending_writes) {
            collect(written, pending.on_written);
        }
        state->closed = true;
        state->priority_lane.clear();
        state->regular_lane.clear();
        state->pending_writes.clear();
        state->queued_reservation_bytes = 0;
        state->priority_reservation_bytes = 0;
        state->active_reservation_bytes = 0;
        state->queued_items = 0;
        state->low_priority_events = 0;
        state->active_priority_lane = false;
        state->active_reply_encoder = false;
        state->active_low_priority = false;
        state->backlog_timer_armed = false;
        ++state->generation;
    }
    for (auto& callback : handoffs) {
        callback(false);
    }
    for (auto& callback : written) {
        callback(false);
    }
}

// --- Encoder waiters ----------------------------------------------------------------------------------------

void LocalRpcServer::park_encoder_waiter(QLocalSocket* socket, EncoderLane lane,
                                         const std::shared_ptr<OutboundSocketState>& state) {
    const int index = static_cast<int>(lane);
    if (encoder_waiter_sets[index].contains(socket)) {
        return;
    }
    const size_t parked = encoder_waiters[0].size() + encoder_waiters[1].size() + encoder_waiters[2].size();
    if (parked < static_cast<size_t>(kMaxEncoderWaiters)) {
        encoder_waiter_sets[index].insert(socket);
        encoder_waiters[index].push_back(socket);
        return;
    }
    close_peer(socket, "outbound_encoder_waiter_overflow", false, state);
}

void LocalRpcServer::drain_encoder_waiters() {
    drain_encoder_waiter_lane(EncoderLane::accepted);
    drain_encoder_waiter_lane(EncoderLane::reply);
    drain_encoder_waiter_lane(EncoderLane::event);
}

void LocalRpcServer::drain_encoder_waiter_lane(EncoderLane lane) {
    const int index = static_cast<int>(lane);
    for (int pumped = 0; pumped < kDrainPeersPerLane && !encoder_waiters[index].empty() &&
                         encoder_slot_counter(lane).load() < encoder_lane_limit(lane);
         ++pumped) {
        QLocalSocket* socket = encoder_waiters[index].front();
        encoder_waiters[index].pop_front();
        encoder_waiter_sets[index].remove(socket);
        if (const auto state = outbound_states.value(socket)) {
            pump_outbound(state);
        }
    }
}

void LocalRpcServer::schedule_encoder_waiter_drain() {
    if (drain_scheduled) {
        return;
    }
    drain_scheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this, target = reply_target]() {
            {
                std::lock_guard lock(target->mutex);
                if (!target->alive || target->server != this) {
                    return;
                }
            }
            drain_scheduled = false;
            drain_encoder_waiters();
        },
        Qt::QueuedConnection);
}

void LocalRpcServer::clear_encoder_waiters() {
    for (int lane = 0; lane < 3; ++lane) {
        encoder_waiters[lane].clear();
        encoder_waiter_sets[lane].clear();
    }
}

void LocalRpcServer::wake_encoder_waiters() {
    for (const auto& target : encoder_wake_registry().live_targets()) {
        post_to_server(target, nullptr, [](LocalRpcServer* server) { server->schedule_encoder_waiter_drain(); });
    }
}

}  // namespace zorvan::desktop::ipc
