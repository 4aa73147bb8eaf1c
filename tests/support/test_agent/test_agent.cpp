#include "test_agent.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QFile>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include "core/native_process_memory.h"
#include "crypto_hash/crypto_hash.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::ipc::test_agent {

namespace {

// Methods this agent registers; the control handler leaves them to the runtime dispatcher.
const QSet<QString> kRuntimeMethods = {
    QStringLiteral("test.echo"),    QStringLiteral("test.delay"),     QStringLiteral("test.hold"),
    QStringLiteral("test.release"), QStringLiteral("test.publish"),   QStringLiteral("test.burst"),
    QStringLiteral("test.stats"),   QStringLiteral("test.setSecret"), QStringLiteral("test.completeTwice"),
    QStringLiteral("test.empty"),   QStringLiteral("test.large"),     QStringLiteral("test.sink"),
};

const QStringList kDeltaEvents = {
    QStringLiteral("agent.transferQueueChanged"),
    QStringLiteral("agent.relayTransfersChanged"),
    QStringLiteral("agent.vaultTransfersChanged"),
};

QString file_sha256_hex(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromLatin1(zorvan::crypto::sha256(file.readAll()).toHex());
}

} // namespace

TestAgent::TestAgent(TestAgentOptions agent_options, QObject* parent)
    : QObject(parent), options(std::move(agent_options)) {
    executable_path = QCoreApplication::applicationFilePath();
    executable_sha256 = file_sha256_hex(executable_path);
    started_at_ms = QDateTime::currentMSecsSinceEpoch();
    if (options.scripted) {
        load_fixture(options.fixture_path);
        QFile file(options.script_path);
        if (!options.script_path.isEmpty() && file.open(QIODevice::ReadOnly)) {
            script = QJsonDocument::fromJson(file.readAll()).object();
        }
    }
    connect(
        &server, &LocalRpcServer::request_started, this, [this]() { ++started_count; }, Qt::DirectConnection);
    connect(
        &server, &LocalRpcServer::request_abandoned, this, [this]() { ++abandoned_count; }, Qt::DirectConnection);
    connect(
        &server, &LocalRpcServer::request_response_written, this, [this]() { ++written_count; }, Qt::DirectConnection);
    connect(
        &server, &LocalRpcServer::request_acknowledged, this, [this]() { ++acknowledged_count; }, Qt::DirectConnection);
}

TestAgent::~TestAgent() {
    server.close();
}

bool TestAgent::start(QString* error) {
    stdin_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(stdin_notifier, &QSocketNotifier::activated, this, [this]() {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
        if (n <= 0) {
            stdin_notifier->setEnabled(false);
            return;
        }
        stdin_buffer.append(chunk, static_cast<int>(n));
        qsizetype newline = 0;
        while ((newline = stdin_buffer.indexOf('\n')) >= 0) {
            handle_command(stdin_buffer.left(newline));
            stdin_buffer.remove(0, newline + 1);
        }
    });
    if (options.process_registry) {
        server.set_memory_accounting(std::shared_ptr<zorvan::process_memory::Registry>(
            zorvan::process_memory::Registry::create(zorvan::process_memory::current_process_id(), 64)));
    }
    server.set_dedicated_mode(true);
    server.set_accepted_replies_enabled(true);
    server.set_max_pending_requests(options.max_pending_requests);
    server.set_auth_secret(options.secret);
    server.set_control_handler([this](const QJsonObject& request) { return control(request); });
    server.set_runtime_dispatcher(
        [this](const QJsonObject& request, LocalRpcServer::RuntimeCompletion completion) {
            run(request, std::move(completion));
        },
        nullptr);
    return server.listen(options.endpoint, error);
}

std::optional<QJsonObject> TestAgent::control(const QJsonObject& request) const {
    const QString method = request_method(request);
    if (options.scripted) {
        return method == QStringLiteral("agent.hello")
                   ? std::optional<QJsonObject>(make_success_response(request_id(request), scripted_hello()))
                   : std::nullopt;
    }
    if (method == QStringLiteral("agent.hello")) {
        return make_success_response(request_id(request),
                                     QJsonObject{{QStringLiteral("executable_path"), executable_path},
                                                 {QStringLiteral("sha256"), executable_sha256}});
    }
    if (!kRuntimeMethods.contains(method)) {
        return make_error_response(request_id(request), QStringLiteral("method_not_found"),
                                   QStringLiteral("Unknown agent method"), false);
    }
    return std::nullopt;
}

void TestAgent::run(const QJsonObject& request, LocalRpcServer::RuntimeCompletion completion) {
    const QString method = request_method(request);
    const QString id = request_id(request);
    const QJsonObject params = request_params(request);
    const auto succeed = [&](const QJsonObject& result) { completion(make_success_response(id, result)); };
    if (options.scripted && run_scripted(request, completion)) {
        return;
    }

    if (method == QStringLiteral("test.echo")) {
        succeed(params);
    } else if (method == QStringLiteral("test.delay")) {
        QTimer::singleShot(params.value(QStringLiteral("ms")).toInt(),
                           [completion, id, params]() { completion(make_success_response(id, params)); });
    } else if (method == QStringLiteral("test.hold")) {
        std::lock_guard lock(held_mutex);
        held.emplace_back(request, std::move(completion));
    } else if (method == QStringLiteral("test.release")) {
        succeed(QJsonObject{{QStringLiteral("released"), release_held()}});
    } else if (method == QStringLiteral("test.completeTwice")) {
        completion(make_success_response(id, QJsonObject{{QStringLiteral("call"), 1}}));
        completion(make_success_response(id, QJsonObject{{QStringLiteral("call"), 2}}));
    } else if (method == QStringLiteral("test.empty")) {
        completion(QJsonObject());
    } else if (method == QStringLiteral("test.large")) {
        const int bytes = params.value(QStringLiteral("bytes")).toInt();
        succeed(QJsonObject{{QStringLiteral("data"), QString(bytes, QLatin1Char('x'))}});
    } else if (method == QStringLiteral("test.sink")) {
        succeed(QJsonObject{{QStringLiteral("keys"), static_cast<int>(params.size())}});
    } else if (method == QStringLiteral("test.publish")) {
        const QJsonArray events = params.value(QStringLiteral("events")).toArray();
        for (const QJsonValue value : events) {
            const QJsonObject event = value.toObject();
            publish_on_main(event.value(QStringLiteral("name")).toString(),
                            event.value(QStringLiteral("payload")).toObject());
        }
        succeed(QJsonObject{{QStringLiteral("published"), static_cast<int>(events.size())}});
    } else if (method == QStringLiteral("test.burst")) {
        const int rounds = params.value(QStringLiteral("rounds")).toInt();
        const int interval_ms = params.value(QStringLiteral("interval_ms")).toInt();
        const int payload_bytes = params.value(QStringLiteral("payload_bytes")).toInt();
        QMetaObject::invokeMethod(
            this, [this, rounds, interval_ms, payload_bytes]() { publish_burst(rounds, interval_ms, payload_bytes); },
            Qt::QueuedConnection);
        succeed(QJsonObject{{QStringLiteral("rounds"), rounds}});
    } else if (method == QStringLiteral("test.stats")) {
        succeed(QJsonObject{{QStringLiteral("connected_clients"), server.connected_client_count()},
                            {QStringLiteral("started"), started_count.load()},
                            {QStringLiteral("abandoned"), abandoned_count.load()},
                            {QStringLiteral("written"), written_count.load()},
                            {QStringLiteral("acknowledged"), acknowledged_count.load()}});
    } else if (method == QStringLiteral("test.setSecret")) {
        const QByteArray secret = QByteArray::fromHex(params.value(QStringLiteral("secret_hex")).toString().toLatin1());
        succeed(QJsonObject());
        // Give the reply time to leave before the change abandons everything in flight.
        QTimer::singleShot(200, this, [this, secret]() { server.set_auth_secret(secret); });
    }
}

int TestAgent::release_held() {
    decltype(held) released;
    {
        std::lock_guard lock(held_mutex);
        released.swap(held);
    }
    for (auto& [held_request, held_completion] : released) {
        held_completion(make_success_response(request_id(held_request), request_params(held_request)));
    }
    return static_cast<int>(released.size());
}

void TestAgent::handle_command(const QByteArray& line) {
    // Out-of-band commands on stdin reach the agent even when its admission is full.
    const QByteArray command = line.trimmed();
    if (command == "release") {
        release_held();
    } else if (command == "drop") {
        drop_connections();
    } else if (command.startsWith("snapshot ")) {
        load_fixture(QString::fromUtf8(command.mid(9)).trimmed());
        const qint64 sequence = next_sequence();
        server.publish_event(QStringLiteral("agent.snapshotChanged"), sequence, fixture_snapshot(sequence));
    } else if (command.startsWith("event ")) {
        // "event NAME {json payload}"
        const QByteArray rest = command.mid(6);
        const qsizetype space = rest.indexOf(' ');
        const QString name = QString::fromUtf8(space < 0 ? rest : rest.left(space));
        const QJsonObject payload =
            space < 0 ? QJsonObject() : QJsonDocument::fromJson(rest.mid(space + 1)).object();
        server.publish_event(name, next_sequence(), payload);
    }
}

QJsonObject TestAgent::scripted_hello() const {
    return QJsonObject{{QStringLiteral("ready"), true},
                       {QStringLiteral("agent"), QStringLiteral("zorvanta-agent")},
                       {QStringLiteral("protocol"), 1},
                       {QStringLiteral("profile_id"), options.profile_id},
                       {QStringLiteral("endpoint"), options.endpoint},
                       {QStringLiteral("version"), fixture.value(QStringLiteral("version")).toString()},
                       {QStringLiteral("version_code"), 0},
                       {QStringLiteral("executable_path"), executable_path},
                       {QStringLiteral("executable_sha256"), executable_sha256},
                       {QStringLiteral("pid"), QCoreApplication::applicationPid()},
                       {QStringLiteral("uptime_ms"), QDateTime::currentMSecsSinceEpoch() - started_at_ms}};
}

void TestAgent::load_fixture(const QString& path) {
    QFile file(path);
    QJsonObject loaded;
    if (!path.isEmpty() && file.open(QIODevice::ReadOnly)) {
        loaded = QJsonDocument::fromJson(file.readAll()).object();
    }
    std::lock_guard lock(script_mutex);
    fixture = loaded;
}

QJsonObject TestAgent::fixture_snapshot(qint64 sequence) {
    std::lock_guard lock(script_mutex);
    QJsonObject snapshot = fixture;
    snapshot.insert(QStringLiteral("sequence"), sequence);
    snapshot.insert(QStringLiteral("endpoint"), options.endpoint);
    snapshot.insert(QStringLiteral("pid"), QCoreApplication::applicationPid());
    return snapshot;
}

void TestAgent::log_request(const QJsonObject& request) {
    if (options.log_path.isEmpty()) {
        return;
    }
    const QJsonObject line{{QStringLiteral("method"), request_method(request)},
                           {QStringLiteral("id"), request_id(request)},
                           {QStringLiteral("params"), request_params(request)}};
    std::lock_guard lock(script_mutex);
    QFile file(options.log_path);
    if (file.open(QIODevice::Append)) {
        file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    }
}

void TestAgent::drop_connections() {
    // Closing the server ends every connection; listening again takes new ones.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            server.close();
            QString error;
            server.listen(options.endpoint, &error);
        },
        Qt::QueuedConnection);
}

bool TestAgent::run_scripted(const QJsonObject& request, LocalRpcServer::RuntimeCompletion& completion) {
    const QString method = request_method(request);
    const QString id = request_id(request);
    log_request(request);
    if (method.startsWith(QStringLiteral("test."))) {
        return false;
    }
    QJsonObject reply;
    bool scripted_reply = false;
    {
        std::lock_guard lock(script_mutex);
        QJsonArray replies = script.value(method).toArray();
        if (!replies.isEmpty()) {
            reply = replies.first().toObject();
            replies.removeFirst();
            script.insert(method, replies);
            scripted_reply = true;
        }
    }
    if (!scripted_reply && (method == QStringLiteral("agent.subscribe") || method == QStringLiteral("agent.snapshot"))) {
        const qint64 sequence = next_sequence();
        const QJsonObject snapshot = fixture_snapshot(sequence);
        completion(make_success_response(id, QJsonObject{{QStringLiteral("sequence"), sequence},
                                                         {QStringLiteral("snapshot"), snapshot}}));
        if (method == QStringLiteral("agent.subscribe")) {
            publish_on_main(QStringLiteral("agent.snapshotChanged"), snapshot);
        }
        return true;
    }
    if (!scripted_reply) {
        completion(make_error_response(id, QStringLiteral("method_not_found"), QStringLiteral("Unknown agent method"),
                                       false));
    } else if (reply.value(QStringLiteral("hold")).toBool()) {
        std::lock_guard lock(held_mutex);
        held.emplace_back(request, std::move(completion));
    } else if (reply.value(QStringLiteral("drop")).toBool()) {
        drop_connections();
    } else if (reply.contains(QStringLiteral("error"))) {
        const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
        completion(make_error_response(id, error.value(QStringLiteral("code")).toString(QStringLiteral("failed")),
                                       error.value(QStringLiteral("message")).toString(), false));
    } else {
        completion(make_success_response(id, reply.value(QStringLiteral("result")).toObject()));
    }
    return true;
}

void TestAgent::publish_on_main(QString name, QJsonObject payload) {
    QMetaObject::invokeMethod(
        this,
        [this, name = std::move(name), payload = std::move(payload)]() {
            server.publish_event(name, next_sequence(), payload);
        },
        Qt::QueuedConnection);
}

void TestAgent::publish_burst(int rounds, int interval_ms, int payload_bytes) {
    // What the runtime publishes on a busy flush: each delta kind once, then the refreshed snapshot.
    const QJsonObject payload{{QStringLiteral("data"), QString(payload_bytes, QLatin1Char('d'))}};
    for (const QString& name : kDeltaEvents) {
        server.publish_event(name, next_sequence(), payload);
    }
    server.publish_event(QStringLiteral("agent.snapshotChanged"), next_sequence(), payload);
    if (rounds > 1) {
        QTimer::singleShot(interval_ms, this, [this, rounds, interval_ms, payload_bytes]() {
            publish_burst(rounds - 1, interval_ms, payload_bytes);
        });
    } else {
        // Marks the end for the readers, after the last flush had time to leave the mailbox.
        QTimer::singleShot(100, this, [this]() {
            server.publish_event(QStringLiteral("test.burstDone"), next_sequence(), QJsonObject());
        });
    }
}

bool run_bare_echo(const QString& endpoint, QString* error) {
    auto* server = new QLocalServer(QCoreApplication::instance());
    const QString path = local_socket_path_for_endpoint(endpoint, error);
    if (path.isEmpty() || !server->listen(path)) {
        if (error != nullptr && error->isEmpty()) {
            *error = server->errorString();
        }
        return false;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server]() {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket,
                             [socket]() { socket->write(socket->readAll()); });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

} // namespace zorvan::desktop::ipc::test_agent
