#include "desktop_agent/vault/vault_runtime_state.h"

#include "desktop_agent/vault/vault_session_marker.h"
#include "desktop_client/vault/vault_transfer_worker.h"

#include <algorithm>

namespace zorvan::desktop {

std::uint64_t DesktopVaultCheckpointLifetime::generation_value() const {
    const std::lock_guard lock(mutex);
    return generation;
}

void DesktopVaultCheckpointLifetime::advance() {
    const std::lock_guard lock(mutex);
    ++generation;
}

} // namespace zorvan::desktop

namespace zorvan::desktop::agent_detail {

namespace {

constexpr char kRefreshThreadName[] = "VaultTransferRefresh";

int at_least_one_ms(std::int32_t interval_ms) {
    return std::max<std::int32_t>(interval_ms, 1);
}

void cancel_running_workers(const AgentVaultState& vault) {
    for (const AgentVaultWorkerSlot& slot : vault.running_workers) {
        if (!slot) continue;
        if (vault::VaultTransferWorker* worker = slot->load()) worker->cancel();
    }
}

} // namespace

AgentVaultRuntimeState::AgentVaultRuntimeState(const Config& config)
    : transfer_lanes(static_cast<int>(std::min<std::uint32_t>(config.lane_count, INT32_MAX))) {
    refresh_thread.setObjectName(QString::fromLatin1(kRefreshThreadName));
    intake_poll_timer.setInterval(at_least_one_ms(config.intake_poll_interval_ms));
    queue_timer.setInterval(at_least_one_ms(config.queue_interval_ms));
    presentation_refresh_timer.setSingleShot(true);
    presentation_refresh_timer.setInterval(at_least_one_ms(config.presentation_refresh_delay_ms));
}

AgentVaultRuntimeState::~AgentVaultRuntimeState() = default;

AgentVaultRuntimeLifecycleView AgentVaultRuntimeState::lifecycle_view() {
    return {&transfer_lanes, &refresh_thread, &refresh_context};
}

void cancel_runtime_jobs(AgentVaultRuntimeState& state) {
    cancel_running_workers(state.vault);
    state.checkpoint_lifetime->advance();
}

void raise_runtime_stop_flag(AgentVaultState& vault) {
    if (vault.cancel_flag) vault.cancel_flag->store(true);
}

void reset_runtime_state(AgentVaultRuntimeState& state) {
    cancel_runtime_jobs(state);
    raise_runtime_stop_flag(state.vault);

    for (std::uint64_t* counter :
         {&state.generation, &state.activity_generation, &state.settings_generation, &state.vault_intakes_generation,
          &state.intake_load_generation, &state.intake_upload_generation, &state.intake_verification_generation,
          &state.presentation_generation, &state.browse_generation, &state.key_generation,
          &state.workspaces_generation, &state.selection_generation, &state.activation_generation,
          &state.presentation_reset_generation, &state.workspace_metadata_revision}) {
        ++*counter;
    }
    state.presentation_generation_token->store(state.presentation_generation);
    state.unlock_material_generation->fetch_add(1);
    state.selection_save_generation->fetch_add(1);

    state.intake_verification_poll_in_flight = false;
    state.presentation_refresh_pending = false;
    state.selection_saving = false;
    state.workspace_refresh_running = false;
    state.workspace_refresh_again = false;
    state.workspace_metadata_refresh_due = false;
    state.workspace_metadata_retry_at = 0;
    state.workspace_refresh_operation.reset();
    state.held_workspace_ids.clear();
    state.pending_admin_requests.clear();
    state.presentation_pending_workspace_id.clear();

    stop_runtime_timers(state);
    // A worker may have published itself since the first walk.
    cancel_running_workers(state.vault);
    state.vault = AgentVaultState();
}

void move_runtime_timers_to_thread(AgentVaultRuntimeState& state, QThread* thread) {
    for (QTimer* timer : {&state.intake_poll_timer, &state.queue_timer, &state.presentation_refresh_timer}) {
        timer->moveToThread(thread);
    }
}

void stop_runtime_timers(AgentVaultRuntimeState& state) {
    for (QTimer* timer : {&state.intake_poll_timer, &state.queue_timer, &state.presentation_refresh_timer}) {
        timer->stop();
    }
}

std::function<void()> make_runtime_reset_hook(AgentVaultRuntimeState& state, AgentVaultSessionMarker& session_marker,
                                              std::function<void()> release_sync_binding,
                                              std::function<void()> reconcile_power) {
    return
        [&state, &session_marker, release = std::move(release_sync_binding), reconcile = std::move(reconcile_power)] {
            cancel_runtime_jobs(state);
            ++session_marker.counter;
            session_marker.busy = false;
            if (release) release();
            reset_runtime_state(state);
            if (reconcile) reconcile();
        };
}

} // namespace zorvan::desktop::agent_detail
