#pragma once

// The desktop application's end of the local IPC channel: the event-driven client, which lives on
// the application's GUI thread, and a blocking client for callers without an event loop, used from
// one thread at a time.

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace zorvan::desktop::ipc {

class PeerEnrollmentClient;

inline constexpr int kIdentityDeadlineMs = 3000;
inline constexpr int kInitialReconnectDelayMs = 100;
inline constexpr int kMaxReconnectDelayMs = 2000;
inline constexpr int kSlowRequestCheckIntervalMs = 1000;
inline constexpr qint64 kFirstSlowReportMs = 5000;
inline constexpr qint64 kSlowReportRepeatMs = 30000;
inline constexpr int kEventsPerDrainTurn = 8;

// Checks the proof of a message received by a client; true without a valid secret.
bool verify_incoming_auth(const QJsonObject& message, const QByteArray& secret, IpcAuthReplayCache& cache,
                          QString* error);

// One outgoing message as a frame: sealed with the session, or plain JSON.
// Empty when sealing failed (the error says why).
QByteArray encode_outgoing_frame(IpcCryptoSession& session, bool sealed, const QJsonObject& object, QString* error);

// Milliseconds from a monotonic clock; tests replace it (empty: the system's).
using IpcMonotonicClock = std::function<qint64()>;

// The event-driven client of the agent's channel. Lives on one thread (the
// application's GUI thread): every operation, timer and socket handler runs
// there, and signals are emitted synchronously.
class LocalRpcAsyncClient : public QObject {
    Q_OBJECT

public:
    explicit LocalRpcAsyncClient(QObject* parent = nullptr);
    ~LocalRpcAsyncClient() override;

    void connect_to_endpoint(const QString& endpoint);
    void stop();
    void set_auth_secret(QByteArray secret);
    int set_reconnect_backoff(int initial_delay_ms, int max_delay_ms);
    bool is_connected() const;
    QString send_request(const QString& method, const QJsonObject& params);

    void set_monotonic_clock(IpcMonotonicClock clock);
    // The delay the running reconnect timer was started with; -1 when none runs.
    int scheduled_reconnect_delay_ms() const;

signals:
    void connection_changed(bool connected);
    void request_accepted(QString method, QString id);
    void request_finished(zorvan::desktop::ipc::RpcResponse response);
    void request_pending_slow(QString method, QString id, qlonglong elapsed_ms, int pending_count);
    void event_received(zorvan::desktop::ipc::RpcEvent event);
    void transport_error(QString error);

public:
    Q_INVOKABLE void reconnect_now();

private:
    struct PendingRequest {
        QString method;
        qint64 started_ms = 0;
        qint64 next_report_ms = kFirstSlowReportMs;
    };

    bool check_owner_process();
    // Milliseconds left for a handshake step; 0 when it must not run (the
    // transport has failed when the identity deadline is what ran out).
    int begin_identity_step();
    void connect_socket_for_enrollment(bool enrollment_mode);
    void handle_enrollment_result(std::uint64_t attempt, int status, const QString& ingress_endpoint);
    void connect_socket_to(const QString& endpoint_name);
    void handle_socket_connected();
    void mark_connected();
    void send_crypto_client_hello();
    void handle_frame();
    void handle_crypto_server_hello(const QJsonObject& object);
    void send_auth_handshake();
    void handle_auth_handshake_response(const RpcResponse& response);
    void handle_handshake_timeout();
    bool write_request(const QJsonObject& object, QString* error);
    void fail_transport(QString message);
    void handle_disconnected();
    void handle_socket_error(QLocalSocket::LocalSocketError error);
    void schedule_reconnect();
    void reset_session_state();
    bool secret_valid() const;
    qint64 monotonic_ms() const;
    int identity_ms_left() const;

    void handle_accepted_response(const RpcResponse& response);
    void finish_request(const RpcResponse& response);
    void enqueue_event(const RpcEvent& event);
    void fail_pending_requests(const QString& message);
    void schedule_event_drain();
    void drain_events();
    void report_slow_requests();

    QLocalSocket socket_;
    QByteArray read_buffer_;
    QHash<QString, PendingRequest> pending_requests_;
    QTimer reconnect_timer_;
    QTimer handshake_timer_;
    QTimer event_drain_timer_;
    QTimer slow_request_timer_;
    QList<RpcEvent> deferred_events_;
    QString endpoint_;
    QString auth_handshake_id_;
    QByteArray auth_secret_;
    IpcAuthReplayCache replay_cache_{kIpcReplayCacheCapacity};
    IpcCryptoClientHandshake crypto_handshake_;
    IpcCryptoSession crypto_session_;
    bool awaiting_server_hello_ = false;
    bool auto_reconnect_ = false;
    bool session_ready_ = false;
    bool connected_signalled_ = false;
    bool disconnect_handled_ = true;
    int reconnect_delay_ms_ = kInitialReconnectDelayMs;
    int initial_reconnect_delay_ms_ = kInitialReconnectDelayMs;
    int max_reconnect_delay_ms_ = kMaxReconnectDelayMs;
    PeerEnrollmentClient* enrollment_client_ = nullptr;
    std::uint64_t generation_ = 0;
    std::uint64_t owner_pid_ = 0;
    bool enrolled_connection_ = false;
    bool enrollment_mode_ = false;
    QDeadlineTimer identity_deadline_{0};
    IpcMonotonicClock monotonic_clock_;
};

// A synchronous client for callers without an event loop to spare: one answer
// within a time limit per call. One thread at a time.
class LocalRpcBlockingClient {
public:
    LocalRpcBlockingClient();
    ~LocalRpcBlockingClient();
    LocalRpcBlockingClient(const LocalRpcBlockingClient&) = delete;
    LocalRpcBlockingClient& operator=(const LocalRpcBlockingClient&) = delete;

    void set_auth_secret(QByteArray secret);
    bool connect_blocking(const QString& endpoint, int timeout_ms, QString* error = nullptr);
    bool perform_crypto_handshake_blocking(int timeout_ms, QString* error = nullptr);
    RpcResponse call_blocking(const QString& method, const QJsonObject& params, int timeout_ms);
    bool is_connected() const;
    void close();

private:
    bool write_request(const QJsonObject& object, int timeout_ms, QString* error);
    IpcJsonFrameRead read_frame();
    bool secret_valid() const;

    QLocalSocket socket_;
    QByteArray read_buffer_;
    QString endpoint_;
    QByteArray auth_secret_;
    IpcAuthReplayCache replay_cache_{kIpcReplayCacheCapacity};
    IpcCryptoSession crypto_session_;
    std::uint64_t owner_pid_ = 0;
    bool identity_prepared_ = false;
    bool enrolled_connection_ = false;
    bool reconnected_for_enrollment_ = false;
};

RpcResponse call_blocking_once(const QString& endpoint, const QString& method, const QJsonObject& params,
                               int connect_timeout_ms, int call_timeout_ms, const QByteArray& secret);

} // namespace zorvan::desktop::ipc
