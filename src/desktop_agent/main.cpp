#include "desktop_agent/desktop_agent_runtime_bootstrap.h"
#include "desktop_agent/desktop_agent_runtime_composition.h"
#include "desktop_agent/desktop_agent_termination_signals.h"

#include <QCoreApplication>

#include <openssl/crypto.h>

namespace {

int run_agent(QCoreApplication& app) {
    using namespace zorvan::desktop::agent_detail;
    int exit_code = kAgentBootstrapFailureExitCode;
    std::optional<AgentRuntimeConfig> config = bootstrap_agent_runtime(app, exit_code);
    if (!config) {
        return exit_code;
    }
    quit_on_termination_signals(app);
    AgentRuntimeComposition composition(app, std::move(*config));
    return composition.run();
}

} // namespace

int main(int argc, char** argv) {
    // Qt's threads are detached: QThread::wait returns before a thread's thread-specific
    // destructors have run, so a stopped thread may still be releasing its OpenSSL state while the
    // process exits. OpenSSL's own exit clean-up would delete that key first and the state would
    // be lost; without it the state is freed whenever the thread really ends.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    QCoreApplication app(argc, argv);
    return run_agent(app);
}
