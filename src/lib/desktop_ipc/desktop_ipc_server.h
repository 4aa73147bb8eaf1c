#pragma once

// The agent's end of the local IPC channel: peer authentication, request dispatch, replies and
// event fan-out. The server lives on the thread that created it (in the agent, the main thread);
// in dedicated mode it fronts an inner server on the "DesktopIpcServer" thread.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/native_process_memory.h"
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"

class QLocalServer;
class QLocalSocket;
class QThread;
class QTimer;

namespace zorvan::desktop::ipc {

class PeerEnrollmentServer;
struct PeerEnrollmentTicket;
struct PeerEnrollmentGrant;

// Microseconds of a monotonic clock; the server's receive and stage times use it.
qint64 monotonic_now_us();

// Worst-case compact JSON size bounds shared by the outbound queue, the encoder and the event preflight.
bool consume_budget(qint64 cost, qint64& budget);
bool json_string_size_within(const QString& text, qint64& bytes);
bool json_size_within(const QJsonValue& value, qint64& bytes, int depth);
bool coarse_json_size_within(const QJsonValue& value, qint64& bytes, qint32& values, int depth);
bool json_fits_budget(const QJsonValue& value, bool small);
qint64 outbound_reservation_bytes(const QJsonObject& message, bool accepted);
bool is_canonical_accepted_reply(const QJsonObject& message);

// The agent's end of the local IPC channel. Lives on the thread that created it (the owner thread);
// in dedicated mode it fronts an inner server that lives on the "DesktopIpcServer" thread.
class LocalRpcServer : public QObject {
    Q_OBJECT

public:
    enum class AsyncReplyKind { accepted = 0, final = 1, completed = 2 };
    enum class EncoderLane { event = 0, reply = 1, accepted = 2 };

    using WriteCallback = std::function<void(bool)>;
    using ReplyFunction = std::function<void(QJsonObject, AsyncReplyKind, WriteCallback)>;
    using ControlHandler = std::function<std::optional<QJsonObject>(const QJsonObject&)>;
    using RuntimeHandler = std::function<QJsonObject(const QJsonObject&)>;
    using RuntimeCompletion = std::function<void(QJsonObject)>;
    using RuntimeDispatcher = std::function<void(const QJsonObject&, RuntimeCompletion)>;
    using DedicatedForwarder = std::function<void(const QJsonObject&, ReplyFunction)>;

    // Peer process record: {capture status, captured process}; the default {3, none} is the record of a peer that
    // came without a ticket.
    using PeerProcessRecord = zorvan::process_memory::ProcessOpenResult;

    struct ReplyDispatchTarget {
        std::mutex mutex;
        LocalRpcServer* server = nullptr;
        bool alive = false;
    };
    struct EventPreflightMailbox;
    struct DedicatedIoDispatchTarget {
        std::mutex mutex;
        LocalRpcServer* server = nullptr;
        bool alive = false;
        std::shared_ptr<EventPreflightMailbox> mailbox;
    };
    struct DedicatedRequestLifecycle : std::enable_shared_from_this<DedicatedRequestLifecycle> {
        std::atomic<bool> stopped{false};
        std::atomic<quint64> generation{0};
        std::atomic<int> pending{0};
        std::mutex mutex;
        QPointer<QObject> server;

        bool is_current(quint64 captured) const;
        void release(quint64 captured);
        void post_handler_timing(quint64 captured, const QString& method, const QString& id, qint64 elapsed_us);
    };
    struct InboundCryptoDecodeSlot {
        InboundCryptoDecodeSlot() = default;
        InboundCryptoDecodeSlot(const InboundCryptoDecodeSlot&) = delete;
        InboundCryptoDecodeSlot& operator=(const InboundCryptoDecodeSlot&) = delete;
        ~InboundCryptoDecodeSlot();
    };
    struct InboundCryptoSessionState {
        std::shared_ptr<IpcCryptoSession> session;
        std::shared_ptr<InboundCryptoDecodeSlot> decode_slot;
        bool decode_in_flight = false;
        quint64 slot_generation = 0;
    };
    struct PeerSocketCustody;
    struct OutboundItem {
        QJsonObject message;
        qint64 reservation_bytes = 0;
        bool accepted = false;
        bool regular = false;
        WriteCallback on_handoff;
        WriteCallback on_written;
        bool prevalidated = false;
    };
    struct PendingWrite {
        qint64 remaining_bytes = 0;
        WriteCallback on_written;
    };
    struct OutboundSocketState {
        std::mutex mutex;
        QPointer<QLocalSocket> socket;
        std::shared_ptr<ReplyDispatchTarget> reply_target;
        QByteArray auth_secret;
        std::shared_ptr<IpcCryptoSession> sender_session;
        std::deque<OutboundItem> priority_lane;
        std::deque<OutboundItem> regular_lane;
        qint64 queued_reservation_bytes = 0;
        qint64 priority_reservation_bytes = 0;
        qint64 active_reservation_bytes = 0;
        qint32 queued_items = 0;
        qint32 low_priority_events = 0;
        bool active_priority_lane = false;
        bool active_reply_encoder = false;
        bool active_low_priority = false;
        bool encoder_admission_held = false;
        EncoderLane held_lane = EncoderLane::event;
        WriteCallback accepted_handoff;
        WriteCallback active_on_written;
        std::deque<PendingWrite> pending_writes;
        bool backlog_timer_armed = false;
        quint64 generation = 0;
        bool encoding = false;
        bool closed = false;
    };
    struct PrevalidatedEventFanout;
    struct PeerGrant;

    explicit LocalRpcServer(QObject* parent = nullptr);
    ~LocalRpcServer() override;
    LocalRpcServer(const LocalRpcServer&) = delete;
    LocalRpcServer& operator=(const LocalRpcServer&) = delete;

    void set_dedicated_mode(bool enabled);
    void set_accepted_replies_enabled(bool enabled);
    void set_control_handler(ControlHandler handler);
    void set_runtime_dispatcher(RuntimeDispatcher dispatcher, QObject* context);
    void set_runtime_handler(RuntimeHandler handler, QObject* context);
    void set_dedicated_forwarder(DedicatedForwarder forwarder);
    void set_max_pending_requests(int n);
    bool set_memory_accounting(std::shared_ptr<zorvan::process_memory::Registry> registry);
    void set_auth_exempt_methods(QSet<QString> methods);
    void set_auth_secret(QByteArray secret);
    void enable_dedicated_io();

    bool listen(const QString& endpoint, QString* error);
    bool listen_inline(const QString& endpoint, QString* error);
    static bool endpoint_has_live_server(const QString& endpoint, int timeout_ms);
    void close();
    int connected_client_count() const;

    // Event publication (agent runtime): returns at once and reports nothing.
    void publish_event(const QString& name, qint64 sequence, const QJsonObject& payload);
    void broadcast_event(const QJsonObject& event);

signals:
    void connected_client_count_changed(int connected_client_count);
    void request_started(QString method, QString id);
    void request_acknowledged(QString method, QString id);
    void request_admission_released(QString method, QString id);
    void request_dispatched(QString method, QString id, qlonglong queue_wait_us, int pending_requests);
    void request_handler_timing(QString method, QString id, qlonglong elapsed_us);
    void request_stage_timing(QString method, QString id, QString stage, qlonglong elapsed_us);
    void request_response_queued(QString method, QString id);
    void request_response_written(QString method, QString id);
    void request_abandoned(QString method, QString id);

private:
    friend struct LocalRpcServerTestAccess;

    struct RequestRecord {
        QString method;
        QString id;
        qint64 received_us = 0;
        bool admission_released = false;
    };

    // Server object and reply target.
    void make_reply_dispatch_target();
    void deactivate_reply_target();
    void close_inline();

    // Peers and inbound frames.
    void accept_pending_connections();
    bool accept_peer(QLocalSocket* socket, std::optional<PeerProcessRecord> record,
                     std::shared_ptr<PeerEnrollmentTicket> ticket);
    void read_peer_frames(QLocalSocket* socket);
    void schedule_peer_read(QLocalSocket* socket);
    bool run_hello_steps(QLocalSocket* socket, const QJsonObject& hello);
    void close_peer(QLocalSocket* socket, const char* reason, bool abort = false,
                    std::shared_ptr<OutboundSocketState> state = nullptr);
    void forget_peer(QLocalSocket* socket);
    IpcCryptoSession* peer_crypto_session(QLocalSocket* socket) const;
    static bool track_pending_write(const std::shared_ptr<OutboundSocketState>& state, qint64 bytes,
                                    WriteCallback completion);
    bool is_peer_authenticated(QLocalSocket* socket) const;

    // Large encrypted frames.
    bool reserve_decode_slot(QLocalSocket* socket, const std::shared_ptr<InboundCryptoSessionState>& state);
    void release_decode_slot(const std::shared_ptr<InboundCryptoSessionState>& state);
    void submit_inbound_decode(QLocalSocket* socket, const std::shared_ptr<InboundCryptoSessionState>& state,
                               QByteArray payload, qint64 received_us);
    void finish_inbound_decode(QLocalSocket* socket, const std::shared_ptr<InboundCryptoSessionState>& state,
                               const std::shared_ptr<IpcCryptoSession>& session, bool decrypted, QJsonObject request,
                               QString error, std::optional<IpcAuthProof> verification, qint64 received_us);
    void resume_decode_waiters();
    static void wake_decode_waiters();
    static void wake_encoder_waiters();
    void account_peer_process(QLocalSocket* socket);

    // Request authentication.
    QJsonObject authenticate_request(QLocalSocket* socket, const QJsonObject& request, bool* authenticated,
                                     const IpcAuthProof* verification);

    // Request table and reply hand-off.
    void dispatch_decoded_request(QLocalSocket* socket, const QJsonObject& request, qint64 received_us,
                                  std::optional<IpcAuthProof> verification);
    void hand_off_reply(QPointer<QLocalSocket> socket, const QString& method, const QString& id, quint64 seq,
                        QJsonObject response, AsyncReplyKind kind, WriteCallback write_callback,
                        WriteCallback write_notifier);
    quint64 record_request(const QString& method, const QString& id, qint64 received_us);
    QJsonObject handle_request_inline(QLocalSocket* socket, const QJsonObject& request,
                                      const IpcAuthProof* verification);
    void abandon_pending_requests();
    void release_admission(quint64 seq);
    void emit_stage_timing(quint64 seq, const QString& stage, bool erase);

    // Dedicated pipeline.
    void dispatch_dedicated_request(const std::shared_ptr<DedicatedRequestLifecycle>& lifecycle,
                                    const QJsonObject& request, ReplyFunction reply, quint64 generation);
    void run_runtime_step(const std::shared_ptr<DedicatedRequestLifecycle>& lifecycle, const QJsonObject& request,
                          const ReplyFunction& reply, quint64 generation, bool accepted);
    bool listen_dedicated(const QString& endpoint, QString* error);
    void stop_dedicated();
    void detach_dedicated_io_target();
    void retire_request_lifecycle();
    bool has_dedicated_resources() const;

    // Outbound queues and encoder lanes.
public:
    bool write_object(QLocalSocket* socket, const QJsonObject& message, WriteCallback on_written);
    void write_with_handoff(QLocalSocket* socket, const QJsonObject& message, WriteCallback callback);

private:
    bool queue_outbound(QLocalSocket* socket, const QJsonObject& message, WriteCallback on_handoff, bool prevalidated,
                        WriteCallback on_written);
    void pump_outbound(const std::shared_ptr<OutboundSocketState>& state);
    void finish_outbound_write(const std::shared_ptr<OutboundSocketState>& state, const QByteArray& frame,
                               std::optional<QByteArray> failure);
    void complete_outbound_writes(const std::shared_ptr<OutboundSocketState>& state, qint64 n);
    void check_accepted_reply_backlog(const std::shared_ptr<OutboundSocketState>& state, quint64 generation);
    static void encode_outbound(std::shared_ptr<OutboundSocketState> state, OutboundItem item);
    static void release_encoder_slot(const std::shared_ptr<OutboundSocketState>& state);
    static void shutdown_outbound_state(const std::shared_ptr<OutboundSocketState>& state);
    void park_encoder_waiter(QLocalSocket* socket, EncoderLane lane, const std::shared_ptr<OutboundSocketState>& state);
    void drain_encoder_waiters();
    void drain_encoder_waiter_lane(EncoderLane lane);
    void schedule_encoder_waiter_drain();
    void clear_encoder_waiters();

    // Event fan-out.
    static void post_event_preflight(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                     const QJsonObject& event);
    void start_prevalidated_fanout(QJsonObject event, std::shared_ptr<DedicatedIoDispatchTarget> target,
                                   std::shared_ptr<EventPreflightMailbox> mailbox, quint64 generation);
    void continue_prevalidated_fanout(const std::shared_ptr<PrevalidatedEventFanout>& fanout);
    void handle_event_preflight_overflow(const std::shared_ptr<EventPreflightMailbox>& mailbox);
    static void close_event_mailbox(EventPreflightMailbox& mailbox);
    static void pump_event_preflight(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                     const std::shared_ptr<EventPreflightMailbox>& mailbox);
    static void run_event_preflight(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                    const std::shared_ptr<EventPreflightMailbox>& mailbox, const QJsonObject& event,
                                    quint64 generation);
    static void deliver_prevalidated_event(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                           const std::shared_ptr<EventPreflightMailbox>& mailbox,
                                           const QJsonObject& event, quint64 generation);
    static void finish_event_preflight_item(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                            const std::shared_ptr<EventPreflightMailbox>& mailbox);
    static void recover_event_preflight(const std::shared_ptr<DedicatedIoDispatchTarget>& target,
                                        const std::shared_ptr<EventPreflightMailbox>& mailbox, const char* reason,
                                        std::optional<quint64> expected_generation);

    // Peer identity grants and secret changes.
    void start_peer_enrollment();
    std::optional<PeerEnrollmentGrant> issue_peer_grant(const std::shared_ptr<PeerEnrollmentTicket>& ticket);
    void accept_grant_connections(const std::shared_ptr<PeerGrant>& grant);
    bool ticket_is_current(const std::shared_ptr<PeerEnrollmentTicket>& ticket) const;
    void sweep_peer_grants();
    void expire_all_peer_grants();
    void revoke_peer_grants();

    QLocalServer* local_server = nullptr;
    RuntimeHandler runtime_handler;
    RuntimeDispatcher runtime_dispatcher;
    QPointer<QObject> dispatcher_context;
    ControlHandler control_handler;
    QString endpoint_name;

    // Peer tables, keyed by socket; the peer table's size is the inline client count.
    QHash<QLocalSocket*, QByteArray> peers;
    QHash<QLocalSocket*, qint64> peer_received_us;
    QSet<QLocalSocket*> read_scheduled;
    QHash<QLocalSocket*, std::shared_ptr<InboundCryptoSessionState>> inbound_crypto;
    QSet<QLocalSocket*> decode_waiters;
    QHash<QLocalSocket*, std::shared_ptr<OutboundSocketState>> outbound_states;
    QSet<QLocalSocket*> authenticated_peers;
    QHash<QLocalSocket*, PeerProcessRecord> peer_processes;
    QSet<QLocalSocket*> accounted_peers;
    QHash<QLocalSocket*, std::shared_ptr<PeerSocketCustody>> custodies;
    QHash<QByteArray, quint64> close_reason_counts;
    std::deque<QLocalSocket*> encoder_waiters[3];
    QSet<QLocalSocket*> encoder_waiter_sets[3];

    std::shared_ptr<zorvan::process_memory::Registry> process_registry;

    // Grants and enrollment.
    std::unique_ptr<PeerEnrollmentServer> enrollment_server;
    QHash<QString, std::shared_ptr<PeerGrant>> pending_grants;
    QString auth_generation_id;
    QTimer* grant_sweep_timer = nullptr;
    bool enrollment_active = false;
    QString listen_id;

    IpcAuthReplayCache replay_cache;
    QHash<quint64, RequestRecord> request_table;
    QSet<QString> auth_exempt_methods;
    QByteArray auth_secret;
    bool inline_listening = false;
    bool dedicated_mode = false;
    bool accepted_replies_enabled = false;
    bool dedicated_io = false;
    bool drain_scheduled = false;
    int max_pending_requests = 256;

    // Dedicated mode.
    QThread* server_thread = nullptr;
    LocalRpcServer* inner_server = nullptr;
    std::atomic<std::shared_ptr<DedicatedIoDispatchTarget>> io_target;
    QThread* control_thread = nullptr;
    QObject* control_context = nullptr;
    QThread* runtime_thread = nullptr;
    QPointer<QObject> runtime_context;
    bool owns_runtime_context = false;
    std::atomic<int> mirrored_client_count{0};
    std::atomic<quint64> dedicated_generation{0};
    std::shared_ptr<DedicatedRequestLifecycle> request_lifecycle;

    quint64 request_sequence = 0;
    quint64 completed_event_sequence = 0;
    DedicatedForwarder dedicated_forwarder;
    std::shared_ptr<ReplyDispatchTarget> reply_target;
};

} // namespace zorvan::desktop::ipc
