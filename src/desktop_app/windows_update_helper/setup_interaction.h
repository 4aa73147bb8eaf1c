#pragma once

// How the update helper reaches the user and starts programs. On Linux a message is one line on
// standard error and the shell's "open" is xdg-open.

#include <QString>
#include <QStringList>

namespace zorvan::desktop::update_helper {

// "Zorvanta setup: <text>" on standard error.
void show_setup_message(const QString& text);

// Starts the program detached (its own session, standard input from /dev/null, no other inherited
// descriptors) in `directory`; false when it could not be started.
bool start_program_detached(const QString& program, const QStringList& arguments, const QString& directory);

// Hands the address to the desktop's "open" (xdg-open found on PATH), detached.
bool open_in_browser(const QString& url);

} // namespace zorvan::desktop::update_helper
