#pragma once

// What every test binary needs around real time, real files and the Qt event loop: bounded
// waits that keep the calling thread's events moving, event draining, and scratch files and
// folders that clean up after themselves.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <optional>

namespace zorvan::test_support {

// Runs the calling thread's events until `predicate` holds; false once `timeout_ms` passed
// without it. The predicate is checked every `poll_interval_ms` at the latest, so it may also
// read state another thread or process changes.
bool wait_until(const std::function<bool()>& predicate, int timeout_ms = 5000, int poll_interval_ms = 1);

// Runs the calling thread's events for `ms` milliseconds.
void spin_for(int ms);

// Delivers what is already queued for the calling thread, including deferred deletes, a few
// rounds deep so that events posted by those events are delivered too.
void drain_events();

// Sends `signal_number` to the process `pid`; false without sending for a pid of 0 or less, which
// `kill` would take as this process's whole group (a child that has already ended reports pid 0).
bool signal_process(qint64 pid, int signal_number);

// Writes `bytes` to `path`, replacing what was there and creating missing parent folders.
// Records a test failure and returns false when it cannot.
bool write_file(const QString& path, const QByteArray& bytes);

// The whole file, or nothing when it cannot be read.
std::optional<QByteArray> read_file(const QString& path);

// The file as UTF-8 text; empty when it cannot be read.
QString read_text(const QString& path);

// A fresh private (0700) folder set as XDG_RUNTIME_DIR, where local sockets live, while the
// object lives; the earlier value comes back afterwards.
class ScopedRuntimeFolder {
public:
    ScopedRuntimeFolder();
    ~ScopedRuntimeFolder();
    ScopedRuntimeFolder(const ScopedRuntimeFolder&) = delete;
    ScopedRuntimeFolder& operator=(const ScopedRuntimeFolder&) = delete;

    bool valid() const { return dir_.isValid(); }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
    bool had_previous_ = false;
};

} // namespace zorvan::test_support
