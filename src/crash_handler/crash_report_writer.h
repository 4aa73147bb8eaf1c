#pragma once

// Turns one message of a watched process into a JSON report in the crash-report database.

#include "desktop_client/crash_dumps/desktop_crash_dump_protocol.h"

#include <QList>
#include <QString>

#include <utility>

namespace zorvan::crash_handler {

struct HandlerOptions {
    QString database_path;
    QString metrics_path;
    QString upload_url;
    int client_fd = -1;
    QList<std::pair<QString, QString>> annotations;
};

// Records that the handler runs, for whoever inspects the database.
bool write_handler_metrics(const HandlerOptions& options);
// Writes the report; returns its path, empty on failure.
QString write_crash_report(const HandlerOptions& options, const desktop::crash_dump::CrashMessage& message);

} // namespace zorvan::crash_handler
