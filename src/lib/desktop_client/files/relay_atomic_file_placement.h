#pragma once

// Opening of received files without following links at any level of their path.

#include <QString>

#include <cstdint>

class QFile;

namespace zorvan::desktop::relay {

enum class RelayFileOpenMode : std::int32_t {
    create_new = 0,         // write; fails when the path exists
    create_or_truncate = 1, // write; an existing file is emptied
    open_or_create_read_write = 2,
    open_existing_read_write = 3,
    open_existing_read = 4, // read only; others may keep writing
};

// Opens `file` on the clean absolute form of `path`, walking every directory from the root with
// no-follow opens; the file itself must be a regular file that is not a link. On success `file` owns
// its descriptor and carries the clean absolute path as its file name; on failure nothing stays open.
bool open_relay_file_safely(QFile* file, const QString& path, RelayFileOpenMode mode);

} // namespace zorvan::desktop::relay
