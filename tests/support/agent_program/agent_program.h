#pragma once

// The built zorvanta-agent as a child process in a temporary XDG_* environment of its own.

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

namespace zorvan::desktop::agent_test {

inline QString agent_program_path() {
    return QStringLiteral(ZV_BINARY_DIR "/bin/zorvanta-agent");
}

class AgentHome {
public:
    AgentHome() {
        for (const char* name : {"config", "data", "runtime", "cache", "state", "home"}) {
            QDir(dir_.path()).mkpath(name);
        }
        QFile::setPermissions(path("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString path(const QString& relative = QString()) const {
        return relative.isEmpty() ? dir_.path() : dir_.path() + "/" + relative;
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_STATE_HOME", path("state"));
        env.insert("HOME", path("home"));
        // Keep the agent on this machine: without a configuration it checks the production site
        // for updates, and a proxy on a closed local port fails that at once, with no DNS lookup
        // that a stalled resolver could hold up until exit.
        for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "all_proxy"}) {
            env.remove(name);
        }
        env.insert("http_proxy", "http://127.0.0.1:9");
        env.insert("https_proxy", "http://127.0.0.1:9");
        env.insert("no_proxy", "127.0.0.1,localhost");
        env.remove("ZORVANTA_DESKTOP_CONFIG");
        // No desktop keyring unless a test hands one over: the credentials stay in files here.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        env.remove("ZORVANTA_CRASHPAD_HANDLER");
        return env;
    }

    // The socket file of a profile's endpoint (the name fits a socket address here).
    QString socket_path(const QString& profile) const {
        return path("runtime/zorvanta/cloud.zorvanta.desktop.agent." + profile);
    }

    QString log_path(const QString& profile) const {
        return path("data/Zorvanta/Zorvanta/profiles/" + profile + "/logs/ZorvantaAgent.log");
    }

    QString database_path(const QString& profile) const {
        return path("data/Zorvanta/Zorvanta/profiles/" + profile + "/zorvanta-desktop.sqlite");
    }

    QStringList log_files() const {
        QStringList found;
        QDirIterator it(dir_.path(), {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            found << it.next();
        }
        return found;
    }

private:
    QTemporaryDir dir_;
};

class AgentProcess {
public:
    AgentProcess(const AgentHome& home, const QStringList& arguments)
        : AgentProcess(home, arguments, home.environment()) {}
    // `environment` usually starts from home.environment().
    AgentProcess(const AgentHome& home, const QStringList& arguments, const QProcessEnvironment& environment)
        : AgentProcess(home, agent_program_path(), arguments, environment) {}
    // `program` is the agent binary or a copy of it.
    AgentProcess(const AgentHome& home, const QString& program, const QStringList& arguments,
                 const QProcessEnvironment& environment) {
        process_.setProcessEnvironment(environment);
        process_.setWorkingDirectory(home.path("home"));
        process_.start(program, arguments);
        process_.waitForStarted(10000);
    }
    ~AgentProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

    // Exit code, or -1 when it did not end normally in time.
    int wait_for_exit(int timeout_ms = 20000) {
        if (!process_.waitForFinished(timeout_ms) || process_.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return process_.exitCode();
    }

    void signal(int number) { test_support::signal_process(process_.processId(), number); }
    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() == QProcess::Running; }
    QString standard_output() { return QString::fromLocal8Bit(process_.readAllStandardOutput()); }
    QString standard_error() { return QString::fromLocal8Bit(process_.readAllStandardError()); }

private:
    QProcess process_;
};

using zorvan::test_support::read_text;

// Waits until the file holds `needle` (the agent's logger writes on its own thread).
inline bool wait_for_text(const QString& path, const QString& needle, int timeout_ms = 20000) {
    return test_support::wait_until([&] { return read_text(path).contains(needle); }, timeout_ms, 10);
}

// The "desktop_agent ..." part of each log line, in order.
inline QStringList agent_events(const QString& path) {
    QStringList events;
    for (const QString& line : read_text(path).split('\n')) {
        const qsizetype at = line.indexOf(" : desktop_agent ");
        if (at >= 0) {
            events << line.mid(at + 3);
        }
    }
    return events;
}

// Writes an agent configuration whose service is `base` (loopback http allowed) and returns its path.
inline QString write_service_config(const AgentHome& home, const QString& base) {
    const QString path = home.path("agent-config.json");
    EXPECT_TRUE(test_support::write_file(path, QJsonDocument(QJsonObject{{"bootstrap_app_base_url", base},
                                                                         {"bootstrap_api_base_url", base},
                                                                         {"allow_local_http", true}})
                                                   .toJson(QJsonDocument::Compact)));
    return path;
}

// Starts the agent of `profile` and waits for this start's session-restore finish line (the restore
// runs one second after ready).
inline std::unique_ptr<AgentProcess> start_agent_after_restore(const AgentHome& home, const QString& config,
                                                               const QString& profile) {
    const qsizetype earlier = read_text(home.log_path(profile)).count("session_restore finish");
    auto agent = std::make_unique<AgentProcess>(home, QStringList{"--config", config, "--profile", profile});
    const bool restored = test_support::wait_until(
        [&] { return read_text(home.log_path(profile)).count("session_restore finish") != earlier; }, 20000, 10);
    EXPECT_TRUE(restored) << agent->standard_error().toStdString();
    return agent;
}

} // namespace zorvan::desktop::agent_test
