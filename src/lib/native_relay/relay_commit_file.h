#pragma once

// Identity of a committed relay file: which file on which volume, in which written state.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace zorvan::native {

// On Linux: the file system id (or st_dev), the inode, the size, mtime and the birth time (statx; 0
// where the file system has none), each time as nanoseconds since 1970 split into 32-bit halves.
struct RelayCommitFileIdentity {
    quint64 volume_serial = 0;
    quint64 file_index = 0;
    qint64 size = 0;
    quint64 last_write_high = 0;
    quint64 last_write_low = 0;
    quint64 creation_high = 0;
    quint64 creation_low = 0;

    friend bool operator==(const RelayCommitFileIdentity&, const RelayCommitFileIdentity&) = default;
};

// Without following a link at the path; none for a missing path, a directory, a link or any other
// object that is not a regular file.
std::optional<RelayCommitFileIdentity> read_relay_commit_file_identity(const QString& path);
std::optional<RelayCommitFileIdentity> relay_commit_file_identity_of_descriptor(int descriptor);

} // namespace zorvan::native
