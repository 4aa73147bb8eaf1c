#pragma once

class QCoreApplication;

namespace zorvan {

// SIGTERM and SIGINT end the main event loop through QCoreApplication::quit, so the program's
// orderly stop runs; the handler itself only wakes the event loop. `component` prefixes the log
// line written when the wake-up channel cannot be made ("desktop_agent", "desktop_app").
void quit_on_termination_signals(QCoreApplication& app, const char* component);

} // namespace zorvan
