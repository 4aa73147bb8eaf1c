#pragma once

// What the update helper's tests share: test-signed packages, a temporary installation whose
// programs really run (agent, crash handler, fake desktop), and runs of the real helper program.

#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include <QDir>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sodium.h>

#include <csignal>
#include <memory>
#include <optional>
#include <unistd.h>

namespace zorvan::desktop::update_helper_test {

using agent_test::AgentHome;
using agent_test::read_text;
using agent_test::wait_for_text;

inline QByteArray read_hex_file(const QString& name)
{
    return QByteArray::fromHex(read_text(QStringLiteral(ZV_UPDATE_SIGNING_DIR "/") + name).trimmed().toLatin1());
}

inline QByteArray test_signing_seed()
{
    return read_hex_file(QStringLiteral("test_secret_seed.hex"));
}

inline QByteArray other_signing_seed()
{
    return read_hex_file(QStringLiteral("other_secret_seed.hex"));
}

// Ed25519ph (libsodium) of the message by the key made from the seed.
inline QByteArray sign_prehashed(const QByteArray& message, const QByteArray& seed)
{
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_key, reinterpret_cast<const unsigned char*>(seed.constData()));
    crypto_sign_ed25519ph_state state;
    crypto_sign_ed25519ph_init(&state);
    crypto_sign_ed25519ph_update(&state, reinterpret_cast<const unsigned char*>(message.constData()),
                                 static_cast<unsigned long long>(message.size()));
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_ed25519ph_final_create(&state, reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                                       secret_key);
    return signature;
}

inline QByteArray signed_package(const QByteArray& content, const QByteArray& seed = test_signing_seed())
{
    return content + sign_prehashed(content, seed) + QByteArrayLiteral("ZVSIG-01");
}

inline QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

inline bool write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A hard link where the file system allows it, else a copy. Never write to the result in place: it
// may be the build's own program.
inline bool place_program(const QString& from, const QString& to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) {
        return true;
    }
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

template <typename Predicate>
bool wait_until(Predicate done, int timeout_ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

inline bool process_alive(qint64 pid)
{
    // A zombie has no exe link any more.
    return pid > 0 && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().size() > 0;
}

// Processes of this user whose executable is `path`.
inline QList<qint64> processes_running(const QString& path)
{
    QList<qint64> found;
    const QString wanted = QFileInfo(path).canonicalFilePath();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == wanted) {
            found << pid;
        }
    }
    return found;
}

struct DesktopRecord {
    qint64 pid = 0;
    QString directory;
    QStringList arguments;
};

inline QList<DesktopRecord> desktop_records(const QString& folder)
{
    QList<DesktopRecord> records;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("desktop-*.txt")}, QDir::Files, QDir::Name)) {
        DesktopRecord record;
        record.pid = name.mid(8, name.size() - 12).toLongLong();
        for (const QString& line : read_text(QDir(folder).filePath(name)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.startsWith(QLatin1String("directory="))) {
                record.directory = line.mid(10);
            } else if (line.startsWith(QLatin1String("argument="))) {
                record.arguments << line.mid(9);
            }
        }
        records << record;
    }
    return records;
}

struct HelperRun {
    int exit_code = -1;
    QString standard_error;
};

inline HelperRun run_helper(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                            const QString& working_directory, int timeout_ms = 60000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(working_directory);
    process.start(program, arguments);
    HelperRun run;
    if (!process.waitForStarted(10000) || !process.waitForFinished(timeout_ms) ||
        process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished(5000);
        run.standard_error = QString::fromLocal8Bit(process.readAllStandardError());
        return run;
    }
    run.exit_code = process.exitCode();
    run.standard_error = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// "<tmp>/Zorvanta Test/bin" with the agent, the crash handler and a fake desktop, in a private XDG
// environment; programs started here are ended when it goes.
class TestInstallation {
public:
    explicit TestInstallation(const QString& agent_program = QStringLiteral(ZV_AGENT_PROGRAM),
                              const QString& desktop_program = QStringLiteral(ZV_FAKE_DESKTOP_404))
    {
        QDir().mkpath(records());
        place_program(agent_program, agent());
        place_program(QStringLiteral(ZV_CRASH_HANDLER_PROGRAM), bin() + QStringLiteral("/zorvanta-crash-handler"));
        place_program(desktop_program, desktop());
    }

    ~TestInstallation()
    {
        for (auto& process : processes_) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
        // Desktops the helper started are nobody's children: end them by the pid they recorded.
        for (const DesktopRecord& record : desktop_records(records())) {
            if (process_alive(record.pid)) {
                ::kill(static_cast<pid_t>(record.pid), SIGKILL);
            }
        }
    }

    QString root() const { return home.path(QStringLiteral("Zorvanta Test")); }
    QString bin() const { return root() + QStringLiteral("/bin"); }
    QString agent() const { return bin() + QStringLiteral("/zorvanta-agent"); }
    QString desktop() const { return bin() + QStringLiteral("/zorvanta_desktop"); }
    QString crash_handler() const { return bin() + QStringLiteral("/zorvanta-crash-handler"); }
    QString records() const { return home.path(QStringLiteral("records")); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = home.environment();
        environment.insert(QStringLiteral("ZV_FAKE_DESKTOP_RECORD_DIR"), records());
        environment.remove(QStringLiteral("ZORVANTA_MSI_INSTALLER"));
        return environment;
    }

    // An agent of `program` (this installation's by default) for the profile, once it is ready.
    QProcess* start_agent(const QString& profile, const QStringList& extra = {}, QString program = QString())
    {
        if (program.isEmpty()) {
            program = agent();
        }
        const QString log = profile.isEmpty()
                                ? home.path(QStringLiteral("data/Zorvanta/Zorvanta/logs/ZorvantaAgent.log"))
                                : home.log_path(profile);
        const qsizetype earlier = read_text(log).count(QStringLiteral("desktop_agent ready"));
        QProcess* process = start(program, QStringList{QStringLiteral("--profile"), profile} + extra);
        if (!wait_until([&] { return read_text(log).count(QStringLiteral("desktop_agent ready")) > earlier; })) {
            ADD_FAILURE() << "agent " << profile.toStdString() << " never became ready: "
                          << process->readAllStandardError().toStdString();
        }
        return process;
    }

    // A fake desktop of this installation, once it has recorded its start.
    QProcess* start_desktop(const QProcessEnvironment& environment)
    {
        QProcess* process = start(desktop(), {}, environment);
        const qint64 pid = process->processId();
        wait_until([&] {
            for (const DesktopRecord& record : desktop_records(records())) {
                if (record.pid == pid) {
                    return true;
                }
            }
            return false;
        });
        return process;
    }

    QProcess* start(const QString& program, const QStringList& arguments,
                    std::optional<QProcessEnvironment> environment = std::nullopt)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment ? *environment : this->environment());
        process->setWorkingDirectory(home.path(QStringLiteral("home")));
        process->start(program, arguments);
        EXPECT_TRUE(process->waitForStarted(10000)) << program.toStdString();
        processes_.push_back(std::move(process));
        return processes_.back().get();
    }

    AgentHome home;

private:
    std::vector<std::unique_ptr<QProcess>> processes_;
};

// A fresh hand-off folder with a copy of the real helper and the given handoff.json bytes (none when null).
inline QString stage_handoff(const QString& parent, const QString& name, const QByteArray& handoff)
{
    const QString folder = QDir(parent).filePath(name);
    QDir().mkpath(folder);
    place_program(QStringLiteral(ZV_UPDATE_HELPER_PROGRAM), folder + QStringLiteral("/zorvanta-update-helper"));
    if (!handoff.isNull()) {
        write_file(folder + QStringLiteral("/handoff.json"), handoff);
    }
    return folder;
}

inline QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace zorvan::desktop::update_helper_test
