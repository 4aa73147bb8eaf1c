#include "desktop_ipc/desktop_ipc_endpoint.h"

#include "crypto_hash/crypto_hash.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zorvan::desktop::ipc {
namespace {

// sun_path holds 108 bytes including the terminating zero.
constexpr qsizetype kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;
constexpr qsizetype kHashedNameHexLength = 32;

QString socket_folder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        return QDir::cleanPath(QFile::decodeName(runtime) + QStringLiteral("/zorvanta"));
    }
    return QDir::cleanPath(QDir::tempPath() + QStringLiteral("/zorvanta-%1").arg(::getuid()));
}

bool ensure_private_folder(const QString& folder, QString* error) {
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        if (error) {
            *error = QStringLiteral("IPC socket folder cannot be created: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        return false;
    }
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        if (error) {
            *error = QStringLiteral("IPC socket folder is not owned by this user: %1").arg(folder);
        }
        return false;
    }
    // Same-user access is the socket's access rule; a folder someone loosened is tightened again.
    if ((info.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        if (error) {
            *error = QStringLiteral("IPC socket folder permissions cannot be restricted: %1").arg(folder);
        }
        return false;
    }
    return true;
}

}  // namespace

QString local_socket_path_for_endpoint(const QString& endpoint_name, QString* error) {
    if (endpoint_name.isEmpty()) {
        if (error) {
            *error = QStringLiteral("IPC endpoint name is empty");
        }
        return {};
    }
    const QString folder = socket_folder();
    if (!ensure_private_folder(folder, error)) {
        return {};
    }
    const QString direct = folder + u'/' + endpoint_name;
    if (QFile::encodeName(direct).size() <= kMaxSocketPathBytes && !endpoint_name.contains(u'/')) {
        return direct;
    }
    const QByteArray hex = zorvan::crypto::sha256(endpoint_name.toUtf8()).toHex();
    if (hex.size() < kHashedNameHexLength) {
        if (error) {
            *error = QStringLiteral("IPC socket name digest failed");
        }
        return {};
    }
    return folder + QStringLiteral("/h-") + QString::fromLatin1(hex.left(kHashedNameHexLength));
}

}  // namespace zorvan::desktop::ipc
