#include "test_agent.h"

#include <QCoreApplication>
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
    if (line.trimmed() == "release") {
        release_held();
    }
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
