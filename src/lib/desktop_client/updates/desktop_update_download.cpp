// Downloading a release asset from its ticket and staging it: a private per-user staging folder, a safe
// file name, and a partial file kept only once its size and SHA-256 match the ticket.
#include "desktop_client/updates/desktop_update_client.h"

#include "core/private_paths.h"
#include "crypto_hash/crypto_hash.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/updates/desktop_update_client_detail.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::desktop {

using namespace update_client_detail;

namespace {

const QString kDefaultUpdateFileName = QStringLiteral("Zorvanta-update");
constexpr qint64 kDownloadChunkBytes = 262144;

// Makes the folder if needed, owned by us and closed to others.
bool ensure_private_folder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid();
    if (ok && (info.st_mode & 077) != 0) {
        ok = ::fchmod(fd, 0700) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

QString default_update_staging_directory() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty()) {
        // The shared temporary folder is writable by everyone: use a folder of our own in it.
        base = QDir::tempPath() + QStringLiteral("/zorvanta-desktop-%1").arg(::geteuid());
        if (!ensure_private_folder(base)) {
            return QString();
        }
    } else if (!make_private_directory(QFile::encodeName(base).toStdString())) {
        return QString();
    }
    const QString staging = QDir(base).filePath(QStringLiteral("updates"));
    return ensure_private_folder(staging) ? staging : QString();
}

QString safe_update_file_name(const QString& file_name) {
    QString name = file_name.trimmed();
#ifdef _WIN32
    name = name.mid(std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
#else
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
#endif
    // "." and ".." would point the staged path at the staging folder or its parent.
    if (name.trimmed().isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return kDefaultUpdateFileName;
    }
    return name;
}

DesktopUpdateDownloadResult DesktopUpdateClient::download_and_stage(const DesktopUpdateDownloadTicket& ticket,
                                                                    const UpdateProgressCallback& progress,
                                                                    const UpdateContinuePredicate& should_continue) {
    DesktopUpdateDownloadResult result;
    if (!may_continue(should_continue)) {
        return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    if (!ticket.ok || !ticket.download_url.isValid() || ticket.download_url.isEmpty() ||
        !is_sha256_hex(ticket.sha256)) {
        return failure(result, DesktopUpdateErrorCode::invalid_request,
                       QStringLiteral("Missing update download ticket."));
    }
    // The address comes from the service: it must pass the same rule as a configured one.
    if (!is_allowed_bootstrap_url(ticket.download_url, config_.allow_local_http)) {
        return failure(result, DesktopUpdateErrorCode::invalid_request,
                       QStringLiteral("The update download address is not allowed."));
    }

    const QString directory =
        config_.staging_directory.trimmed().isEmpty() ? default_update_staging_directory() : config_.staging_directory;
    if (!may_continue(should_continue)) {
        return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    if (directory.isEmpty() ||
        (!QDir(directory).exists() && !make_private_directory(QFile::encodeName(directory).toStdString()))) {
        return failure(result, DesktopUpdateErrorCode::file_error,
                       QStringLiteral("Could not create the update staging directory."));
    }
    const QString file_name = safe_update_file_name(ticket.filename);
    const QString final_path = QDir(directory).filePath(file_name);
    const QString partial_path = final_path + QStringLiteral(".part");

    if (!may_continue(should_continue)) {
        return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    QFile::remove(partial_path);
    QFile partial(partial_path);
    if (!may_continue(should_continue)) {
        return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    if (!partial.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        !partial.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        return failure(result, DesktopUpdateErrorCode::file_error,
                       QStringLiteral("Could not create the staged update file."));
    }
    const auto discard_partial = [&] {
        partial.close();
        QFile::remove(partial_path);
    };

    crypto::Digest digest(crypto::Sha256);
    std::int64_t received = 0;
    QString write_error;
    bool aborted = false;
    QNetworkReply* reply = manager_->get(QNetworkRequest(ticket.download_url));
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);

    const auto abort_work = [&] {
        if (!aborted) {
            aborted = true;
            reply->abort();
            loop.quit();
        }
    };
    const auto drain = [&] {
        while (write_error.isEmpty() && reply->bytesAvailable() > 0) {
            if (!may_continue(should_continue)) {
                abort_work();
                return;
            }
            const QByteArray chunk = reply->read(kDownloadChunkBytes);
            if (chunk.isEmpty()) {
                return;
            }
            if (partial.write(chunk) != chunk.size()) {
                write_error = QStringLiteral("Could not write the staged update file.");
            } else if (!digest.update(chunk)) {
                write_error = QStringLiteral("Could not verify the staged update file.");
            }
            if (!write_error.isEmpty()) {
                reply->abort();
                return;
            }
            received += chunk.size();
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, drain);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 bytes_received, qint64 bytes_total) {
        if (!may_continue(should_continue)) {
            abort_work();
            return;
        }
        if (progress) {
            progress(bytes_received, bytes_total);
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        reply->abort();
        loop.quit();
    });
    run_cancellable_wait(loop, reply, deadline, config_.download_timeout_ms, should_continue, abort_work);
    deadline.stop();
    if (!aborted) {
        drain();
    }
    partial.close();
    const int status = reply_status(reply);
    const QNetworkReply::NetworkError network_error = reply->error();
    const QString network_text = reply->errorString();
    reply->disconnect(&loop);
    reply->deleteLater();

    if (aborted || !may_continue(should_continue)) {
        discard_partial();
        return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    if (!write_error.isEmpty()) {
        discard_partial();
        return failure(result, DesktopUpdateErrorCode::file_error, write_error);
    }
    if (network_error != QNetworkReply::NoError || (status != 0 && (status < 200 || status > 299))) {
        discard_partial();
        return failure(result,
                       status < 500 ? DesktopUpdateErrorCode::network_error : DesktopUpdateErrorCode::server_error,
                       network_text.isEmpty() ? QStringLiteral("Could not download the update.") : network_text);
    }
    if (ticket.byte_size >= 1 && ticket.byte_size != received) {
        discard_partial();
        return failure(result, DesktopUpdateErrorCode::size_mismatch,
                       QStringLiteral("The update download size did not match the release metadata."));
    }
    if (!may_continue(should_continue)) {
        discard_partial();
        return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    const std::optional<QByteArray> sum = digest.finish();
    const QString sum_hex = sum ? QString::fromLatin1(sum->toHex()) : QString();
    if (!sum || sum_hex != ticket.sha256.toLower()) {
        discard_partial();
        return failure(result, DesktopUpdateErrorCode::checksum_mismatch,
                       QStringLiteral("The update download failed verification."));
    }
    if (!may_continue(should_continue)) {
        discard_partial();
        return failure(result, DesktopUpdateErrorCode::network_error, kCancelled);
    }
    QFile::remove(final_path);
    if (!QFile::rename(partial_path, final_path)) {
        discard_partial();
        return failure(result, DesktopUpdateErrorCode::file_error,
                       QStringLiteral("Could not finalize the staged update file."));
    }
    result.ok = true;
    result.path = final_path;
    result.file_name = file_name;
    result.sha256 = sum_hex;
    result.bytes = received;
    if (progress) {
        progress(received, received);
    }
    return result;
}

} // namespace zorvan::desktop
