#include "desktop_client/crash_dumps/desktop_crash_dump.h"

#include "desktop_client/crash_dumps/desktop_crash_dump_database.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>
#include <mutex>

namespace zorvan::desktop {

namespace {

#ifdef _WIN32
const QString kCrashHandlerExecutable = QStringLiteral("crashpad_handler.exe");
#else
const QString kCrashHandlerExecutable = QStringLiteral("zorvanta-crash-handler");
#endif
constexpr int kKeptCrashReports = 20;

struct CrashDumpState {
    std::mutex mutex;
    bool attempted = false;
    std::unique_ptr<crash_dump::CrashHandlerClient> client;
    CrashDumpStatus status;
};

CrashDumpState& crash_dump_state() {
    // Never destroyed: the handler client must outlive every static destructor.
    static auto* state = new CrashDumpState;
    return *state;
}

QString crashpad_file_path(const QString& path) {
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

} // namespace

QString sanitize_crash_process_name(const QString& name) {
    static const QRegularExpression disallowed(QStringLiteral("[^a-z0-9._-]+"));
    static const QRegularExpression edges(QStringLiteral("^[._-]+|[._-]+$"));
    QString sanitized = name.trimmed().toLower();
    sanitized.replace(disallowed, QStringLiteral("-"));
    sanitized.remove(edges);
    return sanitized.isEmpty() ? QStringLiteral("process") : sanitized;
}

QString crash_dump_database_dir(const QString& base_dir, const QString& process_name) {
    return QDir::cleanPath(
        QDir(base_dir).filePath(QStringLiteral("crash-dumps/%1").arg(sanitize_crash_process_name(process_name))));
}

QString find_crashpad_handler() {
    const QString configured = qEnvironmentVariable("ZORVANTA_CRASHPAD_HANDLER").trimmed();
    if (!configured.isEmpty()) {
        return QFileInfo(configured).absoluteFilePath();
    }
    return QDir(QCoreApplication::applicationDirPath()).filePath(kCrashHandlerExecutable);
}

CrashDumpStatus setup_crash_dumps(const QString& base_dir, const QString& process_name, const QString& version,
                                  const QString& handler_path) {
    CrashDumpState& state = crash_dump_state();
    std::lock_guard lock(state.mutex);
    if (state.attempted) {
        return state.status;
    }
    state.attempted = true;

    CrashDumpStatus& status = state.status;
    status.database_path = crash_dump_database_dir(base_dir, process_name);
    const QString handler = handler_path.trimmed().isEmpty() ? find_crashpad_handler() : handler_path;
    status.handler_path = QFileInfo(handler).absoluteFilePath();

    if (!QFileInfo(status.handler_path).isFile()) {
        status.error = QStringLiteral("Crashpad handler was not found: %1").arg(status.handler_path);
        return status;
    }
    const QString metrics_path = QDir(status.database_path).filePath(QStringLiteral("metrics"));
    // Crash reports hold memory of the user's programs: their folders are the user's alone.
    const QFileDevice::Permissions owner_only =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    if (!QDir().mkpath(status.database_path) || !QDir().mkpath(metrics_path) ||
        !QFile::setPermissions(QFileInfo(status.database_path).absolutePath(), owner_only) ||
        !QFile::setPermissions(status.database_path, owner_only) || !QFile::setPermissions(metrics_path, owner_only)) {
        status.error = QStringLiteral("Could not create crash dump database: %1").arg(status.database_path);
        return status;
    }
    auto database = crash_dump::CrashReportDatabase::initialize(crashpad_file_path(status.database_path));
    if (!database) {
        status.error = QStringLiteral("Could not initialize crash dump database: %1").arg(status.database_path);
        return status;
    }
    if (!database->set_uploads_enabled(false)) {
        status.error = QStringLiteral("Could not disable crash dump uploads");
        return status;
    }
    crash_dump::prune_crash_reports(*database, kKeptCrashReports);
    database.reset();

    const QList<std::pair<QString, QString>> annotations = {
        {QStringLiteral("product"), QStringLiteral("Zorvanta")},
        {QStringLiteral("process_type"), sanitize_crash_process_name(process_name)},
        {QStringLiteral("version"), version},
    };
    auto client = crash_dump::CrashHandlerClient::start_handler(
        crashpad_file_path(status.handler_path), crashpad_file_path(status.database_path),
        crashpad_file_path(metrics_path), QString(), annotations, {QStringLiteral("--no-rate-limit")});
    if (!client) {
        status.error = QStringLiteral("Crashpad handler failed to start");
        return status;
    }
    state.client = std::move(client);
    status.enabled = true;
    status.error.clear();
    return status;
}

bool write_crash_dump_now() {
    CrashDumpState& state = crash_dump_state();
    crash_dump::CrashHandlerClient* client = nullptr;
    {
        std::lock_guard lock(state.mutex);
        if (!state.status.enabled || !state.client) {
            return false;
        }
        client = state.client.get();
    }
    client->dump_without_crash();
    return true;
}

} // namespace zorvan::desktop
