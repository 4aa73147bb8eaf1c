// Linux layer of the agent launch: the installed file name and a detached start.

#include "desktop_app/desktop_agent_launch_manager.h"

#include <QProcess>

namespace zorvan::desktop {

QString agent_executable_file_name() {
    return QStringLiteral("zorvanta-agent");
}

bool start_agent_detached(const QString& program, const QStringList& arguments, const QString& working_directory) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(working_directory);
    // The agent outlives the application; it must not write into, or hold open, the terminal
    // streams of whoever started the application.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

} // namespace zorvan::desktop
