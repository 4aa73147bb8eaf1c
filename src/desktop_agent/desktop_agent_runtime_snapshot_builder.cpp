#include "desktop_agent/desktop_agent_runtime_snapshot_builder.h"

#include "desktop_agent/desktop_agent_runtime_lifecycle.h"
#include "desktop_agent/desktop_agent_worker_pools.h"
#include "desktop_client/desktop_session_snapshot.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace zorvan::desktop::agent_detail {

namespace {

QList<DesktopTransferQueueRecord> records_of(const std::function<QList<DesktopTransferQueueRecord>()>& source) {
    return source ? source() : QList<DesktopTransferQueueRecord>();
}

QJsonArray records_json(const QList<DesktopTransferQueueRecord>& records) {
    QJsonArray array;
    for (const DesktopTransferQueueRecord& record : records) {
        array.append(transfer_queue_record_to_json(record));
    }
    return array;
}

int count_of(std::size_t size) {
    return static_cast<int>(size);
}

} // namespace

QString snapshot_url_text(const QUrl& url) {
    return url.isEmpty() || !url.isValid() ? QString() : url.toString(QUrl::FullyEncoded);
}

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
        {"challenge_url", snapshot_url_text(state.challenge_url)},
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
    QJsonValue active_workspace; // null unless a workspace matches; the last match wins
    for (const teams::TeamWorkspace& workspace : state.workspaces) {
        if (!workspace.private_workspace) {
            ++team_count;
        }
        if (workspace.workspace_id == state.selected_workspace_id) {
            active_workspace = teams::team_workspace_to_json(workspace);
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
        {"active_workspace", active_workspace},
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

QJsonObject transfer_queue_snapshot_json(const QList<DesktopTransferQueueRecord>& relay_records,
                                         const QList<DesktopTransferQueueRecord>& vault_records) {
    return QJsonObject{{"relay_records", records_json(relay_records)},
                       {"vault_records", records_json(vault_records)},
                       {"relay_count", static_cast<int>(relay_records.size())},
                       {"vault_count", static_cast<int>(vault_records.size())}};
}

QJsonObject agent_diagnostics_json(std::int64_t main_loop_lag_ms, std::int64_t max_main_loop_lag_ms,
                                   const QJsonObject& maintenance) {
    return QJsonObject{{"main_loop_lag_ms", static_cast<qint64>(main_loop_lag_ms)},
                       {"max_main_loop_lag_ms", static_cast<qint64>(max_main_loop_lag_ms)},
                       {"maintenance", maintenance}};
}

QJsonObject agent_snapshot_json(const AgentRuntimeSnapshotBuilder::Inputs& inputs, std::int64_t sequence) {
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
        {"updates", updates_snapshot_json(*inputs.updates)},
        {"transfer_queue", transfer_queue_snapshot_json(records_of(inputs.relay_queue_records),
                                                        records_of(inputs.vault_queue_records))},
    };
}

AgentRuntimeSnapshotBuilder::AgentRuntimeSnapshotBuilder(Inputs inputs) : inputs_(std::move(inputs)) {}

QJsonObject AgentRuntimeSnapshotBuilder::build(std::int64_t sequence) const {
    QJsonObject snapshot = agent_snapshot_json(inputs_, sequence);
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
