#include "desktop_client/updates/desktop_update_launcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace zorvan::desktop {

namespace {

const QString kRepositoryUrl = QStringLiteral("https://packages.zorvanta.example/");
const QString kPackageUpdateHelper = QStringLiteral("zorvanta-package-update-helper");

// Single shell lines; %1 repository base, %2 APT architecture, %3 suite.
const QString kAptSetupTemplate = QStringLiteral(
    "sudo install -d -m 0755 /usr/share/keyrings"
    " && curl -fsSL %1/gpg_dist/linux/zorvanta-desktop.asc"
    " | sudo tee /usr/share/keyrings/zorvanta-desktop-archive-keyring.asc > /dev/null"
    " && echo \"deb [arch=%2 signed-by=/usr/share/keyrings/zorvanta-desktop-archive-keyring.asc] %1/apt %3 main\""
    " | sudo tee /etc/apt/sources.list.d/zorvanta-desktop.list > /dev/null"
    " && sudo apt update");
const QString kDnfSetupTemplate = QStringLiteral(
    "sudo install -d -m 0755 /etc/pki/rpm-gpg"
    " && curl -fsSL %1/gpg_dist/linux/zorvanta-desktop.asc"
    " | sudo tee /etc/pki/rpm-gpg/RPM-GPG-KEY-zorvanta-desktop > /dev/null"
    " && sudo rpm --import /etc/pki/rpm-gpg/RPM-GPG-KEY-zorvanta-desktop"
    " && curl -fsSL %1/yum/zorvanta-desktop.repo"
    " | sudo tee /etc/yum.repos.d/zorvanta-desktop.repo > /dev/null");

class DefaultDesktopUpdateLauncher final : public DesktopUpdateLauncher {
public:
    bool open_package(const QUrl& url, QString* error) override {
        // The desktop environment's default handler for the file.
        const bool started = QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString()});
        if (!started && error != nullptr) {
            *error = QStringLiteral("Could not open the staged update package.");
        }
        return started;
    }

    bool launch(const QString& program, const QStringList& arguments, QString* error) override {
        const bool started = QProcess::startDetached(program, arguments);
        if (!started && error != nullptr) {
            *error = QStringLiteral("Could not launch the staged update package.");
        }
        return started;
    }
};

bool is_executable_file(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

DesktopUpdateLaunchResult launch_failure(DesktopUpdateErrorCode code, const QString& message) {
    DesktopUpdateLaunchResult result;
    result.error = code;
    result.message = message;
    return result;
}

DesktopUpdateLaunchResult launched_or(bool started, const QString& launcher_error, const QString& fallback) {
    if (started) {
        DesktopUpdateLaunchResult result;
        result.ok = true;
        result.launched = true;
        return result;
    }
    return launch_failure(DesktopUpdateErrorCode::handoff_failed, launcher_error.isEmpty() ? fallback : launcher_error);
}

} // namespace

QString update_package_kind(const QString& file_name, const QString& package_kind_hint) {
    const QString hint = package_kind_hint.trimmed().toLower();
    const QString name = file_name.trimmed().toLower();
    if (!hint.isEmpty() && hint != QLatin1String("local")) {
        return hint;
    }
    if (name.endsWith(QLatin1String(".tar.gz")) || name.endsWith(QLatin1String(".tgz"))) {
        return QStringLiteral("tar");
    }
    for (const char* kind : {"deb", "rpm", "pkg", "msi"}) {
        if (name.endsWith(QLatin1Char('.') + QLatin1String(kind))) {
            return QLatin1String(kind);
        }
    }
    return hint;
}

QString update_arch_aliases(const DesktopBuildMetadata& build) {
    const QString arch = build.arch.trimmed().toLower();
    if (arch.isEmpty() || arch == QLatin1String("x86_64") || arch == QLatin1String("amd64") ||
        arch == QLatin1String("x64")) {
        return QStringLiteral("amd64");
    }
    if (arch == QLatin1String("arm64") || arch == QLatin1String("aarch64")) {
        return QStringLiteral("arm64");
    }
    return arch;
}

QString update_package_repository_url() {
    QString url = kRepositoryUrl.trimmed();
    while (url.endsWith(QLatin1Char('/'))) {
        url.chop(1);
    }
    return url;
}

QString package_manager_update_helper_path() {
#ifdef _WIN32
    return QString();
#else
    return QDir(QCoreApplication::applicationDirPath()).filePath(kPackageUpdateHelper);
#endif
}

DesktopUpdateInstallInstructions update_install_instructions(const DesktopBuildMetadata& build) {
    DesktopUpdateInstallInstructions instructions;
    if (!supports_package_manager_updates(build)) {
        instructions.mode =
            supports_self_hosted_updates(build) ? QStringLiteral("self_hosted") : QStringLiteral("none");
        return instructions;
    }
    instructions.mode = QStringLiteral("package_manager");
    QString channel = build.distribution_channel.trimmed().toLower();
    if (channel.isEmpty()) {
        channel = QStringLiteral("stable");
    }
    const QString repository = update_package_repository_url();
    if (build.package_kind.trimmed().toLower() == QLatin1String("deb")) {
        instructions.manager = QStringLiteral("apt");
        instructions.upgrade_command =
            QStringLiteral("sudo apt update && sudo apt install --only-upgrade zorvanta-desktop");
        instructions.setup_command = QString(kAptSetupTemplate)
                                         .replace(QLatin1String("%1"), repository)
                                         .replace(QLatin1String("%2"), update_arch_aliases(build))
                                         .replace(QLatin1String("%3"), channel);
    } else {
        instructions.manager = QStringLiteral("dnf");
        instructions.upgrade_command = QStringLiteral("sudo dnf upgrade zorvanta-desktop");
        instructions.setup_command = QString(kDnfSetupTemplate).replace(QLatin1String("%1"), repository);
    }
    const QString helper = package_manager_update_helper_path();
    instructions.helper_available = !QStandardPaths::findExecutable(QStringLiteral("pkexec")).isEmpty() &&
                                    !helper.isEmpty() && is_executable_file(helper);
    return instructions;
}

DesktopUpdateLaunchResult DesktopUpdateClient::launch_installer(const QString& path, const QString& file_name,
                                                                const QString& package_kind_hint,
                                                                DesktopUpdateLauncher* launcher) {
    if (!QFileInfo(path).isFile()) {
        return launch_failure(DesktopUpdateErrorCode::file_error,
                              QStringLiteral("The staged update file no longer exists."));
    }
    DefaultDesktopUpdateLauncher default_launcher;
    DesktopUpdateLauncher& chosen = launcher != nullptr ? *launcher : default_launcher;
    const QString name = file_name.isEmpty() ? QFileInfo(path).fileName() : file_name;
    const QString kind = update_package_kind(name, package_kind_hint);

    QString error;
    if (kind == QLatin1String("tar")) {
        DesktopUpdateLaunchResult result;
        result.ok = true;
        result.message = QStringLiteral("The update archive is staged for manual installation.");
        return result;
    }
    if (kind == QLatin1String("msi")) {
        const bool started =
            chosen.launch(QStringLiteral("msiexec"), {QStringLiteral("/i"), QDir::toNativeSeparators(path)}, &error);
        return launched_or(started, error, QStringLiteral("Could not launch the update installer."));
    }
    if (kind == QLatin1String("deb") || kind == QLatin1String("rpm") || kind == QLatin1String("pkg")) {
        const bool started = chosen.open_package(QUrl::fromLocalFile(path), &error);
        return launched_or(started, error, QStringLiteral("Could not launch the update installer."));
    }
    return launch_failure(DesktopUpdateErrorCode::handoff_failed,
                          QStringLiteral("This update package type requires manual installation."));
}

DesktopUpdateLaunchResult DesktopUpdateClient::launch_package_manager_update(const DesktopBuildMetadata& build,
                                                                             DesktopUpdateLauncher* launcher) {
    const DesktopUpdateInstallInstructions instructions = update_install_instructions(build);
    if (instructions.mode != QLatin1String("package_manager") || instructions.manager.isEmpty()) {
        return launch_failure(DesktopUpdateErrorCode::unsupported,
                              QStringLiteral("This build is not managed by a supported Linux package manager."));
    }
    const QString helper = package_manager_update_helper_path();
    if (helper.isEmpty() || !is_executable_file(helper)) {
        return launch_failure(DesktopUpdateErrorCode::handoff_failed,
                              QStringLiteral("The Zorvanta package-manager update helper is not installed."));
    }
    DefaultDesktopUpdateLauncher default_launcher;
    DesktopUpdateLauncher& chosen = launcher != nullptr ? *launcher : default_launcher;
    QString error;
    const bool started = chosen.launch(QStringLiteral("pkexec"), {helper, instructions.manager}, &error);
    return launched_or(started, error, QStringLiteral("Could not start the system package manager."));
}

} // namespace zorvan::desktop
