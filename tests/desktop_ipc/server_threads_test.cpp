// Dedicated mode's threads: their names as the system shows them, and close joining them.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include "desktop_ipc/desktop_ipc_server.h"
#include "server_test_support.h"

namespace zorvan::desktop::ipc::server_test {
namespace {

QStringList thread_names(qint64 pid) {
    QStringList names;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly)) {
            names << QString::fromUtf8(comm.readAll()).trimmed();
        }
    }
    return names;
}

QStringList ipc_thread_names(qint64 pid) {
    QStringList names = thread_names(pid).filter(QStringLiteral("DesktopIpc"));
    names.sort();
    return names;
}

// A started thread names itself once it runs, and QThread::wait returns when a thread's work has ended while the
// kernel drops its task entry a moment later: both are awaited briefly.
bool ipc_threads_are(qint64 pid, const QStringList& expected) {
    return wait_until([&]() { return ipc_thread_names(pid) == expected; }, 2000);
}

bool ipc_threads_gone(qint64 pid) {
    return ipc_threads_are(pid, {});
}

// The kernel keeps 15 characters of a thread's name.
const QString kServerThread = QStringLiteral("DesktopIpcServe");
const QString kControlThread = QStringLiteral("DesktopIpcContr");
const QString kRuntimeThread = QStringLiteral("DesktopIpcRunti");

class ServerThreads : public ::testing::Test {
protected:
    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
};

TEST_F(ServerThreads, DedicatedModeRunsNamedThreadsAndCloseJoinsThem) {
    struct Case {
        const char* name;
        bool with_context;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"own runtime thread", false, {kControlThread, kRuntimeThread, kServerThread}},
        {"runtime context supplied", true, {kControlThread, kServerThread}},
    };
    const qint64 self = QCoreApplication::applicationPid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QThread context_thread;
        QObject context;
        context.moveToThread(&context_thread);
        context_thread.start();
        {
            LocalRpcServer server;
            server.set_dedicated_mode(true);
            server.set_runtime_dispatcher([](const QJsonObject&, LocalRpcServer::RuntimeCompletion) {},
                                          c.with_context ? &context : nullptr);
            ASSERT_TRUE(server.listen(endpoint, nullptr));
            EXPECT_TRUE(ipc_threads_are(self, c.expected))
                << ipc_thread_names(self).join(QLatin1Char(' ')).toStdString();
            server.close();
            EXPECT_TRUE(ipc_threads_gone(self));
            ASSERT_TRUE(server.listen(endpoint, nullptr)) << "close then listen starts a new set";
            EXPECT_TRUE(ipc_threads_are(self, c.expected))
                << ipc_thread_names(self).join(QLatin1Char(' ')).toStdString();
        }
        EXPECT_TRUE(ipc_threads_gone(self)) << "the destructor closes";
        context_thread.quit();
        context_thread.wait();
    }
}

TEST_F(ServerThreads, AFailedListenLeavesNoThreadRunning) {
    LocalRpcServer owner;
    ASSERT_TRUE(owner.listen(endpoint, nullptr));
    LocalRpcServer second;
    second.set_dedicated_mode(true);
    QString error;
    EXPECT_FALSE(second.listen(endpoint, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("IPC endpoint is already owned: ")));
    EXPECT_TRUE(ipc_threads_gone(QCoreApplication::applicationPid()));
}

TEST_F(ServerThreads, TheTestAgentShowsItsThreadsToTheSystem) {
    const QByteArray secret = test_secret();
    AgentProcess agent(endpoint, secret);
    ASSERT_TRUE(agent.start());
    EXPECT_TRUE(ipc_threads_are(agent.pid(), {kControlThread, kRuntimeThread, kServerThread}));

    // The encoder pools start with the first replies and keep their threads.
    RawPeer peer(endpoint, secret);
    ASSERT_TRUE(peer.connect_to_agent());
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.read_response(peer.send_request(QStringLiteral("test.echo"))).has_value());
    const QStringList names = thread_names(agent.pid());
    EXPECT_TRUE(names.contains(QStringLiteral("IpcEncodeAccept")));
    EXPECT_TRUE(names.contains(QStringLiteral("IpcEncodeReply")));
    EXPECT_EQ(ipc_thread_names(agent.pid()).size(), 3) << "pool threads do not pass for the server's threads";
}

} // namespace
} // namespace zorvan::desktop::ipc::server_test
