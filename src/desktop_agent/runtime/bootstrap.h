#pragma once

// What runs before any service exists: command line, configuration, file logger, Qt message
// routing, crash dumps, the agent's executable identity and its IPC endpoint name.

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_executable_identity.h"

#include <QCommandLineOption>
#include <QString>
#include <QtGlobal>

#include <optional>

class QCoreApplication;

namespace zorvan::desktop::agent_detail {

struct AgentRuntimeConfig {
    DesktopBuildMetadata build;
    DesktopEndpointConfig desktop_config;
    AgentExecutableIdentity executable;
    QString profile_id;
    QString endpoint;
    QString config_path;
};

inline constexpr std::uint64_t kAgentLogFileSizeLimitBytes = 20971520;
inline constexpr char kAgentLoggerName[] = "ZorvantaAgent";
inline constexpr int kAgentBootstrapFailureExitCode = 2;

QCommandLineOption agent_config_file_option();
QCommandLineOption agent_profile_option();

// Takes group and other access from the data an earlier version left open: the whole data
// folder, and in the log folder our logs and crash reports.
void tighten_private_data(const QString& log_dir);

// Writes 2 into `exit_code` first and never again; no configuration means the process ends
// with it. Help, version and command-line errors end the process inside the parser.
std::optional<AgentRuntimeConfig> bootstrap_agent_runtime(QCoreApplication& app, int& exit_code);

void agent_qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

} // namespace zorvan::desktop::agent_detail
