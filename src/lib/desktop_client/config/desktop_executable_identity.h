#pragma once

// Identity of an agent executable: its normalized path and the SHA-256 of its bytes. The desktop
// application compares it with what a running agent reports about itself in agent.hello.

#include <QString>

namespace zorvan::desktop {

struct AgentExecutableIdentity {
    QString path;
    QString sha256;
    QString error;

    // First 12 hex digits (all of them when shorter); the form that goes into logs.
    QString fingerprint() const;
    bool is_valid() const;
};

QString normalized_executable_path(const QString& path);
// Normalized paths compared exactly.
bool same_executable_path(const QString& left, const QString& right);
// Hashes in bounded reads. Never throws; failures land in `error`.
AgentExecutableIdentity expected_agent_identity(const QString& path);

} // namespace zorvan::desktop
