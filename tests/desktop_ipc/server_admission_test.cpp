// The dedicated request pipeline in-process: the hooks, the reply kinds and the request signals.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <mutex>

#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "server_test_support.h"

namespace zorvan::desktop::ipc::server_test {
namespace {

// Records request signals as they are emitted, from whichever thread emits them.
class SignalLog {
public:
    explicit SignalLog(LocalRpcServer& server) {
        const auto record = [this](const char* name) {
            return [this, name](const QString&, const QString& id) { add(std::string(name) + ":" + id.toStdString()); };
        };
        QObject::connect(&server, &LocalRpcServer::request_started, record("started"));
        QObject::connect(&server, &LocalRpcServer::request_acknowledged, record("acknowledged"));
        QObject::connect(&server, &LocalRpcServer::request_admission_released, record("released"));
        QObject::connect(&server, &LocalRpcServer::request_response_queued, record("queued"));
        QObject::connect(&server, &LocalRpcServer::request_response_written, record("written"));
        QObject::connect(&server, &LocalRpcServer::request_abandoned, record("abandoned"));
        QObject::connect(&server, &LocalRpcServer::request_stage_timing,
                         [this](const QString&, const QString& id, const QString& stage, qlonglong elapsed) {
                             EXPECT_GE(elapsed, 0);
                             add("stage-" + stage.toStdString() + ":" + id.toStdString());
                         });
        QObject::connect(
            &server, &LocalRpcServer::request_dispatched,
            [this](const QString&, const QString& id, qlonglong, int) { add("dispatched:" + id.toStdString()); });
        QObject::connect(&server, &LocalRpcServer::request_handler_timing,
                         [this](const QString&, const QString& id, qlonglong) { add("timing:" + id.toStdString()); });
    }

    std::vector<std::string> entries() {
        std::lock_guard lock(mutex);
        return log;
    }
    bool contains(const std::string& entry) {
        const auto all = entries();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }
    // Entries for one id, without those emitted on other threads than the server thread.
    std::vector<std::string> server_thread_entries(const std::string& id) {
        std::vector<std::string> picked;
        for (const auto& entry : entries()) {
            if (entry.ends_with(":" + id) && !entry.starts_with("dispatched") && !entry.starts_with("timing") &&
                !entry.starts_with("written")) {
                picked.push_back(entry.substr(0, entry.size() - id.size() - 1));
            }
        }
        return picked;
    }

private:
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(entry));
    }
    std::mutex mutex;
    std::vector<std::string> log;
};

class ServerAdmission : public ::testing::Test {
protected:
    void listen() {
        server.set_dedicated_mode(true);
        server.set_auth_secret(secret);
        server.set_control_handler([](const QJsonObject& request) -> std::optional<QJsonObject> {
            if (request_method(request) == QStringLiteral("control.answer")) {
                return make_success_response(request_id(request), QJsonObject{{QStringLiteral("by"), "control"}});
            }
            return std::nullopt;
        });
        ASSERT_TRUE(server.listen(endpoint, nullptr));
        peer = std::make_unique<RawPeer>(endpoint, secret);
        ASSERT_TRUE(peer->connect_to_agent());
        ASSERT_TRUE(peer->handshake());
    }

    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
    QByteArray secret = test_secret();
    LocalRpcServer server;
    std::unique_ptr<RawPeer> peer;
};

TEST_F(ServerAdmission, RepliesTakeTheirKindFromWhereTheyWereAnswered) {
    struct Case {
        const char* name;
        QString method;
        bool accepted_replies;
        bool expect_accepted;
        QString expect_code;
    };
    const std::vector<Case> cases = {
        {"control answers: one final reply", QStringLiteral("control.answer"), true, false, QString()},
        {"runtime with accepted replies", QStringLiteral("runtime.echo"), true, true, QString()},
        {"runtime without accepted replies", QStringLiteral("runtime.echo"), false, false, QString()},
    };
    server.set_runtime_dispatcher(
        [](const QJsonObject& request, LocalRpcServer::RuntimeCompletion completion) {
            completion(make_success_response(request_id(request), QJsonObject{{QStringLiteral("by"), "runtime"}}));
        },
        nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_accepted_replies_enabled(c.accepted_replies);
        listen();
        const QString id = peer->send_request(c.method);
        auto first = peer->read_message();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->value(QStringLiteral("accepted")).toBool(), c.expect_accepted);
        if (c.expect_accepted) {
            const auto completed = peer->read_message();
            ASSERT_TRUE(completed.has_value());
            EXPECT_TRUE(is_request_completed_event(*completed));
            first = completed;
        }
        EXPECT_EQ(error_code_of(*first), c.expect_code);
        EXPECT_FALSE(peer->read_message(200).has_value()) << "one answer only";
        server.close();
    }
}

TEST_F(ServerAdmission, AnAcceptedRequestEmitsItsSignalsInOrder) {
    SignalLog log(server);
    server.set_accepted_replies_enabled(true);
    server.set_runtime_dispatcher(
        [](const QJsonObject& request, LocalRpcServer::RuntimeCompletion completion) {
            completion(make_success_response(request_id(request), {}));
        },
        nullptr);
    listen();
    const QString id = peer->send_request(QStringLiteral("runtime.echo"));
    ASSERT_TRUE(peer->read_response(id).has_value());
    ASSERT_TRUE(wait_until([&]() { return log.contains("written:" + id.toStdString()); }, kServerWaitMs));
    ASSERT_TRUE(wait_until([&]() { return log.contains("timing:" + id.toStdString()); }, kServerWaitMs));
    EXPECT_EQ(
        log.server_thread_entries(id.toStdString()),
        (std::vector<std::string>{"started", "acknowledged", "released", "stage-accepted", "stage-final", "queued"}));
    EXPECT_TRUE(log.contains("dispatched:" + id.toStdString()));

    const QString answered = peer->send_request(QStringLiteral("control.answer"));
    ASSERT_TRUE(peer->read_response(answered).has_value());
    ASSERT_TRUE(wait_until([&]() { return log.contains("written:" + answered.toStdString()); }, kServerWaitMs));
    EXPECT_EQ(log.server_thread_entries(answered.toStdString()),
              (std::vector<std::string>{"started", "released", "stage-final", "queued"}));
    QCoreApplication::processEvents();
    EXPECT_FALSE(log.contains("timing:" + answered.toStdString())) << "no handler ran for it";
}

TEST_F(ServerAdmission, MissingRuntimePiecesAnswerWithTheirErrors) {
    struct Case {
        const char* name;
        bool dispatcher;
        bool destroy_context;
        QString code;
        QString message;
    };
    const std::vector<Case> cases = {
        {"no runtime hook", false, false, QStringLiteral("method_not_found"), QStringLiteral("Unknown IPC method")},
        {"runtime context destroyed", true, true, QStringLiteral("ipc_unavailable"),
         QStringLiteral("IPC runtime dispatcher is unavailable")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_accepted_replies_enabled(true);
        auto* context = new QObject;
        if (c.dispatcher) {
            server.set_runtime_dispatcher(
                [](const QJsonObject& request, LocalRpcServer::RuntimeCompletion completion) {
                    completion(make_success_response(request_id(request), {}));
                },
                context);
        } else {
            server.set_runtime_dispatcher(nullptr, nullptr);
        }
        listen();
        if (c.destroy_context) {
            delete context;
            context = nullptr;
        }
        const QString id = peer->send_request(QStringLiteral("runtime.echo"));
        const auto response = peer->read_response(id);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(error_code_of(*response), c.code);
        EXPECT_EQ(response->value(QStringLiteral("payload"))
                      .toObject()
                      .value(QStringLiteral("response"))
                      .toObject()
                      .value(QStringLiteral("error"))
                      .toObject()
                      .value(QStringLiteral("message"))
                      .toString(),
                  c.message);
        server.close();
        delete context;
    }
}

TEST_F(ServerAdmission, CompletionsAfterCloseNeitherReplyNorSignal) {
    SignalLog log(server);
    std::mutex held_mutex;
    LocalRpcServer::RuntimeCompletion held;
    server.set_accepted_replies_enabled(true);
    server.set_runtime_dispatcher(
        [&](const QJsonObject&, LocalRpcServer::RuntimeCompletion completion) {
            std::lock_guard lock(held_mutex);
            held = std::move(completion);
        },
        nullptr);
    listen();
    const QString id = peer->send_request(QStringLiteral("runtime.hold"));
    ASSERT_TRUE(peer->read_message().has_value()); // accepted
    ASSERT_TRUE(wait_until(
        [&]() {
            std::lock_guard lock(held_mutex);
            return static_cast<bool>(held);
        },
        kServerWaitMs));
    server.close();
    EXPECT_TRUE(log.contains("abandoned:" + id.toStdString()));
    const auto before = log.entries().size();
    held(make_success_response(id, {}));
    QCoreApplication::processEvents();
    EXPECT_EQ(log.entries().size(), before);
}

} // namespace
} // namespace zorvan::desktop::ipc::server_test
