#pragma once

// A desktop keyring of the tests' own: a private session bus (dbus-daemon, with no service
// activation, so a keyring that is stopped stays away) and Debian's gnome-keyring-daemon on it,
// its login keyring created and unlocked with a test password, in a temporary home.

#include "desktop_client/credentials/secret_service_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <memory>

#include <sys/prctl.h>

namespace zorvan::test_support {

class PrivateKeyring {
public:
    static constexpr const char* kPassword = "zorvanta-test-keyring-password";
    static constexpr int kStartTimeoutMs = 10000;

    PrivateKeyring() {
        for (QProcess* process : {&bus_, &keyring_}) {
            // The daemons never outlive the test process, even when it crashes.
            process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        }
    }
    ~PrivateKeyring() {
        stop_keyring();
        if (bus_.state() != QProcess::NotRunning) {
            bus_.kill();
            bus_.waitForFinished(5000);
        }
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Both programs are there to run.
    static QString missing_programs() {
        for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
            if (QStandardPaths::findExecutable(program).isEmpty()) {
                return QStringLiteral("%1 is not installed").arg(program);
            }
        }
        return {};
    }

    // Empty when the bus and the unlocked keyring are up; otherwise what went wrong. Points this
    // process's session bus at the private one.
    QString start() {
        if (const QString missing = missing_programs(); !missing.isEmpty()) {
            return missing;
        }
        if (!dir_.isValid()) {
            return QStringLiteral("no temporary folder");
        }
        for (const char* name : {"runtime", "data", "home"}) {
            QDir(dir_.path()).mkpath(name);
        }
        QFile::setPermissions(path("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile config(path("bus.conf"));
        if (!config.open(QIODevice::WriteOnly)) {
            return QStringLiteral("the bus configuration could not be written");
        }
        config.write(QStringLiteral(
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                         .arg(path("runtime"))
                         .toUtf8());
        config.close();
        bus_.start(QStandardPaths::findExecutable("dbus-daemon"),
                   {"--config-file=" + path("bus.conf"), "--nofork", "--nopidfile", "--print-address=1"});
        if (!bus_.waitForStarted(kStartTimeoutMs) || !wait_until([&] { return bus_.canReadLine() || (bus_.waitForReadyRead(50) && bus_.canReadLine()); })) {
            return QStringLiteral("dbus-daemon did not start");
        }
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
        return start_keyring();
    }

    // (Re)starts the keyring daemon on the running bus; the login keyring is unlocked again.
    QString start_keyring() {
        keyring_.setProcessEnvironment(environment(QProcessEnvironment::systemEnvironment()));
        keyring_.setStandardOutputFile(QProcess::nullDevice());
        keyring_.setStandardErrorFile(QProcess::nullDevice());
        keyring_.start(QStandardPaths::findExecutable("gnome-keyring-daemon"),
                       {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring_.waitForStarted(kStartTimeoutMs)) {
            return QStringLiteral("gnome-keyring-daemon did not start");
        }
        keyring_.write(kPassword);
        // No event loop runs here: push the password out before closing its pipe.
        keyring_.waitForBytesWritten(kStartTimeoutMs);
        keyring_.closeWriteChannel();
        if (!wait_until([] { return desktop::secret_service_reachable(1000); })) {
            return QStringLiteral("gnome-keyring-daemon did not take org.freedesktop.secrets (%1)")
                .arg(keyring_.state() == QProcess::Running ? QStringLiteral("running")
                                                             : QStringLiteral("exit %1").arg(keyring_.exitCode()));
        }
        return {};
    }

    // The keyring goes away; the bus stays.
    void stop_keyring() {
        if (keyring_.state() != QProcess::NotRunning) {
            keyring_.kill();
            keyring_.waitForFinished(5000);
        }
    }

    // The keyring stops answering without going away.
    void pause() {
        const qint64 pid = keyring_.processId();
        if (pid <= 0) {
            return;  // never 0: that would signal the whole process group
        }
        ::kill(static_cast<pid_t>(pid), SIGSTOP);
        // The signal lands asynchronously: wait until the daemon really is stopped.
        wait_until([pid] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly)) {
                return false;
            }
            const QByteArray text = stat.readAll();
            const qsizetype end = text.lastIndexOf(')');
            return end > 0 && text.mid(end + 2, 1) == "T";
        });
    }
    void resume() {
        if (keyring_.processId() > 0) {
            test_support::signal_process(keyring_.processId(), SIGCONT);
        }
    }

    // `base` with the private bus and the keyring's own folders.
    QProcessEnvironment environment(QProcessEnvironment base) const {
        base.insert("DBUS_SESSION_BUS_ADDRESS", address_);
        base.insert("XDG_RUNTIME_DIR", path("runtime"));
        base.insert("XDG_DATA_HOME", path("data"));
        base.insert("HOME", path("home"));
        base.remove("GNOME_KEYRING_CONTROL");
        return base;
    }

    const QString& address() const { return address_; }
    QString path(const QString& relative) const { return dir_.path() + "/" + relative; }

private:
    template <typename Condition>
    static bool wait_until(Condition condition) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kStartTimeoutMs) {
            if (condition()) {
                return true;
            }
            QThread::msleep(20);
        }
        return false;
    }

    QTemporaryDir dir_;
    QProcess bus_;
    QProcess keyring_;
    QString address_;
};

// One keyring for the whole test process: the process's session bus connection (GLib keeps one)
// binds to the first bus it sees. Started on first use, stopped when the tests end.
class SharedKeyring : public ::testing::Environment {
public:
    // The running keyring, or null with `why` set when it cannot start here.
    static PrivateKeyring* get(QString* why) {
        static QString failure;
        if (keyring() == nullptr && failure.isEmpty()) {
            // Stores that make_secure_store hands this process keep using the files: the
            // choice is made before the private bus exists.
            desktop::secure_store_backend(3500);
            keyring() = std::make_unique<PrivateKeyring>();
            failure = keyring()->start();
            if (!failure.isEmpty()) {
                keyring().reset();
            }
        }
        *why = failure;
        return keyring().get();
    }

    void TearDown() override { keyring().reset(); }

private:
    static std::unique_ptr<PrivateKeyring>& keyring() {
        static std::unique_ptr<PrivateKeyring> instance;
        return instance;
    }
};

inline ::testing::Environment* const kSharedKeyringEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedKeyring);

} // namespace zorvan::test_support
