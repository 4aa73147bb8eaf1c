#include "desktop_client/updates/desktop_update_launcher.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "service/qt_test_printers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace zorvan::desktop;

namespace {

// Records every hand-off and answers as told.
class RecordingLauncher : public DesktopUpdateLauncher {
public:
    struct Call {
        QString kind; // "open" or "launch"
        QString program;
        QStringList arguments;
        QUrl url;
    };

    bool open_package(const QUrl& url, QString* error) override {
        calls.append({"open", {}, {}, url});
        if (!succeed && error != nullptr) {
            *error = error_text;
        }
        return succeed;
    }

    bool launch(const QString& program, const QStringList& arguments, QString* error) override {
        calls.append({"launch", program, arguments, {}});
        if (!succeed && error != nullptr) {
            *error = error_text;
        }
        return succeed;
    }

    bool succeed = true;
    QString error_text;
    QList<Call> calls;
};

QString make_file(const QTemporaryDir& folder, const QString& name) {
    const QString path = folder.filePath(name);
    zorvan::test_support::write_file(path, "package");
    return path;
}

TEST(InstallerLaunchTest, EachPackageKindProducesItsCommand) {
    QTemporaryDir folder;
    struct Case {
        const char* name;
        const char* file;
        QString given_name;
        const char* hint;
        const char* call; // "", "open" or "launch"
        bool launched;
        QString message;
    };
    const std::vector<Case> cases = {
        {"msi by hint, any name", "Zorvanta-update", {}, "msi", "launch", true, {}},
        {"msi by ending", "Zorvanta-2.4.0.MSI", {}, "", "launch", true, {}},
        {"deb opens the package", "zorvanta.deb", {}, "", "open", true, {}},
        {"local hint is ignored for the ending", "zorvanta.rpm", {}, "local", "open", true, {}},
        {"pkg opens the package", "Zorvanta.pkg", {}, " PKG ", "open", true, {}},
        {"given name wins over the path", "staged.bin", "Zorvanta.deb", "", "open", true, {}},
        {"tar archive stays staged",
         "Zorvanta.TGZ",
         {},
         "",
         "",
         false,
         "The update archive is staged for manual installation."},
        {"tar.gz archive stays staged",
         "Zorvanta.tar.gz",
         {},
         "",
         "",
         false,
         "The update archive is staged for manual installation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = make_file(folder, c.file);
        RecordingLauncher launcher;
        DesktopUpdateClient client(DesktopUpdateClientConfig{});
        const DesktopUpdateLaunchResult result = client.launch_installer(path, c.given_name, c.hint, &launcher);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.error, DesktopUpdateErrorCode::none);
        EXPECT_EQ(result.launched, c.launched);
        EXPECT_EQ(result.message, c.message);
        if (QString(c.call).isEmpty()) {
            EXPECT_TRUE(launcher.calls.isEmpty());
            continue;
        }
        ASSERT_EQ(launcher.calls.size(), 1);
        EXPECT_EQ(launcher.calls[0].kind, c.call);
        if (QString(c.call) == "launch") {
            EXPECT_EQ(launcher.calls[0].program, "msiexec");
            EXPECT_EQ(launcher.calls[0].arguments, QStringList({"/i", QDir::toNativeSeparators(path)}));
        } else {
            EXPECT_EQ(launcher.calls[0].url, QUrl::fromLocalFile(path));
        }
    }
}

TEST(InstallerLaunchTest, RefusalsAndLauncherFailures) {
    QTemporaryDir folder;
    const QString unknown = make_file(folder, "Zorvanta-update");
    const QString msi = make_file(folder, "Zorvanta.msi");
    struct Case {
        const char* name;
        QString path;
        bool launcher_succeeds;
        QString launcher_error;
        DesktopUpdateErrorCode error;
        QString message;
        int calls;
    };
    const std::vector<Case> cases = {
        {"no kind",
         unknown,
         true,
         {},
         DesktopUpdateErrorCode::handoff_failed,
         "This update package type requires manual installation.",
         0},
        {"a folder",
         folder.path(),
         true,
         {},
         DesktopUpdateErrorCode::file_error,
         "The staged update file no longer exists.",
         0},
        {"a removed file",
         folder.filePath("gone.msi"),
         true,
         {},
         DesktopUpdateErrorCode::file_error,
         "The staged update file no longer exists.",
         0},
        {"launcher fails silently",
         msi,
         false,
         {},
         DesktopUpdateErrorCode::handoff_failed,
         "Could not launch the update installer.",
         1},
        {"launcher explains", msi, false, "Could not launch the staged update package.",
         DesktopUpdateErrorCode::handoff_failed, "Could not launch the staged update package.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLauncher launcher;
        launcher.succeed = c.launcher_succeeds;
        launcher.error_text = c.launcher_error;
        DesktopUpdateClient client(DesktopUpdateClientConfig{});
        const DesktopUpdateLaunchResult result = client.launch_installer(c.path, {}, {}, &launcher);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.launched);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(launcher.calls.size(), c.calls);
        EXPECT_TRUE(QFileInfo(msi).isFile()); // a launch never moves the staged package
    }
}

TEST(InstallerLaunchTest, PackageKinds) {
    struct Case {
        const char* file;
        const char* hint;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"a.tar.gz", "", "tar"}, {"a.TGZ", "", "tar"},   {"a.deb", "", "deb"},  {"a.rpm", "local", "rpm"},
        {"a.pkg", "", "pkg"},    {"a.msi", "", "msi"},   {"a.exe", "", ""},     {"a.exe", " Local ", "local"},
        {"a.deb", "msi", "msi"}, {" A.DEB ", "", "deb"}, {"a.deb.txt", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + "|" + c.hint);
        EXPECT_EQ(update_package_kind(c.file, c.hint), c.kind);
    }
}

TEST(InstallerLaunchTest, PackageManagerInstructions) {
    const DesktopBuildMetadata beta_arm =
        make_desktop_build_metadata("2.3.4", 404, "linux", " AARCH64 ", "deb", "beta", "package_manager", "");
    const DesktopUpdateInstallInstructions deb = update_install_instructions(beta_arm);
    EXPECT_EQ(deb.mode, "package_manager");
    EXPECT_EQ(deb.manager, "apt");
    EXPECT_EQ(deb.upgrade_command, "sudo apt update && sudo apt install --only-upgrade zorvanta-desktop");
    const QString repo = update_package_repository_url();
    EXPECT_FALSE(repo.endsWith('/'));
    EXPECT_TRUE(repo.startsWith("https://"));
    EXPECT_TRUE(deb.setup_command.startsWith("sudo install -d -m 0755 /usr/share/keyrings && curl -fsSL " + repo +
                                             "/gpg_dist/linux/"));
    EXPECT_TRUE(deb.setup_command.contains("\"deb [arch=arm64 signed-by=/usr/share/keyrings/"));
    EXPECT_TRUE(deb.setup_command.contains("] " + repo + "/apt beta main\""));
    EXPECT_TRUE(deb.setup_command.endsWith(" && sudo apt update"));
    EXPECT_FALSE(deb.setup_command.contains("%"));

    const DesktopUpdateInstallInstructions stable = update_install_instructions(
        make_desktop_build_metadata("2.3.4", 404, "linux", "x86_64", "deb", "", "package_manager", ""));
    EXPECT_TRUE(stable.setup_command.contains("[arch=amd64 "));
    EXPECT_TRUE(stable.setup_command.contains("/apt local main")); // an empty channel normalises to "local"

    DesktopBuildMetadata raw_empty_channel = linux_desktop_build_metadata();
    raw_empty_channel.distribution_channel = "  ";
    EXPECT_TRUE(update_install_instructions(raw_empty_channel).setup_command.contains("/apt stable main"));

    const DesktopUpdateInstallInstructions rpm = update_install_instructions(
        make_desktop_build_metadata("2.3.4", 404, "linux", "x86_64", "rpm", "stable", "package_manager", ""));
    EXPECT_EQ(rpm.manager, "dnf");
    EXPECT_EQ(rpm.upgrade_command, "sudo dnf upgrade zorvanta-desktop");
    EXPECT_TRUE(rpm.setup_command.startsWith("sudo install -d -m 0755 /etc/pki/rpm-gpg && curl -fsSL " + repo +
                                             "/gpg_dist/linux/"));
    EXPECT_TRUE(rpm.setup_command.contains(" && sudo rpm --import /etc/pki/rpm-gpg/"));
    EXPECT_TRUE(rpm.setup_command.contains(repo + "/yum/"));

    const DesktopUpdateInstallInstructions windows = update_install_instructions(windows_desktop_build_metadata());
    EXPECT_EQ(windows.mode, "self_hosted");
    EXPECT_TRUE(windows.manager.isEmpty() && windows.upgrade_command.isEmpty() && windows.setup_command.isEmpty());
    EXPECT_FALSE(windows.helper_available);
    EXPECT_EQ(update_install_instructions(
                  make_desktop_build_metadata("1", 1, "linux", "x86_64", "tar", "stable", "manual", ""))
                  .mode,
              "none");
}

TEST(InstallerLaunchTest, AptArchitectureNames) {
    struct Case {
        const char* arch;
        const char* apt;
    };
    const std::vector<Case> cases = {{"x86_64", "amd64"},    {"AMD64", "amd64"},      {" x64 ", "amd64"},
                                     {"", "amd64"},          {"arm64", "arm64"},      {"AArch64", "arm64"},
                                     {"riscv64", "riscv64"}, {" PPC64EL ", "ppc64el"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arch);
        DesktopBuildMetadata build = linux_desktop_build_metadata();
        build.arch = c.arch;
        EXPECT_EQ(update_arch_aliases(build), c.apt);
    }
}

TEST(InstallerLaunchTest, PackageManagerLaunchNeedsAnInstalledHelper) {
    DesktopUpdateClient client(DesktopUpdateClientConfig{});
    RecordingLauncher launcher;
    const DesktopUpdateLaunchResult windows =
        client.launch_package_manager_update(windows_desktop_build_metadata(), &launcher);
    EXPECT_EQ(windows.error, DesktopUpdateErrorCode::unsupported);
    EXPECT_EQ(windows.message, "This build is not managed by a supported Linux package manager.");

    const QString helper = package_manager_update_helper_path();
    ASSERT_EQ(helper, QCoreApplication::applicationDirPath() + "/zorvanta-package-update-helper");
    QFile::remove(helper);
    const DesktopUpdateLaunchResult missing =
        client.launch_package_manager_update(linux_desktop_build_metadata(), &launcher);
    EXPECT_EQ(missing.error, DesktopUpdateErrorCode::handoff_failed);
    EXPECT_EQ(missing.message, "The Zorvanta package-manager update helper is not installed.");
    EXPECT_TRUE(launcher.calls.isEmpty());

    // A helper beside the program, and pkexec on the search path.
    QFile file(helper);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QTemporaryDir bin;
    QFile pkexec(bin.filePath("pkexec"));
    ASSERT_TRUE(pkexec.open(QIODevice::WriteOnly));
    pkexec.close();
    pkexec.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()));
    EXPECT_TRUE(update_install_instructions(linux_desktop_build_metadata()).helper_available);
    qputenv("PATH", saved_path);

    const DesktopUpdateLaunchResult started =
        client.launch_package_manager_update(linux_desktop_build_metadata(), &launcher);
    EXPECT_TRUE(started.ok);
    EXPECT_TRUE(started.launched);
    ASSERT_EQ(launcher.calls.size(), 1);
    EXPECT_EQ(launcher.calls[0].program, "pkexec");
    EXPECT_EQ(launcher.calls[0].arguments, QStringList({helper, "apt"}));

    launcher.succeed = false;
    const DesktopUpdateLaunchResult failed =
        client.launch_package_manager_update(linux_desktop_build_metadata(), &launcher);
    EXPECT_EQ(failed.error, DesktopUpdateErrorCode::handoff_failed);
    EXPECT_EQ(failed.message, "Could not start the system package manager.");
    QFile::remove(helper);
}

} // namespace
