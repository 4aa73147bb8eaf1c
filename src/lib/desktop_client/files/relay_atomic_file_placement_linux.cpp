#include "desktop_client/files/relay_atomic_file_placement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace zorvan::desktop::relay {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct ModeRow {
    int flags;
    QIODevice::OpenMode qt_mode;
};

bool mode_row(RelayFileOpenMode mode, ModeRow* row) {
    switch (mode) {
    case RelayFileOpenMode::create_new: *row = {O_WRONLY | O_CREAT | O_EXCL, QIODevice::WriteOnly}; return true;
    case RelayFileOpenMode::create_or_truncate: *row = {O_WRONLY | O_CREAT, QIODevice::WriteOnly}; return true;
    case RelayFileOpenMode::open_or_create_read_write: *row = {O_RDWR | O_CREAT, QIODevice::ReadWrite}; return true;
    case RelayFileOpenMode::open_existing_read_write: *row = {O_RDWR, QIODevice::ReadWrite}; return true;
    case RelayFileOpenMode::open_existing_read: *row = {O_RDONLY, QIODevice::ReadOnly}; return true;
    }
    return false;
}

// Opens the directory `clean_dir` one level at a time from the root; a link at any level fails.
int open_directory_no_follow(const QString& clean_dir) {
    if (!clean_dir.startsWith(QLatin1Char('/'))) {
        return -1;
    }
    Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        return -1;
    }
    const QStringList parts = clean_dir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QByteArray name = QFile::encodeName(part);
        const int next = ::openat(current.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return -1;
        }
        current.reset(next);
    }
    return current.release();
}

} // namespace

bool open_relay_file_safely(QFile* file, const QString& path, RelayFileOpenMode mode) {
    ModeRow row{};
    if (file == nullptr || path.trimmed().isEmpty() || !mode_row(mode, &row)) {
        return false;
    }
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QFileInfo info(clean);
    const QString name = info.fileName();
    if (name.isEmpty()) {
        return false;
    }
    Descriptor parent(open_directory_no_follow(info.absolutePath()));
    if (parent.get() < 0) {
        return false;
    }
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it is cleared below.
    const QByteArray native_name = QFile::encodeName(name);
    Descriptor fd(::openat(parent.get(), native_name.constData(),
                           row.flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (fd.get() < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return false;
    }
    // Truncate only after the object is known to be a regular file.
    if (mode == RelayFileOpenMode::create_or_truncate && ::ftruncate(fd.get(), 0) != 0) {
        return false;
    }
    file->setFileName(clean);
    if (!file->open(fd.get(), row.qt_mode, QFileDevice::AutoCloseHandle)) {
        return false;
    }
    fd.release();
    return true;
}

} // namespace zorvan::desktop::relay
