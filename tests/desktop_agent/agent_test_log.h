#pragma once

// The test binary's one file logger (at DEBUG) and a way to read the lines written since the
// previous read, once the writer thread has caught up.

#include "core/logger.h"
#include "core/logging.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace zorvan::desktop::agent_test {

inline QString test_log_path() {
    static const QString path = [] {
        const QString directory = QDir::temp().filePath(QString("zv-desktop-agent-tests-%1").arg(::getpid()));
        QDir(directory).removeRecursively();
        Logger::configure("desktop_agent_tests", LogLevel::Debug, 64 * 1024 * 1024, 2,
                          QFile::encodeName(directory).toStdString(), false);
        return directory + "/desktop_agent_tests.log";
    }();
    return path;
}

// Lines logged since the last call (or since start), excluding the markers themselves.
inline QStringList take_log_lines() {
    static int markers = 0;
    static qsizetype consumed = 0;
    const QString path = test_log_path();
    const QString marker = QString("desktop_agent_tests marker %1").arg(++markers);
    ZV_LOG_WARNING("{}", marker);
    QString text;
    qsizetype at = -1;
    const bool logged = test_support::wait_until(
        [&] {
            text = test_support::read_text(path);
            at = text.indexOf(marker, consumed);
            return at >= 0;
        },
        10000, 2);
    if (!logged) {
        return {};
    }
    QStringList lines;
    for (const QString& line : text.mid(consumed, at - consumed).split('\n')) {
        if (!line.isEmpty() && !line.contains("desktop_agent_tests marker")) {
            lines << line;
        }
    }
    consumed = at + marker.size();
    return lines;
}

inline QStringList lines_containing(const QStringList& lines, const QString& needle) {
    QStringList found;
    for (const QString& line : lines) {
        if (line.contains(needle)) {
            found << line;
        }
    }
    return found;
}

} // namespace zorvan::desktop::agent_test
