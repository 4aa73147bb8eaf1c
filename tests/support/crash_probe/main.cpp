// zorvanta-crash-probe --base D --name N --version V [--handler H] [--action A]...
// Prints each set-up status as one JSON line, then runs the actions in order:
// setup-again (with other arguments), dump-now, segv, abort.

#include "desktop_client/crash_dumps/desktop_crash_dump.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void print_status(const zorvan::desktop::CrashDumpStatus& status) {
    const QJsonObject object{{"enabled", status.enabled},
                             {"database_path", status.database_path},
                             {"handler_path", status.handler_path},
                             {"error", status.error}};
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// An unmapped, aligned, non-null address: a real fault that the undefined-behaviour checks
// of the sanitizer build do not stop first.
[[gnu::noinline]] void crash_by_bad_write() {
    volatile int* volatile target = reinterpret_cast<volatile int*>(std::uintptr_t{16});
    *target = 42;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption base("base", "", "dir");
    const QCommandLineOption name("name", "", "name", "agent");
    const QCommandLineOption version("version", "", "version", "2.3.4");
    const QCommandLineOption handler("handler", "", "path");
    const QCommandLineOption action("action", "", "action");
    parser.addOptions({base, name, version, handler, action});
    parser.process(app);

    print_status(zorvan::desktop::setup_crash_dumps(parser.value(base), parser.value(name), parser.value(version),
                                                    parser.value(handler)));
    for (const QString& step : parser.values(action)) {
        if (step == "setup-again") {
            print_status(zorvan::desktop::setup_crash_dumps(parser.value(base) + "/other", "other", "9.9.9", ""));
        } else if (step == "dump-now") {
            std::printf("dump_now=%s\n", zorvan::desktop::write_crash_dump_now() ? "true" : "false");
            std::fflush(stdout);
        } else if (step == "segv") {
            crash_by_bad_write();
        } else if (step == "abort") {
            std::abort();
        }
    }
    std::printf("still_running\n");
    std::fflush(stdout);
    return 0;
}
