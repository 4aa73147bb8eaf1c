#include "desktop_agent/runtime/composition.h"

#include "core/logging.h"
#include "desktop_agent/auth/auth_wiring.h"
#include "desktop_agent/ipc/control_plane.h"
#include "desktop_agent/ipc/core_ipc_service.h"
#include "desktop_agent/ipc/feature_router.h"
#include "desktop_agent/ipc/method_registry.h"
#include "desktop_agent/ipc/priority_gate.h"
#include "desktop_agent/power/power_service.h"
#include "desktop_agent/power/power_wiring.h"
#include "desktop_agent/resources/memory_accounting.h"
#include "desktop_agent/resources/resource_wiring.h"
#include "desktop_agent/runtime/agent_identity.h"
#include "desktop_agent/runtime/context.h"
#include "desktop_agent/runtime/lifecycle.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/stand_ins.h"
#include "desktop_agent/runtime/transfer_idle.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/session/maintenance_wiring.h"
#include "desktop_agent/snapshot/snapshot_builder.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_agent/snapshot/transfer_delta_publisher.h"
#include "desktop_agent/relay/cloud_transfer_management_service.h"
#include "desktop_agent/vault/vault_verification_export_service.h"
#include "desktop_agent/teams/teams_wiring.h"
#include "desktop_agent/updates/release_calls.h"
#include "desktop_agent/updates/update_ipc.h"
#include "desktop_agent/updates/update_wiring.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_agent/vault/vault_session_marker.h"
#include "desktop_agent/vault/vault_workspace_wiring.h"
#include "desktop_client/credentials/desktop_ipc_auth_secret.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "native_client/transfer_resources.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>

#include <algorithm>
#include <atomic>
#include <optional>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kTransferMemorySampleIntervalMs = 1000;
constexpr int kAgentStartFailureExitCode = 2;

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

AgentIdentity make_agent_identity(const AgentRuntimeConfig& config) {
    AgentIdentity identity;
    identity.profile_id = config.profile_id;
    identity.endpoint = config.endpoint;
    identity.version = config.build.version;
    identity.version_code = config.build.version_code;
    identity.executable_path = config.executable.path;
    identity.executable_sha256 = config.executable.sha256;
    return identity;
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

// Every object of the running agent, declared in the order in which the steps build them, so that
// they go in reverse order when run() returns. Objects whose construction does something are
// built by their step; the plain records start with their default values.
struct AgentRuntimeGraph {
    // Storage.
    AgentStateStoreStatus status;
    std::optional<SqliteDesktopStateStore> state_store;
    std::optional<AgentTransferMemoryAccounting> memory_accounting;
    std::shared_ptr<native::TransferResources> governor;
    AgentPowerState power;
    std::optional<AgentPowerMonitorHost> power_host;
    std::unique_ptr<SecureStore> secure_store;
    QByteArray ipc_key;

    // Runtime state.
    std::optional<QNetworkAccessManager> network_manager;
    std::optional<AgentMaintenanceWiring> maintenance;
    std::optional<AgentVaultRuntimeState> vault_runtime;
    AgentVaultTransferLanes* transfer_lanes = nullptr;
    std::optional<AgentUpdateService> update_service;

    // IPC.
    std::optional<AgentRuntimeThread> runtime_thread;
    std::optional<AgentIpcBlockingWorkers> blocking_workers;
    QElapsedTimer uptime;
    AgentMainLoopLag lag;
    std::optional<AgentIpcControlPlane> control_plane;

    // Services.
    std::optional<AgentStandIns> stand_ins;
    std::optional<AgentAuthWiring> auth;
    std::optional<AgentTeamsWiring> teams;
    std::optional<AgentCloudTransferManagementService> cloud_transfer_management;
    std::optional<AgentVaultWorkspaceWiring> vault_workspace;
    std::optional<AgentVaultVerificationExportService> vault_verification_export;
    std::atomic<std::int64_t> sequence{0};
    std::optional<AgentRuntimeSnapshotBuilder> snapshot_builder;
    std::optional<AgentSnapshotPublisher> snapshot_publisher;
    std::optional<AgentTransferDeltaPublisher> delta_publisher;
    std::optional<AgentTransferResourceWiring> transfer_resources;
    std::optional<AgentPowerWiring> power_wiring;
    AgentIpcFeatureRouter feature_router;
    AgentVaultSessionMarker vault_session_marker;

    // IPC handlers.
    AgentIpcPriorityGate priority_gate;
    std::optional<AgentRuntimeCoreIpcService> core_ipc;
};

struct AgentRuntimeComposition::Impl {
    QCoreApplication* application = nullptr;
    AgentRuntimeConfig config;

    int run();

    // The steps of run(), in order. A step that returns false has logged why; the agent then exits.

    // State database, transfer memory governor, stored power setting with the power monitor,
    // secure store and the IPC key.
    bool open_storage(AgentRuntimeGraph& graph);
    // Network access, the Vault runtime state with its transfer lanes sized into the governor, and
    // the update service.
    bool create_runtime_state(AgentRuntimeGraph& graph);
    // Runtime thread with the IPC server, blocking workers, and the control plane.
    bool start_ipc(AgentRuntimeGraph& graph, const AgentIdentity& identity);
    // Stand-ins, snapshots, the feature services with their routes, and the update service's wiring.
    void wire_services(AgentRuntimeGraph& graph, const AgentIdentity& identity);
    // The sign-in service over the state database and the credential store, on the runtime thread.
    AgentAuthWiring& wire_auth_service(AgentRuntimeGraph& graph, const std::shared_ptr<std::atomic<bool>>& installing);
    AgentCloudTransferManagementService& wire_cloud_transfer_management(AgentRuntimeGraph& graph,
                                                                        AgentAuthWiring& auth);
    // Priority gate and the core handler of the requests that reach the runtime thread.
    void install_ipc_handlers(AgentRuntimeGraph& graph, const AgentIdentity& identity);
    // Hands everything to the lifecycle, which runs the agent until it quits.
    int run_lifecycle(AgentRuntimeGraph& graph, const AgentIdentity& identity);
};

int AgentRuntimeComposition::Impl::run() {
    const AgentIdentity identity = make_agent_identity(config);
    AgentRuntimeGraph graph;
    if (!open_storage(graph)) return kAgentStartFailureExitCode;
    if (!create_runtime_state(graph)) return kAgentStartFailureExitCode;
    if (!start_ipc(graph, identity)) return kAgentStartFailureExitCode;
    wire_services(graph, identity);
    install_ipc_handlers(graph, identity);
    return run_lifecycle(graph, identity);
}

bool AgentRuntimeComposition::Impl::open_storage(AgentRuntimeGraph& graph) {
    AgentStateStoreStatus& status = graph.status;
    status.path = default_desktop_state_path(config.profile_id);
    status.secure_store_service = secure_store_service_name(config.profile_id);
    SqliteDesktopStateStore& state_store = graph.state_store.emplace(status.path);
    status.open = state_store.open(&status.error);
    ZV_LOG_INFO("desktop_agent state_store path={} open={} error={}", status.path, bool_text(status.open),
                status.error);

    const std::optional<QString> limits_text =
        status.open ? state_store.setting(transfer_resource_settings_key()) : std::optional<QString>();
    AgentTransferMemoryAccounting& memory_accounting =
        graph.memory_accounting.emplace(transfer_resource_limits_from_setting(limits_text),
                                        native::TransferHostMemoryProbe{}, kTransferMemorySampleIntervalMs);
    graph.governor = memory_accounting.resources();

    if (status.open) {
        QString power_error;
        const std::optional<QString> stored = state_store.setting(prevent_sleep_setting_key(), &power_error);
        if (!power_error.isEmpty()) {
            ZV_LOG_WARNING("desktop_agent power_setting_load_failed error={}", power_error);
        }
        graph.power.prevent_sleep_enabled = parse_prevent_sleep_setting(stored);
    }
    graph.power_host.emplace(*application, make_native_power_backend());

    graph.secure_store = make_secure_store(status.secure_store_service, config.desktop_config.secure_store_timeout_ms);
    status.secure_store_available = graph.secure_store != nullptr;
    QString key_error;
    graph.ipc_key = load_or_create_ipc_auth_key(graph.secure_store.get(), &key_error);
    if (!ipc::is_valid_ipc_secret(graph.ipc_key)) {
        ZV_LOG_ERROR("desktop_agent ipc_auth_unavailable error={}", key_error);
        return false;
    }
    return true;
}

bool AgentRuntimeComposition::Impl::create_runtime_state(AgentRuntimeGraph& graph) {
    graph.network_manager.emplace();
    graph.maintenance.emplace(AgentMaintenanceWiring::Dependencies{graph.status.open ? &*graph.state_store : nullptr,
                                                                   graph.status.secure_store_service,
                                                                   config.desktop_config.secure_store_timeout_ms,
                                                                   {}});

    const DesktopTransferQueueConfig& queue = config.desktop_config.transfer_queue;
    const std::uint32_t lane_count = vault_transfer_lane_count(queue.max_active_vault);
    AgentVaultRuntimeState& vault_runtime = graph.vault_runtime.emplace(AgentVaultRuntimeState::Config{
        lane_count, kVaultIntakePollIntervalMs, kVaultQueueIntervalMs, kVaultPresentationRefreshDelayMs});
    graph.transfer_lanes = vault_runtime.lifecycle_view().transfer_lanes;
    const std::int64_t network_workers = vault_network_worker_capacity(
        static_cast<std::uint32_t>(graph.transfer_lanes->capacity()), queue.max_active_vault,
        queue.vault_max_block_workers, queue.vault_max_blocks_per_transfer);
    if (network_workers > UINT32_MAX || !graph.governor->set_network_workers(static_cast<quint32>(network_workers))) {
        ZV_LOG_ERROR("desktop_agent vault_network_capacity_initialization_failed");
        return false;
    }

    graph.update_service.emplace(config.build, make_desktop_update_release_calls());
    return true;
}

bool AgentRuntimeComposition::Impl::start_ipc(AgentRuntimeGraph& graph, const AgentIdentity& identity) {
    AgentRuntimeThread& runtime_thread = graph.runtime_thread.emplace();
    graph.blocking_workers.emplace();
    if (!graph.memory_accounting->attach_server(runtime_thread.server)) {
        ZV_LOG_ERROR("desktop_agent transfer_memory_registry_initialization_failed");
        return false;
    }
    runtime_thread.server.set_auth_secret(graph.ipc_key);
    ZV_LOG_INFO("desktop_agent vault_transfer_lanes capacity={} configured_limit={}", graph.transfer_lanes->capacity(),
                config.desktop_config.transfer_queue.max_active_vault);

    graph.uptime.start();

    AgentIpcControlPlane::State control_state;
    set_agent_identity(control_state, identity);
    control_state.pid = QCoreApplication::applicationPid();
    control_state.uptime = graph.uptime;
    control_state.snapshot_store = runtime_thread.snapshot_store;
    control_state.methods = agent_ipc_all_methods();
    const AgentIpcControlPlane& control_plane = graph.control_plane.emplace(std::move(control_state));
    control_plane.install(runtime_thread.server, *application);
    return true;
}

void AgentRuntimeComposition::Impl::wire_services(AgentRuntimeGraph& graph, const AgentIdentity& identity) {
    AgentRuntimeThread& runtime_thread = *graph.runtime_thread;
    const std::shared_ptr<native::TransferResources>& governor = graph.governor;
    AgentVaultRuntimeState& vault_runtime = *graph.vault_runtime;
    AgentUpdateService& update_service = *graph.update_service;
    const AgentStandIns& stand_ins = graph.stand_ins.emplace();
    const auto update_install_flag = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> system_suspending = graph.power_host->suspend_flag();
    AgentAuthWiring& auth = wire_auth_service(graph, update_install_flag);
    AgentTeamsWiring& teams = graph.teams.emplace(AgentTeamsWiring::Inputs{
        .session = &auth.service().session_state(),
        .session_cookie = [&service = auth.service()] { return service.session_cookie(); },
        .make_rotation_handler = [&service = auth.service()](const QString& label, const QString& account) {
            return service.make_session_cookie_rotation_handler(label, account);
        },
        .report_http_status = [&service = auth.service()](int status) {
            service.request_rejection_confirmation(status);
        },
        .context = &runtime_thread.command_service,
        .workers = &*graph.blocking_workers,
        .publisher = [&graph] { return graph.snapshot_publisher ? &*graph.snapshot_publisher : nullptr; },
        .timeout_ms = config.desktop_config.network_timeout_ms,
        .endpoint_config = config.desktop_config,
    });
    auth.service().set_teams_reset([&service = teams.service()] { service.reset(); });
    AgentCloudTransferManagementService& cloud_transfer_management = wire_cloud_transfer_management(graph, auth);

    AgentVaultClientConfigs vault_configs;
    vault_configs.teams_client_config = [&teams] { return teams.account_config(); };
    vault_configs.teams_client_config_for = [&teams](const desktop::teams::TeamWorkspace& workspace) {
        return teams.workspace_config(workspace);
    };
    vault_configs.find_team_workspace = [&teams](const QString& workspace_id) -> const desktop::teams::TeamWorkspace* {
        for (const desktop::teams::TeamWorkspace& workspace : teams.state().workspaces) {
            if (workspace.workspace_id == workspace_id) return &workspace;
        }
        return nullptr;
    };
    vault_configs.allow_local_http = config.desktop_config.allow_local_http;
    AgentVaultWorkspaceWiring& vault_workspace = graph.vault_workspace.emplace(AgentVaultWorkspaceWiring::Inputs{
        .runtime = &vault_runtime,
        .status = &graph.status,
        .session_cookie = [&service = auth.service()] { return service.session_cookie(); },
        .global_account_guid =
            [&session = auth.service().session_state()] {
                return session.active_session ? session.active_session->global_account_guid.trimmed() : QString();
            },
        .report_http_status = [&service = auth.service()](int status) {
            service.request_rejection_confirmation(status);
        },
        .configs = std::move(vault_configs),
        .context = &runtime_thread.command_service,
        .workers = &*graph.blocking_workers,
        .publisher = [&graph] { return graph.snapshot_publisher ? &*graph.snapshot_publisher : nullptr; },
        .can_refresh =
            [depth = runtime_thread.priority_depth, stopping = runtime_thread.stopping, suspending = system_suspending,
             installing = update_install_flag] { return runtime_idle(*depth, *stopping, *suspending, *installing); },
        .apply_active_session = [&service = auth.service()] { service.apply_active_session(); },
        .signed_in = [&session = auth.service().session_state()] { return session.signed_in; },
        .secure_store_timeout_ms = config.desktop_config.secure_store_timeout_ms,
    });
    vault_workspace.attach_activation_observers();
    // A session that becomes active (restored at start) brings Vault Sync up in the background.
    auth.set_session_bootstrap([&activation = vault_workspace.activation()](const QString& reason) {
        activation.request_background_sync_bootstrap(reason);
    });

    AgentVaultVerificationExportService& verification_export =
        graph.vault_verification_export.emplace(AgentVaultVerificationExportService::Dependencies{
            .state = &vault_runtime.vault,
            .vault_generation = &vault_runtime.generation,
            .ensure_session_cookie =
                [&service = auth.service()] { return !service.session_cookie().trimmed().isEmpty(); },
            .global_account_guid =
                [&session = auth.service().session_state()] {
                    return session.active_session ? session.active_session->global_account_guid.trimmed() : QString();
                },
            .vault_client_config_for = [&configs = vault_workspace.configs()](
                                           const vault::VaultWorkspace& workspace) {
                return configs.vault_client_config_for(workspace);
            },
            .context_service = &vault_workspace.context_service(),
            .command_service = &runtime_thread.command_service,
            .ipc_workers = [workers = &*graph.blocking_workers](
                               std::function<void()> job) { return workers->submit(std::move(job)); },
            .publish_snapshot =
                [&graph] { return graph.snapshot_publisher ? graph.snapshot_publisher->publish_now() : QJsonObject(); },
            .eligible = vault::is_eligible_for_verification_export,
            .run_export = vault::export_vault_file_for_verification,
            .on_wiped = {},
        });

    AgentRuntimeSnapshotBuilder::Inputs snapshot_inputs;
    set_agent_identity(snapshot_inputs, identity);
    snapshot_inputs.uptime = &graph.uptime;
    snapshot_inputs.server = &runtime_thread.server;
    snapshot_inputs.session = &auth.service().session_state();
    snapshot_inputs.auth = &auth.service().auth_state();
    snapshot_inputs.power = &graph.power;
    snapshot_inputs.teams = &teams.state();
    snapshot_inputs.updates = &update_service.state();
    snapshot_inputs.relay_state = stand_ins.relay_state;
    snapshot_inputs.vault = &vault_runtime.vault;
    snapshot_inputs.lag = &graph.lag;
    snapshot_inputs.maintenance_snapshot = [&maintenance = *graph.maintenance] { return maintenance.snapshot_json(); };
    snapshot_inputs.transfer_lanes = graph.transfer_lanes;
    snapshot_inputs.transfer_resources = [governor] { return transfer_resources_json(*governor); };
    const AgentRuntimeSnapshotBuilder& snapshot_builder = graph.snapshot_builder.emplace(std::move(snapshot_inputs));
    AgentSnapshotPublisher& snapshot_publisher = graph.snapshot_publisher.emplace(
        &graph.sequence, &runtime_thread.server, &runtime_thread.command_service, &graph.uptime,
        runtime_thread.snapshot_store.get(),
        [&snapshot_builder](std::int64_t number) { return snapshot_builder.build(number); },
        kSnapshotPublishMinimumIntervalMs);

    AgentTransferDeltaPublisher::Dependencies delta_dependencies;
    delta_dependencies.context = &runtime_thread.command_service;
    delta_dependencies.server = &runtime_thread.server;
    delta_dependencies.snapshots = &snapshot_publisher;
    delta_dependencies.relay_state = stand_ins.relay_state;
    delta_dependencies.vault_state = &vault_runtime.vault;
    graph.delta_publisher.emplace(std::move(delta_dependencies));

    AgentTransferResourceWiring& transfer_resources = graph.transfer_resources.emplace(
        AgentTransferResourceWiring::Inputs{.resources = governor,
                                            .status = &graph.status,
                                            .context = &runtime_thread.command_service,
                                            .workers = &*graph.blocking_workers,
                                            .publisher = &snapshot_publisher,
                                            .snapshot_store = runtime_thread.snapshot_store.get()});
    AgentPowerWiring& power_wiring = graph.power_wiring.emplace(AgentPowerWiring::Inputs{
        .host = &*graph.power_host,
        .state = &graph.power,
        .status = &graph.status,
        .context = &runtime_thread.command_service,
        .workers = &*graph.blocking_workers,
        .relay_state = stand_ins.relay_state,
        .vault_state = &vault_runtime.vault,
        .resume_work = stand_ins.resume_work,
        .publish_snapshot = [&snapshot_publisher] { return snapshot_publisher.publish_now(); },
    });

    // Feature services register their routes here as they arrive.
    transfer_resources.add_routes(graph.feature_router);
    power_wiring.add_routes(graph.feature_router);
    auth.add_routes(graph.feature_router);
    teams.add_routes(graph.feature_router);
    graph.feature_router.add_routes(
        AgentCloudTransferManagementService::ipc_methods(),
        [&cloud_transfer_management](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
            cloud_transfer_management.handle_ipc(request, std::move(respond));
        });
    vault_workspace.add_routes(graph.feature_router);
    graph.feature_router.add_routes(
        AgentVaultVerificationExportService::ipc_methods(),
        [&verification_export](const QJsonObject& request, AgentIpcFeatureRouter::Respond respond) {
            verification_export.handle_ipc(request, std::move(respond));
        });

    AgentUpdateWiring updates;
    updates.context = &runtime_thread.command_service;
    updates.application = application;
    updates.endpoint_config = config.desktop_config;
    updates.background_work_allowed = [depth = runtime_thread.priority_depth, stopping = runtime_thread.stopping,
                                       suspending = system_suspending, installing = update_install_flag] {
        return runtime_idle(*depth, *stopping, *suspending, *installing);
    };
    graph.maintenance->set_removal_gate(updates.background_work_allowed);
    updates.stop_requested = runtime_thread.stopping;
    updates.snapshot_publisher = &snapshot_publisher;
    updates.state_store_open = &graph.status.open;
    updates.state_store = &*graph.state_store;
    updates.mandatory_gate_changed = stand_ins.mandatory_gate_changed;
    updates.transfers_idle = [&stand_ins, &vault_runtime, &marker = graph.vault_session_marker, governor] {
        return transfers_idle_for_update(stand_ins.relay_state(), vault_runtime.vault, marker,
                                         stand_ins.sync_is_control_busy, governor->snapshot());
    };
    updates.update_in_progress_changed = [update_install_flag](bool installing) {
        update_install_flag->store(installing);
    };
    updates.profile_id = identity.profile_id;
    updates.config_path = config.config_path;
    start_agent_update_service(update_service, config.build, std::move(updates));
    add_update_routes(graph.feature_router, update_service, snapshot_publisher);
}

AgentAuthWiring& AgentRuntimeComposition::Impl::wire_auth_service(
    AgentRuntimeGraph& graph, const std::shared_ptr<std::atomic<bool>>& installing) {
    AgentRuntimeThread& runtime_thread = *graph.runtime_thread;
    AgentAuthWiring::Inputs inputs;
    inputs.config = &config.desktop_config;
    inputs.status = &graph.status;
    inputs.state_store = graph.status.open ? &*graph.state_store : nullptr;
    inputs.secure_store = graph.secure_store.get();
    inputs.context = &runtime_thread.command_service;
    inputs.workers = &*graph.blocking_workers;
    inputs.secure_removals = graph.maintenance->secure_removal_callback();
    inputs.publish_snapshot = [&graph] { return graph.snapshot_publisher->publish_now(); };
    inputs.request_publish = [&graph] { graph.snapshot_publisher->request_publish(); };
    inputs.runtime_idle = [depth = runtime_thread.priority_depth, stopping = runtime_thread.stopping,
                           suspending = graph.power_host->suspend_flag(),
                           installing] { return runtime_idle(*depth, *stopping, *suspending, *installing); };
    // A session that ends takes the Vault state of that session with it, as the stop does.
    inputs.runtime_session_ended = [&graph] {
        make_runtime_reset_hook(*graph.vault_runtime, graph.vault_session_marker, graph.stand_ins->release_sync_binding,
                                [&graph] {
                                    if (graph.power_wiring) graph.power_wiring->reconcile();
                                })();
    };
    return graph.auth.emplace(std::move(inputs));
}

AgentCloudTransferManagementService& AgentRuntimeComposition::Impl::wire_cloud_transfer_management(
    AgentRuntimeGraph& graph, AgentAuthWiring& auth) {
    AgentAuthRuntimeService& service = auth.service();
    return graph.cloud_transfer_management.emplace(AgentCloudTransferManagementService::Dependencies{
        .session_state = &service.session_state(),
        .endpoint_resolver = auth.routing(),
        .session_client = auth.session_client(),
        .blocking_workers =
            [workers = &*graph.blocking_workers](std::function<void()> job) { return workers->submit(std::move(job)); },
        .reply_context = &graph.runtime_thread->command_service,
        .session_cookie_rotation_handler =
            [&service] {
                return service.make_session_cookie_rotation_handler(QStringLiteral("cloud-management"), QString());
            },
        .session_cookie_rotation_validity_guard =
            [&service] { return service.make_session_cookie_rotation_validity_guard(QString()); },
    });
}

void AgentRuntimeComposition::Impl::install_ipc_handlers(AgentRuntimeGraph& graph, const AgentIdentity& identity) {
    AgentRuntimeThread& runtime_thread = *graph.runtime_thread;
    AgentSnapshotPublisher& snapshot_publisher = *graph.snapshot_publisher;
    AgentUpdateService& update_service = *graph.update_service;
    AgentStandIns& stand_ins = *graph.stand_ins;

    AgentIpcPriorityGate& priority_gate = graph.priority_gate;
    priority_gate.server = &runtime_thread.server;
    priority_gate.context = &runtime_thread.command_service;
    priority_gate.priority_depth = runtime_thread.priority_depth;
    priority_gate.stopping = runtime_thread.stopping;
    priority_gate.on_client_count_changed = [&snapshot_publisher] { snapshot_publisher.request_publish(); };
    priority_gate.resume_vault_queue = stand_ins.resume_vault_queue;
    priority_gate.resume_relay_queue = stand_ins.resume_relay_queue;
    priority_gate.install();

    AgentRuntimeCoreIpcService::Dependencies core;
    set_agent_identity(core, identity);
    core.server = &runtime_thread.server;
    core.command_service = &runtime_thread.command_service;
    core.feature_router = &graph.feature_router;
    core.snapshot_publisher = &snapshot_publisher;
    core.update_gate = [&update_service] { return update_gate_state(update_service.state()); };
    core.sequence = &graph.sequence;
    core.uptime = &graph.uptime;
    core.priority_depth = runtime_thread.priority_depth;
    core.core_state = &graph.auth->service().session_state();
    core.auth_state = &graph.auth->service().auth_state();
    AgentTeamsRuntimeService& teams = graph.teams->service();
    core.teams_state = &teams.state();
    core.cancel_sign_in = graph.auth->cancel_sign_in();
    core.select_team_workspace = [&teams](const QString& workspace_id) { return teams.select_workspace(workspace_id); };
    core.clear_vault_access_unlock = [&teams] { teams.clear_vault_access_unlock(); };
    core.mark_installer_started = [&update_service] { update_service.mark_installer_started(); };
    graph.core_ipc.emplace(std::move(core)).install();
}

int AgentRuntimeComposition::Impl::run_lifecycle(AgentRuntimeGraph& graph, const AgentIdentity& identity) {
    AgentUpdateService& update_service = *graph.update_service;
    AgentPowerWiring& power_wiring = *graph.power_wiring;
    AgentTransferMemoryAccounting& memory_accounting = *graph.memory_accounting;

    AgentRuntimeLifecycle::Dependencies lifecycle;
    set_agent_identity(lifecycle, identity);
    lifecycle.application = application;
    lifecycle.runtime_thread = &*graph.runtime_thread;
    lifecycle.lag = &graph.lag;
    lifecycle.snapshot_publisher = &*graph.snapshot_publisher;
    lifecycle.state_store_open = &graph.status.open;
    lifecycle.state_store = &*graph.state_store;
    lifecycle.network_access_manager = &*graph.network_manager;
    lifecycle.blocking_workers = &*graph.blocking_workers;
    attach_vault_runtime_state(lifecycle, *graph.vault_runtime);
    graph.maintenance->attach(lifecycle);
    graph.auth->attach(lifecycle);
    lifecycle.clear_activation_observers = [&wiring = *graph.vault_workspace] { wiring.detach_activation_observers(); };
    // The hooks of the services not built yet stay empty (see AgentStandIns).
    lifecycle.update_stop_hook = [&update_service] { update_service.stop_worker(); };
    lifecycle.runtime_reset_hook =
        make_runtime_reset_hook(*graph.vault_runtime, graph.vault_session_marker, graph.stand_ins->release_sync_binding,
                                [&power_wiring] { power_wiring.reconcile(); });
    lifecycle.governor = graph.governor;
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
