#pragma once

// Helpers of the server tests: the test agent as a child process, and a raw peer that speaks the wire protocol
// byte by byte (so tests can also send what a well-behaved client never would).

#include <QByteArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "support/test_support.h"

namespace zorvan::desktop::ipc::server_test {

using zorvan::test_support::wait_until;

// How long the server tests wait for the server's side of an exchange: generous, since the sanitized
// suite runs them beside many other tests; a wait that succeeds ends as soon as it can.
inline constexpr int kServerWaitMs = 15000;

QString unique_endpoint();
QByteArray test_secret(char fill = 'k');
QString test_agent_path();
QString test_ipc_caller_path();

// The test agent running as a separate process.
class AgentProcess {
public:
    AgentProcess(const QString& endpoint, const QByteArray& secret, QStringList extra_arguments = {});
    ~AgentProcess();

    bool start(QString* error = nullptr, int timeout_ms = 10000);
    void kill_hard();
    void command(const QByteArray& line);
    qint64 pid() const { return process.processId(); }
    QString output() const { return stdout_text; }

private:
    QString endpoint;
    QByteArray secret;
    QStringList extra_arguments;
    QProcess process;
    QString stdout_text;
};

// A blocking client on the test's thread. Encrypted once handshake() succeeded; requests are signed with the
// secret when it is valid; received messages are opened and, unless told otherwise, their proofs checked.
class RawPeer {
public:
    // `address` is the endpoint to connect to when it is not the main endpoint (a granted ingress endpoint);
    // the session is always bound to the main endpoint's name.
    RawPeer(QString endpoint, QByteArray secret, QString address = {});

    // For a server on the test's own thread: waits keep its event loop turning.
    void set_pump_events(bool pump) { pump_events = pump; }

    bool connect_to_agent(int timeout_ms = 3000);
    bool handshake(int timeout_ms = 3000);
    void write_raw(const QByteArray& bytes);
    bool flush(int timeout_ms = 3000);
    QString send_request(const QString& method, const QJsonObject& params = {}, bool sign = true);
    void send_object(const QJsonObject& message);

    // The next message, or none on time-out or disconnection. Checks the proof of responses and events.
    std::optional<QJsonObject> read_message(int timeout_ms = 20000);
    // Reads until the response (or request-completion event) for id; other messages go to `others`.
    std::optional<QJsonObject> read_response(const QString& id, int timeout_ms = 20000,
                                             std::vector<QJsonObject>* others = nullptr);
    bool wait_disconnected(int timeout_ms = 15000);
    bool is_connected() const { return socket.state() == QLocalSocket::ConnectedState; }
    QString auth_error() const { return last_auth_error; }
    QLocalSocket& raw_socket() { return socket; }
    IpcCryptoSession& session() { return crypto; }

private:
    bool fill(int timeout_ms);

    QString endpoint;
    QByteArray secret;
    QString address;
    QLocalSocket socket;
    QByteArray buffer;
    IpcCryptoSession crypto;
    IpcAuthReplayCache replay_cache;
    QString last_auth_error;
    int request_counter = 0;
    bool pump_events = false;
};

QJsonObject result_of(const QJsonObject& response);
QString error_code_of(const QJsonObject& response);

} // namespace zorvan::desktop::ipc::server_test
