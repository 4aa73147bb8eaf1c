#include "desktop_client/files/local_file_stat.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zorvan::desktop {
namespace {

qint64 timestamp_ns(const statx_timestamp& t) {
    return static_cast<qint64>(t.tv_sec) * 1000000000LL + static_cast<qint64>(t.tv_nsec);
}

quint64 file_system_id(int descriptor, quint64 st_dev) {
    struct statfs fs {};
    if (::fstatfs(descriptor, &fs) == 0) {
        quint64 id = 0;
        static_assert(sizeof(fs.f_fsid) == 8);
        std::memcpy(&id, &fs.f_fsid, sizeof(id));
        if (id != 0) {
            return id;
        }
    }
    return st_dev;
}

std::optional<LocalFileStat> stat_at(int dir, const char* name, int flags) {
    struct statx sx {};
    if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return std::nullopt;
    }
    if ((sx.stx_mask & (STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_TYPE)) !=
        (STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_TYPE)) {
        return std::nullopt;
    }
    LocalFileStat out;
    out.inode = sx.stx_ino;
    out.size = static_cast<qint64>(sx.stx_size);
    out.mtime_ns = timestamp_ns(sx.stx_mtime);
    out.ctime_ns = timestamp_ns(sx.stx_ctime);
    out.birth_ns = (sx.stx_mask & STATX_BTIME) ? timestamp_ns(sx.stx_btime) : 0;
    out.regular = S_ISREG(sx.stx_mode);
    out.directory = S_ISDIR(sx.stx_mode);
    out.device_id = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    return out;
}

} // namespace

std::optional<LocalFileStat> stat_open_descriptor(int descriptor) {
    if (descriptor < 0) {
        return std::nullopt;
    }
    auto out = stat_at(descriptor, "", AT_EMPTY_PATH);
    if (out) {
        out->device_id = file_system_id(descriptor, out->device_id);
    }
    return out;
}

std::optional<LocalFileStat> stat_path_no_follow(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    // An O_PATH descriptor pins the entry so that the file system id and the stat describe one object.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    auto out = stat_open_descriptor(fd);
    ::close(fd);
    return out;
}

QString descriptor_final_path(int descriptor) {
    if (descriptor < 0) {
        return {};
    }
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(descriptor);
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(link.constData(), buffer, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX) {
        return {};
    }
    return QFile::decodeName(QByteArray(buffer, static_cast<int>(n)));
}

} // namespace zorvan::desktop
