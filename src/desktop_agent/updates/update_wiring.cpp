#include "desktop_agent/updates/update_wiring.h"

#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/ipc/snapshot_responses.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_agent/updates/update_ipc.h"
#include "desktop_client/updates/desktop_update_client.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::agent_detail {

void start_agent_update_service(AgentUpdateService& service, const DesktopBuildMetadata& build,
                                AgentUpdateWiring wiring) {
    DesktopConfig client_settings;
    static_cast<DesktopEndpointConfig&>(client_settings) = wiring.endpoint_config;
    const MandatoryRequirementCallbacks requirement = make_mandatory_requirement_callbacks(
        {wiring.state_store_open, wiring.state_store,
         mandatory_requirement_setting_key(update_component_code(build), build.distribution_channel)});

    AgentUpdateServiceCallbacks callbacks;
    callbacks.context = wiring.context;
    callbacks.application = wiring.application;
    callbacks.client_config = [client_settings] { return default_desktop_update_client_config(client_settings); };
    callbacks.background_work_allowed = std::move(wiring.background_work_allowed);
    callbacks.stop_requested = std::move(wiring.stop_requested);
    callbacks.publish_state = [publisher = wiring.snapshot_publisher] { publisher->publish_now(); };
    callbacks.publish_progress = [publisher = wiring.snapshot_publisher] { publisher->request_publish(); };
    callbacks.load_requirement = requirement.load;
    callbacks.save_requirement = requirement.save;
    callbacks.clear_requirement = requirement.clear;
    callbacks.mandatory_gate_changed = std::move(wiring.mandatory_gate_changed);
    callbacks.check_interval_ms = kUpdateCheckIntervalMs;
    callbacks.transfers_idle = std::move(wiring.transfers_idle);
    callbacks.profile_id = wiring.profile_id;
    callbacks.config_path = wiring.config_path;
    callbacks.update_in_progress_changed = std::move(wiring.update_in_progress_changed);
    service.start(std::move(callbacks));
}

void add_update_routes(AgentIpcFeatureRouter& router, AgentUpdateService& service, AgentSnapshotPublisher& publisher) {
    router.add_routes(update_ipc_methods(), [&service, &publisher](const QJsonObject& request,
                                                                   const AgentIpcFeatureRouter::Respond& respond) {
        const bool ok = run_update_ipc_method(service, request).value_or(false);
        respond(snapshot_response_updates(ipc::request_id(request), ok, publisher.publish_now()));
    });
}

} // namespace zorvan::desktop::agent_detail
