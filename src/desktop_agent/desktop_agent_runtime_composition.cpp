#include "desktop_agent/desktop_agent_runtime_composition.h"

#include "core/logging.h"
#include "desktop_agent/desktop_agent_runtime_lifecycle.h"
#include "desktop_agent/desktop_agent_runtime_thread.h"
#include "desktop_client/desktop_ipc_auth_secret.h"
#include "desktop_client/desktop_state_store.h"
#include "desktop_client/secure_store.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "native_client/transfer_resources.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <algorithm>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr char kTransferResourcesSettingKey[] = "app.transfer.resources.v1";

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

native::TransferResourceLimits stored_transfer_limits(const std::optional<QString>& text) {
    if (text) {
        const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8());
        if (document.isObject()) {
            if (auto limits = native::transfer_resource_limits_from_json(document.object())) {
                return *limits;
            }
        }
    }
    return native::TransferResourceLimits{};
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
        status.open ? state_store.setting(kTransferResourcesSettingKey) : std::optional<QString>();
    const auto governor = std::make_shared<native::TransferResources>(stored_transfer_limits(limits_text));

    std::unique_ptr<SecureStore> secure_store =
        make_secure_store(status.secure_store_service, desktop_config.secure_store_timeout_ms);
    status.secure_store_available = secure_store != nullptr;
    QString key_error;
    const QByteArray ipc_key = load_or_create_ipc_auth_key(secure_store.get(), &key_error);
    if (!ipc::is_valid_ipc_secret(ipc_key)) {
        ZV_LOG_ERROR("desktop_agent ipc_auth_unavailable error={}", key_error);
        return 2;
    }

    const std::int32_t max_active_vault = desktop_config.transfer_queue.max_active_vault;
    const std::uint32_t lane_count = vault_transfer_lane_count(max_active_vault);
    const std::int64_t network_workers =
        vault_network_worker_capacity(lane_count, max_active_vault, desktop_config.transfer_queue.vault_max_block_workers,
                                      desktop_config.transfer_queue.vault_max_blocks_per_transfer);
    if (network_workers > UINT32_MAX || !governor->set_network_workers(static_cast<quint32>(network_workers))) {
        ZV_LOG_ERROR("desktop_agent vault_network_capacity_initialization_failed");
        return 2;
    }

    AgentRuntimeThread runtime_thread;
    runtime_thread.server.set_auth_secret(ipc_key);
    ZV_LOG_INFO("desktop_agent vault_transfer_lanes capacity={} configured_limit={}", lane_count, max_active_vault);

    QElapsedTimer uptime;
    uptime.start();

    AgentMainLoopLag lag;
    AgentRuntimeLifecycle::Dependencies lifecycle;
    lifecycle.application = application;
    lifecycle.runtime_thread = &runtime_thread;
    lifecycle.profile_id = profile_id;
    lifecycle.endpoint = endpoint;
    lifecycle.lag = &lag;
    lifecycle.state_store_open = &status.open;
    lifecycle.state_store = &state_store;
    // Stand-ins until the update service and the runtime reset exist: nothing to stop or reset.
    lifecycle.update_stop_hook = [] {};
    lifecycle.runtime_reset_hook = [] {};
    lifecycle.governor = governor;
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
