#pragma once

// Shared pieces of the server's source files: limits, process-wide pools and slot counters, wake registries
// and the guarded hop back onto a server's thread.

#include <QMetaObject>
#include <QLocalServer>
#include <QThreadPool>

#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>

#include <atomic>
#include <deque>
#include <optional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop_ipc/desktop_ipc_server.h"

namespace zorvan::desktop::ipc::server_detail {

inline constexpr qint64 kAuthWindowMs = 300000;
inline constexpr quint32 kMaxPlainPayloadBytes = 16777216;
inline constexpr quint32 kMaxSealedPayloadBytes = 16777248;
inline constexpr qint64 kInlineDecodeMaxBytes = 65536;
inline constexpr qint64 kReadPassMaxBytes = 262144;
inline constexpr qint64 kSocketReadBufferBytes = 262144;
inline constexpr int kReadPassMaxFrames = 16;
inline constexpr qint64 kReadPassMaxMs = 3;
inline constexpr int kMaxPeers = 64;
inline constexpr int kLiveOwnerProbeMs = 150;
inline constexpr int kDecodeSlotLimit = 2;
inline constexpr int kDecodeSlotTimeoutMs = 1000;

inline constexpr qint32 kMaxQueuedItems = 32;
inline constexpr qint32 kMaxLowPriorityEvents = 16;
inline constexpr qint64 kLargeReservationBytes = 16777252;
inline constexpr qint64 kSmallReservationBytes = 65536;
inline constexpr qint64 kMaxRegularReservationBytes = 268436032;
inline constexpr qint64 kMaxPriorityReservationBytes = 1048576;
inline constexpr qint64 kAcceptedBacklogLimitBytes = 262144;
inline constexpr int kAcceptedBacklogTimeoutMs = 500;
inline constexpr int kMaxEncoderWaiters = 64;
inline constexpr int kDrainPeersPerLane = 8;

inline constexpr int kMailboxLimit = 4;
inline constexpr int kFanoutPeersPerStep = 8;

inline const QString kSnapshotEventName = QStringLiteral("agent.snapshotChanged");
inline const QString kRequestCompletedEventName = QStringLiteral("agent.requestCompleted");

using ReplyDispatchTarget = LocalRpcServer::ReplyDispatchTarget;

// Process-wide list of servers to wake when a slot frees; holds weak references only.
struct WakeRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<ReplyDispatchTarget>> entries;

    void add(const std::shared_ptr<ReplyDispatchTarget>& target);
    void remove(const std::shared_ptr<ReplyDispatchTarget>& target);
    std::vector<std::shared_ptr<ReplyDispatchTarget>> live_targets();
};

WakeRegistry& decode_wake_registry();
WakeRegistry& encoder_wake_registry();

QThreadPool& decode_pool();
QThreadPool& encoder_pool(LocalRpcServer::EncoderLane lane);
QThreadPool& event_preflight_pool();

std::atomic<int>& decode_slot_counter();
std::atomic<int>& encoder_slot_counter(LocalRpcServer::EncoderLane lane);
int encoder_lane_limit(LocalRpcServer::EncoderLane lane);
bool try_acquire_encoder_slot(LocalRpcServer::EncoderLane lane);
bool try_acquire_decode_slot();

QString new_uuid_text();

// Listens on a socket path for the current user only. Qt's user-access option binds elsewhere and renames the
// socket over the path, which would silently replace a live owner's socket; a plain bind fails on an existing
// path instead. The socket folder is already 0700; the socket itself is made 0600 as well.
bool listen_user_only(QLocalServer& server, const QString& path);
bool is_power_of_two(quint64 value);

// Queues fn to the target's server when the target is alive and still names expected; fn runs on the
// server's thread only if the same test passes again there. Returns whether anything was queued.
template <typename Fn>
bool post_to_server(const std::shared_ptr<ReplyDispatchTarget>& target, LocalRpcServer* expected, Fn&& fn) {
    if (!target) {
        return false;
    }
    std::lock_guard lock(target->mutex);
    if (!target->alive || target->server == nullptr || (expected != nullptr && target->server != expected)) {
        return false;
    }
    LocalRpcServer* server = target->server;
    QMetaObject::invokeMethod(
        server,
        [target, server, fn = std::forward<Fn>(fn)]() mutable {
            {
                std::lock_guard again(target->mutex);
                if (!target->alive || target->server != server) {
                    return;
                }
            }
            fn(server);
        },
        Qt::QueuedConnection);
    return true;
}

}  // namespace zorvan::desktop::ipc::server_detail

namespace zorvan::desktop::ipc {

// A peer admitted through a grant: the custody owns the socket until the peer's first authenticated request.
struct LocalRpcServer::PeerSocketCustody {
    std::shared_ptr<PeerEnrollmentTicket> ticket;
    QLocalSocket* socket = nullptr;
    QPointer<QObject> anchor;

    PeerSocketCustody() = default;
    PeerSocketCustody(const PeerSocketCustody&) = delete;
    PeerSocketCustody& operator=(const PeerSocketCustody&) = delete;
    ~PeerSocketCustody();
};

}  // namespace zorvan::desktop::ipc

namespace zorvan::desktop::ipc {

// Bounded queue of published events between the owner thread, the preflight pool and the inner server.
struct LocalRpcServer::EventPreflightMailbox {
    struct Item {
        QJsonObject event;
        bool is_snapshot = false;
    };
    std::mutex mutex;
    std::deque<Item> items;
    qint32 active_items = 0;
    quint64 generation = 0;
    quint64 recovery_count = 0;
    bool pump_active = false;
    bool closed = false;
    bool recovering = false;
    bool overflow_posted = false;
};

// One event being fanned out to the inner server's peers, 8 peers per turn of its event loop.
struct LocalRpcServer::PrevalidatedEventFanout {
    QJsonObject event;
    std::vector<QPointer<QLocalSocket>> peers;
    qint64 next_peer = 0;
    std::shared_ptr<DedicatedIoDispatchTarget> io_target;
    std::shared_ptr<EventPreflightMailbox> mailbox;
    quint64 generation = 0;
};

}  // namespace zorvan::desktop::ipc
