#include "desktop_agent/snapshot/snapshot_builder.h"

#include "desktop_agent/runtime/main_loop_lag.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_client/json_writing.h"
#include "desktop_client/routing/desktop_session_snapshot.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/vault_sync_worker.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <algorithm>
#include <optional>

namespace zorvan::desktop::agent_detail {

namespace {

template <typename Records>
QJsonArray records_json(const Records& records) {
    return records_to_json(records, transfer_queue_record_to_json);
}

template <typename Size>
int count_of(Size size) {
    return static_cast<int>(size);
}

} // namespace

QJsonObject state_store_snapshot_json(const AgentSessionState& state) {
    return QJsonObject{{"open", state.store_open}, {"path", state.store_path}, {"error", state.store_error}};
}

QJsonObject secure_store_snapshot_json(const AgentSessionState& state) {
    return QJsonObject{{"available", state.secure_store_available}, {"service", state.secure_store_service}};
}

QJsonObject session_snapshot_json(const AgentSessionState& state) {
    // `active` follows the optional itself, so the flag and the record can never disagree.
    const bool has_active = state.active_session.has_value();
    return QJsonObject{
        {"restore_checked", state.restore_checked},
        {"signed_in", state.signed_in},
        {"auth_stale", state.auth_stale},
        {"account_email", state.account_email},
        {"error", state.session_error},
        {"has_active_session", has_active},
        {"active", has_active ? QJsonValue(DesktopSessionSnapshot::to_json(*state.active_session)) : QJsonValue()},
    };
}

QJsonObject auth_snapshot_json(const AgentAuthState& state) {
    QJsonObject auth{
        {"state", state.state},
        {"busy", state.busy},
        {"error", state.error},
        {"status_text", state.status_text},
        {"browser_verification_pending", state.browser_verification_pending},
        {"verification_fallback_visible", state.verification_fallback_visible},
        {"challenge_url", url_json_text(state.challenge_url)},
        {"browser_open_token", state.browser_open_token},
        {"mfa_required", state.mfa_required},
        {"mfa_methods", QJsonArray::fromStringList(state.mfa_methods)},
    };
    if (!state.flow_id.isEmpty()) {
        auth.insert("flow_id", state.flow_id);
    }
    return auth;
}

QJsonObject power_snapshot_json(const AgentPowerState& state) {
    return agent_power_state_to_json(state);
}

QJsonObject teams_snapshot_json(const AgentTeamsState& state) {
    int team_count = 0;
    const teams::TeamWorkspace* active = nullptr; // the last match wins
    for (const teams::TeamWorkspace& workspace : state.workspaces) {
        if (!workspace.private_workspace) {
            ++team_count;
        }
        if (workspace.workspace_id == state.selected_workspace_id) {
            active = &workspace;
        }
    }
    const QJsonObject members{
        {"loading", state.members_loading},
        {"error", state.members_error},
        {"team_id", state.members_team_id},
        {"count", count_of(state.members.size())},
        {"members", teams::team_members_to_json(state.members)},
    };
    const QJsonObject vault_access{
        {"loading", state.vault_access_loading},
        {"error", state.vault_access_error},
        {"team_id", state.vault_access_team_id},
        {"vault_count", count_of(state.vault_access_vaults.size())},
        {"member_count", count_of(state.vault_access_members.size())},
        {"entry_count", count_of(state.vault_access_entries.size())},
        {"vaults", teams::team_vault_access_vaults_to_json(state.vault_access_vaults)},
        {"members", teams::team_vault_access_members_to_json(state.vault_access_members)},
        {"access", teams::team_vault_access_entries_to_json(state.vault_access_entries)},
        {"unlocked", state.unlocked},
        {"unlocked_team_id", state.unlocked_team_id},
        {"unlocked_vault_id", state.unlocked_vault_id},
        {"unlocked_vault_name", state.unlocked_vault_name},
    };
    const QJsonObject action{
        {"busy", state.action_busy}, {"message", state.action_message}, {"error", state.action_error}};
    return QJsonObject{
        {"loading", state.loading},
        {"error", state.error},
        {"selected_workspace_id", state.selected_workspace_id},
        {"workspace_count", count_of(state.workspaces.size())},
        {"team_count", team_count},
        {"workspaces", teams::team_workspaces_to_json(state.workspaces)},
        {"members", members},
        {"vault_access", vault_access},
        {"action", action},
        {"active_workspace", active ? QJsonValue(teams::team_workspace_to_json(*active)) : QJsonValue()},
    };
}

QJsonObject updates_snapshot_json(const AgentUpdateState& state) {
    return QJsonObject{
        {"supported", state.supported},
        {"checking", state.checking},
        {"downloading", state.downloading},
        {"available", state.available},
        {"mandatory", state.mandatory},
        {"hard_gate_active", state.hard_gate_active},
        {"required_version_code", static_cast<qint64>(state.required_version_code)},
        {"ready_to_install", state.ready_to_install},
        {"windows_msi_install", state.windows_msi_install},
        {"waiting_for_idle", state.waiting_for_idle},
        {"installing", state.installing},
        {"bytes_received", static_cast<qint64>(state.bytes_received)},
        {"bytes_total", static_cast<qint64>(state.bytes_total)},
        {"latest_version", state.latest_version},
        {"release_notes_url", state.release_notes_url},
        {"status_text", state.status_text},
        {"error", state.error},
        {"staged_file_path", state.staged_file_path},
        {"staged_filename", state.staged_filename},
        {"install_method", state.install_method},
        {"package_manager", state.package_manager},
        {"upgrade_command", state.upgrade_command},
        {"setup_command", state.setup_command},
        {"can_launch_package_manager", state.can_launch_package_manager},
    };
}

namespace {

// One walk over the transfers: terminal completed/failed counted apart, cancelled in neither,
// everything else active.
struct TransferCounts {
    int active = 0;
    int completed = 0;
    int failed = 0;
};

template <typename Transfers, typename IsTerminal, typename State>
TransferCounts count_transfers(const Transfers& transfers, IsTerminal is_terminal, State completed, State failed) {
    TransferCounts counts;
    for (const auto& transfer : transfers) {
        if (!is_terminal(transfer.state)) {
            ++counts.active;
        } else if (transfer.state == completed) {
            ++counts.completed;
        } else if (transfer.state == failed) {
            ++counts.failed;
        }
    }
    return counts;
}

// An optional record written only when its loaded condition holds and it writes something.
template <typename Record, typename Writer>
QJsonValue loaded_record_json(const std::optional<Record>& record, Writer writer) {
    if (!record) {
        return QJsonValue();
    }
    const QJsonObject object = writer(*record);
    return object.isEmpty() ? QJsonValue() : QJsonValue(object);
}

bool vault_workspace_present(const AgentVaultState& state) {
    return std::any_of(state.workspaces.begin(), state.workspaces.end(), [&](const vault::VaultWorkspace& workspace) {
        return workspace.workspace_id == state.selected_workspace_id;
    });
}

QJsonObject vault_sync_root_json(const DesktopVaultSyncRoot& root) {
    return QJsonObject{
        {"sync_root_id", root.sync_root_id},
        {"workspace_id", root.workspace_id},
        {"vault_id", root.vault_id},
        {"scope_object_id", root.scope_object_id},
        {"local_path", root.local_path},
        {"enabled", root.enabled},
        {"paused", root.paused},
        {"read_only", root.read_only},
        {"last_scan_at", static_cast<qint64>(root.last_scan_at)},
        {"updated_at", static_cast<qint64>(root.updated_at)},
        {"last_error", root.last_error},
    };
}

} // namespace

QJsonObject relay_snapshot_json(const AgentRelayState& state) {
    const TransferCounts counts =
        count_transfers(state.transfers, relay::is_terminal_relay_state, relay::RelayTransferState::completed,
                        relay::RelayTransferState::failed);
    const AgentRelayProductContext& context = state.product_context;
    const AgentRelayAccountSettings& settings = context.account_settings;
    const QJsonObject product_context{
        {"context_key", context.context_key},
        {"workspace_id", context.workspace_id},
        {"loading", context.loading},
        {"ready", context.ready},
        {"error", context.error},
        {"account_settings",
         QJsonObject{{"loaded", settings.loaded},
                     {"client_side_encryption_enabled", settings.client_side_encryption_enabled},
                     {"resumable_transfers_enabled", settings.resumable_transfers_enabled},
                     {"detailed_transfer_tracking_enabled", settings.detailed_transfer_tracking_enabled},
                     {"store_file_names_enabled", settings.store_file_names_enabled}}},
        {"client_side_encryption_enabled", context.client_side_encryption_enabled},
    };
    return QJsonObject{
        {"error", state.error},
        {"receive_error", state.receive_error},
        {"download_metadata_busy", state.download_metadata_busy},
        {"download_metadata_retrying", state.download_metadata_retrying},
        {"product_context", product_context},
        {"transfer_count", count_of(state.transfers.size())},
        {"active_count", counts.active},
        {"completed_count", counts.completed},
        {"failed_count", counts.failed},
        {"transfers", relay::relay_transfer_snapshots_to_json(state.transfers)},
    };
}

QJsonObject vault_sync_snapshot_json(const AgentVaultState& state) {
    const AgentVaultSyncState& sync = state.sync;
    const QString& selected = state.selected_workspace_id;
    const bool context_matches =
        !sync.context_workspace_id.trimmed().isEmpty() && sync.context_workspace_id == selected;
    const bool available = state.unlocked && vault_workspace_present(state) && context_matches;
    const bool run_here = sync.sync_running && sync.progress.workspace_id == selected;
    const bool delete_here = sync.immediate_trash_busy && sync.immediate_trash_workspace_ids.contains(selected);
    const bool background_busy = sync.sync_running || sync.immediate_trash_busy;
    const QString& background_root = sync.sync_running ? sync.running_sync_root_id : sync.background_sync_root_id;
    const QString& background_workspace = sync.sync_running ? sync.running_workspace_id : sync.background_workspace_id;
    const bool root_loaded = sync.root.has_value();
    const bool enabled = root_loaded && sync.root->enabled;
    const bool safety_shown =
        sync.safety_pending && sync.safety_pending->pending && sync.safety_pending->workspace_id == selected;

    int failure_count = 0;
    int warning_count = 0;
    int skipped_count = 0;
    for (const DesktopVaultSyncCondition& condition : sync.conditions) {
        const QString severity = condition.severity.toLower();
        if (severity == QLatin1String("failure")) {
            ++failure_count;
        } else if (severity == QLatin1String("warning")) {
            ++warning_count;
        } else if (severity == QLatin1String("skipped")) {
            ++skipped_count;
        }
    }

    const AgentVaultSyncProgress& progress = sync.progress;
    const QJsonObject progress_json{
        {"active", progress.active && run_here},
        {"job_id", progress.job_id},
        {"sync_root_id", progress.sync_root_id},
        {"workspace_id", progress.workspace_id},
        {"phase_text", progress.phase_text},
        {"waiting_for_transfer_memory", progress.waiting_for_transfer_memory},
        {"detail_text", progress.detail_text},
        {"done", static_cast<qint64>(progress.done)},
        {"total", static_cast<qint64>(progress.total)},
        {"progress", progress.progress},
        {"indeterminate", progress.indeterminate},
    };
    return QJsonObject{
        {"context_workspace_id", sync.context_workspace_id},
        {"context_loading", sync.context_loading},
        {"context_error", sync.context_error},
        {"available", available},
        {"root_loaded", root_loaded},
        {"root", root_loaded ? QJsonValue(vault_sync_root_json(*sync.root)) : QJsonValue()},
        {"enabled", enabled},
        {"paused", enabled && sync.root->paused},
        {"busy", run_here || delete_here},
        {"suspended", sync.suspended},
        {"background_busy", background_busy},
        {"background_sync_root_id", background_root},
        {"background_workspace_id", background_workspace},
        {"read_only", sync.read_only},
        {"local_path", root_loaded ? sync.root->local_path : QString()},
        {"status_text", sync.status_text},
        {"error", sync.error},
        {"progress", progress_json},
        {"safety_pending", safety_shown},
        {"safety_event",
         safety_shown ? QJsonValue(vault_sync_safety_pending_to_json(*sync.safety_pending)) : QJsonValue()},
        {"conditions", records_to_json(sync.conditions, vault_sync_condition_to_json)},
        {"condition_count", count_of(sync.conditions.size())},
        {"failure_condition_count", failure_count},
        {"warning_condition_count", warning_count},
        {"skipped_condition_count", skipped_count},
        {"unreadable_remote_metadata_count", sync.unreadable_remote_metadata_count},
        {"unreadable_remote_metadata_fingerprints",
         QJsonArray::fromStringList(sync.unreadable_remote_metadata_fingerprints)},
        {"trash_bytes", static_cast<qint64>(sync.trash_bytes)},
        {"trash_files", sync.trash_files},
        {"trash_batches", sync.trash_batches},
        {"trash_oldest_created_at", static_cast<qint64>(sync.trash_oldest_created_at)},
        {"trash_batch_list", sync.trash_batch_list},
        {"trash_error", sync.trash_error},
        {"trash_auto_prune_enabled", sync.trash_auto_prune_enabled},
        {"trash_retention_days", sync.trash_retention_days},
        {"pause_on_empty_scan", sync.pause_on_empty_scan},
        {"restore_local_deletes", sync.restore_local_deletes},
    };
}

QJsonObject vault_snapshot_json(const AgentVaultState& state) {
    QJsonValue active_workspace; // the first match in list order, else null
    for (const vault::VaultWorkspace& workspace : state.workspaces) {
        if (workspace.workspace_id == state.selected_workspace_id) {
            active_workspace = vault::vault_workspace_to_json(workspace);
            break;
        }
    }
    const TransferCounts counts =
        count_transfers(state.transfers, vault::is_terminal_vault_transfer_state, vault::VaultTransferState::completed,
                        vault::VaultTransferState::failed);
    return QJsonObject{
        {"loading", state.loading},
        {"action_busy", state.action_busy},
        {"verification_export", state.verification_export},
        {"share_links_loading", state.share_links_loading},
        {"admin_loading", state.admin_loading},
        {"delete_action_requires_mfa", state.delete_action_requires_mfa},
        {"error", state.error},
        {"unlock_error", state.unlock_error},
        {"admin_error", state.admin_error},
        {"selected_workspace_id", state.selected_workspace_id},
        {"workspace_count", count_of(state.workspaces.size())},
        {"workspaces", vault::vault_workspaces_to_json(state.workspaces)},
        {"active_workspace", active_workspace},
        {"key_material_unlocked", state.key_material_unlocked},
        {"unlocked", state.unlocked},
        {"browser_loaded", state.browser_loaded},
        {"search_active", state.search_active},
        {"search_query", state.search_query},
        {"search_previous_object_id", state.search_previous_object_id},
        {"current_object_id", state.current_object_id},
        {"scope_object_id", state.scope_object_id},
        {"overview_loaded", state.overview.has_value()},
        {"overview", loaded_record_json(state.overview, vault::vault_overview_to_json)},
        {"browser", vault::vault_browser_listing_to_json(state.browser)},
        {"intake_sender_note_object_id", state.intake_sender_note_object_id},
        {"intake_sender_note", state.intake_sender_note},
        {"entry_count", count_of(state.browser.entries.size())},
        {"share_link_count", count_of(state.share_links.size())},
        {"share_links", vault::vault_share_links_to_json(state.share_links)},
        {"activity_count", count_of(state.activity.size())},
        {"activity_page", state.activity_page},
        {"activity_has_previous_page", state.activity_has_previous_page},
        {"activity_has_next_page", state.activity_has_next_page},
        {"activity", vault::vault_activity_events_to_json(state.activity)},
        {"settings_loaded", state.settings.has_value()},
        {"settings", loaded_record_json(state.settings, vault::vault_settings_to_json)},
        {"vault_intake_count", count_of(state.vault_intakes.size())},
        {"vault_intakes", vault::vault_intakes_to_json(state.vault_intakes)},
        {"public_vault_intake_loading", state.public_vault_intake_loading},
        {"public_vault_intake_verification_pending", state.public_vault_intake_verification_pending},
        {"public_vault_intake_url", url_json_text(state.public_vault_intake_url)},
        {"public_vault_intake_api_base_url", url_json_text(state.public_vault_intake_api_base_url)},
        {"public_vault_intake_error", state.public_vault_intake_error},
        {"public_vault_intake_manifest_loaded", state.public_vault_intake_manifest.has_value()},
        {"public_vault_intake_manifest",
         loaded_record_json(state.public_vault_intake_manifest, vault::vault_intake_manifest_to_json)},
        {"public_vault_intake_challenge_url", url_json_text(state.public_vault_intake_verification.challenge_url)},
        {"public_vault_intake_browser_open_token", state.public_vault_intake_browser_open_token},
        {"transfer_count", count_of(state.transfers.size())},
        {"active_count", counts.active},
        {"completed_count", counts.completed},
        {"failed_count", counts.failed},
        {"transfers", vault::vault_transfer_snapshots_to_json(state.transfers)},
        {"sync", vault_sync_snapshot_json(state)},
    };
}

QJsonObject transfer_queue_snapshot_json(const AgentRelayState& relay, const AgentVaultState& vault) {
    return QJsonObject{{"relay_records", records_json(relay.records)},
                       {"vault_records", records_json(vault.queue)},
                       {"relay_count", count_of(relay.records.size())},
                       {"vault_count", count_of(vault.queue.size())}};
}

QJsonObject agent_diagnostics_json(std::int64_t main_loop_lag_ms, std::int64_t max_main_loop_lag_ms,
                                   const QJsonObject& maintenance) {
    return QJsonObject{{"main_loop_lag_ms", static_cast<qint64>(main_loop_lag_ms)},
                       {"max_main_loop_lag_ms", static_cast<qint64>(max_main_loop_lag_ms)},
                       {"maintenance", maintenance}};
}

QJsonObject agent_snapshot_json(const AgentRuntimeSnapshotBuilder::Inputs& inputs, const AgentRelayState& relay,
                                std::int64_t sequence) {
    return QJsonObject{
        {"ready", true},
        {"state", "ready"},
        {"profile_id", inputs.profile_id},
        {"endpoint", inputs.endpoint},
        {"version", inputs.version},
        {"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
        {"uptime_ms", static_cast<qint64>(inputs.uptime->nsecsElapsed() / 1'000'000)},
        {"connected_clients", inputs.server->connected_client_count()},
        {"sequence", static_cast<qint64>(sequence)},
        {"state_store", state_store_snapshot_json(*inputs.session)},
        {"secure_store", secure_store_snapshot_json(*inputs.session)},
        {"session", session_snapshot_json(*inputs.session)},
        {"auth", auth_snapshot_json(*inputs.auth)},
        {"power", power_snapshot_json(*inputs.power)},
        {"teams", teams_snapshot_json(*inputs.teams)},
        {"relay", relay_snapshot_json(relay)},
        {"updates", updates_snapshot_json(*inputs.updates)},
        {"vault", vault_snapshot_json(*inputs.vault)},
        {"transfer_queue", transfer_queue_snapshot_json(relay, *inputs.vault)},
    };
}

AgentRuntimeSnapshotBuilder::AgentRuntimeSnapshotBuilder(Inputs inputs) : inputs_(std::move(inputs)) {}

QJsonObject AgentRuntimeSnapshotBuilder::build(std::int64_t sequence) const {
    const AgentRelayState& relay = inputs_.relay_state();
    QJsonObject snapshot = agent_snapshot_json(inputs_, relay, sequence);
    QJsonObject diagnostics =
        agent_diagnostics_json(inputs_.lag->last_ms.load(), inputs_.lag->max_ms.load(),
                               inputs_.maintenance_snapshot ? inputs_.maintenance_snapshot() : QJsonObject());
    diagnostics.insert("vault_transfer_lanes", inputs_.transfer_lanes->snapshot());
    snapshot.insert("agent_diagnostics", diagnostics);
    if (inputs_.transfer_resources) {
        snapshot.insert("transfer_resources", inputs_.transfer_resources());
    }
    return snapshot;
}

} // namespace zorvan::desktop::agent_detail
