#pragma once

// The last step of an update: handing a staged package to what installs it, or starting the
// system package manager; plus the install instructions of package-manager builds.

#include "desktop_client/updates/desktop_update_client.h"

#include <QStringList>
#include <QUrl>

namespace zorvan::desktop {

// Seam for tests: every launch goes through one of these.
class DesktopUpdateLauncher {
public:
    virtual ~DesktopUpdateLauncher() = default;
    virtual bool open_package(const QUrl& url, QString* error) = 0;
    virtual bool launch(const QString& program, const QStringList& arguments, QString* error) = 0;
};

struct DesktopUpdateInstallInstructions {
    QString mode;
    QString manager;
    QString upgrade_command;
    QString setup_command;
    bool helper_available = false;
};

QString update_package_kind(const QString& file_name, const QString& package_kind_hint);
DesktopUpdateInstallInstructions update_install_instructions(const DesktopBuildMetadata& build);
QString update_arch_aliases(const DesktopBuildMetadata& build);
QString update_package_repository_url();
// Beside the running program on Linux builds; empty on Windows builds.
QString package_manager_update_helper_path();

} // namespace zorvan::desktop
