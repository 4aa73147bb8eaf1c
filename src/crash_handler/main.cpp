// zorvanta-crash-handler --database=D --metrics-dir=M --url=U --client-fd=N [--annotation=k=v]...
// Serves the one process that started it: writes a report for each message on the socket and
// ends when that process closes it.

#include "crash_handler/crash_report_writer.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using zorvan::desktop::crash_dump::CrashMessage;

bool read_all(int fd, void* data, std::size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool send_byte(int fd, char byte) {
    return ::write(fd, &byte, 1) == 1;
}

zorvan::crash_handler::HandlerOptions parse_options(const QStringList& arguments) {
    zorvan::crash_handler::HandlerOptions options;
    for (const QString& argument : arguments) {
        const QString value = argument.section(QLatin1Char('='), 1);
        if (argument.startsWith(QLatin1String("--database="))) {
            options.database_path = value;
        } else if (argument.startsWith(QLatin1String("--metrics-dir="))) {
            options.metrics_path = value;
        } else if (argument.startsWith(QLatin1String("--url="))) {
            options.upload_url = value;
        } else if (argument.startsWith(QLatin1String("--client-fd="))) {
            options.client_fd = value.toInt();
        } else if (argument.startsWith(QLatin1String("--annotation="))) {
            options.annotations.append({value.section(QLatin1Char('='), 0, 0), value.section(QLatin1Char('='), 1)});
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    // The watched program's terminal signals are not ours: we end when it closes the socket.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // Everything this program writes goes into the user's private crash database.
    ::umask(077);
    QCoreApplication app(argc, argv);
    const auto options = parse_options(app.arguments().mid(1));
    if (options.client_fd < 0 || options.database_path.isEmpty()) {
        return 2;
    }
    zorvan::crash_handler::write_handler_metrics(options);
    if (!send_byte(options.client_fd, zorvan::desktop::crash_dump::kHandlerReadyByte)) {
        return 1;
    }
    CrashMessage message;
    while (read_all(options.client_fd, &message, sizeof message)) {
        if (message.magic != zorvan::desktop::crash_dump::kCrashMessageMagic ||
            message.version != zorvan::desktop::crash_dump::kCrashMessageVersion) {
            return 1;
        }
        zorvan::crash_handler::write_crash_report(options, message);
        send_byte(options.client_fd, zorvan::desktop::crash_dump::kReportWrittenByte);
    }
    return 0;
}
