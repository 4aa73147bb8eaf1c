#include "desktop_agent/runtime/bootstrap.h"
#include "desktop_agent/runtime/composition.h"
#include "core/termination_signals.h"
#include "desktop_client/config/ssl_cert_file.h"

#include <QCoreApplication>

namespace {

int run_agent(QCoreApplication& app) {
    using namespace zorvan::desktop::agent_detail;
    int exit_code = kAgentBootstrapFailureExitCode;
    std::optional<AgentRuntimeConfig> config = bootstrap_agent_runtime(app, exit_code);
    if (!config) {
        return exit_code;
    }
    zorvan::quit_on_termination_signals(app, "desktop_agent");
    AgentRuntimeComposition composition(app, std::move(*config));
    return composition.run();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    zorvan::desktop::trust_certificates_from_ssl_cert_file();
    return run_agent(app);
}
