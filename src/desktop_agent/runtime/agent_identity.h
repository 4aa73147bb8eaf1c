#pragma once

// Who this agent process is, as it tells its peers (agent.hello, the snapshot, the ready log
// line): built once by the composition root from the bootstrap result before any service exists,
// immutable afterwards, so any thread may read its copies.

#include <QString>

#include <cstdint>

namespace zorvan::desktop::agent_detail {

// The dependency records of the services that report or use these facts start with this record,
// so the composition root hands it over whole instead of field by field.
struct AgentIdentity {
    QString profile_id;
    QString endpoint;
    QString version;
    std::int64_t version_code = 0;
    QString executable_path;
    QString executable_sha256;
};

// Sets the identity part of a dependency record that starts with it.
template <typename Record>
void set_agent_identity(Record& record, const AgentIdentity& identity) {
    static_cast<AgentIdentity&>(record) = identity;
}

} // namespace zorvan::desktop::agent_detail
