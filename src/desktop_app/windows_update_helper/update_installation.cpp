#include "desktop_app/windows_update_helper/update_installation.h"

#include "desktop_app/windows_update_helper/package_verification.h"
#include "desktop_app/windows_update_helper/product_closing.h"
#include "desktop_app/windows_update_helper/setup_interaction.h"
#include "desktop_app/windows_update_helper/update_helper_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::desktop::update_helper {

namespace {

constexpr std::uint32_t kInstallerSuccess = 0;
constexpr std::uint32_t kInstallerRestartRequired = 3010;
constexpr std::uint32_t kInstallerRestartInitiated = 1641;
constexpr std::uint32_t kInstallerElevationDeclined = 1223;
constexpr std::uint32_t kInstallerUserCancelled = 1602;

const QString kPackageFailure =
    QStringLiteral("The verified Zorvanta update is unavailable or has changed. Download it again.");

std::int64_t integer_value(const QJsonValue& value)
{
    // toInteger gives the fallback for a fraction or a number outside signed 64 bits.
    return value.isDouble() ? value.toInteger(0) : 0;
}

int fail(const QString& sentence)
{
    show_setup_message(sentence);
    return 1;
}

bool package_checks_pass(const HandoffValues& handoff, const InstalledFingerprints& fingerprints, PackageLock& lock)
{
    if (QFileInfo(handoff.package).suffix().compare(QLatin1String("msi"), Qt::CaseInsensitive) != 0 ||
        !lock.held() || handoff.byte_size < 1) {
        return false;
    }
    struct stat info {};
    if (::fstat(lock.fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != handoff.byte_size ||
        ::lseek(lock.fd(), 0, SEEK_SET) != 0) {
        return false;
    }
    // The signature is read from the locked file itself, not from whatever the path names later.
    return file_matches_sha256(lock.fd(), handoff.sha256) &&
           verify_package_signature(lock.fd(), pinned_update_signing_key()) && fingerprints.desktop.is_valid() &&
           fingerprints.agent.is_valid() && handoff.agent_pid != 0 && handoff.version_code >= 1;
}

} // namespace

HandoffValues read_handoff_values(const QJsonObject& handoff)
{
    HandoffValues values;
    values.package = handoff.value(QStringLiteral("package")).toString();
    values.sha256 = handoff.value(QStringLiteral("sha256")).toString().toLower();
    values.byte_size = integer_value(handoff.value(QStringLiteral("byte_size")));
    values.installed_bin = handoff.value(QStringLiteral("installed_bin")).toString();
    values.agent_pid = static_cast<std::uint32_t>(integer_value(handoff.value(QStringLiteral("agent_pid"))));
    values.version_code = integer_value(handoff.value(QStringLiteral("version_code")));
    values.profile = handoff.value(QStringLiteral("profile")).toString();
    values.config = handoff.value(QStringLiteral("config")).toString();
    return values;
}

InstalledFingerprints fingerprint_installation(const QString& installed_bin)
{
    const QDir bin(installed_bin);
    return {expected_agent_identity(bin.filePath(QString::fromLatin1(kDesktopProgramName))),
            expected_agent_identity(bin.filePath(QString::fromLatin1(kAgentProgramName)))};
}

int run_install(const InstallContext& context)
{
    QFile file(QDir(context.helper_directory).filePath(QString::fromLatin1(kHandoffFileName)));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxHandoffBytes) {
        return fail(QStringLiteral("Could not read the Zorvanta update handoff."));
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kMaxHandoffBytes + 1));
    file.close();
    // Consumed whatever it holds: a second run must not act on it again.
    file.remove();
    const HandoffValues handoff = read_handoff_values(document.isObject() ? document.object() : QJsonObject());

    const InstalledFingerprints fingerprints = fingerprint_installation(handoff.installed_bin);
    PackageLock lock(QDir::toNativeSeparators(handoff.package));
    if (!package_checks_pass(handoff, fingerprints, lock)) {
        return fail(kPackageFailure);
    }

    ProcessScan scan = check_installation_not_in_use_elsewhere(handoff.installed_bin, *context.processes);
    if (!scan.failure.isEmpty()) {
        return fail(scan.failure);
    }
    const bool started_by_our_agent =
        std::any_of(scan.processes.cbegin(), scan.processes.cend(), [&handoff](const ProductProcess& process) {
            return process.name == QLatin1String(kAgentProgramName) && process.pid == handoff.agent_pid;
        });
    if (!started_by_our_agent) {
        return fail(QStringLiteral("Could not verify the Zorvanta Agent that started this update."));
    }
    const QString closing =
        close_app_and_agent(scan.processes, {handoff.profile}, handoff.agent_pid, context.exit_wait_ms);
    if (!closing.isEmpty()) {
        return fail(closing);
    }
    scan = check_installation_not_in_use_elsewhere(handoff.installed_bin, *context.processes);
    if (!scan.failure.isEmpty()) {
        return fail(scan.failure);
    }
    if (!scan.processes.isEmpty()) {
        return fail(QStringLiteral("Zorvanta restarted during setup preparation. Close it and retry the update."));
    }
    return install_and_restart(handoff, fingerprints, lock, context.launch_installer);
}

int install_and_restart(const HandoffValues& handoff, const InstalledFingerprints& before, PackageLock& lock,
                        const InstallerLaunch& launch_installer)
{
    const QString install_root =
        QDir::toNativeSeparators(QFileInfo(QDir::cleanPath(QDir(handoff.installed_bin).absoluteFilePath(
                                               QStringLiteral(".."))))
                                     .absoluteFilePath());
    const QString installer = qEnvironmentVariable(kInstallerVariable);
    if (installer.isEmpty()) {
        return fail(QStringLiteral("Could not locate Windows Installer."));
    }
    // Each item is one argument, so no name can add another.
    const QStringList arguments = {QStringLiteral("/i"),
                                   QDir::toNativeSeparators(handoff.package),
                                   QStringLiteral("/qn"),
                                   QStringLiteral("/norestart"),
                                   QStringLiteral("MSIDISABLERMRESTART=1"),
                                   QStringLiteral("INSTALL_ROOT=") + install_root};
    if (!lock.still_names_locked_file()) {
        return fail(kPackageFailure);
    }
    const std::uint32_t result = launch_installer ? launch_installer(installer, arguments) : kInstallerNoResult;
    lock.release();

    const QStringList restart_arguments =
        handoff.config.isEmpty() ? QStringList() : QStringList{QStringLiteral("--config"), handoff.config};
    const auto restart = [&] {
        return start_program_detached(before.desktop.path, restart_arguments, handoff.installed_bin);
    };

    if (result == kInstallerRestartRequired || result == kInstallerRestartInitiated) {
        show_setup_message(
            QStringLiteral("Zorvanta setup needs a Windows restart to finish. Reopen Zorvanta after restarting."));
        return 0;
    }
    if (result == kInstallerSuccess) {
        if (!read_file_version(before.desktop.path, handoff.version_code) ||
            !read_file_version(QDir(handoff.installed_bin).filePath(QString::fromLatin1(kAgentProgramName)),
                               handoff.version_code)) {
            return fail(QStringLiteral("Setup finished without the expected Zorvanta build."));
        }
        if (!restart()) {
            show_setup_message(QStringLiteral("Zorvanta was updated. Open it from the Start menu."));
        }
        return 0;
    }
    if (result == kInstallerElevationDeclined || result == kInstallerUserCancelled) {
        const AgentExecutableIdentity desktop = expected_agent_identity(before.desktop.path);
        const AgentExecutableIdentity agent = expected_agent_identity(before.agent.path);
        if (desktop.is_valid() && agent.is_valid() && desktop.sha256 == before.desktop.sha256 &&
            agent.sha256 == before.agent.sha256 && restart()) {
            return 0;
        }
        return fail(QStringLiteral("The update was canceled. Open Zorvanta from the Start menu."));
    }
    return fail(QStringLiteral("Zorvanta update stopped. Windows Installer returned %1.").arg(result));
}

} // namespace zorvan::desktop::update_helper
