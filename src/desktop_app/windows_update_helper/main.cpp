// zorvanta-update-helper --install | --prepare-manual | --finish [--release-notes] [--launch]
// Runs on one thread and never starts an event loop; talks only through messages and its exit code.

#include "desktop_app/windows_update_helper/manual_preparation.h"
#include "desktop_app/windows_update_helper/update_helper_entry.h"
#include "desktop_app/windows_update_helper/update_installation.h"
#include "desktop_client/config/ssl_cert_file.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    using namespace zorvan::desktop::update_helper;
    QCoreApplication app(argc, argv);
    zorvan::desktop::trust_certificates_from_ssl_cert_file();
    QCoreApplication::setOrganizationName(QStringLiteral("Zorvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("Zorvanta"));
    // No log: what the user sees is the helper's own messages and its exit code.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    UpdateHelperModes modes;
    modes.install = [] {
        InstallContext context;
        context.helper_directory = QCoreApplication::applicationDirPath();
        return run_install(context);
    };
    modes.prepare_manual = [] { return run_prepare_manual(ManualPreparationContext{}); };
    return run_update_helper(QCoreApplication::arguments(), QCoreApplication::applicationDirPath(), modes);
}
