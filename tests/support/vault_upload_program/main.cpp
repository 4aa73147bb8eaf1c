// One Vault upload in its own process, with the saves a coordinator makes (the file key before the
// first run, the session, each progress receipt and the finalize request) kept in one checkpoint
// file that is replaced atomically. A run that finds the file resumes from it. Prints the final
// state's name and message on its last line and exits 0 when the run ended.
//
//   zv_vault_upload_program <checkpoint.json> <base url> <source path> <transfer id>
//
// The test authority is trusted through SSL_CERT_FILE. ZV_DIE_AFTER_CHUNKS=N makes it die right after
// the progress save that commits N blocks; ZV_DIE_AFTER_FINALIZE_SAVE right after the finalize
// request is saved.

#include "client_side_crypto/crypto_primitives.h"
#include "desktop_client/config/ssl_cert_file.h"
#include "desktop_client/vault_transfer_test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include <csignal>
#include <cstdio>

using namespace zorvan::desktop;
using namespace zorvan::desktop::vault;

namespace {

QJsonObject load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool store(const QString& path, const QJsonObject& object) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return file.commit();
}

void die() {
    std::fflush(stdout);
    ::raise(SIGKILL);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: checkpoint.json base-url source transfer-id\n");
        return 2;
    }
    trust_certificates_from_ssl_cert_file();
    const QString path = args[1];
    QJsonObject saved = load(path);
    if (saved.isEmpty()) {
        // The file key is saved before the first run, as the coordinator does through its key bundle.
        const Bytes32 key = zorvan::client_side_crypto::random_key32();
        saved.insert("file_key_b64",
                     QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(key.data()), 32).toBase64()));
        if (!store(path, saved)) return 3;
    }
    const int die_after_chunks = qEnvironmentVariableIntValue("ZV_DIE_AFTER_CHUNKS");
    const bool die_after_finalize_save = qEnvironmentVariableIsSet("ZV_DIE_AFTER_FINALIZE_SAVE");

    VaultUploadRequest request;
    request.transfer_id = args[4];
    request.resources = transfer_test::make_governor(4ull * 1024 * 1024 * 1024);
    request.client_config.base_url = QUrl(args[2]);
    request.client_config.session_cookie = transfer_test::kSession;
    request.client_config.timeout_ms = 20000;
    request.vault_id = transfer_test::kVaultId;
    request.parent_object_id = transfer_test::kRootId;
    request.local_path = args[3];
    request.directory_key = transfer_test::directory_key();
    request.has_directory_key = true;
    const QByteArray key = QByteArray::fromBase64(saved.value("file_key_b64").toString().toLatin1());
    if (key.size() != 32) return 4;
    std::copy(key.begin(), key.end(), reinterpret_cast<char*>(request.file_key.data()));
    request.has_file_key = true;
    request.object_id = saved.value("object_id").toString();
    request.upload_prepare_token = saved.value("token").toString();
    request.prepared = saved.value("prepared").toBool();
    request.chunks_done = saved.value("chunks_done").toInt();
    request.source_identity_json = saved.value("source_identity_json").toString();
    request.finalize_request_json = saved.value("finalize").toString();
    request.parallelism.max_block_workers = 4;
    request.parallelism.max_blocks_per_transfer = 4;
    request.save_session = [&](const VaultTransferSnapshot& s, const QString& token) {
        saved.insert("object_id", s.object_id);
        saved.insert("token", token);
        saved.insert("prepared", true);
        saved.insert("source_identity_json", s.source_identity_json);
        return store(path, saved);
    };
    request.save_progress = [&](const VaultTransferSnapshot& s) -> std::optional<DesktopVaultUploadCheckpointReceipt> {
        saved.insert("chunks_done", s.chunks_done);
        saved.insert("bytes_done", static_cast<qint64>(s.bytes_done));
        if (!store(path, saved)) return std::nullopt;
        DesktopVaultUploadCheckpointReceipt receipt;
        receipt.bytes_done = s.bytes_done;
        receipt.chunks_done = s.chunks_done;
        if (die_after_chunks > 0 && s.chunks_done == die_after_chunks) die();
        return receipt;
    };
    request.save_finalize_request = [&](const VaultTransferSnapshot&, const QString& text) {
        saved.insert("finalize", text);
        const bool stored = store(path, saved);
        if (die_after_finalize_save) die();
        return stored;
    };
    VaultTransferWorker worker(std::move(request));
    worker.start();
    const VaultTransferSnapshot& snapshot = worker.snapshot();
    std::printf("%s %s\n", qPrintable(vault_transfer_state_name(snapshot.state)),
                qPrintable(snapshot.safe_error_message));
    return 0;
}
