#pragma once

// File identity facts of an open descriptor or a path, read from the operating system. The one place
// that turns fstatfs/statx results into the numbers the identity records carry.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace zorvan::desktop {

struct LocalFileStat {
    quint64 device_id = 0; // file system id (f_fsid), or st_dev when the file system reports none
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtime_ns = 0; // nanoseconds since 1970-01-01 UTC
    qint64 ctime_ns = 0;
    qint64 birth_ns = 0; // 0 when the file system does not report a birth time
    bool regular = false;
    bool directory = false;
};

std::optional<LocalFileStat> stat_open_descriptor(int descriptor);
// Does not follow a link in the last component (a link reports neither regular nor directory).
std::optional<LocalFileStat> stat_path_no_follow(const QString& path);
// The path the kernel holds for an open descriptor; empty when it cannot be read. A deleted file's
// path carries the kernel's " (deleted)" suffix, so it never equals a live path.
QString descriptor_final_path(int descriptor);

} // namespace zorvan::desktop
