// One Vault download in its own process, wired as the coordinator wires it: the four resume
// callbacks over the state store's download checkpoints. The governor and the worker run on the
// main thread. Prints the final state's name on its last line and exits 0 when the run ended.
//
//   zv_vault_download_program <state.db> <base url> <object id> <output path> <transfer id> <format json>
//
// The test authority is trusted through SSL_CERT_FILE. ZV_DIE_AFTER_RECORD_OUTPUT makes it die between
// recording the finished file and moving it onto the output path.

#include "desktop_client/config/ssl_cert_file.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_client/vault_transfer_test_support.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <csignal>
#include <cstdio>

using namespace zorvan::desktop;
using namespace zorvan::desktop::vault;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 7) {
        std::fprintf(stderr, "usage: state.db base-url object-id output transfer-id format-json\n");
        return 2;
    }
    trust_certificates_from_ssl_cert_file();
    SqliteDesktopStateStore store(args[1]);
    QString error;
    if (!store.open(&error)) {
        std::fprintf(stderr, "state store: %s\n", qPrintable(error));
        return 3;
    }
    transfer_test::SeededFile file;
    file.object_id = args[3];
    file.format = vault_file_format_expectation_from_json(QJsonDocument::fromJson(args[6].toUtf8()).object());
    VaultDownloadRequest request = transfer_test::download_request_for(file, QUrl(args[2]), args[4]);
    request.transfer_id = args[5];
    request.resources = transfer_test::make_governor(4ull * 1024 * 1024 * 1024);
    transfer_test::wire_checkpoints(request, store);
    if (qEnvironmentVariableIsSet("ZV_DIE_AFTER_RECORD_OUTPUT")) {
        // Dies right after the completed file was recorded, before the move onto the output path.
        request.record_output = [record = request.record_output](const QString& identity, std::int64_t size,
                                                                 QString* message) {
            const bool recorded = record(identity, size, message);
            std::fflush(stdout);
            ::raise(SIGKILL);
            return recorded;
        };
    }
    VaultTransferWorker worker(std::move(request));
    worker.start();
    const VaultTransferSnapshot& snapshot = worker.snapshot();
    std::printf("%s %s\n", qPrintable(vault_transfer_state_name(snapshot.state)),
                qPrintable(snapshot.safe_error_message));
    return 0;
}
