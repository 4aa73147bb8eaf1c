#pragma once

// The --install mode: the agent's hand-off is checked again here (package, signature, agent), the
// product is closed, the installer runs and the desktop app is started again.

#include "desktop_app/windows_update_helper/product_processes.h"
#include "desktop_client/config/desktop_executable_identity.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

namespace zorvan::desktop::update_helper {

inline constexpr char kHandoffFileName[] = "handoff.json";
inline constexpr qint64 kMaxHandoffBytes = 65536;
// Where the installer program is named (the stand-in for msiexec).
inline constexpr char kInstallerVariable[] = "ZORVANTA_MSI_INSTALLER";
// The result when the installer started but gave no exit status.
inline constexpr std::uint32_t kInstallerNoResult = 31;

// The hand-off values; a missing key or another JSON type reads as empty or 0.
struct HandoffValues {
    QString package;
    QString sha256; // lower-cased
    std::int64_t byte_size = 0;
    QString installed_bin;
    std::uint32_t agent_pid = 0;
    std::int64_t version_code = 0;
    QString profile;
    QString config;
};

HandoffValues read_handoff_values(const QJsonObject& handoff);

// A read-only descriptor on the package, opened without following links, held until the installer
// has ended so the checked file stays the one that is installed.
class PackageLock {
public:
    explicit PackageLock(const QString& path);
    ~PackageLock();
    PackageLock(const PackageLock&) = delete;
    PackageLock& operator=(const PackageLock&) = delete;

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The path still names the locked file, unchanged since it was locked (device, inode, size, ctime).
    bool still_names_locked_file() const;
    void release();

private:
    struct Identity;
    QString path_;
    int fd_ = -1;
    std::unique_ptr<Identity> identity_;
};

// Starts `program` with the arguments as the user and waits for it without a limit. Gives its exit
// status, errno when it could not be started, kInstallerNoResult when it ended without a status.
using InstallerLaunch = std::function<std::uint32_t(const QString& program, const QStringList& arguments)>;
std::uint32_t run_installer_process(const QString& program, const QStringList& arguments);

struct InstallContext {
    QString helper_directory;
    ProcessInformation* processes = &system_process_information();
    int exit_wait_ms = kProcessExitWaitMs;
    InstallerLaunch launch_installer = &run_installer_process;
};

struct InstalledFingerprints {
    AgentExecutableIdentity desktop;
    AgentExecutableIdentity agent;
};

InstalledFingerprints fingerprint_installation(const QString& installed_bin);

// The exit code, 0 or 1; every failure has shown one sentence.
int run_install(const InstallContext& context);

// From the install root on: runs the installer while the package is locked, then acts on its result
// (restart, or the sentence of that result). The exit code.
int install_and_restart(const HandoffValues& handoff, const InstalledFingerprints& before, PackageLock& lock,
                        const InstallerLaunch& launch_installer);

} // namespace zorvan::desktop::update_helper
