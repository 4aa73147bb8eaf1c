#pragma once

class QCoreApplication;

namespace zorvan::desktop::agent_detail {

// SIGTERM and SIGINT end the main event loop through QCoreApplication::quit, so the orderly
// stop runs; the handler itself only wakes the event loop.
void quit_on_termination_signals(QCoreApplication& app);

} // namespace zorvan::desktop::agent_detail
