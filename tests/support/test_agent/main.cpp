// zorvanta-test-agent --endpoint NAME [--process-registry] [--bare-echo] [--max-pending N]
// The shared secret comes as hex in ZV_TEST_AGENT_SECRET_HEX (absent: plain protocol). Prints "ready" once listening;
// the stdin line "release" completes every held request.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

#include "test_agent.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("endpoint"), QStringLiteral("Endpoint name."), QStringLiteral("name")});
    parser.addOption({QStringLiteral("process-registry"), QStringLiteral("Account peer processes (enables enrollment).")});
    parser.addOption({QStringLiteral("bare-echo"), QStringLiteral("Echo bytes back without any protocol.")});
    parser.addOption({QStringLiteral("max-pending"), QStringLiteral("Admission limit."), QStringLiteral("n"),
                      QStringLiteral("256")});
    parser.process(app);

    if (parser.isSet(QStringLiteral("bare-echo"))) {
        QString error;
        if (!zorvan::desktop::ipc::test_agent::run_bare_echo(parser.value(QStringLiteral("endpoint")), &error)) {
            std::fprintf(stdout, "error: %s\n", qPrintable(error));
            return 3;
        }
        std::fprintf(stdout, "ready\n");
        std::fflush(stdout);
        return app.exec();
    }

    zorvan::desktop::ipc::test_agent::TestAgentOptions options;
    options.endpoint = parser.value(QStringLiteral("endpoint"));
    options.secret = QByteArray::fromHex(qgetenv("ZV_TEST_AGENT_SECRET_HEX"));
    options.process_registry = parser.isSet(QStringLiteral("process-registry"));
    options.max_pending_requests = parser.value(QStringLiteral("max-pending")).toInt();

    zorvan::desktop::ipc::test_agent::TestAgent agent(options);
    QString error;
    if (!agent.start(&error)) {
        std::fprintf(stdout, "error: %s\n", qPrintable(error));
        std::fflush(stdout);
        return 3;
    }
    std::fprintf(stdout, "ready\n");
    std::fflush(stdout);
    return app.exec();
}
