#include "desktop_app/windows_update_helper/setup_interaction.h"

#include <QByteArray>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zorvan::desktop::update_helper {

void show_setup_message(const QString& text)
{
    std::fprintf(stderr, "Zorvanta setup: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

bool start_program_detached(const QString& program, const QStringList& arguments, const QString& directory)
{
    // Everything the children touch is prepared before fork: after it only async-signal-safe calls run.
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
    const QByteArray folder = QFile::encodeName(directory);

    // A pipe reports exec failure; the middle child exits at once so the program is nobody's child.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (middle == 0) {
        ::close(report[0]);
        if (::fork() != 0) {
            ::_exit(0);
        }
        ::setsid();
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
        }
        ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (folder.isEmpty() || ::chdir(folder.constData()) == 0) {
            ::execv(argv[0], argv.data());
        }
        const int failure = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(report[1]);
    int failure = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    ::waitpid(middle, nullptr, 0);
    return got == 0;
}

bool open_in_browser(const QString& url)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    return !opener.isEmpty() && start_program_detached(opener, {url}, QString());
}

} // namespace zorvan::desktop::update_helper
