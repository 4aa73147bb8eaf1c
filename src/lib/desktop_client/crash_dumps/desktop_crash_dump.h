#pragma once

// Crash-dump set-up: an out-of-process handler watches the program and writes a report into a
// per-process database under the log directory. Dumps stay on the machine (uploads are off).

#include <QString>

namespace zorvan::desktop {

struct CrashDumpStatus {
    bool enabled = false;
    QString database_path;
    QString handler_path;
    QString error;
};

// Once per process: later calls return the first attempt's status and start nothing.
CrashDumpStatus setup_crash_dumps(const QString& base_dir, const QString& process_name, const QString& version,
                                  const QString& handler_path);
// Writes a report of the running process without ending it; false when crash dumps are off.
bool write_crash_dump_now();

QString crash_dump_database_dir(const QString& base_dir, const QString& process_name);
QString find_crashpad_handler();
QString sanitize_crash_process_name(const QString& name);

} // namespace zorvan::desktop
