#include "support/test_support.h"

#include <csignal>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvan::test_support {

namespace {

// How long one pass of the event loop may run before the predicate is checked again.
constexpr int kEventSliceMs = 5;
// Rounds of delivery in drain_events; each round catches what the one before posted.
constexpr int kDrainRounds = 5;

} // namespace

bool wait_until(const std::function<bool()>& predicate, int timeout_ms, int poll_interval_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!predicate()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
        // processEvents returns at once when nothing is queued; the pause keeps a wait on another
        // thread or process from taking a whole core.
        QThread::msleep(static_cast<unsigned long>(std::max(0, poll_interval_ms)));
    }
    return true;
}

void spin_for(int ms) {
    wait_until([] { return false; }, ms);
}

void drain_events() {
    for (int round = 0; round < kDrainRounds; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

bool write_file(const QString& path, const QByteArray& bytes) {
    const QString folder = QFileInfo(path).absolutePath();
    QFile file(path);
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        ADD_FAILURE() << "could not write " << path.toStdString();
        return false;
    }
    return true;
}

std::optional<QByteArray> read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

QString read_text(const QString& path) {
    return QString::fromUtf8(read_file(path).value_or(QByteArray()));
}

ScopedRuntimeFolder::ScopedRuntimeFolder()
    : previous_(qgetenv("XDG_RUNTIME_DIR")), had_previous_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
    QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
}

ScopedRuntimeFolder::~ScopedRuntimeFolder() {
    if (had_previous_) {
        qputenv("XDG_RUNTIME_DIR", previous_);
    } else {
        qunsetenv("XDG_RUNTIME_DIR");
    }
}

bool signal_process(qint64 pid, int signal_number) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), signal_number) == 0;
}

} // namespace zorvan::test_support
