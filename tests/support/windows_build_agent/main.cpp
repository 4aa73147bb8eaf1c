// The real agent's start-up and composition with the Windows build's record in place of the
// running build's, so the self-hosted update path runs on Linux.

#include "desktop_agent/runtime/bootstrap.h"
#include "desktop_agent/runtime/composition.h"
#include "core/termination_signals.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    using namespace zorvan::desktop;
    using namespace zorvan::desktop::agent_detail;
    QCoreApplication app(argc, argv);
    int exit_code = kAgentBootstrapFailureExitCode;
    std::optional<AgentRuntimeConfig> config = bootstrap_agent_runtime(app, exit_code);
    if (!config) {
        return exit_code;
    }
    config->build = windows_desktop_build_metadata();
    zorvan::quit_on_termination_signals(app, "desktop_agent");
    AgentRuntimeComposition composition(app, std::move(*config));
    return composition.run();
}
