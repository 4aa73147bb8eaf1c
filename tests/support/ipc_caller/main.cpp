// zorvanta-test-ipc-caller --endpoint NAME --calls N
// The shared secret comes as hex in ZV_TEST_AGENT_SECRET_HEX. Prints "ready", waits for a line on stdin (so that
// several callers can start together), then makes N "agent.hello" calls, each on a fresh connection, and prints
// "done N" or "failed I: MESSAGE" for the first call that got no valid answer.

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

#include "desktop_ipc/desktop_ipc_client.h"

namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int kCallTimeoutMs = 3000;

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("endpoint"), QStringLiteral("Endpoint name."), QStringLiteral("name")});
    parser.addOption({QStringLiteral("calls"), QStringLiteral("Number of calls."), QStringLiteral("n"),
                      QStringLiteral("1")});
    parser.process(app);
    const QString endpoint = parser.value(QStringLiteral("endpoint"));
    const int calls = parser.value(QStringLiteral("calls")).toInt();
    const QByteArray secret = QByteArray::fromHex(qgetenv("ZV_TEST_AGENT_SECRET_HEX"));

    std::fprintf(stdout, "ready\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) {
        return 2;
    }
    for (int i = 0; i < calls; ++i) {
        const zorvan::desktop::ipc::RpcResponse response = zorvan::desktop::ipc::call_blocking_once(
            endpoint, QStringLiteral("agent.hello"), {}, kConnectTimeoutMs, kCallTimeoutMs, secret);
        if (!response.valid || !response.ok) {
            std::fprintf(stdout, "failed %d: %s\n", i,
                         qPrintable(response.parse_error.isEmpty() ? response.error_message : response.parse_error));
            return 1;
        }
    }
    std::fprintf(stdout, "done %d\n", calls);
    return 0;
}
