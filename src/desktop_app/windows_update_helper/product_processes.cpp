#include "desktop_app/windows_update_helper/product_processes.h"

#include "desktop_app/windows_update_helper/update_helper_names.h"
#include "desktop_client/config/desktop_executable_identity.h"

#include <QDir>

#include <cerrno>

namespace zorvan::desktop::update_helper {

namespace {

const QString kInspectFailure = QStringLiteral("Could not inspect the running Zorvanta processes.");
const QString kSessionFailure =
    QStringLiteral("Setup could not identify the session of an existing Zorvanta process. Close it and retry.");
const QString kProcessFailure = QStringLiteral("Setup could not inspect an existing Zorvanta process. Close it and retry.");
const QString kElsewhereFailure =
    QStringLiteral("Another Windows session is using this Zorvanta installation. Close it and retry.");

bool is_product_name(const QString& name)
{
    return name == QLatin1String(kDesktopProgramName) || name == QLatin1String(kAgentProgramName) ||
           name == QLatin1String(kCrashHandlerProgramName);
}

ProcessScan fail(const QString& sentence)
{
    return ProcessScan{{}, sentence};
}

} // namespace

ProcessScan check_installation_not_in_use_elsewhere(const QString& program_directory, ProcessInformation& information)
{
    const std::optional<std::vector<std::uint32_t>> snapshot = information.snapshot();
    const std::optional<std::uint32_t> own_user = information.own_user();
    const std::optional<std::uint32_t> own_session = information.own_session();
    if (!snapshot || !own_user || !own_session) {
        return fail(kInspectFailure);
    }
    ProcessScan scan;
    for (const std::uint32_t pid : *snapshot) {
        const QString name = information.name(pid);
        if (!is_product_name(name)) {
            continue;
        }
        // Inspection failures of the crash handler are skipped: it may belong to anything.
        const bool crash_handler = name == QLatin1String(kCrashHandlerProgramName);
        int error = 0;
        const std::optional<std::uint32_t> session = information.session(pid, &error);
        if (!session) {
            if (!crash_handler && error == EACCES) {
                return fail(kSessionFailure);
            }
            continue;
        }
        error = 0;
        std::shared_ptr<ProcessHandle> handle = information.open(pid, &error);
        std::optional<QString> path;
        if (handle) {
            path = information.image_path(pid, &error);
        }
        if (!handle || !path) {
            if (!crash_handler && error == EACCES) {
                return fail(kProcessFailure);
            }
            continue;
        }
        ProductProcess process{*path, name, pid, std::move(handle)};
        // The handle was opened before the readings: a process still running now is the one they describe.
        if (!process.is_running()) {
            continue;
        }
        if (!same_executable_path(*path, QDir(program_directory).filePath(name))) {
            continue;
        }
        if (*session != *own_session || information.user(pid) != own_user) {
            return fail(kElsewhereFailure);
        }
        scan.processes.append(std::move(process));
    }
    return scan;
}

} // namespace zorvan::desktop::update_helper
