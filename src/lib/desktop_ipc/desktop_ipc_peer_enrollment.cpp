#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

#include "crypto_hash/crypto_hash.h"
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalSocket>
#include <QTimer>
#include <QUuid>

namespace zorvan::desktop::ipc {
namespace {

constexpr char kEnrollmentKeyLabel[] = "Zorvanta Windows peer enrollment v1";
constexpr qsizetype kReadLimitBytes = kPeerEnrollmentMaxLineBytes + 1;
constexpr std::size_t kClientReplayCacheCapacity = 4;
constexpr int kGrantIdLength = 36;

int clamp_timeout(int timeout_ms) {
    return std::clamp(timeout_ms, 1, kPeerEnrollmentMaxTimeoutMs);
}

}  // namespace

QString peer_enrollment_domain() {
    return QStringLiteral("ipc.peer.enrollment.windows.v1");
}

QString peer_capture_endpoint_name(const QString& main_endpoint) {
    return QString::fromLatin1(kPeerCapturePrefix) +
           QString::fromLatin1(zorvan::crypto::sha256(main_endpoint.toUtf8()).toHex());
}

QString make_ingress_endpoint_name() {
    return QString::fromLatin1(kPeerIngressPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QByteArray peer_enrollment_key(const QByteArray& secret, const QString& main_endpoint) {
    QByteArray message(kEnrollmentKeyLabel);
    message.append('\0');
    message.append(main_endpoint.toUtf8());
    return zorvan::crypto::hmac_sha256(secret, message);
}

std::optional<QJsonObject> parse_enrollment_line(const QByteArray& line) {
    if (line.size() > kPeerEnrollmentMaxLineBytes || line.count('\n') != 1 || !line.endsWith('\n')) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.left(line.size() - 1), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

// One enrollment attempt: connect to the capture endpoint, send the signed
// request line, check the signed response line. Finishes exactly once.
class ClientMachine : public QObject {
public:
    ClientMachine(const QString& main_endpoint, const QByteArray& secret, int timeout_ms, QObject* parent = nullptr)
        : QObject(parent), socket_(this), timer_(this), deadline_(clamp_timeout(timeout_ms)),
          main_endpoint_(main_endpoint), key_(peer_enrollment_key(secret, main_endpoint)),
          request_id_(QUuid::createUuid().toString(QUuid::WithoutBraces)), replay_cache_(kClientReplayCacheCapacity) {
        socket_.setReadBufferSize(kReadLimitBytes);
        timer_.setSingleShot(true);
        connect(&socket_, &QLocalSocket::connected, this, [this] { send_request(); });
        connect(&socket_, &QLocalSocket::readyRead, this, [this] { read_response(); });
        connect(&socket_, &QLocalSocket::disconnected, this, [this] {
            read_response();
            finish(PeerEnrollmentStatus::failed);
        });
        connect(&socket_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError error) {
            const bool absent = error == QLocalSocket::ConnectionRefusedError ||
                                error == QLocalSocket::ServerNotFoundError;
            finish(absent ? PeerEnrollmentStatus::not_offered : PeerEnrollmentStatus::failed);
        });
        connect(&timer_, &QTimer::timeout, this, [this] { finish(PeerEnrollmentStatus::failed); });
    }

    ~ClientMachine() override { wipe_bytes(key_); }

    void set_callback(std::function<void(PeerEnrollmentResult)> callback) { callback_ = std::move(callback); }

    void start() {
        timer_.start(std::max<qint64>(0, deadline_.remainingTime()));
        connect_socket();
    }

    void connect_socket() {
        const QString path = local_socket_path_for_endpoint(peer_capture_endpoint_name(main_endpoint_));
        if (path.isEmpty()) {
            finish(PeerEnrollmentStatus::failed);
            return;
        }
        socket_.connectToServer(path, QIODevice::ReadWrite);
    }

    // Drops the callback and the socket's signals without finishing visibly.
    void cancel() {
        finished_ = true;
        callback_ = nullptr;
        timer_.stop();
        socket_.disconnect(this);
        socket_.abort();
    }

    void run_blocking() {
        connect_socket();
        while (!finished_) {
            const qint64 left = deadline_.remainingTime();
            if (left <= 0) {
                finish(PeerEnrollmentStatus::failed);
                break;
            }
            const int wait_ms = int(std::min<qint64>(left, kPeerEnrollmentMaxTimeoutMs));
            if (socket_.state() == QLocalSocket::ConnectingState) {
                socket_.waitForConnected(wait_ms);
            } else if (socket_.state() == QLocalSocket::ConnectedState) {
                socket_.waitForReadyRead(wait_ms);
                read_response();
            } else if (!finished_) {
                finish(PeerEnrollmentStatus::failed);
            }
        }
    }

    bool finished() const { return finished_; }
    const PeerEnrollmentResult& result() const { return result_; }

private:
    void send_request() {
        if (finished_) {
            return;
        }
        const qint64 left = std::max<qint64>(0, deadline_.remainingTime());
        const QJsonObject params{{"endpoint", main_endpoint_}, {"deadline_utc_ms", ipc_wall_clock_ms() + left}};
        const QJsonObject request =
            sign_ipc_request(make_request(request_id_, peer_enrollment_domain(), params), key_);
        const QByteArray line = compact_json(request) + '\n';
        if (socket_.write(line) != line.size()) {
            finish(PeerEnrollmentStatus::failed);
        }
    }

    void read_response() {
        if (finished_) {
            return;
        }
        buffer_.append(socket_.read(std::max<qsizetype>(0, kReadLimitBytes - buffer_.size())));
        if (buffer_.size() > kPeerEnrollmentMaxLineBytes) {
            finish(PeerEnrollmentStatus::failed);
            return;
        }
        if (!buffer_.contains('\n')) {
            return;
        }
        const std::optional<QJsonObject> response = parse_enrollment_line(buffer_);
        if (!response || !authenticate_ipc_response(*response, key_, replay_cache_, kIpcAuthWindowMs).ok ||
            read_text(response->value("id")) != request_id_ || !read_bool(response->value("ok"))) {
            finish(PeerEnrollmentStatus::failed);
            return;
        }
        const QJsonObject result = response->value("result").toObject();
        const QString endpoint = read_text(result.value("endpoint"));
        if (deadline_.hasExpired()) {
            finish(PeerEnrollmentStatus::failed);
            return;
        }
        const QString prefix = QString::fromLatin1(kPeerIngressPrefix);
        if (read_text(result.value("domain")) != peer_enrollment_domain() ||
            read_text(result.value("endpoint_context")) != main_endpoint_ || !endpoint.startsWith(prefix) ||
            endpoint.size() != prefix.size() + kGrantIdLength ||
            read_text(result.value("grant_id")).size() != kGrantIdLength) {
            finish(PeerEnrollmentStatus::failed);
            return;
        }
        result_.endpoint = endpoint;
        finish(PeerEnrollmentStatus::enrolled);
    }

    void finish(PeerEnrollmentStatus status) {
        if (finished_) {
            return;
        }
        finished_ = true;
        result_.status = status;
        if (status != PeerEnrollmentStatus::enrolled) {
            result_.endpoint.clear();
        }
        timer_.stop();
        socket_.abort();
        auto callback = std::move(callback_);
        callback_ = nullptr;
        if (callback) {
            try {
                callback(result_);
            } catch (...) {
                // A throwing callback must not unwind through Qt's signal code.
            }
        }
    }

    QLocalSocket socket_;
    QTimer timer_;
    QDeadlineTimer deadline_;
    PeerEnrollmentResult result_;
    bool finished_ = false;
    std::function<void(PeerEnrollmentResult)> callback_;
    QString main_endpoint_;
    QByteArray key_;
    QString request_id_;
    QByteArray buffer_;
    IpcAuthReplayCache replay_cache_;
};

PeerEnrollmentClient::PeerEnrollmentClient(QObject* parent) : QObject(parent) {}

PeerEnrollmentClient::~PeerEnrollmentClient() {
    cancel();
}

void PeerEnrollmentClient::start(const QString& main_endpoint, const QByteArray& secret, int timeout_ms,
                                 std::function<void(PeerEnrollmentResult)> callback) {
    cancel();
    machine_ = new ClientMachine(main_endpoint, secret, timeout_ms, this);
    machine_->set_callback(std::move(callback));
    machine_->start();
}

void PeerEnrollmentClient::cancel() {
    if (!machine_) {
        return;
    }
    ClientMachine* machine = std::exchange(machine_, nullptr);
    machine->cancel();
    machine->deleteLater();
}

PeerEnrollmentResult enroll_peer_blocking(const QString& main_endpoint, const QByteArray& secret, int timeout_ms) {
    ClientMachine machine(main_endpoint, secret, timeout_ms);
    machine.run_blocking();
    return machine.result();
}

}  // namespace zorvan::desktop::ipc
