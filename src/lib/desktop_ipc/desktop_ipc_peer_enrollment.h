#pragma once

#include "core/native_process_memory.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace zorvan::desktop::ipc {

inline constexpr int kPeerEnrollmentMaxTimeoutMs = 3000;
inline constexpr qsizetype kPeerEnrollmentMaxLineBytes = 4096;
inline constexpr int kPeerEnrollmentMaxLiveTickets = 32;
inline constexpr int kPeerEnrollmentCaptureLifeMs = 3000;
inline constexpr char kPeerIngressPrefix[] = "zv-ingress-win-";
inline constexpr char kPeerCapturePrefix[] = "zv-peer-win-";

QString peer_enrollment_domain();
QString peer_capture_endpoint_name(const QString& main_endpoint);
QString make_ingress_endpoint_name();
QByteArray peer_enrollment_key(const QByteArray& secret, const QString& main_endpoint);

enum class PeerEnrollmentStatus : int { enrolled = 0, not_offered = 1, failed = 2 };

struct PeerEnrollmentResult {
    PeerEnrollmentStatus status = PeerEnrollmentStatus::failed;
    QString endpoint;
};

struct PeerEnrollmentGrant {
    QString endpoint;
    QString grant_id;
};

// Takes one line (compact JSON + LF, at most 4096 bytes, exactly one LF at its
// end) as an object; nullopt when the bytes are not such a line.
std::optional<QJsonObject> parse_enrollment_line(const QByteArray& line);

class ClientMachine;

// Runs one enrollment attempt at a time on its thread.
class PeerEnrollmentClient : public QObject {
public:
    explicit PeerEnrollmentClient(QObject* parent = nullptr);
    ~PeerEnrollmentClient() override;

    void start(const QString& main_endpoint, const QByteArray& secret, int timeout_ms,
               std::function<void(PeerEnrollmentResult)> callback);
    void cancel();

private:
    ClientMachine* machine_ = nullptr;
};

PeerEnrollmentResult enroll_peer_blocking(const QString& main_endpoint, const QByteArray& secret, int timeout_ms);

class PeerEnrollmentCapacity;

// One captured capture-socket connection. The owner judges it on the
// enrollment server's thread; the flags are atomic because the last holder may
// release it elsewhere.
struct PeerEnrollmentTicket {
    std::shared_ptr<void> reservation;
    int capture_status = zorvan::process_memory::kProcessOpenFailed;
    std::shared_ptr<zorvan::process_memory::Process> process;
    quint64 process_id = 0;
    QString owner_instance_id;
    QString owner_generation_id;
    QDeadlineTimer deadline{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> request_consumed{false};
};

using PeerEnrollmentGrantCallback =
    std::function<std::optional<PeerEnrollmentGrant>(const std::shared_ptr<PeerEnrollmentTicket>&)>;

// The agent's side: listens on the capture endpoint of one main endpoint,
// records the process on each connection and grants ingress endpoints.
// Lives on the thread that calls start.
class PeerEnrollmentServer {
public:
    PeerEnrollmentServer();
    ~PeerEnrollmentServer();
    PeerEnrollmentServer(const PeerEnrollmentServer&) = delete;
    PeerEnrollmentServer& operator=(const PeerEnrollmentServer&) = delete;

    bool start(const QString& main_endpoint, const QByteArray& secret, const QString& owner_instance_id,
               const QString& owner_generation_id, PeerEnrollmentGrantCallback grant_callback);
    void stop();
    int live_ticket_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zorvan::desktop::ipc
