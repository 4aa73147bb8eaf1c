#include "desktop_agent/runtime/composition.h"

#include "core/logging.h"
#include "desktop_agent/ipc/control_plane.h"
#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/ipc/method_registry.h"
#include "desktop_agent/ipc/priority_gate.h"
#include "desktop_agent/power/power_service.h"
#include "desktop_agent/power/power_wiring.h"
#include "desktop_agent/relay/relay_state.h"
#include "desktop_agent/runtime/context.h"
#include "desktop_agent/session/maintenance_wiring.h"
#include "desktop_agent/ipc/core_ipc_service.h"
#include "desktop_agent/snapshot/transfer_delta_publisher.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_agent/runtime/transfer_idle.h"
#include "desktop_agent/runtime/lifecycle.h"
#include "desktop_agent/snapshot/snapshot_builder.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_agent/resources/memory_accounting.h"
#include "desktop_agent/resources/resource_wiring.h"
#include "desktop_agent/updates/update_ipc.h"
#include "desktop_agent/updates/release_calls.h"
#include "desktop_agent/updates/update_wiring.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "native_client/transfer_resources.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>

#include <algorithm>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kTransferMemorySampleIntervalMs = 1000;

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

} // namespace

std::uint32_t vault_transfer_lane_count(std::int32_t max_active_vault) {
    return static_cast<std::uint32_t>(std::clamp(max_active_vault, kMinVaultTransferLanes, kMaxVaultTransferLanes));
}

std::int64_t vault_network_worker_capacity(std::uint32_t lane_count, std::int32_t max_active_vault,
                                           std::int32_t max_block_workers, std::int32_t max_blocks_per_transfer) {
    const std::int64_t lanes = std::max<std::int64_t>(1, std::min<std::int64_t>(lane_count, max_active_vault));
    const std::int64_t blocks = std::max<std::int64_t>(1, max_blocks_per_transfer);
    std::int64_t capacity = 0;
    for (std::int64_t i = 1; i <= lanes; ++i) {
        capacity += std::min<std::int64_t>(blocks, std::max<std::int64_t>(1, max_block_workers / i));
    }
    return capacity;
}

struct AgentRuntimeComposition::Impl {
    QCoreApplication* application = nullptr;
    AgentRuntimeConfig config;

    int run();
};

int AgentRuntimeComposition::Impl::run() {
    const DesktopEndpointConfig desktop_config = config.desktop_config;
    const QString profile_id = config.profile_id;
    const QString endpoint = config.endpoint;

    AgentStateStoreStatus status;
    status.path = default_desktop_state_path(profile_id);
    status.secure_store_service = secure_store_service_name(profile_id);
    SqliteDesktopStateStore state_store(status.path);
    status.open = state_store.open(&status.error);
    ZV_LOG_INFO("desktop_agent state_store path={} open={} error={}", status.path, bool_text(status.open),
                status.error);

    const std::optional<QString> limits_text =
        status.open ? state_store.setting(transfer_resource_settings_key()) : std::optional<QString>();
    AgentTransferMemoryAccounting memory_accounting(transfer_resource_limits_from_setting(limits_text), {},
                                                    kTransferMemorySampleIntervalMs);
    const std::shared_ptr<native::TransferResources> governor = memory_accounting.resources();

    AgentPowerState power;
    if (status.open) {
        QString power_error;
        const std::optional<QString> stored = state_store.setting(prevent_sleep_setting_key(), &power_error);
        if (!power_error.isEmpty()) {
            ZV_LOG_WARNING("desktop_agent power_setting_load_failed error={}", power_error);
        }
        power.prevent_sleep_enabled = parse_prevent_sleep_setting(stored);
    }
    AgentPowerMonitorHost power_host(*application, make_native_power_backend());

    std::unique_ptr<SecureStore> secure_store =
        make_secure_store(status.secure_store_service, desktop_config.secure_store_timeout_ms);
    status.secure_store_available = secure_store != nullptr;
    QString key_error;
    const QByteArray ipc_key = load_or_create_ipc_auth_key(secure_store.get(), &key_error);
    if (!ipc::is_valid_ipc_secret(ipc_key)) {
        ZV_LOG_ERROR("desktop_agent ipc_auth_unavailable error={}", key_error);
        return 2;
    }

    QNetworkAccessManager network_manager;
    AgentMaintenanceWiring maintenance({status.open ? &state_store : nullptr, status.secure_store_service,
                                        desktop_config.secure_store_timeout_ms, {}});

    const std::int32_t max_active_vault = desktop_config.transfer_queue.max_active_vault;
    const std::uint32_t lane_count = vault_transfer_lane_count(max_active_vault);
    AgentVaultRuntimeState vault_runtime(AgentVaultRuntimeState::Config{lane_count, kVaultIntakePollIntervalMs,
                                                                        kVaultQueueIntervalMs,
                                                                        kVaultPresentationRefreshDelayMs});
    AgentVaultTransferLanes& transfer_lanes = *vault_runtime.lifecycle_view().transfer_lanes;
    const std::int64_t network_workers =
        vault_network_worker_capacity(static_cast<std::uint32_t>(transfer_lanes.capacity()), max_active_vault, desktop_config.transfer_queue.vault_max_block_workers,
                                      desktop_config.transfer_queue.vault_max_blocks_per_transfer);
    if (network_workers > UINT32_MAX || !governor->set_network_workers(static_cast<quint32>(network_workers))) {
        ZV_LOG_ERROR("desktop_agent vault_network_capacity_initialization_failed");
        return 2;
    }

    AgentUpdateService update_service(config.build, make_desktop_update_release_calls());

    AgentRuntimeThread runtime_thread;
    AgentIpcBlockingWorkers blocking_workers;
    if (!memory_accounting.attach_server(runtime_thread.server)) {
        ZV_LOG_ERROR("desktop_agent transfer_memory_registry_initialization_failed");
        return 2;
    }
    runtime_thread.server.set_auth_secret(ipc_key);
    ZV_LOG_INFO("desktop_agent vault_transfer_lanes capacity={} configured_limit={}", transfer_lanes.capacity(),
                max_active_vault);

    QElapsedTimer uptime;
    uptime.start();
    AgentMainLoopLag lag;

    AgentIpcControlPlane::State control_state;
    control_state.profile_id = profile_id;
    control_state.endpoint = endpoint;
    control_state.version = config.build.version;
    control_state.version_code = config.build.version_code;
    control_state.executable_path = config.executable.path;
    control_state.executable_sha256 = config.executable.sha256;
    control_state.pid = QCoreApplication::applicationPid();
    control_state.uptime = uptime;
    control_state.snapshot_store = runtime_thread.snapshot_store;
    control_state.methods = agent_ipc_all_methods();
    const AgentIpcControlPlane control_plane(std::move(control_state));
    control_plane.install(runtime_thread.server, *application);

    // Stand-ins until the sign-in and teams services exist: their records at start.
    AgentSessionState session_state;
    session_state.store_open = status.open;
    session_state.store_error = status.error;
    session_state.store_path = status.path;
    session_state.secure_store_service = status.secure_store_service;
    session_state.secure_store_available = status.secure_store_available;
    AgentAuthState auth_state;
    const AgentTeamsState teams_state;
    // Stand-in until the relay service exists: its state at start, no transfers and no rows.
    const AgentRelayState relay_state;
    const std::function<const AgentRelayState&()> relay_state_reader = [&relay_state]() -> const AgentRelayState& {
        return relay_state;
    };

    std::atomic<std::int64_t> sequence{0};
    AgentRuntimeSnapshotBuilder::Inputs snapshot_inputs;
    snapshot_inputs.version = config.build.version;
    snapshot_inputs.profile_id = profile_id;
    snapshot_inputs.endpoint = endpoint;
    snapshot_inputs.uptime = &uptime;
    snapshot_inputs.server = &runtime_thread.server;
    snapshot_inputs.session = &session_state;
    snapshot_inputs.auth = &auth_state;
    snapshot_inputs.power = &power;
    snapshot_inputs.teams = &teams_state;
    snapshot_inputs.updates = &update_service.state();
    snapshot_inputs.relay_state = relay_state_reader;
    snapshot_inputs.vault = &vault_runtime.vault;
    snapshot_inputs.lag = &lag;
    snapshot_inputs.maintenance_snapshot = [&maintenance] { return maintenance.snapshot_json(); };
    snapshot_inputs.transfer_lanes = &transfer_lanes;
    snapshot_inputs.transfer_resources = [governor] { return transfer_resources_json(*governor); };
    const AgentRuntimeSnapshotBuilder snapshot_builder(std::move(snapshot_inputs));
    AgentSnapshotPublisher snapshot_publisher(
        &sequence, &runtime_thread.server, &runtime_thread.command_service, &uptime,
        runtime_thread.snapshot_store.get(),
        [&snapshot_builder](std::int64_t number) { return snapshot_builder.build(number); },
        kSnapshotPublishMinimumIntervalMs);

    AgentTransferDeltaPublisher::Dependencies delta_dependencies;
    delta_dependencies.context = &runtime_thread.command_service;
    delta_dependencies.server = &runtime_thread.server;
    delta_dependencies.snapshots = &snapshot_publisher;
    delta_dependencies.relay_state = relay_state_reader;
    delta_dependencies.vault_state = &vault_runtime.vault;
    const AgentTransferDeltaPublisher delta_publisher(std::move(delta_dependencies));

    AgentTransferResourceWiring transfer_resources({.resources = governor,
                                                    .status = &status,
                                                    .context = &runtime_thread.command_service,
                                                    .workers = &blocking_workers,
                                                    .publisher = &snapshot_publisher,
                                                    .snapshot_store = runtime_thread.snapshot_store.get()});
    AgentPowerWiring power_wiring({
        .host = &power_host,
        .state = &power,
        .status = &status,
        .context = &runtime_thread.command_service,
        .workers = &blocking_workers,
        .relay_state = relay_state_reader,
        .vault_state = &vault_runtime.vault,
        .resume_work = {},
        .publish_snapshot = [&snapshot_publisher] { return snapshot_publisher.publish_now(); },
    });

    // Feature services register their routes here as they arrive.
    AgentIpcFeatureRouter feature_router;
    transfer_resources.add_routes(feature_router);
    power_wiring.add_routes(feature_router);

    AgentVaultSessionMarker vault_session_marker;
    const auto update_install_flag = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> system_suspending = power_host.suspend_flag();
    {
        AgentUpdateWiring updates;
        updates.context = &runtime_thread.command_service;
        updates.application = application;
        updates.endpoint_config = desktop_config;
        updates.background_work_allowed = [depth = runtime_thread.priority_depth, stopping = runtime_thread.stopping,
                                           suspending = system_suspending, installing = update_install_flag] {
            return runtime_idle(*depth, *stopping, *suspending, *installing);
        };
        updates.stop_requested = runtime_thread.stopping;
        updates.snapshot_publisher = &snapshot_publisher;
        updates.state_store_open = &status.open;
        updates.state_store = &state_store;
        // Stand-in until the relay service and the Vault scheduler exist: nothing held back to kick.
        updates.mandatory_gate_changed = [](bool) {};
        updates.transfers_idle = [&relay_state_reader, &vault_runtime, &vault_session_marker, governor] {
            // Stand-in until the Vault Sync engine exists: its control work is never busy.
            return transfers_idle_for_update(relay_state_reader(), vault_runtime.vault, vault_session_marker,
                                             [] { return false; }, governor->snapshot());
        };
        updates.update_in_progress_changed = [update_install_flag](bool installing) {
            update_install_flag->store(installing);
        };
        updates.profile_id = profile_id;
        updates.config_path = config.config_path;
        start_agent_update_service(update_service, config.build, std::move(updates));
        add_update_routes(feature_router, update_service, snapshot_publisher);
    }

    maintenance.set_removal_gate([depth = runtime_thread.priority_depth, stopping = runtime_thread.stopping,
                                  suspending = system_suspending, installing = update_install_flag] {
        return runtime_idle(*depth, *stopping, *suspending, *installing);
    });

    AgentIpcPriorityGate priority_gate;
    priority_gate.server = &runtime_thread.server;
    priority_gate.context = &runtime_thread.command_service;
    priority_gate.priority_depth = runtime_thread.priority_depth;
    priority_gate.stopping = runtime_thread.stopping;
    priority_gate.on_client_count_changed = [&snapshot_publisher] { snapshot_publisher.request_publish(); };
    // resume_vault_queue and resume_relay_queue stay empty until the Vault scheduler and the relay
    // service exist: nothing held back to restart.
    priority_gate.install();

    AgentRuntimeCoreIpcService::Dependencies core;
    core.server = &runtime_thread.server;
    core.command_service = &runtime_thread.command_service;
    core.feature_router = &feature_router;
    core.snapshot_publisher = &snapshot_publisher;
    core.update_gate = [&update_service] { return update_gate_state(update_service.state()); };
    core.sequence = &sequence;
    core.profile_id = profile_id;
    core.endpoint = endpoint;
    core.version = config.build.version;
    core.version_code = config.build.version_code;
    core.executable_path = config.executable.path;
    core.executable_sha256 = config.executable.sha256;
    core.uptime = &uptime;
    core.priority_depth = runtime_thread.priority_depth;
    core.core_state = &session_state;
    core.auth_state = &auth_state;
    core.teams_state = &teams_state;
    // Stand-ins until the sign-in and teams services exist: no sign-in to cancel, no workspace to select.
    core.cancel_sign_in = [] {};
    core.select_team_workspace = [](const QString&) { return false; };
    core.clear_vault_access_unlock = [] {};
    core.mark_installer_started = [&update_service] { update_service.mark_installer_started(); };
    AgentRuntimeCoreIpcService core_ipc(std::move(core));
    core_ipc.install();

    AgentRuntimeLifecycle::Dependencies lifecycle;
    lifecycle.application = application;
    lifecycle.runtime_thread = &runtime_thread;
    lifecycle.profile_id = profile_id;
    lifecycle.endpoint = endpoint;
    lifecycle.lag = &lag;
    lifecycle.snapshot_publisher = &snapshot_publisher;
    lifecycle.state_store_open = &status.open;
    lifecycle.state_store = &state_store;
    lifecycle.network_access_manager = &network_manager;
    lifecycle.blocking_workers = &blocking_workers;
    attach_vault_runtime_state(lifecycle, vault_runtime);
    maintenance.attach(lifecycle);
    // Left empty until their services exist (nothing to move, start or stop): the session client,
    // the sign-in timers, the relay service, the Vault Sync engine, the activation and
    // presentation services.
    lifecycle.update_stop_hook = [&update_service] { update_service.stop_worker(); };
    // Without the Vault Sync engine there is no binding to release.
    lifecycle.runtime_reset_hook = make_runtime_reset_hook(vault_runtime, vault_session_marker, {},
                                                           [&power_wiring] { power_wiring.reconcile(); });
    lifecycle.governor = governor;
    lifecycle.sampler_start_hook = [&memory_accounting] { return memory_accounting.start_sampling(); };
    lifecycle.sampler_stop_hook = [&memory_accounting] { memory_accounting.stop_sampling(); };
    AgentRuntimeLifecycle runtime_lifecycle(std::move(lifecycle));
    return runtime_lifecycle.run();
}

AgentRuntimeComposition::AgentRuntimeComposition(QCoreApplication& app, AgentRuntimeConfig config)
    : impl_(std::make_unique<Impl>()) {
    impl_->application = &app;
    impl_->config = std::move(config);
}

AgentRuntimeComposition::~AgentRuntimeComposition() = default;

int AgentRuntimeComposition::run() {
    return impl_->run();
}

} // namespace zorvan::desktop::agent_detail
