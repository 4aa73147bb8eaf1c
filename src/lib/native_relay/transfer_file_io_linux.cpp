// Linux side of transfer files: descriptor duplication, close, and real flushes of files and folders.

#include "native_relay/transfer_file_durability.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace zorvan::native {
namespace {

std::mutex observer_mutex;
TransferFileFlushObserver flush_observer;

bool observed(int descriptor, TransferFileFlushTarget target) {
    TransferFileFlushObserver observer;
    {
        std::lock_guard lock(observer_mutex);
        observer = flush_observer;
    }
    return !observer || observer(descriptor, target);
}

bool fsync_retrying(int descriptor) {
    int rc = 0;
    do {
        rc = ::fsync(descriptor);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

} // namespace

void set_transfer_file_flush_observer(TransferFileFlushObserver observer) {
    std::lock_guard lock(observer_mutex);
    flush_observer = std::move(observer);
}

namespace transfer_file_platform {

bool flush_to_disk(int descriptor) {
    if (descriptor < 0 || !observed(descriptor, TransferFileFlushTarget::file)) {
        return false;
    }
    return fsync_retrying(descriptor);
}

int duplicate_private(int descriptor) {
    if (descriptor < 0) {
        return -1;
    }
    return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

bool close_descriptor(int descriptor) {
    if (descriptor < 0) {
        return false;
    }
    // After close() the descriptor is released even when it reports EINTR; never close it twice.
    return ::close(descriptor) == 0;
}

bool flush_directory_of(const QString& path) {
    if (path.isEmpty()) {
        return false;
    }
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    const bool ok = observed(dir, TransferFileFlushTarget::directory) && fsync_retrying(dir);
    ::close(dir);
    return ok;
}

} // namespace transfer_file_platform
} // namespace zorvan::native
