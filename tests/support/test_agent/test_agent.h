#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop_ipc/desktop_ipc_server.h"

class QSocketNotifier;

namespace zorvan::desktop::ipc::test_agent {

struct TestAgentOptions {
    QString endpoint;
    QByteArray secret;  // 32 bytes for the encrypted channel; anything else runs the plain protocol
    int max_pending_requests = 256;
    bool process_registry = false;  // account peer processes, which also turns peer enrollment on

    // Scripted mode: stands in for the real agent of a profile. agent.subscribe and agent.snapshot answer from the
    // fixture (a snapshot object); other methods take their replies in order from the script ({"method": [reply,
    // ...]}, each reply {"result": {...}}, {"error": {"code", "message"}}, {"hold": true} or {"drop": true}; an
    // exhausted or missing list answers method_not_found); every request is appended to the log as one JSON line.
    bool scripted = false;
    QString profile_id;
    QString fixture_path;
    QString script_path;
    QString log_path;
};

// The agent side that the IPC tests talk to: a LocalRpcServer in dedicated mode with a control handler that
// answers "agent.hello" itself and leaves its registered test methods to a runtime dispatcher. Lives on the main
// thread; the runtime dispatcher runs on the server's own runtime thread.
class TestAgent : public QObject {
    Q_OBJECT

public:
    explicit TestAgent(TestAgentOptions options, QObject* parent = nullptr);
    ~TestAgent() override;

    bool start(QString* error);

private:
    std::optional<QJsonObject> control(const QJsonObject& request) const;
    void run(const QJsonObject& request, LocalRpcServer::RuntimeCompletion completion);
    int release_held();
    void handle_command(const QByteArray& line);
    void publish_on_main(QString name, QJsonObject payload);
    void publish_burst(int rounds, int interval_ms, int payload_bytes);
    qint64 next_sequence() { return ++event_sequence; }
    bool run_scripted(const QJsonObject& request, LocalRpcServer::RuntimeCompletion& completion);
    void log_request(const QJsonObject& request);
    QJsonObject fixture_snapshot(qint64 sequence);
    void load_fixture(const QString& path);
    void drop_connections();
    QJsonObject scripted_hello() const;

    TestAgentOptions options;
    LocalRpcServer server;
    QSocketNotifier* stdin_notifier = nullptr;
    QByteArray stdin_buffer;
    QString executable_path;
    QString executable_sha256;

    std::mutex script_mutex;
    QJsonObject fixture;
    QJsonObject script;
    qint64 started_at_ms = 0;

    std::mutex held_mutex;
    std::vector<std::pair<QJsonObject, LocalRpcServer::RuntimeCompletion>> held;
    std::atomic<qint64> event_sequence{0};
    std::atomic<int> started_count{0};
    std::atomic<int> abandoned_count{0};
    std::atomic<int> written_count{0};
    std::atomic<int> acknowledged_count{0};
};

// A bare byte echo on the same kind of socket, without framing, signing or encryption: the yardstick of the
// IPC benchmark.
bool run_bare_echo(const QString& endpoint, QString* error);

}  // namespace zorvan::desktop::ipc::test_agent
