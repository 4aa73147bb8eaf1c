// The package lock as a no-follow read descriptor with the file's identity, and the installer as a
// plain child process of the user.

#include "desktop_app/windows_update_helper/update_installation.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zorvan::desktop::update_helper {

struct PackageLock::Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec change_time{};
};

namespace {

bool same_identity(const struct stat& info, const dev_t device, const ino_t inode, const off_t size,
                   const timespec& change_time)
{
    return info.st_dev == device && info.st_ino == inode && info.st_size == size &&
           info.st_ctim.tv_sec == change_time.tv_sec && info.st_ctim.tv_nsec == change_time.tv_nsec;
}

} // namespace

PackageLock::PackageLock(const QString& path) : path_(path)
{
    if (path.isEmpty()) {
        return;
    }
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
        identity_ = std::make_unique<Identity>(Identity{info.st_dev, info.st_ino, info.st_size, info.st_ctim});
    } else {
        release();
    }
}

PackageLock::~PackageLock()
{
    release();
}

bool PackageLock::still_names_locked_file() const
{
    if (fd_ < 0 || !identity_) {
        return false;
    }
    struct stat named {};
    struct stat held {};
    return ::lstat(QFile::encodeName(path_).constData(), &named) == 0 && ::fstat(fd_, &held) == 0 &&
           same_identity(named, identity_->device, identity_->inode, identity_->size, identity_->change_time) &&
           same_identity(held, identity_->device, identity_->inode, identity_->size, identity_->change_time);
}

void PackageLock::release()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::uint32_t run_installer_process(const QString& program, const QStringList& arguments)
{
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments) {
        storage.push_back(argument.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (QByteArray& item : storage) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        return static_cast<std::uint32_t>(spawned);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFEXITED(status)) {
        return kInstallerNoResult;
    }
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

} // namespace zorvan::desktop::update_helper
