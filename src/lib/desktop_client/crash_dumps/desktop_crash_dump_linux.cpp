// Linux layer of the crash-dump set-up: the report database folders, the handler process and
// the in-process signal hook that hands a crashing thread's state to the handler.

#include "desktop_client/crash_dumps/desktop_crash_dump_database.h"
#include "desktop_client/crash_dumps/desktop_crash_dump_protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

namespace zorvan::desktop::crash_dump {

namespace {

const QString kPendingSet = QStringLiteral("pending");
const QString kCompletedSet = QStringLiteral("completed");
const QString kNewSet = QStringLiteral("new");
const QString kSettingsFile = QStringLiteral("settings.json");
constexpr int kHandlerReadyTimeoutMs = 5000;
constexpr int kReportWrittenTimeoutMs = 10000;
constexpr int kChildSocketFloor = 10;
constexpr std::size_t kAlternateStackBytes = 256 * 1024;

constexpr int kWatchedSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

// Read by the signal hook, so plain globals set once before the hook is installed.
int g_socket_fd = -1;
std::atomic<int> g_crash_state{0}; // 0 idle, 1 reporting, 2 reported
std::mutex g_dump_now_mutex;

bool write_all(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool wait_for_byte(int fd, char expected, int timeout_ms) {
    pollfd watched{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return false;
    }
    char byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 && byte == expected;
}

void fill_registers(CrashMessage& message, const ucontext_t* context) {
    if (context == nullptr) {
        return;
    }
#if defined(__x86_64__)
    message.register_count = std::min<std::uint32_t>(NGREG, kMaxCrashRegisters);
    for (std::uint32_t i = 0; i < message.register_count; ++i) {
        message.registers[i] = static_cast<std::uint64_t>(context->uc_mcontext.gregs[i]);
    }
#elif defined(__aarch64__)
    message.register_count = kMaxCrashRegisters;
    for (int i = 0; i < 31; ++i) {
        message.registers[i] = context->uc_mcontext.regs[i];
    }
    message.registers[31] = context->uc_mcontext.sp;
#endif
}

// Async-signal-safe: only syscalls, no allocation, no locks.
void on_fatal_signal(int signal_number, siginfo_t* info, void* raw_context) {
    int expected = 0;
    if (g_crash_state.compare_exchange_strong(expected, 1)) {
        CrashMessage message;
        message.pid = static_cast<std::int32_t>(::getpid());
        message.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
        message.signal_number = signal_number;
        message.signal_code = info != nullptr ? info->si_code : 0;
        message.fault_address = info != nullptr ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
        fill_registers(message, static_cast<const ucontext_t*>(raw_context));
        if (g_socket_fd >= 0 && write_all(g_socket_fd, &message, sizeof message)) {
            wait_for_byte(g_socket_fd, kReportWrittenByte, kReportWrittenTimeoutMs);
        }
        g_crash_state.store(2);
    } else {
        // Another thread is being reported: let it finish before this one ends the process.
        while (g_crash_state.load() == 1) {
            const timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // The handler was reset on entry (SA_RESETHAND): a sent signal is raised again, a fault
    // happens again when this returns, and the default action ends the process either way.
    if (info == nullptr || info->si_code <= 0) {
        ::raise(signal_number);
    }
}

void install_signal_hook() {
    // Static storage that exit never frees: the stack stays installed until the process ends, and
    // a signal raised during exit (an abort from a leak check, say) still runs on valid memory.
    alignas(16) static char alternate_stack[kAlternateStackBytes];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kWatchedSignals) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

QDateTime report_creation_time(const QFileInfo& file) {
    // The handler writes a report once and never touches it again.
    return file.lastModified().toUTC();
}

} // namespace

CrashReportDatabase::CrashReportDatabase(QString database_path) : database_path_(std::move(database_path)) {}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::initialize(const QString& database_path) {
    QDir root(database_path);
    for (const QString& set_name : {kPendingSet, kCompletedSet, kNewSet}) {
        if (!root.mkpath(set_name) ||
            !QFile::setPermissions(root.filePath(set_name),
                                   QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
            return nullptr;
        }
    }
    return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(database_path));
}

QString CrashReportDatabase::settings_path() const {
    return QDir(database_path_).filePath(kSettingsFile);
}

bool CrashReportDatabase::set_uploads_enabled(bool enabled) {
    QSaveFile file(settings_path());
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        return false;
    }
    const QByteArray settings =
        QJsonDocument(QJsonObject{{QStringLiteral("uploads_enabled"), enabled}}).toJson(QJsonDocument::Compact);
    return file.write(settings) == settings.size() && file.commit();
}

std::optional<QList<CrashReport>> CrashReportDatabase::reports_in(const QString& set_name) const {
    QDir set(QDir(database_path_).filePath(set_name));
    if (!set.exists()) {
        return std::nullopt;
    }
    QList<CrashReport> reports;
    for (const QFileInfo& file : set.entryInfoList({QStringLiteral("*.json")}, QDir::Files)) {
        reports.append({file.absoluteFilePath(), report_creation_time(file)});
    }
    return reports;
}

std::optional<QList<CrashReport>> CrashReportDatabase::pending_reports() const {
    return reports_in(kPendingSet);
}

std::optional<QList<CrashReport>> CrashReportDatabase::completed_reports() const {
    return reports_in(kCompletedSet);
}

bool CrashReportDatabase::delete_report(const CrashReport& report) {
    return QFile::remove(report.path);
}

void prune_crash_reports(CrashReportDatabase& database, int keep) {
    QList<CrashReport> reports = database.pending_reports().value_or(QList<CrashReport>());
    if (const auto completed = database.completed_reports()) {
        reports.append(*completed);
    }
    std::stable_sort(reports.begin(), reports.end(),
                     [](const CrashReport& a, const CrashReport& b) { return a.creation_time > b.creation_time; });
    for (qsizetype i = keep; i < reports.size(); ++i) {
        database.delete_report(reports[i]);
    }
}

CrashHandlerClient::~CrashHandlerClient() {
    if (socket_fd_ >= 0) {
        ::close(socket_fd_);
    }
}

std::unique_ptr<CrashHandlerClient> CrashHandlerClient::start_handler(
    const QString& handler_path, const QString& database_path, const QString& metrics_path, const QString& url,
    const QList<std::pair<QString, QString>>& annotations, const QStringList& arguments) {
    int sockets[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        return nullptr;
    }
    // Kept above the standard descriptors so the child's dup2 never hits its own number.
    const int child_end = ::fcntl(sockets[1], F_DUPFD_CLOEXEC, kChildSocketFloor);
    ::close(sockets[1]);
    if (child_end < 0) {
        ::close(sockets[0]);
        return nullptr;
    }
    constexpr int kChildSocketFd = 3;

    QList<QByteArray> storage = {handler_path.toLocal8Bit(), "--database=" + database_path.toLocal8Bit(),
                                 "--metrics-dir=" + metrics_path.toLocal8Bit(), "--url=" + url.toUtf8(),
                                 "--client-fd=" + QByteArray::number(kChildSocketFd)};
    for (const auto& [key, value] : annotations) {
        storage.append("--annotation=" + key.toUtf8() + '=' + value.toUtf8());
    }
    for (const QString& argument : arguments) {
        storage.append(argument.toUtf8());
    }
    std::vector<char*> argv;
    for (QByteArray& item : storage) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_end, kChildSocketFd);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, storage.first().constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_end);
    if (spawned != 0 || !wait_for_byte(sockets[0], kHandlerReadyByte, kHandlerReadyTimeoutMs)) {
        ::close(sockets[0]);
        return nullptr;
    }

    std::unique_ptr<CrashHandlerClient> client(new CrashHandlerClient);
    client->socket_fd_ = sockets[0];
    client->handler_pid_ = pid;
    g_socket_fd = sockets[0];
    install_signal_hook();
    return client;
}

bool CrashHandlerClient::dump_without_crash() {
    std::lock_guard lock(g_dump_now_mutex);
    ucontext_t context;
    if (::getcontext(&context) != 0) {
        return false;
    }
    CrashMessage message;
    message.pid = static_cast<std::int32_t>(::getpid());
    message.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    fill_registers(message, &context);
    return write_all(socket_fd_, &message, sizeof message) &&
           wait_for_byte(socket_fd_, kReportWrittenByte, kReportWrittenTimeoutMs);
}

} // namespace zorvan::desktop::crash_dump
