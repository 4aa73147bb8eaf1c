// zv_desktop_app_probe run <entry-url> [application arguments...]
//   runs the whole start-up with that entry file and exits with its code.
// zv_desktop_app_probe messages <log-dir> <debug 0|1> [fatal]
//   routes one Qt message of each kind into a fresh log; with "fatal", ends on a fatal message.

#include "core/logger.h"
#include "desktop_app/desktop_app_startup.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QUrl>

#include <cstring>
#include <vector>

Q_LOGGING_CATEGORY(probe_category, "zv.probe")

namespace {

int route_messages(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool debug = std::strcmp(argv[3], "1") == 0;
    zorvan::init_logger("ZorvantaDesktop", argv[2], debug, 20971520);
    zorvan::desktop::install_desktop_message_handler();
    QLoggingCategory::setFilterRules("zv.probe.debug=true");
    qCDebug(probe_category) << "debug line";
    qCInfo(probe_category) << "info line";
    qCWarning(probe_category) << "warning line";
    qCCritical(probe_category) << "critical line";
    const QMessageLogContext no_category;
    zorvan::desktop::desktop_qt_message_handler(QtWarningMsg, no_category, "uncategorised line");
    if (argc > 4 && std::strcmp(argv[4], "fatal") == 0) {
        qFatal("fatal line");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "messages") == 0) {
        return route_messages(argc, argv);
    }
    if (argc < 3 || std::strcmp(argv[1], "run") != 0) {
        return 2;
    }
    // The application sees its own name and the arguments after the entry.
    std::vector<char*> arguments{argv[0]};
    for (int i = 3; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    int count = static_cast<int>(arguments.size()) - 1;
    return zorvan::desktop::run_desktop_app(count, arguments.data(), QUrl(QString::fromLocal8Bit(argv[2])));
}
