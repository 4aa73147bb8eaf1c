#pragma once

// Ending every process of an installation before its files are replaced: each running agent is
// proved to be this installation's over its authenticated channel and asked to quit, then the
// desktop app is closed, then the crash handlers are awaited.

#include "desktop_app/windows_update_helper/product_processes.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace zorvan::desktop::ipc {
class LocalRpcBlockingClient;
}

namespace zorvan::desktop::update_helper {

inline constexpr int kSecureStoreTimeoutMs = 1500;
inline constexpr int kAgentConnectTimeoutMs = 300;
inline constexpr int kAgentHelloTimeoutMs = 1500;
inline constexpr int kAgentShutdownTimeoutMs = 2500;

QString ipc_auth_key_name();

// A connected client of the agent when one of the profiles' agents answers agent.hello as this very
// process (its pid, its executable) while it runs; none otherwise.
std::unique_ptr<ipc::LocalRpcBlockingClient> verify_agent_identity(const ProductProcess& agent,
                                                                   const QStringList& profiles);

// Verifies every running agent (only `expected_agent_pid` may run unless it is 0), asks each to quit,
// closes the desktop app and awaits the crash handlers, each wait at most `exit_wait_ms`.
// An empty sentence on success.
QString close_app_and_agent(const QList<ProductProcess>& processes, const QStringList& profiles,
                            std::uint32_t expected_agent_pid, int exit_wait_ms = kProcessExitWaitMs);

} // namespace zorvan::desktop::update_helper
