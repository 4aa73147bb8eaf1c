#pragma once

// The launch runs inside this test process, as it runs inside the application: this process's
// environment is pointed at temporary XDG folders, its application and organisation are named
// "Zorvanta" as start-up names them (so it and the agents share one credential store), and its
// configuration names the stand-in service. Agents the launch starts inherit all of it.

#include "support/agent_program/agent_program.h"
#include "crypto_hash/crypto_hash.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

namespace zorvan::desktop::launch_test {

using agent_test::AgentHome;

// Makes this process's environment equal to `target` while it lives.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const QProcessEnvironment& target) : saved_(QProcessEnvironment::systemEnvironment()) {
        apply(target);
    }
    ~ScopedEnvironment() { apply(saved_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void apply(const QProcessEnvironment& target) {
        const QProcessEnvironment now = QProcessEnvironment::systemEnvironment();
        for (const QString& name : now.keys()) {
            if (!target.contains(name)) {
                qunsetenv(name.toLocal8Bit().constData());
            }
        }
        for (const QString& name : target.keys()) {
            qputenv(name.toLocal8Bit().constData(), target.value(name).toLocal8Bit());
        }
    }

    QProcessEnvironment saved_;
};

class ScopedApplicationNames {
public:
    ScopedApplicationNames()
        : organization_(QCoreApplication::organizationName()), application_(QCoreApplication::applicationName()) {
        QCoreApplication::setOrganizationName("Zorvanta");
        QCoreApplication::setApplicationName("Zorvanta");
    }
    ~ScopedApplicationNames() {
        QCoreApplication::setOrganizationName(organization_);
        QCoreApplication::setApplicationName(application_);
    }

private:
    QString organization_;
    QString application_;
};

// What /proc shows of a running process.
struct ProcessView {
    QString executable;
    QString working_directory;
    QStringList arguments; // without the program
    QStringList streams;   // targets of descriptors 0, 1 and 2
};

inline ProcessView view_process(qint64 pid) {
    const QString base = QStringLiteral("/proc/%1/").arg(pid);
    ProcessView view;
    view.executable = QFileInfo(base + "exe").symLinkTarget();
    view.working_directory = QFileInfo(base + "cwd").symLinkTarget();
    QStringList words = agent_test::read_text(base + "cmdline").split(QChar('\0'));
    if (!words.isEmpty() && words.last().isEmpty()) {
        words.removeLast();
    }
    view.arguments = words.mid(1);
    for (int fd = 0; fd < 3; ++fd) {
        view.streams << QFileInfo(base + QStringLiteral("fd/%1").arg(fd)).symLinkTarget();
    }
    return view;
}

inline qint64 parent_pid(qint64 pid) {
    const QString stat = agent_test::read_text(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 ? 0 : stat.mid(close + 2).section(' ', 1, 1).toLongLong();
}

// Gone, or a zombie waiting for whoever adopted it.
inline bool process_gone(qint64 pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return true;
    }
    const QString stat = agent_test::read_text(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) == "Z";
}

inline bool wait_until_gone(qint64 pid, int timeout_ms) {
    return test_support::wait_until([pid] { return process_gone(pid); }, timeout_ms, 10);
}

// SIGTERM, then SIGKILL when it has not gone in time. True when the stop was orderly.
inline bool stop_process(qint64 pid) {
    if (pid <= 0 || process_gone(pid)) {
        return true;
    }
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (wait_until_gone(pid, 20000)) {
        return true;
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    wait_until_gone(pid, 5000);
    return false;
}

// Pids of the processes whose command line holds `needle`.
inline QList<qint64> processes_mentioning(const QString& needle) {
    QList<qint64> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && pid != QCoreApplication::applicationPid() &&
            agent_test::read_text("/proc/" + entry + "/cmdline").contains(needle) && !process_gone(pid)) {
            found << pid;
        }
    }
    return found;
}

// One profile of a desktop installation in temporary folders, with the configuration written
// and the IPC key in the credential store.
class LaunchScene {
public:
    explicit LaunchScene(const QUrl& service_url)
        : environment_(agent_environment()), config_path_(home_.path("desktop-config.json")) {
        QFile file(config_path_);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"bootstrap_app_base_url", service_url.toString()}})
                       .toJson(QJsonDocument::Compact));
        file.close();
        config_ = load_desktop_config(config_path_);
        endpoint_ = ipc::endpoint_name_for_scope(config_.profile_id);
        auto store = open_store();
        QString error;
        key_ = load_or_create_ipc_auth_key(store.get(), &error);
        EXPECT_EQ(key_.size(), 32) << error.toStdString();
    }

    ~LaunchScene() {
        for (const qint64 pid : adopted_) {
            EXPECT_TRUE(stop_process(pid)) << "agent " << pid << " did not stop on SIGTERM";
        }
        // Whatever a failed case left behind.
        for (const qint64 pid : processes_mentioning(config_path_)) {
            ADD_FAILURE() << "process " << pid << " of this case was still running";
            stop_process(pid);
        }
    }

    void set_agent_path(const QString& path) { qputenv("ZV_AGENT_PATH", QFile::encodeName(path)); }
    // The agent with this pid is stopped when the scene ends.
    void adopt(qint64 pid) { adopted_ << pid; }

    std::unique_ptr<SecureStore> open_store() const {
        return make_secure_store(secure_store_service_name(config_.profile_id), config_.secure_store_timeout_ms);
    }
    // The file behind the IPC key's credential entry.
    QString key_entry_file() const {
        const QString target =
            secure_store_target_name(secure_store_service_name(config_.profile_id), QString::fromLatin1(kIpcAuthKeyEntry));
        return secure_store_directory() + "/" + QString::fromLatin1(crypto::sha256(target.toUtf8()).toHex());
    }

    const AgentHome& home() const { return home_; }
    QString path(const QString& relative) const { return home_.path(relative); }
    QProcessEnvironment child_environment() const { return agent_environment(); }
    const DesktopConfig& config() const { return config_; }
    const QString& config_path() const { return config_path_; }
    const QString& profile() const { return config_.profile_id; }
    const QString& endpoint() const { return endpoint_; }
    const QByteArray& key() const { return key_; }
    QString secret_text() const { return ipc::encode_base64url(key_); }
    QString log_path() const { return home_.log_path(config_.profile_id); }
    QStringList agent_arguments() const { return {"--config", config_path_, "--profile", config_.profile_id}; }

private:
    QProcessEnvironment agent_environment() const {
        QProcessEnvironment environment = home_.environment();
        environment.remove("ZV_AGENT_PATH");
        return environment;
    }

    AgentHome home_;
    ScopedEnvironment environment_;
    ScopedApplicationNames names_;
    QString config_path_;
    DesktopConfig config_;
    QString endpoint_;
    QByteArray key_;
    QList<qint64> adopted_;
};

} // namespace zorvan::desktop::launch_test
