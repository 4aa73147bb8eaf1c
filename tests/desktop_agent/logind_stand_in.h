#pragma once

// A private D-Bus daemon on which the test owns "org.freedesktop.login1": programs started with
// DBUS_SYSTEM_BUS_ADDRESS set to its address take it for the system bus and its logind.

#include "support/test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

namespace zorvan::desktop::agent_test {

inline const QString kLogindService = QStringLiteral("org.freedesktop.login1");
inline const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
inline const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

using zorvan::test_support::wait_until;

// How long the bus tests wait for a program or the bus to answer.
inline constexpr int kBusWaitMs = 20000;

// Answers Inhibit with the write end of a pipe, as logind does, and keeps the read end to see
// when the caller lets go; sends PrepareForSleep on request.
class LogindStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    explicit LogindStandIn(QDBusConnection bus) : bus_(std::move(bus)) {}
    ~LogindStandIn() override {
        if (read_end_ >= 0) {
            ::close(read_end_);
        }
    }

    int inhibit_calls = 0;
    QStringList last_arguments;

    // True once every copy of the handed-out write end is closed.
    bool lock_released() const {
        char byte = 0;
        return read_end_ >= 0 && ::read(read_end_, &byte, 1) == 0;
    }

    void send_prepare_for_sleep(bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(kLogindPath, kLogindManager, "PrepareForSleep");
        signal << start;
        bus_.send(signal);
    }

    // Sent once the caller's Inhibit call has returned: two signals queued while a blocking call
    // is still in progress may reach the caller out of order, which real logind never does.
    void send_sleep_cycle() {
        send_prepare_for_sleep(true);
        send_prepare_for_sleep(false);
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        ++inhibit_calls;
        last_arguments = {what, who, why, mode};
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return {};
        }
        read_end_ = fds[0];
        QDBusUnixFileDescriptor lock(fds[1]); // holds its own duplicate
        ::close(fds[1]);
        return lock;
    }

private:
    QDBusConnection bus_;
    int read_end_ = -1;
};

// The daemon and, once started, a logind stand-in registered on it.
class PrivateLogindBus {
public:
    explicit PrivateLogindBus(QString connection_name) : connection_name_(std::move(connection_name)) {}
    ~PrivateLogindBus() {
        if (logind_) {
            QDBusConnection bus = QDBusConnection::connectToBus(address_, connection_name_);
            bus.unregisterService(kLogindService);
            logind_.reset();
            QDBusConnection::disconnectFromBus(connection_name_);
        }
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            daemon_.waitForFinished(5000);
        }
    }

    static bool available() { return !QStandardPaths::findExecutable("dbus-daemon").isEmpty(); }

    // Empty text when it started; otherwise what went wrong.
    QString start() {
        daemon_.start(QStandardPaths::findExecutable("dbus-daemon"),
                      {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!daemon_.waitForStarted() || !wait_until([&] { return daemon_.canReadLine(); }, 10000)) {
            return "dbus-daemon did not start";
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        QDBusConnection bus = QDBusConnection::connectToBus(address_, connection_name_);
        if (!bus.isConnected()) {
            return "no connection to the private bus";
        }
        logind_ = std::make_unique<LogindStandIn>(bus);
        if (!bus.registerObject(kLogindPath, logind_.get(), QDBusConnection::ExportAllSlots) ||
            !bus.registerService(kLogindService)) {
            return "the logind name could not be registered";
        }
        return {};
    }

    const QString& address() const { return address_; }
    LogindStandIn& logind() { return *logind_; }

private:
    QString connection_name_;
    QProcess daemon_;
    QString address_;
    std::unique_ptr<LogindStandIn> logind_;
};

} // namespace zorvan::desktop::agent_test
