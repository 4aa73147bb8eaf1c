// zorvanta-test-service --port 0 --state-dir D [--tls-cert C --tls-key K] [--seed FILE] [--vault-seed F]
// Prints its base URL on the first line of standard output, then serves until killed.

#include "service/session_state.h"
#include "service/test_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption port_option("port", "Port on 127.0.0.1 (0 picks a free one).", "port", "0");
    const QCommandLineOption state_option("state-dir", "Folder for the service's state.", "dir");
    const QCommandLineOption cert_option("tls-cert", "PEM certificate: serve https.", "file");
    const QCommandLineOption key_option("tls-key", "PEM private key of the certificate.", "file");
    const QCommandLineOption seed_option("seed", "JSON file of accounts to start with.", "file");
    const QCommandLineOption vault_seed_option("vault-seed", "JSON file seeding the Vault service.", "file");
    parser.addOptions({port_option, state_option, cert_option, key_option, seed_option, vault_seed_option});
    parser.process(app);

    if (parser.isSet(state_option) && !QDir().mkpath(parser.value(state_option))) {
        std::fprintf(stderr, "cannot create the state folder\n");
        return 2;
    }

    zorvan::test_support::TestServiceOptions options;
    options.port = static_cast<quint16>(parser.value(port_option).toUInt());
    if (parser.isSet(cert_option)) {
        QFile cert_file(parser.value(cert_option));
        QFile key_file(parser.value(key_option));
        if (!cert_file.open(QIODevice::ReadOnly) || !key_file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read the certificate or key\n");
            return 2;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(&cert_file, QSsl::Pem));
        tls.setPrivateKey(QSslKey(&key_file, QSsl::Ec, QSsl::Pem));
        options.tls = tls;
    }

    zorvan::test_support::TestService service;
    if (parser.isSet(vault_seed_option)) {
        QFile seed_file(parser.value(vault_seed_option));
        if (!seed_file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read the Vault seed\n");
            return 2;
        }
        const QJsonObject seed = QJsonDocument::fromJson(seed_file.readAll()).object();
        service.with_state([&](zorvan::test_support::ServiceState& state) {
            state.vault = zorvan::test_support::vault_state_from_json(seed);
        });
    }
    QString seed_error;
    if (parser.isSet(seed_option) && !service.sessions().load_seed(parser.value(seed_option), &seed_error)) {
        std::fprintf(stderr, "%s\n", seed_error.toUtf8().constData());
        return 2;
    }
    if (!service.start(options)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("%s\n", service.base_url().toString().toUtf8().constData());
    std::fflush(stdout);
    return app.exec();
}
