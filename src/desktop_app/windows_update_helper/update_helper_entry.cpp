#include "desktop_app/windows_update_helper/update_helper_entry.h"

#include "desktop_app/windows_update_helper/setup_interaction.h"
#include "desktop_app/windows_update_helper/update_helper_names.h"

#include <QDir>

namespace zorvan::desktop::update_helper {

namespace {

int run_finish(const QStringList& arguments, const QString& program_directory)
{
    if (arguments.contains(QStringLiteral("--release-notes")) &&
        !open_in_browser(QString::fromLatin1(kReleaseNotesUrl))) {
        show_setup_message(QStringLiteral("Could not open the Zorvanta release notes in your default browser."));
    }
    if (arguments.contains(QStringLiteral("--launch")) &&
        !start_program_detached(QDir(program_directory).filePath(QString::fromLatin1(kDesktopProgramName)), {},
                                program_directory)) {
        show_setup_message(QStringLiteral("Setup completed. Open Zorvanta from the Start menu."));
    }
    return 0;
}

} // namespace

int run_update_helper(const QStringList& arguments, const QString& program_directory, const UpdateHelperModes& modes)
{
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--prepare-manual")) {
        return modes.prepare_manual ? modes.prepare_manual() : 1;
    }
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--install")) {
        return modes.install ? modes.install() : 1;
    }
    if (arguments.size() >= 2 && arguments.at(1) == QLatin1String("--finish")) {
        return run_finish(arguments, program_directory);
    }
    return 1;
}

} // namespace zorvan::desktop::update_helper
