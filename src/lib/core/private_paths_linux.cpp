#include "core/private_paths.h"

#include <cerrno>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvan {

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kOthersBits = 077;
constexpr int kTreeWalkDescriptors = 16;

// Drops group and other bits from an object this user owns; the owner's own bits stay.
bool close_to_others(const char* path, const struct stat& info) {
    if ((info.st_mode & kOthersBits) == 0) {
        return true;
    }
    return ::chmod(path, info.st_mode & 07700 & ~kOthersBits) == 0;
}

int tighten_entry(const char* path, const struct stat* info, int type, struct FTW*) {
    if (type == FTW_SL || type == FTW_SLN || type == FTW_NS || type == FTW_DNR) {
        return FTW_CONTINUE;
    }
    if (info->st_uid != ::geteuid()) {
        return type == FTW_D ? FTW_SKIP_SUBTREE : FTW_CONTINUE;
    }
    if (type == FTW_D || S_ISREG(info->st_mode)) {
        close_to_others(path, *info);
    }
    return FTW_CONTINUE;
}

} // namespace

bool make_private_directory(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // Each missing level is made private as it is created; existing parents are left as they are.
    for (std::size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        const std::string level = at == std::string::npos ? path : path.substr(0, at);
        if (!level.empty() && ::mkdir(level.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
            return false;
        }
        if (at == std::string::npos) {
            break;
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    return true;
}

bool make_private_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool usable = ::fstat(fd, &info) == 0;
    if (usable && info.st_uid != ::geteuid()) {
        errno = EPERM;
        usable = false;
    }
    if (usable && (info.st_mode & kOthersBits) != 0) {
        usable = ::fchmod(fd, info.st_mode & 07700 & ~kOthersBits) == 0;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return usable;
}

void tighten_private_tree(const std::string& root) {
    if (root.empty()) {
        return;
    }
    ::nftw(root.c_str(), tighten_entry, kTreeWalkDescriptors, FTW_PHYS | FTW_ACTIONRETVAL);
}

} // namespace zorvan
