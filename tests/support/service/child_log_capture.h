#pragma once

// Log lines of one test, captured in a child run of the test binary: the logger is
// process-wide and configured once, so the lines are written by a fresh process that runs
// only the named test with its logger in a temporary folder.

#include "core/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace zorvan::test_support {

inline const char* kChildLogDirVariable = "ZV_TEST_CHILD_LOG_DIR";

// True inside the child run; starts its logger (debug on) in the parent's folder.
inline bool start_child_logger() {
    if (!qEnvironmentVariableIsSet(kChildLogDirVariable)) {
        return false;
    }
    zorvan::init_logger("child", qEnvironmentVariable(kChildLogDirVariable).toStdString(), true, 20u << 20);
    return true;
}

// Runs `test_name` (Suite.Test) in a child and returns everything it logged.
inline QString capture_child_log(const QString& test_name) {
    QTemporaryDir folder;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildLogDirVariable), folder.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test_name});
    child.waitForFinished(60000);
    QString text;
    for (const QString& name : QDir(folder.path()).entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly)) {
            text += QString::fromUtf8(file.readAll());
        }
    }
    return text;
}

} // namespace zorvan::test_support
