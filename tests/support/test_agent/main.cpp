// zorvanta-test-agent --endpoint NAME [--process-registry] [--bare-echo] [--max-pending N]
// The shared secret comes as hex in ZV_TEST_AGENT_SECRET_HEX (absent: plain protocol). Prints "ready" once listening;
// the stdin line "release" completes every held request.
//
// zorvanta-test-agent [--config PATH] [--profile ID]: the scripted stand-in of the real agent, started the same
// way. It listens on the profile's endpoint with the profile's IPC key from the credential store; the fixture,
// the script and the request log are the files named by ZV_TEST_AGENT_FIXTURE, ZV_TEST_AGENT_SCRIPT and
// ZV_TEST_AGENT_LOG. Stdin lines: "release", "drop" (ends every connection), "snapshot PATH" (a new fixture,
// pushed as agent.snapshotChanged), "event NAME {json}" (an event with the next sequence).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

#include "test_agent.h"

#include "desktop_client/config/desktop_config.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("endpoint"), QStringLiteral("Endpoint name."), QStringLiteral("name")});
    parser.addOption({QStringLiteral("process-registry"), QStringLiteral("Account peer processes (enables enrollment).")});
    parser.addOption({QStringLiteral("bare-echo"), QStringLiteral("Echo bytes back without any protocol.")});
    parser.addOption({QStringLiteral("max-pending"), QStringLiteral("Admission limit."), QStringLiteral("n"),
                      QStringLiteral("256")});
    parser.addOption({QStringLiteral("config"), QStringLiteral("Desktop configuration file."), QStringLiteral("path")});
    parser.addOption({QStringLiteral("profile"), QStringLiteral("Desktop profile id."), QStringLiteral("id")});
    parser.process(app);

    if (parser.isSet(QStringLiteral("profile")) || parser.isSet(QStringLiteral("config"))) {
        // Named like the real agent, so that it finds the same credential store.
        QCoreApplication::setOrganizationName(QStringLiteral("Zorvanta"));
        QCoreApplication::setApplicationName(QStringLiteral("Zorvanta"));
        QString profile = parser.value(QStringLiteral("profile")).trimmed();
        if (profile.isEmpty()) {
            profile = zorvan::desktop::load_desktop_config(parser.value(QStringLiteral("config")).trimmed()).profile_id;
        }
        const auto store = zorvan::desktop::make_secure_store(zorvan::desktop::secure_store_service_name(profile), 3500);
        QString key_error;
        zorvan::desktop::ipc::test_agent::TestAgentOptions options;
        options.scripted = true;
        options.profile_id = profile;
        options.endpoint = zorvan::desktop::ipc::endpoint_name_for_scope(profile);
        options.secret = zorvan::desktop::load_or_create_ipc_auth_key(store.get(), &key_error);
        options.fixture_path = qEnvironmentVariable("ZV_TEST_AGENT_FIXTURE");
        options.script_path = qEnvironmentVariable("ZV_TEST_AGENT_SCRIPT");
        options.log_path = qEnvironmentVariable("ZV_TEST_AGENT_LOG");
        if (options.secret.isEmpty()) {
            std::fprintf(stdout, "error: %s\n", qPrintable(key_error));
            return 3;
        }
        zorvan::desktop::ipc::test_agent::TestAgent scripted(options);
        QString error;
        if (!scripted.start(&error)) {
            std::fprintf(stdout, "error: %s\n", qPrintable(error));
            std::fflush(stdout);
            return 3;
        }
        std::fprintf(stdout, "ready\n");
        std::fflush(stdout);
        return app.exec();
    }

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
