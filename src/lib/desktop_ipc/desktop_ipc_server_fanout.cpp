// Event fan-out: inline delivery, and in dedicated mode the bounded preflight mailbox, the size preflight on
// its own pool, fan-out steps of 8 peers and the overflow recovery.

#include <QLocalSocket>

#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_server_internal.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::ipc {

using namespace server_detail;

void LocalRpcServer::publish_event(const QString& name, qint64 sequence, const QJsonObject& payload) {
    broadcast_event(make_event(name, sequence, payload));
}

void LocalRpcServer::broadcast_event(const QJsonObject& event) {
    if (const auto target = io_target.load(std::memory_order_acquire)) {
        post_event_preflight(target, event);
        return;
    }
    if (dedicated_mode) {
        return;
    }
    const auto sockets = peers.keys();
    for (QLocalSocket* socket : sockets) {
        if (peers.contains(socket) && is_peer_authenticated(socket)) {
            write_object(socket, event, {});
        }
    }
}

void LocalRpcServer::post_event_preflight(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                          const QJsonObject& event) {
    std::shared_ptr<EventPreflightMailbox> mailbox;
    {
        std::lock_guard lock(target->mutex);
        if (!target->alive || target->server == nullptr) {
            return;
        }
        mailbox = target->mailbox;
    }
    if (!mailbox) {
        return;
    }
    const bool is_snapshot = event.value(QStringLiteral("event")).toString() == kSnapshotEventName;
    bool start_pump = false;
    bool overflow = false;
    {
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->closed || mailbox->recovering) {
            return;
        }
        if (is_snapshot && !mailbox->items.empty() && mailbox->items.back().is_snapshot) {
            mailbox->items.back().event = event;
            return;
        }
        if (mailbox->active_items < kMailboxLimit) {
            mailbox->items.push_back({event, is_snapshot});
            ++mailbox->active_items;
            start_pump = !mailbox->pump_active;
        } else {
            overflow = true;
        }
    }
    if (overflow) {
        recover_event_preflight(target, mailbox, "mailbox_overflow", std::nullopt);
    } else if (start_pump) {
        pump_event_preflight(target, mailbox);
    }
}

void LocalRpcServer::pump_event_preflight(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                          const std::shared_ptr<EventPreflightMailbox>& mailbox) {
    QJsonObject event;
    quint64 generation = 0;
    {
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->closed || mailbox->recovering || mailbox->pump_active || mailbox->items.empty()) {
            return;
        }
        mailbox->pump_active = true;
        event = std::move(mailbox->items.front().event);
        mailbox->items.pop_front();
        generation = mailbox->generation;
    }
    event_preflight_pool().start([target, mailbox, event = std::move(event), generation]() {
        run_event_preflight(target, mailbox, event, generation);
    });
}

void LocalRpcServer::run_event_preflight(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                         const std::shared_ptr<EventPreflightMailbox>& mailbox,
                                         const QJsonObject& event, quint64 generation) {
    if (!json_fits_budget(event, false)) {
        recover_event_preflight(target, mailbox, "event_too_large", generation);
        finish_event_preflight_item(target, mailbox);
        return;
    }
    bool ok = false;
    {
        std::lock_guard lock(mailbox->mutex);
        ok = !mailbox->closed && !mailbox->recovering && mailbox->generation == generation;
    }
    if (ok) {
        deliver_prevalidated_event(target, mailbox, event, generation);
    } else {
        finish_event_preflight_item(target, mailbox);
    }
}

namespace {

bool mailbox_current(LocalRpcServer::EventPreflightMailbox& mailbox, quint64 generation) {
    std::lock_guard lock(mailbox.mutex);
    return !mailbox.closed && !mailbox.recovering && mailbox.generation == generation;
}

bool target_names(LocalRpcServer::DedicatedIoDispatchTarget& target, LocalRpcServer* server) {
    std::lock_guard lock(target.mutex);
    return target.alive && target.server == server;
}

}  // namespace

void LocalRpcServer::deliver_prevalidated_event(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                                const std::shared_ptr<EventPreflightMailbox>& mailbox,
                                                const QJsonObject& event, quint64 generation) {
    {
        std::lock_guard lock(target->mutex);
        if (target->alive && target->server != nullptr) {
            LocalRpcServer* inner = target->server;
            QMetaObject::invokeMethod(
                inner,
                [target, mailbox, inner, event, generation]() {
                    if (target_names(*target, inner) && mailbox_current(*mailbox, generation)) {
                        inner->start_prevalidated_fanout(event, target, mailbox, generation);
                    } else {
                        finish_event_preflight_item(target, mailbox);
                    }
                },
                Qt::QueuedConnection);
            return;
        }
    }
    finish_event_preflight_item(target, mailbox);
}

void LocalRpcServer::start_prevalidated_fanout(QJsonObject event, std::shared_ptr<DedicatedIoDispatchTarget> target,
                                               std::shared_ptr<EventPreflightMailbox> mailbox, quint64 generation) {
    auto fanout = std::make_shared<PrevalidatedEventFanout>();
    fanout->event = std::move(event);
    fanout->io_target = std::move(target);
    fanout->mailbox = std::move(mailbox);
    fanout->generation = generation;
    fanout->peers.reserve(peers.size());
    for (auto it = peers.cbegin(); it != peers.cend(); ++it) {
        fanout->peers.emplace_back(it.key());
    }
    continue_prevalidated_fanout(fanout);
}

void LocalRpcServer::continue_prevalidated_fanout(const std::shared_ptr<PrevalidatedEventFanout>& fanout) {
    if (!target_names(*fanout->io_target, this) || !mailbox_current(*fanout->mailbox, fanout->generation)) {
        finish_event_preflight_item(fanout->io_target, fanout->mailbox);
        return;
    }
    const qint64 total = static_cast<qint64>(fanout->peers.size());
    for (int served = 0; fanout->next_peer < total && served < kFanoutPeersPerStep; ++served) {
        QLocalSocket* socket = fanout->peers[static_cast<size_t>(fanout->next_peer++)].data();
        if (socket == nullptr || !is_peer_authenticated(socket)) {
            continue;
        }
        if (dedicated_io) {
            queue_outbound(socket, fanout->event, {}, true, {});
        } else {
            write_object(socket, fanout->event, {});
        }
    }
    if (fanout->next_peer < total) {
        QMetaObject::invokeMethod(this, [this, fanout]() { continue_prevalidated_fanout(fanout); },
                                  Qt::QueuedConnection);
        return;
    }
    finish_event_preflight_item(fanout->io_target, fanout->mailbox);
}

void LocalRpcServer::finish_event_preflight_item(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                                 const std::shared_ptr<EventPreflightMailbox>& mailbox) {
    bool pump = false;
    {
        std::lock_guard lock(mailbox->mutex);
        mailbox->active_items = std::max(0, mailbox->active_items - 1);
        mailbox->pump_active = false;
        pump = !mailbox->closed && !mailbox->recovering && !mailbox->items.empty();
    }
    if (pump) {
        pump_event_preflight(target, mailbox);
    }
}

void LocalRpcServer::recover_event_preflight(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                             const std::shared_ptr<EventPreflightMailbox>& mailbox, const char* reason,
                                             std::optional<quint64> expected_generation) {
    if (!target || !mailbox) {
        return;
    }
    bool log = false;
    bool post = false;
    quint64 count = 0;
    qint32 retained = 0;
    {
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->closed || (expected_generation && *expected_generation != mailbox->generation)) {
            return;
        }
        if (!mailbox->recovering) {
            retained = mailbox->active_items;
            count = ++mailbox->recovery_count;
            log = is_power_of_two(count);
            mailbox->recovering = true;
            ++mailbox->generation;
            mailbox->active_items = std::max(0, mailbox->active_items - static_cast<qint32>(mailbox->items.size()));
            mailbox->items.clear();
        }
        if (!mailbox->overflow_posted) {
            mailbox->overflow_posted = true;
            post = true;
        }
    }
    if (log) {
        qWarning("desktop_ipc event_preflight_recovery reason=%s count=%llu retained_items=%d limit=%d",
                 reason != nullptr ? reason : "unknown", static_cast<unsigned long long>(count), retained,
                 kMailboxLimit);
    }
    if (!post) {
        return;
    }
    bool posted = false;
    {
        std::lock_guard lock(target->mutex);
        if (target->alive && target->server != nullptr) {
            LocalRpcServer* inner = target->server;
            QMetaObject::invokeMethod(
                inner,
                [target, mailbox, inner]() {
                    if (target_names(*target, inner)) {
                        inner->handle_event_preflight_overflow(mailbox);
                    }
                },
                Qt::QueuedConnection);
            posted = true;
        }
    }
    if (!posted) {
        std::lock_guard lock(mailbox->mutex);
        mailbox->overflow_posted = false;
    }
}

void LocalRpcServer::handle_event_preflight_overflow(const std::shared_ptr<EventPreflightMailbox>& mailbox) {
    // A peer that missed an event would continue with a gap; closing it makes its client start over. Without a
    // usable secret every peer receives events, so every peer is closed.
    const auto sockets = peers.keys();
    for (QLocalSocket* socket : sockets) {
        if (peers.contains(socket) && is_peer_authenticated(socket) &&
            socket->state() == QLocalSocket::ConnectedState) {
            close_peer(socket, "event_preflight_overflow", true);
        }
    }
    std::lock_guard lock(mailbox->mutex);
    if (!mailbox->closed) {
        mailbox->recovering = false;
        mailbox->overflow_posted = false;
    }
}

void LocalRpcServer::close_event_mailbox(EventPreflightMailbox& mailbox) {
    std::lock_guard lock(mailbox.mutex);
    mailbox.closed = true;
    ++mailbox.generation;
    mailbox.items.clear();
    mailbox.active_items = mailbox.pump_active ? 1 : 0;
    mailbox.recovering = false;
    mailbox.overflow_posted = false;
}

}  // namespace zorvan::desktop::ipc
