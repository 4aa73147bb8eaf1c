#pragma once

// How the running agent wires its update service: the callbacks the composition root fills, the
// start that restores a stored mandatory requirement before the first check, and the routes of the
// updates.* methods.

#include "desktop_agent/updates/mandatory_requirement.h"
#include "desktop_agent/updates/update_service.h"
#include "desktop_client/config/desktop_config.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QCoreApplication;
class QObject;

namespace zorvan::desktop::agent_detail {

class AgentIpcFeatureRouter;
class AgentSnapshotPublisher;

inline constexpr std::int32_t kUpdateCheckIntervalMs = 900000;

// What the composition root hands over; the pointers outlive the service.
struct AgentUpdateWiring {
    QObject* context = nullptr; // the runtime command service
    QCoreApplication* application = nullptr;
    DesktopEndpointConfig endpoint_config;
    std::function<bool()> background_work_allowed;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    AgentSnapshotPublisher* snapshot_publisher = nullptr;
    const bool* state_store_open = nullptr;
    SqliteDesktopStateStore* state_store = nullptr;
    std::function<void(bool)> mandatory_gate_changed;
    std::function<bool()> transfers_idle;
    std::function<void(bool)> update_in_progress_changed;
    QString profile_id;
    QString config_path;
};

// Fills the service's callbacks and starts it on the calling thread, before the runtime thread runs:
// the stored requirement is read first, then the first check is queued on the context.
void start_agent_update_service(AgentUpdateService& service, const DesktopBuildMetadata& build,
                                AgentUpdateWiring wiring);

// updates.check, updates.download, updates.install and updates.dismiss answered on the runtime thread:
// the operation, a snapshot published at once, and the updates snapshot reply with its outcome.
void add_update_routes(AgentIpcFeatureRouter& router, AgentUpdateService& service, AgentSnapshotPublisher& publisher);

} // namespace zorvan::desktop::agent_detail
