// /proc and pidfd behind the process scan: names from the exe link (else comm), sessions from
// sessionid, users as effective uids, waits by polling the pidfd.

#include "desktop_app/windows_update_helper/product_processes.h"

#include "desktop_app/windows_update_helper/update_helper_names.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zorvan::desktop::update_helper {

namespace {

// What the kernel keeps of a program name (comm).
constexpr int kKernelNameBytes = 15;
// sessionid when the kernel keeps no login sessions (no audit): every process is in this one.
constexpr std::uint32_t kUnsetSession = 4294967295u;

QByteArray proc_path(std::uint32_t pid, const char* entry)
{
    return QByteArrayLiteral("/proc/") + QByteArray::number(pid) + '/' + entry;
}

// The whole small /proc file, or none with errno in *error.
std::optional<QByteArray> read_proc_file(const QByteArray& path, int* error)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    QByteArray content;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        content.append(chunk, got);
    }
    ::close(fd);
    return content;
}

std::optional<QString> read_link(const QByteArray& path, int* error)
{
    QByteArray target(PATH_MAX + 1, Qt::Uninitialized);
    const ssize_t length = ::readlink(path.constData(), target.data(), PATH_MAX);
    if (length <= 0) {
        *error = length < 0 ? errno : ENOENT;
        return std::nullopt;
    }
    return QFile::decodeName(target.left(length));
}

// A program whose file was replaced while it runs (Windows would have refused the replacement) still
// belongs to the installation it was started from.
std::optional<QString> read_executable_link(std::uint32_t pid, int* error)
{
    static const QString kReplacedSuffix = QStringLiteral(" (deleted)");
    std::optional<QString> path = read_link(proc_path(pid, "exe"), error);
    if (path && path->endsWith(kReplacedSuffix)) {
        path->chop(kReplacedSuffix.size());
    }
    return path;
}

std::optional<std::uint32_t> session_from(const QByteArray& path, int* error)
{
    int read_error = 0;
    const std::optional<QByteArray> text = read_proc_file(path, &read_error);
    if (!text) {
        // A kernel without login sessions has no sessionid file: one session for everyone.
        if (read_error == ENOENT && QFileInfo::exists(QFile::decodeName(path.left(path.lastIndexOf('/'))))) {
            return kUnsetSession;
        }
        *error = read_error;
        return std::nullopt;
    }
    bool ok = false;
    const std::uint32_t value = text->trimmed().toUInt(&ok);
    if (!ok) {
        *error = EINVAL;
        return std::nullopt;
    }
    return value;
}

bool poll_ended(int pidfd, int timeout_ms)
{
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

} // namespace

ProcessHandle::ProcessHandle(int pidfd) : pidfd_(pidfd) {}

ProcessHandle::~ProcessHandle()
{
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

bool ProductProcess::is_running() const
{
    pollfd entry{handle ? handle->pidfd() : -1, POLLIN, 0};
    if (entry.fd < 0) {
        return false;
    }
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

bool ProductProcess::wait_for_exit(int timeout_ms) const
{
    return handle && handle->pidfd() >= 0 && poll_ended(handle->pidfd(), timeout_ms);
}

std::optional<std::vector<std::uint32_t>> ProcessInformation::snapshot()
{
    QDir proc(QStringLiteral("/proc"));
    if (!proc.exists()) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> pids;
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        bool numeric = false;
        const std::uint32_t pid = entry.toUInt(&numeric);
        if (numeric) {
            pids.push_back(pid);
        }
    }
    return pids;
}

std::optional<std::uint32_t> ProcessInformation::own_session()
{
    int error = 0;
    return session_from(QByteArrayLiteral("/proc/self/sessionid"), &error);
}

std::optional<std::uint32_t> ProcessInformation::own_user()
{
    return static_cast<std::uint32_t>(::geteuid());
}

QString ProcessInformation::name(std::uint32_t pid)
{
    int error = 0;
    if (const std::optional<QString> path = read_executable_link(pid, &error)) {
        return QFileInfo(*path).fileName();
    }
    const std::optional<QByteArray> comm = read_proc_file(proc_path(pid, "comm"), &error);
    if (!comm) {
        return {};
    }
    const QByteArray kept = comm->trimmed();
    for (const char* known : {kDesktopProgramName, kAgentProgramName, kCrashHandlerProgramName}) {
        if (kept == QByteArray(known).left(kKernelNameBytes)) {
            return QString::fromLatin1(known);
        }
    }
    return QString::fromLocal8Bit(kept);
}

std::optional<std::uint32_t> ProcessInformation::session(std::uint32_t pid, int* error)
{
    return session_from(proc_path(pid, "sessionid"), error);
}

std::shared_ptr<ProcessHandle> ProcessInformation::open(std::uint32_t pid, int* error)
{
    // glibc's pidfd_open declaration lacks C linkage in C++, so call the system call directly.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
        *error = errno;
        return {};
    }
    return std::make_shared<ProcessHandle>(pidfd);
}

std::optional<QString> ProcessInformation::image_path(std::uint32_t pid, int* error)
{
    return read_executable_link(pid, error);
}

std::optional<std::uint32_t> ProcessInformation::user(std::uint32_t pid)
{
    int error = 0;
    const std::optional<QByteArray> status = read_proc_file(proc_path(pid, "status"), &error);
    if (!status) {
        return std::nullopt;
    }
    for (const QByteArray& line : status->split('\n')) {
        if (line.startsWith("Uid:")) {
            // Real, effective, saved, file system.
            const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
            bool ok = false;
            const std::uint32_t effective = ids.size() > 1 ? ids.at(1).toUInt(&ok) : 0;
            return ok ? std::optional<std::uint32_t>(effective) : std::nullopt;
        }
    }
    return std::nullopt;
}

ProcessInformation& system_process_information()
{
    static ProcessInformation information;
    return information;
}

void close_windows_of_process(const ProductProcess& process)
{
    if (process.is_running()) {
        ::syscall(SYS_pidfd_send_signal, process.handle->pidfd(), SIGTERM, nullptr, 0);
    }
}

} // namespace zorvan::desktop::update_helper
