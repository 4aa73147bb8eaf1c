#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zorvan::desktop {

// Which build of the client is running. Only make_desktop_build_metadata normalises;
// a default-constructed record has empty texts and no flags.
struct DesktopBuildMetadata {
    QString version;
    std::int64_t version_code = 0;
    QString platform;
    QString arch;
    QString package_kind;
    QString distribution_channel;
    QString update_mode;
    QString store_id;
    bool self_hosted_updates = false;
    bool package_manager_updates = false;
    bool store_managed = false;

    // Always the eleven members, empty texts included.
    QJsonObject to_json() const;
};

// The constants of this release. The Windows build installs from an MSI and updates
// itself; the Linux build ships as a Debian package that the package manager updates.
inline constexpr char kDesktopBuildVersion[] = "2.3.4";
inline constexpr std::int64_t kDesktopBuildVersionCode = 404;
inline constexpr char kDesktopBuildArch[] = "x86_64";
inline constexpr char kDesktopBuildDistributionChannel[] = "stable";
inline constexpr char kWindowsBuildPlatform[] = "windows";
inline constexpr char kWindowsBuildPackageKind[] = "msi";
inline constexpr char kWindowsBuildUpdateMode[] = "self_hosted";
inline constexpr char kLinuxBuildPlatform[] = "linux";
inline constexpr char kLinuxBuildPackageKind[] = "deb";
inline constexpr char kLinuxBuildUpdateMode[] = "package_manager";

// Trims every text; lower-cases platform, arch, package kind, channel and update mode
// with their fallbacks; derives the three update flags from the update mode.
DesktopBuildMetadata make_desktop_build_metadata(const QString& version, std::int64_t version_code,
                                                 const QString& platform, const QString& arch,
                                                 const QString& package_kind, const QString& distribution_channel,
                                                 const QString& update_mode, const QString& store_id);

// The records of this release for each platform, built from the constants above.
DesktopBuildMetadata windows_desktop_build_metadata();
DesktopBuildMetadata linux_desktop_build_metadata();

// The running build's record (the Linux one on Linux), built once on first use.
const DesktopBuildMetadata& current_desktop_build_metadata();

} // namespace zorvan::desktop
