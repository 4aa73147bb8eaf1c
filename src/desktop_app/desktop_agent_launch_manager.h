#pragma once

// Before any window exists the application makes sure that the right agent owns the IPC endpoint
// of its profile: it asks a running agent who it is, replaces a foreign, outdated or legacy one,
// starts the agent when none answers and waits for it. Everything here blocks the calling thread
// (the GUI thread, before the event loop runs) and never throws: failures become `error` texts.

#include "desktop_client/config/desktop_executable_identity.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zorvan::desktop {

struct DesktopConfig;

struct AgentLaunchOutcome {
    bool connected = false;
    bool start_pending = false;
    bool started = false;
    bool replaced_existing = false;
    QString endpoint;
    QString path;
    QString reported_path;
    QString replaced_path;
    QString expected_fp;
    QString reported_fp;
    QString replaced_fp;
    QString replacement_reason;
    QString error;
    QJsonObject hello;
};

enum class AgentIdentityVerdict : int {
    match = 0,
    missing_identity = 1,
    path_mismatch = 2,
    hash_mismatch = 3,
};

QString agent_identity_verdict_name(AgentIdentityVerdict verdict);

AgentLaunchOutcome launch_or_replace_agent(const DesktopConfig& config, int wait_budget_ms);

// ZV_AGENT_PATH when set (no fall-back), else the agent beside the application. Empty with
// `error` set when neither names an executable file.
QString find_agent_executable(QString* error);

AgentLaunchOutcome probe_agent_hello(const QString& endpoint, const QByteArray& key, int connect_timeout_ms,
                                     int request_timeout_ms);
AgentLaunchOutcome ipc_key_unavailable_outcome(const QString& endpoint, const QString& key_error);

// Classifiers of a probe's error text.
bool is_ipc_timeout_error(const QString& error);
bool is_ipc_channel_security_error(const QString& error);
bool is_legacy_ipc_endpoint_error(const QString& error);

AgentIdentityVerdict compare_agent_identity(const QJsonObject& hello, const AgentExecutableIdentity& expected);

// Ask the agent on the endpoint to exit: over the encrypted channel, or in the older signed but
// unencrypted framing. Only the release of the endpoint tells whether it went.
bool request_agent_shutdown_for_update(const QString& endpoint, const QByteArray& key, QString* error);
bool request_legacy_agent_shutdown(const QString& endpoint, const QByteArray& key, QString* error);
// True once no server accepts connections on the endpoint within the budget.
bool wait_for_agent_endpoint_release(const QString& endpoint, int budget_ms);

// "--config" (explicit configurations only) and "--profile", values as stored.
QStringList agent_launch_arguments(const DesktopConfig& config);

// Platform layer: the agent's file name, and a start that outlives this process, holds none of
// its terminal streams and keeps no handle on the child.
QString agent_executable_file_name();
bool start_agent_detached(const QString& program, const QStringList& arguments, const QString& working_directory);

} // namespace zorvan::desktop
