// What follows the installer: its result through the launch seam, the checks of the installed build,
// the restart of the desktop app and the sentences. The restarted desktop is a real fake desktop.

#include "desktop_app/windows_update_helper/update_installation.h"
#include "update_helper_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zorvan::desktop::update_helper_test {
namespace {

using namespace update_helper;

// Sets an environment variable for the scope of one case.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name))
    {
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }
    ~ScopedVariable()
    {
        if (old_.isNull()) {
            qunsetenv(name_);
        } else {
            qputenv(name_, old_);
        }
    }

private:
    const char* name_;
    QByteArray old_;
};

// "<tmp>/Zorvanta Test/bin" at build 404 and a locked, staged package.
struct Installed {
    QTemporaryDir dir;
    QString bin = dir.filePath("Zorvanta Test/bin");
    QString package = dir.filePath("staging/Zorvanta-2.4.0.msi");
    QString records = dir.filePath("records");

    Installed()
    {
        place_program(ZV_FAKE_DESKTOP_404, bin + "/zorvanta_desktop");
        place_program(ZV_WINDOWS_AGENT_404, bin + "/zorvanta-agent");
        write_file(package, signed_package("package"));
        QDir().mkpath(records);
    }

    ~Installed()
    {
        for (const DesktopRecord& record : desktop_records(records)) {
            if (process_alive(record.pid)) {
                ::kill(static_cast<pid_t>(record.pid), SIGKILL);
            }
        }
    }

    void install_next_build() const
    {
        // Replaced, not rewritten in place, as an installer does.
        QFile::remove(bin + "/zorvanta_desktop");
        QFile::remove(bin + "/zorvanta-agent");
        QFile::copy(ZV_FAKE_DESKTOP_405, bin + "/zorvanta_desktop");
        QFile::copy(ZV_WINDOWS_AGENT_405, bin + "/zorvanta-agent");
    }

    HandoffValues handoff(std::int64_t version_code, const QString& config) const
    {
        HandoffValues values;
        values.package = package;
        values.installed_bin = bin;
        values.version_code = version_code;
        values.config = config;
        values.agent_pid = 1;
        return values;
    }
};

struct Outcome {
    int exit_code = -1;
    QString message;
    bool launched = false;
};

Outcome install(const Installed& installed, const HandoffValues& handoff,
                const std::function<std::uint32_t()>& installer, QString* program = nullptr,
                QStringList* arguments = nullptr)
{
    const InstalledFingerprints before = fingerprint_installation(installed.bin);
    EXPECT_TRUE(before.desktop.is_valid() && before.agent.is_valid());
    PackageLock lock(handoff.package);
    EXPECT_TRUE(lock.held());
    Outcome outcome;
    testing::internal::CaptureStderr();
    outcome.exit_code =
        install_and_restart(handoff, before, lock, [&](const QString& given_program, const QStringList& given) {
            outcome.launched = true;
            if (program) {
                *program = given_program;
            }
            if (arguments) {
                *arguments = given;
            }
            return installer();
        });
    outcome.message = QString::fromLocal8Bit(testing::internal::GetCapturedStderr());
    // Released once the installer has ended.
    EXPECT_EQ(lock.held(), !outcome.launched);
    return outcome;
}

TEST(InstallerResultsTest, ResultsDecideTheRestartAndTheSentence)
{
    const QString kNoBuild = "Zorvanta setup: Setup finished without the expected Zorvanta build.\n";
    const QString kCanceled = "Zorvanta setup: The update was canceled. Open Zorvanta from the Start menu.\n";
    struct Case {
        const char* name;
        std::uint32_t result;
        bool installs_build;
        bool changes_files;
        std::int64_t version_code;
        int exit_code;
        QString message;
        bool restarted;
    };
    const std::vector<Case> cases = {
        {"success with the build", 0, true, false, 405, 0, "", true},
        {"success without the build", 0, false, false, 405, 1, kNoBuild, false},
        {"build number above 16 bits never matches", 0, true, false, 65536 + 405, 1, kNoBuild, false},
        {"build number 65536", 0, true, false, 65536, 1, kNoBuild, false},
        {"restart required", 3010, true, false, 405, 0,
         "Zorvanta setup: Zorvanta setup needs a Windows restart to finish. Reopen Zorvanta after restarting.\n", false},
        {"restart started", 1641, false, false, 405, 0,
         "Zorvanta setup: Zorvanta setup needs a Windows restart to finish. Reopen Zorvanta after restarting.\n", false},
        {"elevation declined, files unchanged", 1223, false, false, 405, 0, "", true},
        {"cancelled, files unchanged", 1602, false, false, 405, 0, "", true},
        {"elevation declined, files changed", 1223, false, true, 405, 1, kCanceled, false},
        {"cancelled, build half installed", 1602, true, false, 405, 1, kCanceled, false},
        {"installer failure", 1603, false, false, 405, 1,
         "Zorvanta setup: Zorvanta update stopped. Windows Installer returned 1603.\n", false},
        {"installer ended without a status", kInstallerNoResult, false, false, 405, 1,
         "Zorvanta setup: Zorvanta update stopped. Windows Installer returned 31.\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        const ScopedVariable installer("ZORVANTA_MSI_INSTALLER", "/opt/installer/msiexec");
        const ScopedVariable records("ZV_FAKE_DESKTOP_RECORD_DIR", QFile::encodeName(installed.records));
        const Outcome outcome = install(installed, installed.handoff(c.version_code, "/home/u/zorvanta.json"), [&] {
            if (c.installs_build) {
                installed.install_next_build();
            }
            if (c.changes_files) {
                // A new file: the old one is a link to the build's program.
                QFile::remove(installed.bin + "/zorvanta-agent");
                write_file(installed.bin + "/zorvanta-agent", "half written");
            }
            return c.result;
        });
        EXPECT_TRUE(outcome.launched);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.message, c.message);
        if (c.restarted) {
            ASSERT_TRUE(wait_until([&] { return desktop_records(installed.records).size() == 1; }));
            const DesktopRecord desktop = desktop_records(installed.records).first();
            EXPECT_EQ(desktop.arguments, QStringList({"--config", "/home/u/zorvanta.json"}));
            EXPECT_EQ(desktop.directory, QFileInfo(installed.bin).canonicalFilePath());
            // The program that runs is the installed one.
            EXPECT_EQ(QFileInfo(QString("/proc/%1/exe").arg(desktop.pid)).symLinkTarget(),
                      QFileInfo(installed.bin + "/zorvanta_desktop").canonicalFilePath());
        } else {
            QThread::msleep(50);
            EXPECT_TRUE(desktop_records(installed.records).isEmpty());
        }
    }
}

TEST(InstallerResultsTest, InstallerGetsEachItemAsOneArgumentAndTheRestartTakesNoneWithoutConfig)
{
    Installed installed;
    const ScopedVariable installer("ZORVANTA_MSI_INSTALLER", "/opt/installer/msiexec");
    const ScopedVariable records("ZV_FAKE_DESKTOP_RECORD_DIR", QFile::encodeName(installed.records));
    QString program;
    QStringList arguments;
    const Outcome outcome = install(installed, installed.handoff(405, ""), [&] {
        installed.install_next_build();
        return 0u;
    }, &program, &arguments);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(program, "/opt/installer/msiexec");
    EXPECT_EQ(arguments, QStringList({"/i", installed.package, "/qn", "/norestart", "MSIDISABLERMRESTART=1",
                                      "INSTALL_ROOT=" + QFileInfo(installed.dir.filePath("Zorvanta Test")).absoluteFilePath()}));
    ASSERT_TRUE(wait_until([&] { return desktop_records(installed.records).size() == 1; }));
    EXPECT_TRUE(desktop_records(installed.records).first().arguments.isEmpty());
}

TEST(InstallerResultsTest, UpdatedDesktopThatCannotStartIsLeftToTheUser)
{
    Installed installed;
    const ScopedVariable installer("ZORVANTA_MSI_INSTALLER", "/opt/installer/msiexec");
    const ScopedVariable records("ZV_FAKE_DESKTOP_RECORD_DIR", QFile::encodeName(installed.records));
    const Outcome outcome = install(installed, installed.handoff(405, "C"), [&] {
        installed.install_next_build();
        QFile::setPermissions(installed.bin + "/zorvanta_desktop", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return 0u;
    });
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.message, "Zorvanta setup: Zorvanta was updated. Open it from the Start menu.\n");
}

TEST(InstallerResultsTest, NoInstallerOrAReplacedPackageStopsBeforeTheInstallerStarts)
{
    {
        SCOPED_TRACE("installer not named");
        Installed installed;
        const ScopedVariable installer("ZORVANTA_MSI_INSTALLER", QByteArray());
        const Outcome outcome = install(installed, installed.handoff(405, ""), [] { return 0u; });
        EXPECT_FALSE(outcome.launched);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.message, "Zorvanta setup: Could not locate Windows Installer.\n");
    }
    const std::vector<std::pair<const char*, std::function<void(const Installed&)>>> changes = {
        {"replaced by another file", [](const Installed& i) {
             QFile::remove(i.package);
             write_file(i.package, signed_package("package"));
         }},
        {"rewritten in place", [](const Installed& i) {
             QFile file(i.package);
             file.open(QIODevice::ReadWrite);
             file.write("P");
         }},
        {"removed", [](const Installed& i) { QFile::remove(i.package); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        Installed installed;
        const ScopedVariable installer("ZORVANTA_MSI_INSTALLER", "/opt/installer/msiexec");
        const HandoffValues handoff = installed.handoff(405, "");
        const InstalledFingerprints before = fingerprint_installation(installed.bin);
        PackageLock lock(handoff.package);
        ASSERT_TRUE(lock.still_names_locked_file());
        change(installed);
        EXPECT_FALSE(lock.still_names_locked_file());
        bool launched = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(install_and_restart(handoff, before, lock, [&](const QString&, const QStringList&) {
                      launched = true;
                      return 0u;
                  }),
                  1);
        EXPECT_EQ(QString::fromLocal8Bit(testing::internal::GetCapturedStderr()),
                  "Zorvanta setup: The verified Zorvanta update is unavailable or has changed. Download it again.\n");
        EXPECT_FALSE(launched);
    }
}

TEST(InstallerResultsTest, InstallerProcessGivesItsExitStatusOrTheStartError)
{
    QTemporaryDir dir;
    const QString record = dir.filePath("arguments");
    const ScopedVariable recording("ZV_FAKE_INSTALLER_RECORD", QFile::encodeName(record));
    const ScopedVariable exit_code("ZV_FAKE_INSTALLER_EXIT", "7");
    EXPECT_EQ(run_installer_process(ZV_FAKE_INSTALLER, {"/i", "a \"quoted\" name.msi", "INSTALL_ROOT=x y"}), 7u);
    EXPECT_EQ(read_text(record), "/i\na \"quoted\" name.msi\nINSTALL_ROOT=x y\n");
    EXPECT_EQ(run_installer_process(dir.filePath("missing"), {}), static_cast<std::uint32_t>(ENOENT));
}

TEST(InstallerResultsTest, HandoffValuesReadMissingOrMistypedKeysAsEmpty)
{
    const HandoffValues values = read_handoff_values(QJsonObject{{"package", "/p/u.msi"},
                                                                 {"sha256", "ABCDEF"},
                                                                 {"byte_size", 12.5},
                                                                 {"installed_bin", 3},
                                                                 {"agent_pid", 4294967296.0 + 42},
                                                                 {"version_code", "405"},
                                                                 {"config", "c.json"}});
    EXPECT_EQ(values.package, "/p/u.msi");
    EXPECT_EQ(values.sha256, "abcdef");
    EXPECT_EQ(values.byte_size, 0);
    EXPECT_EQ(values.installed_bin, "");
    EXPECT_EQ(values.agent_pid, 42u);
    EXPECT_EQ(values.version_code, 0);
    EXPECT_EQ(values.profile, "");
    EXPECT_EQ(values.config, "c.json");
    EXPECT_EQ(read_handoff_values(QJsonObject{{"version_code", 1e30}}).version_code, 0);
}

} // namespace
} // namespace zorvan::desktop::update_helper_test
