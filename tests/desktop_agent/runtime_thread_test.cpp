#include "desktop_agent/runtime/runtime_thread.h"

#include "agent_test_log.h"
#include "agent_test_threads.h"
#include "desktop_agent/ipc/control_plane.h"
#include "desktop_agent/ipc/method_registry.h"
#include "desktop_agent/runtime/join.h"
#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <thread>

namespace zorvan::desktop::agent_detail {
namespace {

constexpr char kEndpoint[] = "cloud.zorvanta.desktop.agent.runtime-thread-test";

// The agent's runtime thread with its server listening and the control plane installed; the
// command service's handler is the test's.
class RuntimeThreadServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent_test::test_log_path();
        ASSERT_TRUE(runtime_dir_.valid());

        AgentIpcControlPlane::State state;
        state.profile_id = "t1";
        state.endpoint = kEndpoint;
        state.version = "2.3.4";
        state.version_code = 404;
        state.executable_path = "/opt/zorvanta/zorvanta-agent";
        state.executable_sha256 = QString(64, 'a');
        state.pid = QCoreApplication::applicationPid();
        state.uptime.start();
        state.snapshot_store = runtime_.snapshot_store;
        state.methods = agent_ipc_all_methods();
        AgentIpcControlPlane(std::move(state)).install(runtime_.server, *QCoreApplication::instance());

        runtime_.server.set_auth_secret(key_);
        runtime_.server.set_runtime_dispatcher(
            [service = &runtime_.command_service](const QJsonObject& request,
                                                  ipc::LocalRpcServer::RuntimeCompletion respond) {
                service->dispatch(request, std::move(respond));
            },
            &runtime_.command_service);
        runtime_.command_service.moveToThread(&runtime_.thread);
        runtime_.thread.start(QThread::HighPriority);
        QString error;
        ASSERT_TRUE(runtime_.server.listen(kEndpoint, &error)) << error.toStdString();
    }

    void TearDown() override {
        runtime_.server.close();
        native::TransferResources* const no_governor = nullptr;
        call_on_runtime_thread(
            runtime_.command_service,
            [this] { runtime_.command_service.moveToThread(QCoreApplication::instance()->thread()); }, no_governor);
        runtime_.thread.quit();
        runtime_.exit_watcher.wait_for_exit(no_governor);
    }

    ipc::RpcResponse call(const QString& method) {
        return ipc::call_blocking_once(kEndpoint, method, {}, 5000, 10000, key_);
    }

    test_support::ScopedRuntimeFolder runtime_dir_;
    QByteArray key_ = QByteArray(32, 'k');
    AgentRuntimeThread runtime_;
};

TEST_F(RuntimeThreadServerTest, HelloIsAnsweredWhileTheRuntimeThreadIsBlocked) {
    std::atomic<bool> blocked{false};
    std::atomic<bool> release{false};
    QThread* handler_thread = nullptr;
    runtime_.command_service.set_handler(
        [&](const QJsonObject& request, AgentIpcRuntimeCommandService::Respond respond) {
            handler_thread = QThread::currentThread();
            blocked = true;
            while (!release) {
                QThread::msleep(1);
            }
            respond(ipc::make_success_response(ipc::request_id(request), QJsonObject{{"refreshed", true}}));
        });
    ipc::RpcResponse long_response;
    std::thread long_request([&] { long_response = call("vault.refresh"); });
    if (!test_support::wait_until([&] { return blocked.load(); }, 10000)) {
        release = true;
        long_request.join();
        FAIL() << "the runtime handler never ran: " << long_response.error_message.toStdString();
    }

    const ipc::RpcResponse first = call("agent.hello");
    QThread::msleep(20);
    const ipc::RpcResponse second = call("agent.hello");
    // Both answers came while the handler still held the runtime thread. Release it before any
    // assertion can return, so a failure cannot leave the request thread unjoined.
    release = true;
    long_request.join();
    ASSERT_TRUE(first.ok) << first.error_message.toStdString();
    ASSERT_TRUE(second.ok) << second.error_message.toStdString();
    EXPECT_EQ(first.result.keys(),
              (QStringList{"agent", "endpoint", "executable_path", "executable_sha256", "pid", "profile_id", "protocol",
                           "ready", "uptime_ms", "version", "version_code"}));
    EXPECT_EQ(first.result.value("ready").toBool(), true);
    EXPECT_EQ(first.result.value("agent").toString(), "zorvanta-agent");
    EXPECT_EQ(first.result.value("protocol").toInteger(), 1);
    EXPECT_EQ(first.result.value("endpoint").toString(), kEndpoint);
    EXPECT_EQ(first.result.value("pid").toInteger(), QCoreApplication::applicationPid());
    EXPECT_GE(second.result.value("uptime_ms").toInteger(), first.result.value("uptime_ms").toInteger() + 20);

    EXPECT_EQ(handler_thread, &runtime_.thread);
    EXPECT_TRUE(long_response.ok);
    EXPECT_EQ(long_response.result, (QJsonObject{{"refreshed", true}}));
}

} // namespace
} // namespace zorvan::desktop::agent_detail
