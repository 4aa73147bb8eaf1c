// Linux layer of the Vault download's file operations: O_NOFOLLOW opens, an owner-only partial file,
// fsync for durability, and renameat2(RENAME_NOREPLACE) between held folders for the no-replace commit.

#include "desktop_client/vault/vault_download_file.h"

#include "desktop_client/files/desktop_upload_source.h"
#include "desktop_client/files/local_file_stat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <limits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::desktop::vault {

namespace {

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr qint64 kFiletimeEpochOffset = 116444736000000000LL;

qint64 filetime_of(qint64 unix_ns) { return unix_ns / 100 + kFiletimeEpochOffset; }

// The inode as 8 little-endian bytes followed by 8 zero bytes.
QString file_id_hex(quint64 inode) {
    QByteArray bytes(16, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((inode >> (8 * i)) & 0xFF);
    return QString::fromLatin1(bytes.toHex());
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool fsync_folder(const QString& folder) {
    Descriptor fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Opens every folder from the root down to `folder` without following links; -1 on failure.
int open_folder_below(int root_fd, const QString& root, const QString& folder) {
    Descriptor current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    const QString relative = QDir(root).relativeFilePath(folder);
    if (relative == QLatin1String(".")) return current.release();
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..") || part == QLatin1String(".")) return -1;
        Descriptor next(::openat(current.get(), QFile::encodeName(part).constData(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return -1;
        current.reset(next.release());
    }
    return current.release();
}

} // namespace

bool is_owned_by_current_user(int descriptor) {
    struct stat st {};
    return descriptor >= 0 && ::fstat(descriptor, &st) == 0 && st.st_uid == ::geteuid();
}

LocalFileIdentity file_identity_of_open_file(const QFile& file) {
    const int fd = file.isOpen() ? file.handle() : -1;
    if (fd < 0) return {};
    const std::optional<LocalFileStat> st = stat_open_descriptor(fd);
    if (!st || !st->regular || st->directory || !is_owned_by_current_user(fd)) return {};
    const QJsonObject object{{QStringLiteral("change_time"), QString::number(filetime_of(st->ctime_ns))},
                             {QStringLiteral("file_id"), file_id_hex(st->inode)},
                             {QStringLiteral("last_write"), QString::number(filetime_of(st->mtime_ns))},
                             {QStringLiteral("size"), QString::number(st->size)},
                             {QStringLiteral("volume_serial"), QString::number(st->device_id)}};
    return {QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)), true};
}

LocalFileIdentity file_identity_of_path(const QString& path) {
    if (path.isEmpty()) return {};
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    return file_identity_of_open_file(file);
}

bool path_exists(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool create_download_output_file(QFile* file, const QString& partial_path, bool resume, QString* error) {
    const auto fail = [error] {
        if (error != nullptr) *error = QStringLiteral("Could not create the output file.");
        return false;
    };
    if (file == nullptr || partial_path.isEmpty()) return fail();
    const QByteArray path = QFile::encodeName(partial_path);
    const int flags = resume ? (O_RDWR | O_NOFOLLOW | O_CLOEXEC) : (O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    Descriptor fd(::open(path.constData(), flags, 0600));
    if (fd.get() < 0) return fail();
    // The umask may have narrowed the mode; a new partial file is owner-only whatever it says.
    if (!resume && ::fchmod(fd.get(), 0600) != 0) return fail();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail();
    if (!file->open(fd.get(), QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) return fail();
    fd.release();
    if (error != nullptr) error->clear();
    return true;
}

bool flush_file_durably(QFile& file) {
    return file.isOpen() && file.flush() && ::fsync(file.handle()) == 0;
}

std::optional<std::pair<int, QString>> open_file_native_identity(const QFile& file) {
    if (!file.isOpen() || file.handle() < 0) return std::nullopt;
    const QString identity = read_open_file_identity(file, nullptr);
    if (identity.isEmpty()) return std::nullopt;
    return std::make_pair(file.handle(), identity);
}

VaultDurableWriteReceipt write_block_at(int descriptor, const QString& expected_native_identity, std::int64_t offset,
                                        QByteArrayView data) {
    VaultDurableWriteReceipt receipt;
    if (data.data() == nullptr && !data.isEmpty()) return receipt;
    if (offset < 0 || data.size() > std::numeric_limits<std::int64_t>::max() - offset) return receipt;
    const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return receipt;
    {
        QFile file;
        if (!file.open(duplicate, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
            ::close(duplicate);
            return receipt;
        }
        if (read_open_file_identity(file, nullptr) != expected_native_identity) {
            file.close();
            ::close(duplicate);
            return receipt;
        }
        receipt.written = file.seek(offset) && file.write(data.data(), data.size()) == data.size() &&
                          flush_file_durably(file);
        file.close();
    }
    receipt.closed = ::close(duplicate) == 0;
    return receipt;
}

bool read_block_at(int descriptor, const QString& expected_native_identity, std::int64_t offset, char* out,
                   std::int64_t length) {
    if (offset < 0 || length < 0 || (out == nullptr && length > 0)) return false;
    Descriptor duplicate(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (duplicate.get() < 0) return false;
    {
        QFile file;
        if (!file.open(duplicate.get(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle) ||
            read_open_file_identity(file, nullptr) != expected_native_identity) {
            return false;
        }
    }
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(duplicate.get(), out + done, static_cast<size_t>(length - done), offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

int commit_download_no_replace(const QString& partial_path, const QString& output_path,
                               const QString& destination_root) {
    const QString root = normalize_download_path(destination_root);
    const QString partial = normalize_download_path(partial_path);
    const QString output = normalize_download_path(output_path);
    if (root.isEmpty() || partial.isEmpty() || output.isEmpty()) return 2;
    const std::optional<LocalFileStat> root_stat = stat_path_no_follow(root);
    const std::optional<LocalFileStat> partial_stat = stat_path_no_follow(partial);
    if (!root_stat || !root_stat->directory || !partial_stat || !partial_stat->regular) return 2;

    Descriptor root_fd(::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_fd.get() < 0) return 2;
    const std::optional<LocalFileStat> held_root = stat_open_descriptor(root_fd.get());
    if (!held_root || held_root->device_id != root_stat->device_id || held_root->inode != root_stat->inode) return 2;
    Descriptor from(open_folder_below(root_fd.get(), root, QFileInfo(partial).path()));
    Descriptor to(open_folder_below(root_fd.get(), root, QFileInfo(output).path()));
    if (from.get() < 0 || to.get() < 0) return 2;
    const QByteArray from_name = QFile::encodeName(QFileInfo(partial).fileName());
    const QByteArray to_name = QFile::encodeName(QFileInfo(output).fileName());
    struct stat held_partial {};
    if (::fstatat(from.get(), from_name.constData(), &held_partial, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(held_partial.st_mode) || held_partial.st_ino != partial_stat->inode) {
        return 2;
    }
    int result = ::renameat2(from.get(), from_name.constData(), to.get(), to_name.constData(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // File systems without RENAME_NOREPLACE: a hard link refuses an existing name the same way.
        result = ::linkat(from.get(), from_name.constData(), to.get(), to_name.constData(), 0);
        if (result == 0) ::unlinkat(from.get(), from_name.constData(), 0);
    }
    if (result != 0) return errno == EEXIST ? 1 : 2;
    fsync_folder(QFileInfo(output).path());
    if (QFileInfo(output).path() != QFileInfo(partial).path()) fsync_folder(QFileInfo(partial).path());
    return 0;
}

bool commit_download_replace(const QString& partial_path, const QString& output_path) {
    if (::rename(QFile::encodeName(partial_path).constData(), QFile::encodeName(output_path).constData()) != 0) {
        return false;
    }
    fsync_folder(QFileInfo(output_path).absolutePath());
    return true;
}

} // namespace zorvan::desktop::vault
