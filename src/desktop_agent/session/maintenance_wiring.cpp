#include "desktop_agent/session/maintenance_wiring.h"

#include "desktop_client/credentials/secure_store.h"

namespace zorvan::desktop::agent_detail {

AgentMaintenanceWiring::AgentMaintenanceWiring(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      queue_(
          [service = dependencies_.secure_store_service, timeout = dependencies_.secure_store_timeout_ms] {
              return make_secure_store(service, timeout);
          },
          dependencies_.state_store) {
    queue_.ensure_worker();
}

void AgentMaintenanceWiring::set_removal_gate(std::function<bool()> gate) {
    queue_.set_removal_gate(std::move(gate));
}

void AgentMaintenanceWiring::attach(AgentRuntimeLifecycle::Dependencies& lifecycle) {
    lifecycle.start_maintenance_queue = [this] { queue_.start(); };
    lifecycle.stop_maintenance_queue = [this](int wait_ms) { queue_.stop(wait_ms); };
}

QJsonObject AgentMaintenanceWiring::snapshot_json() const {
    return secure_store_maintenance_snapshot_json(queue_.snapshot());
}

AgentRemovalCallback AgentMaintenanceWiring::secure_removal_callback() {
    return [this](const QStringList& references, const QString& reason) {
        if (references.isEmpty()) {
            return;
        }
        queue_.enqueue_secure_removals(references, reason);
        if (dependencies_.request_publish) {
            dependencies_.request_publish();
        }
    };
}

AgentRemovalCallback AgentMaintenanceWiring::file_removal_callback() {
    return [this](const QStringList& paths, const QString& reason) {
        if (paths.isEmpty()) {
            return;
        }
        queue_.enqueue_file_removals(paths, reason);
        if (dependencies_.request_publish) {
            dependencies_.request_publish();
        }
    };
}

} // namespace zorvan::desktop::agent_detail
