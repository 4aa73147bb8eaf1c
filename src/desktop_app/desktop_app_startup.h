#pragma once

// The desktop application's start-up: the two command-line passes, the UI translation, Qt's
// messages routed into the log, the colour scheme, and the whole run from the command line to
// the end of the event loop. The entry file is a parameter so that a broken one can be tried.

#include <QCommandLineOption>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QCoreApplication;
class QMessageLogContext;
class QTranslator;
class QUrl;
class DesktopAppController;

namespace zorvan::desktop {

struct DesktopBuildMetadata;

inline constexpr char kDesktopEntryUrl[] = "qrc:/qml/Main.qml";
inline constexpr char kDesktopLoggerName[] = "ZorvantaDesktop";
inline constexpr int kDesktopAgentWaitBudgetMs = 3500;

QCommandLineOption make_help_option();
QCommandLineOption make_config_option();

bool argv_contains(int argc, char** argv, const QString& text);
QString executable_name(int argc, char** argv);
QStringList arguments_from_argv(int argc, char** argv);

// Help or version on standard output; true when one was printed. Needs no application object.
bool handle_early_command_line(int argc, char** argv, const DesktopBuildMetadata& build);
// The second pass: a bad command line ends the process with exit code 1 here.
QString parse_config_path(QCoreApplication& app);

// The three catalogue paths tried for a locale name such as "de_DE", in order.
QStringList translator_candidates(const QString& locale_name);
// Loads the first candidate that loads into `translator`; its index, or -1 when none does.
int load_translation(QTranslator& translator, const QString& locale_name);
void install_translator(QCoreApplication& app);

void desktop_qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
void install_desktop_message_handler();

// The scheme numbers of DesktopColorSchemeSource: "light" 1, "dark" 2, anything else 0.
int color_scheme_for_theme(const QString& theme);
// Applies the controller's theme where Qt can set the application's scheme (6.8 on); returns it.
int apply_color_scheme(const DesktopAppController& controller);

// "scheme://host" of a URL, never its port, user info, path, query or fragment.
QString log_text_without_port(const QUrl& url);

// The whole life of the application; the process exit code.
int run_desktop_app(int argc, char** argv, const QUrl& entry);

} // namespace zorvan::desktop
