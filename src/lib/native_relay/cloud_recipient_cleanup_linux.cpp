// Linux layer of the owned-object removal. Windows holds every ancestor open without delete sharing
// and deletes through the object's own handle; Linux has neither, so the chain is a row of O_PATH
// descriptors walked from "/" with no-follow opens, and a deletion is an unlinkat on the held parent
// after an fstatat re-check that the name still leads to the object whose identity was checked.
// Between that re-check and the unlinkat another process could still rename the last component: with
// no delete sharing on Linux this window cannot be closed, only kept to two system calls.
// Identity is the file system id and the inode. ext4 hands a folder or file that is deleted and made
// again at once its old inode back, so such a re-creation passes the identity check.

#include "native_relay/cloud_recipient_cleanup.h"

#include "desktop_client/files/local_file_stat.h"

#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvan::native {
namespace {

constexpr char kPartialChanged[] = "Cloud partial file ownership changed.";
constexpr char kCouldNotRemovePartial[] = "Could not remove the owned cloud partial file.";
constexpr char kStagingUnverifiable[] = "Cloud staging ownership could not be verified.";
constexpr char kCouldNotOpen[] = "Could not open cloud staging for cleanup.";

// The name still leads to the object held open as `held`, seen without following a link.
bool name_still_names(int parent, const QByteArray& name, int held) {
    struct stat by_name {};
    struct stat by_handle {};
    return ::fstatat(parent, name.constData(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(held, &by_handle) == 0 &&
           by_name.st_dev == by_handle.st_dev && by_name.st_ino == by_handle.st_ino &&
           (by_name.st_mode & S_IFMT) == (by_handle.st_mode & S_IFMT);
}

}  // namespace

OwnedPathChain::~OwnedPathChain() { close_all(); }

OwnedPathChain::OwnedPathChain(OwnedPathChain&& other) noexcept
    : handles_(std::move(other.handles_)), path_(std::move(other.path_)) {
    other.handles_.clear();
}

OwnedPathChain& OwnedPathChain::operator=(OwnedPathChain&& other) noexcept {
    if (this != &other) {
        close_all();
        handles_ = std::move(other.handles_);
        path_ = std::move(other.path_);
        other.handles_.clear();
    }
    return *this;
}

void OwnedPathChain::close_all() {
    for (const int fd : handles_) ::close(fd);
    handles_.clear();
}

QString OwnedPathChain::identity() const {
    return handles_.empty() ? QString() : file_handle_identity(handles_.back(), true);
}

QString file_handle_identity(int descriptor, bool expect_directory) {
    const auto st = desktop::stat_open_descriptor(descriptor);
    if (!st || (expect_directory ? !st->directory : !st->regular)) return {};
    return QStringLiteral("%1:%2").arg(st->device_id).arg(st->inode, 32, 16, QLatin1Char('0'));
}

std::optional<OwnedPathChain> open_owned_path_chain(const QString& path, bool /*delete_access*/, int* error_code) {
    // Delete access has no open-time form on Linux: the deletion goes through the held parent.
    if (error_code) *error_code = 0;
    if (!is_clean_absolute_path(path)) {
        if (error_code) *error_code = EINVAL;
        return std::nullopt;
    }
    OwnedPathChain chain;
    chain.path_ = path;
    const auto opened = [&](int fd) {
        if (fd < 0) {
            if (error_code) *error_code = errno;
            return false;
        }
        chain.handles_.push_back(fd);
        if (file_handle_identity(fd, true).isEmpty()) {
            if (error_code) *error_code = ELOOP;
            return false;
        }
        return true;
    };
    if (!opened(::open("/", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) return std::nullopt;
    const QStringList names = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& name : names) {
        const QByteArray native = QFile::encodeName(name);
        if (!opened(::openat(chain.handles_.back(), native.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) {
            return std::nullopt;
        }
    }
    return chain;
}

OwnedPathOpenFailure owned_path_open_failure(int error_code) {
    switch (error_code) {
    case ENOENT: return OwnedPathOpenFailure::absent;
    case ELOOP:
    case ENOTDIR: return OwnedPathOpenFailure::refused;
    default: return OwnedPathOpenFailure::failed;
    }
}

// The last folder of the chain, through its held parent. `not_empty` tells a folder that stays.
bool remove_owned_last_directory(OwnedPathChain& chain, bool* not_empty) {
    *not_empty = false;
    const std::vector<int>& handles = chain.handles();
    if (handles.size() < 2) return false;
    const int parent = handles[handles.size() - 2];
    const QByteArray name = QFile::encodeName(chain.path().mid(chain.path().lastIndexOf(QLatin1Char('/')) + 1));
    if (!name_still_names(parent, name, handles.back())) return false;
    if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0) return true;
    *not_empty = errno == ENOTEMPTY || errno == EEXIST;
    return false;
}

CloudPartialCleanupResult remove_owned_file_in(const OwnedPathChain& directory, const QString& name,
                                               const QString& expected_identity, QString* error) {
    const int parent = directory.handles().back();
    const QByteArray native = QFile::encodeName(name);
    const int fd = ::openat(parent, native.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        switch (owned_path_open_failure(code)) {
        case OwnedPathOpenFailure::absent: return CloudPartialCleanupResult::absent;
        case OwnedPathOpenFailure::refused:
            if (error) *error = QString::fromLatin1(kStagingUnverifiable);
            return CloudPartialCleanupResult::refused;
        case OwnedPathOpenFailure::failed: break;
        }
        if (error) *error = QString::fromLatin1(kCouldNotOpen);
        return CloudPartialCleanupResult::failed;
    }
    CloudPartialCleanupResult result = CloudPartialCleanupResult::removed;
    const QString identity = file_handle_identity(fd, false);
    if (expected_identity.isEmpty() || identity != expected_identity) {
        if (error) *error = QString::fromLatin1(kPartialChanged);
        result = CloudPartialCleanupResult::refused;
    } else if (!name_still_names(parent, native, fd) || ::unlinkat(parent, native.constData(), 0) != 0) {
        if (error) *error = QString::fromLatin1(kCouldNotRemovePartial);
        result = CloudPartialCleanupResult::failed;
    }
    ::close(fd);
    return result;
}

}  // namespace zorvan::native
