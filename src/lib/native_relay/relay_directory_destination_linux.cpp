#include "native_relay/relay_directory_destination.h"

#include "native_relay/cloud_recipient_cleanup.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace zorvan::native::relay_directory_destination_platform {

bool create_new_directory(const QString& parent, const QString& name) {
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String("..")) {
        return false;
    }
    // The parent chain is held from "/" without following links, so a folder swapped for a link
    // after the last check cannot redirect the new folder elsewhere.
    int code = 0;
    const auto chain = open_owned_path_chain(parent, false, &code);
    if (!chain || chain->handles().empty()) return false;
    return ::mkdirat(chain->handles().back(), QFile::encodeName(name).constData(), 0777) == 0;
}

bool entry_present(const QString& path) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, QFile::encodeName(path).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

} // namespace zorvan::native::relay_directory_destination_platform
