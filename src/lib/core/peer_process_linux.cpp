// Linux layer of the peer-process registry: the process on the other end of a
// Unix socket, held through a pidfd so that "the same process is still there"
// cannot be fooled by pid reuse.

#include "core/native_process_memory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

namespace zorvan::process_memory {
namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

QByteArray read_proc_file(std::uint64_t pid, const char* name) {
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.read(64 * 1024);
}

// Field 22 of /proc/<pid>/stat; the command name (field 2) may hold spaces and
// parentheses, so fields are counted after its last ")".
std::optional<std::uint64_t> read_start_time(std::uint64_t pid) {
    const QByteArray stat = read_proc_file(pid, "stat");
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    constexpr int kStartTimeIndexAfterName = 22 - 3;
    if (fields.size() <= kStartTimeIndexAfterName) {
        return std::nullopt;
    }
    bool ok = false;
    const std::uint64_t value = fields.at(kStartTimeIndexAfterName).toULongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

std::optional<std::uint64_t> read_status_number(std::uint64_t pid, const QByteArray& key, int index) {
    for (const QByteArray& line : read_proc_file(pid, "status").split('\n')) {
        if (line.startsWith(key + ':')) {
            const QList<QByteArray> values = line.mid(key.size() + 1).simplified().split(' ');
            bool ok = false;
            const std::uint64_t value = values.value(index).toULongLong(&ok);
            return ok ? std::optional(value) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The login session where the kernel keeps one; none when unreadable.
std::optional<std::uint64_t> read_session_id(std::uint64_t pid) {
    bool ok = false;
    const std::uint64_t value = read_proc_file(pid, "sessionid").trimmed().toULongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

std::optional<ucred> peer_credentials(PipeHandle pipe) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (pipe < 0 || ::getsockopt(static_cast<int>(pipe), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials)) {
        return std::nullopt;
    }
    return credentials;
}

// The pid a pidfd stands for, from its fdinfo ("Pid:" is -1 once it was reaped).
std::optional<std::uint64_t> pidfd_pid(int pidfd) {
    QFile file(QStringLiteral("/proc/self/fdinfo/%1").arg(pidfd));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    for (const QByteArray& line : file.read(16 * 1024).split('\n')) {
        if (line.startsWith("Pid:")) {
            bool ok = false;
            const long long value = line.mid(4).trimmed().toLongLong(&ok);
            return ok && value > 0 ? std::optional(std::uint64_t(value)) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The peer's pidfd as taken at connect time when the kernel offers it, else one
// opened by pid (the pid was read from the same socket just before).
int open_peer_pidfd(PipeHandle pipe, pid_t pid) {
    int pidfd = -1;
    socklen_t size = sizeof(pidfd);
    if (::getsockopt(static_cast<int>(pipe), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        return pidfd;
    }
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::int32_t pidfd_exit_state(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, 0);
    if (ready == 0) {
        return kExitStateRunning;
    }
    if (ready == 1 && (entry.revents & (POLLIN | POLLHUP))) {
        return kExitStateExited;
    }
    return kExitStateUnavailable;
}

class LinuxProcess final : public Process {
public:
    LinuxProcess(int pidfd, ProcessIdentity identity, std::optional<std::uint64_t> session)
        : pidfd_(pidfd), identity_(identity), session_(session) {}
    ~LinuxProcess() override {
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }
    LinuxProcess(const LinuxProcess&) = delete;
    LinuxProcess& operator=(const LinuxProcess&) = delete;

    ProcessIdentity identity() const override { return identity_; }
    std::int32_t exit_state() const override { return pidfd_exit_state(pidfd_); }

    std::optional<std::uint64_t> memory_usage() const override {
        if (!running() || !same_start_time()) {
            return std::nullopt;
        }
        const QList<QByteArray> fields = read_proc_file(identity_.pid, "statm").trimmed().split(' ');
        bool ok = false;
        const std::uint64_t resident_pages = fields.value(1).toULongLong(&ok);
        if (!ok || !running()) {
            return std::nullopt;
        }
        return resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    }

    // Job objects do not exist here: a running process is known to be in none.
    bool is_outside_job() const override { return running(); }
    std::optional<bool> job_membership() const override { return running() ? std::optional(false) : std::nullopt; }

    bool running() const { return exit_state() == kExitStateRunning; }
    bool same_start_time() const { return read_start_time(identity_.pid) == identity_.start_time; }
    const std::optional<std::uint64_t>& session() const { return session_; }

private:
    int pidfd_;
    ProcessIdentity identity_;
    std::optional<std::uint64_t> session_;
};

// Stands in for the Windows token test: the credentials the socket carried at
// connect time must name the process's own current user, and its login session
// must still be the one recorded at capture where the kernel exposes one.
bool token_test(PipeHandle pipe, const LinuxProcess& process) {
    const std::optional<ucred> credentials = peer_credentials(pipe);
    if (!credentials || !process.same_start_time()) {
        return false;
    }
    const std::uint64_t pid = process.identity().pid;
    const std::optional<std::uint64_t> effective_uid = read_status_number(pid, "Uid", 1);
    if (!effective_uid || *effective_uid != credentials->uid) {
        return false;
    }
    if (process.session()) {
        const std::optional<std::uint64_t> session = read_session_id(pid);
        if (!session || *session != *process.session()) {
            return false;
        }
    }
    return process.same_start_time();
}

} // namespace

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

ProcessOpenResult open_named_pipe_client(PipeHandle pipe) {
    const ProcessOpenResult failed{kProcessOpenFailed, nullptr};
    const std::optional<ucred> credentials = peer_credentials(pipe);
    if (!credentials || credentials->pid <= 0) {
        return failed;
    }
    const int pidfd = open_peer_pidfd(pipe, credentials->pid);
    if (pidfd < 0) {
        return failed;
    }
    const auto close_and_fail = [&] {
        ::close(pidfd);
        return failed;
    };
    const std::optional<std::uint64_t> start_time = read_start_time(std::uint64_t(credentials->pid));
    if (!start_time) {
        return close_and_fail();
    }
    const std::optional<std::uint64_t> session = read_session_id(std::uint64_t(credentials->pid));
    if (pidfd_pid(pidfd) != std::uint64_t(credentials->pid) || pidfd_exit_state(pidfd) != kExitStateRunning) {
        return close_and_fail();
    }
    const std::optional<ucred> again = peer_credentials(pipe);
    if (!again || again->pid != credentials->pid) {
        return close_and_fail();
    }
    ProcessIdentity identity;
    identity.pid = std::uint64_t(credentials->pid);
    identity.start_time = *start_time;
    return ProcessOpenResult{kProcessOpened, std::make_shared<LinuxProcess>(pidfd, identity, session)};
}

bool verify_named_pipe_client(PipeHandle pipe, const std::shared_ptr<Process>& process, bool check_token) {
    const auto* linux_process = dynamic_cast<const LinuxProcess*>(process.get());
    if (!linux_process || !linux_process->running()) {
        return false;
    }
    const std::optional<ucred> credentials = peer_credentials(pipe);
    if (!credentials || std::uint64_t(credentials->pid) != linux_process->identity().pid) {
        return false;
    }
    if (!linux_process->running()) {
        return false;
    }
    if (check_token && !token_test(pipe, *linux_process)) {
        return false;
    }
    return linux_process->running();
}

} // namespace zorvan::process_memory
