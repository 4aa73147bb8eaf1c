#include "native_relay/relay_source_directory.h"

#include "desktop_client/files/local_file_stat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace zorvan::native {

namespace {

SourceItemIdentity identity_of(const desktop::LocalFileStat& st, bool is_link) {
    SourceItemIdentity identity;
    identity.device_id = QString::number(st.device_id);
    identity.file_id = QString::number(st.inode);
    identity.is_directory = st.directory && !is_link;
    identity.is_regular_file = st.regular && !is_link;
    identity.is_reparse_point = is_link;
    return identity;
}

QString parent_path(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absolutePath());
}

} // namespace

SourceDirectory::SourceDirectory(QString path_in, std::shared_ptr<SourceDirectory> parent_in)
    : path(std::move(path_in)), parent(std::move(parent_in)) {}

SourceDirectory::~SourceDirectory() {
    if (descriptor >= 0) ::close(descriptor);
}

bool SourceDirectory::still_matches() const {
    const auto now = inspect_source_item(path);
    if (!now || !(*now == identity)) return false;
    return parent ? parent->still_matches() : true;
}

std::optional<SourceItemIdentity> inspect_source_item(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (native.isEmpty() || ::fstatat(AT_FDCWD, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    const auto facts = desktop::stat_path_no_follow(path);
    if (!facts) return std::nullopt;
    return identity_of(*facts, S_ISLNK(st.st_mode));
}

std::optional<SourceItemIdentity> read_source_item_identity(int descriptor) {
    struct stat st {};
    if (descriptor < 0 || ::fstat(descriptor, &st) != 0) return std::nullopt;
    const auto facts = desktop::stat_open_descriptor(descriptor);
    if (!facts) return std::nullopt;
    return identity_of(*facts, S_ISLNK(st.st_mode));
}

std::shared_ptr<SourceDirectory> open_source_directory(const QString& path, std::shared_ptr<SourceDirectory> parent,
                                                       const SourceItemIdentity& expected, bool list_contents) {
    // The descriptor is O_PATH either way; a listing reopens it for reading.
    Q_UNUSED(list_contents);
    auto directory = std::make_shared<SourceDirectory>(path, parent);
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (parent && parent->descriptor >= 0 && path != parent->path) {
        const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
        directory->descriptor = ::openat(parent->descriptor, name.constData(), flags);
    } else {
        directory->descriptor = ::open(QFile::encodeName(path).constData(), flags);
    }
    if (directory->descriptor < 0) return nullptr;
    const auto identity = read_source_item_identity(directory->descriptor);
    if (!identity || !identity->is_directory || identity->is_reparse_point || !(*identity == expected)) return nullptr;
    directory->identity = *identity;
    if (!directory->still_matches()) return nullptr;
    return directory;
}

std::shared_ptr<SourceDirectory> open_source_ancestors(const QString& item_path) {
    QStringList levels;
    QString current = parent_path(item_path);
    while (true) {
        levels.prepend(current);
        const QString up = parent_path(current);
        if (up == current) break;
        current = up;
    }
    std::shared_ptr<SourceDirectory> opened;
    for (const QString& level : levels) {
        const auto identity = inspect_source_item(level);
        if (!identity || !identity->is_directory || identity->is_reparse_point) return nullptr;
        opened = open_source_directory(level, opened, *identity, false);
        if (!opened) return nullptr;
    }
    return opened;
}

bool list_source_directory(const SourceDirectory& directory, QStringList& children,
                           const std::function<bool()>& cancelled, bool& was_cancelled) {
    was_cancelled = false;
    const int fd = ::openat(directory.descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        children.append(join_source_path(directory.path, QFile::decodeName(entry->d_name)));
        if (cancelled && cancelled()) {
            was_cancelled = true;
            ok = false;
            break;
        }
    }
    ::closedir(stream);
    return ok;
}

QString join_source_path(const QString& directory, const QString& name) {
    return directory.endsWith(QLatin1Char('/')) ? directory + name : directory + QLatin1Char('/') + name;
}

} // namespace zorvan::native
