// Linux layer of the update hand-off: no tokens, sessions or elevation (the agent always runs as the
// signed-in user), a detached process start that keeps a pidfd, and the per-user staging root.

#include "desktop_client/updates/windows_update_handoff.h"

#include "core/private_paths.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace zorvan::desktop::windows_update_detail {
namespace {

struct HelperProcess {
    pid_t pid = -1;
    int pidfd = -1;
};

void close_helper_process(void* pointer) {
    auto* process = static_cast<HelperProcess*>(pointer);
    if (process->pidfd >= 0) {
        ::close(process->pidfd);
    }
    delete process;
}

} // namespace

QStringList update_helper_file_set() {
    return {QString::fromLatin1(kLinuxUpdateHelperProgram)};
}

SignedInWindowsUser find_signed_in_user() {
    SignedInWindowsUser user;
    user.use_current_process = true;
    return user;
}

ImpersonationScope::ImpersonationScope(const SignedInWindowsUser&) {}

ImpersonationScope::~ImpersonationScope() = default;

std::shared_ptr<void> start_process_in_user_session(const SignedInWindowsUser&, const QString& application,
                                                    const QString& arguments, const QString& directory) {
    // Everything the child touches is prepared before fork: after it only async-signal-safe calls run.
    const QByteArray program = QFile::encodeName(application);
    const QByteArray argument = arguments.toLocal8Bit();
    const QByteArray folder = QFile::encodeName(directory);
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(argument.constData()), nullptr};

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return {};
    }
    if (pid == 0) {
        ::setsid();
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
        }
        // No inherited descriptors beyond the standard three.
        ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int failure = 0;
        if (::chdir(folder.constData()) == 0) {
            ::execv(program.constData(), argv);
        }
        failure = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(report[1]);

    // The child is ours until it is reaped, so its pid cannot be reused before the pidfd is opened.
    // glibc's pidfd_open declaration lacks C linkage in C++, so call the system call directly.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int failure = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0 || pidfd < 0) {
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        ::waitpid(pid, nullptr, 0);
        return {};
    }
    return std::shared_ptr<void>(new HelperProcess{pid, pidfd}, &close_helper_process);
}

bool process_running(const std::shared_ptr<void>& process) {
    if (!process) {
        return false;
    }
    auto* helper = static_cast<HelperProcess*>(process.get());
    pollfd entry{helper->pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return true;
    }
    // Ended: reap it so no zombie stays behind (a second call finds nothing to reap).
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(helper->pidfd), &info, WEXITED | WNOHANG);
    return false;
}

bool program_in_use(const QString& program_path) {
    const QByteArray wanted = QFile::encodeName(QFileInfo(program_path).canonicalFilePath());
    if (wanted.isEmpty()) {
        return false;
    }
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::vector<char> target(PATH_MAX + 1);
    for (const QString& pid : pids) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric) {
            continue;
        }
        const QByteArray link = QByteArrayLiteral("/proc/") + pid.toLatin1() + QByteArrayLiteral("/exe");
        const ssize_t length = ::readlink(link.constData(), target.data(), PATH_MAX);
        if (length > 0 && QByteArray(target.data(), length) == wanted) {
            return true;
        }
    }
    return false;
}

bool prepare_staging_root(const QString& staging_root) {
    const QByteArray path = QFile::encodeName(staging_root);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) {
        if (errno != ENOENT) {
            return false;
        }
        const QString parent = QFileInfo(staging_root).absolutePath();
        if (!make_private_directory(QFile::encodeName(parent).toStdString())) {
            return false;
        }
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (::lstat(path.constData(), &info) != 0) {
            return false;
        }
    }
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace zorvan::desktop::windows_update_detail
