// The real Linux power backend against a logind stand-in on a private bus: the probe program
// takes its system bus from DBUS_SYSTEM_BUS_ADDRESS, this test owns "org.freedesktop.login1" there.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

// Answers Inhibit with the write end of a pipe, as logind does, and keeps the read end to see
// when the caller lets go; then reports a suspend and a resume.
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

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        ++inhibit_calls;
        last_arguments = {what, who, why, mode};
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return {};
        }
        read_end_ = fds[0];
        QDBusUnixFileDescriptor lock(fds[1]);  // holds its own duplicate
        ::close(fds[1]);
        return lock;
    }

public:
    // Sent once the caller's Inhibit call has returned: two signals queued while a blocking call
    // is still in progress may reach the caller out of order, which real logind never does.
    void send_sleep_cycle() {
        for (const bool start : {true, false}) {
            QDBusMessage signal = QDBusMessage::createSignal(kLogindPath, kManager, "PrepareForSleep");
            signal << start;
            bus_.send(signal);
        }
    }

private:
    QDBusConnection bus_;
    int read_end_ = -1;
};

template <typename Predicate>
bool wait_for(Predicate predicate, int timeout_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!predicate() && timer.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return predicate();
}

TEST(PowerMonitorLogindStandInTest, HoldsOneSleepLockAndRelaysPrepareForSleep) {
    const QString daemon_program = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon_program.isEmpty()) {
        GTEST_SKIP() << "dbus-daemon is not installed";
    }
    QProcess daemon;
    daemon.start(daemon_program, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted());
    ASSERT_TRUE(wait_for([&] { return daemon.canReadLine(); }, 10000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());

    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, "zv-logind-stand-in");
        ASSERT_TRUE(bus.isConnected());
        LogindStandIn logind(bus);
        ASSERT_TRUE(bus.registerObject(kLogindPath, &logind, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService(kLogind));

        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
        probe.setProcessEnvironment(environment);
        probe.start(ZV_POWER_BACKEND_PROBE, {});
        ASSERT_TRUE(probe.waitForStarted());
        QString output;
        const auto read_output = [&] {
            output += QString::fromUtf8(probe.readAllStandardOutput());
            return output.contains("released") || probe.state() == QProcess::NotRunning;
        };
        const auto read_acquired = [&] {
            output += QString::fromUtf8(probe.readAllStandardOutput());
            return output.contains("acquired") || probe.state() == QProcess::NotRunning;
        };
        ASSERT_TRUE(wait_for(read_acquired)) << output.toStdString();
        logind.send_sleep_cycle();
        ASSERT_TRUE(wait_for(read_output)) << output.toStdString();
        EXPECT_TRUE(output.contains("acquired 1 1\n")) << output.toStdString();
        EXPECT_TRUE(output.contains("report 1\nreport 0\n")) << output.toStdString();
        EXPECT_EQ(logind.inhibit_calls, 1);
        ASSERT_EQ(logind.last_arguments.size(), 4);
        EXPECT_EQ(logind.last_arguments[0], "sleep");
        EXPECT_EQ(logind.last_arguments[3], "block");

        // Released while the probe still runs: its descriptor is what held the lock.
        EXPECT_TRUE(wait_for([&] { return logind.lock_released(); }, 5000));
        EXPECT_EQ(probe.state(), QProcess::Running);
        probe.write("done\n");
        probe.closeWriteChannel();
        ASSERT_TRUE(wait_for([&] { return probe.state() == QProcess::NotRunning; }));
        EXPECT_EQ(probe.exitCode(), 0);
        bus.unregisterService(kLogind);
    }
    QDBusConnection::disconnectFromBus("zv-logind-stand-in");
    daemon.terminate();
    daemon.waitForFinished(5000);
}

}  // namespace

#include "power_monitor_logind_stand_in_test.moc"
