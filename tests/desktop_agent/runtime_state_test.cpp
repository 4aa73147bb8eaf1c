#include "desktop_agent/relay/relay_state.h"
#include "desktop_agent/runtime/composition.h"
#include "desktop_agent/runtime/transfer_idle.h"
#include "desktop_agent/snapshot/snapshot_builder.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_client/vault/vault_transfer_worker.h"
#include "native_client/transfer_resources.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <QThread>

#include <string>
#include <vector>

namespace zorvan::desktop::agent_detail {
namespace {

TEST(AgentVaultRuntimeStateTest, ConfiguredVaultLimitGivesOneOrTwoLanes) {
    struct Case {
        const char* name;
        std::int32_t max_active_vault;
        int lanes;
    };
    for (const Case& c : std::vector<Case>{{"negative", -3, 1},
                                           {"zero", 0, 1},
                                           {"one", 1, 1},
                                           {"two", 2, 2},
                                           {"five", 5, 2},
                                           {"largest", INT32_MAX, 2}}) {
        SCOPED_TRACE(c.name);
        AgentVaultRuntimeState::Config config;
        config.lane_count = vault_transfer_lane_count(c.max_active_vault);
        AgentVaultRuntimeState state(config);
        EXPECT_EQ(state.lifecycle_view().transfer_lanes->capacity(), c.lanes);
    }
}

TEST(AgentVaultRuntimeStateTest, IntervalsBelowOneMillisecondBecomeOneAndNothingIsStarted) {
    AgentVaultRuntimeState::Config config;
    config.intake_poll_interval_ms = 0;
    config.queue_interval_ms = -250;
    config.presentation_refresh_delay_ms = INT32_MIN;
    AgentVaultRuntimeState state(config);
    for (const QTimer* timer : {&state.intake_poll_timer, &state.queue_timer, &state.presentation_refresh_timer}) {
        EXPECT_EQ(timer->interval(), 1);
        EXPECT_FALSE(timer->isActive());
    }
    EXPECT_FALSE(state.intake_poll_timer.isSingleShot());
    EXPECT_FALSE(state.queue_timer.isSingleShot());
    EXPECT_TRUE(state.presentation_refresh_timer.isSingleShot());
}

TEST(AgentVaultRuntimeStateTest, StartsWithComposedIntervalsAnIdleRefreshThreadAndNoRefreshSpacing) {
    AgentVaultRuntimeState state(AgentVaultRuntimeState::Config{2, 1000, 250, 1250});
    EXPECT_EQ(state.intake_poll_timer.interval(), 1000);
    EXPECT_EQ(state.queue_timer.interval(), 250);
    EXPECT_EQ(state.presentation_refresh_timer.interval(), 1250);

    const AgentVaultRuntimeLifecycleView view = state.lifecycle_view();
    EXPECT_EQ(view.refresh_thread, &state.refresh_thread);
    EXPECT_EQ(view.refresh_context, &state.refresh_context);
    EXPECT_EQ(state.refresh_thread.objectName(), QStringLiteral("VaultTransferRefresh"));
    EXPECT_FALSE(state.refresh_thread.isRunning());
    EXPECT_EQ(state.refresh_context.parent(), nullptr);

    // The spacing after the last presentation refresh is already over at start.
    EXPECT_EQ(state.last_presentation_refresh_ms, -10000);
    EXPECT_EQ(state.checkpoint_lifetime->generation_value(), 0u);
    EXPECT_EQ(state.presentation_generation_token->load(), 0u);
    EXPECT_EQ(state.workspace_refresh_operation, nullptr);
}

TEST(AgentVaultStateTest, DefaultValueIsTheStartValue) {
    const AgentVaultState vault;
    EXPECT_EQ(vault.cancel_flag, nullptr);
    EXPECT_TRUE(vault.workspaces.isEmpty());
    EXPECT_FALSE(vault.overview.has_value());
    EXPECT_FALSE(vault.settings.has_value());
    EXPECT_FALSE(vault.public_vault_intake_manifest.has_value());
    EXPECT_TRUE(vault.public_vault_intake_url.isEmpty());
    EXPECT_EQ(vault.public_vault_intake_browser_open_token, 0);

    const AgentVaultSyncState& sync = vault.sync;
    EXPECT_TRUE(sync.progress.indeterminate);
    EXPECT_TRUE(sync.trash_auto_prune_enabled);
    EXPECT_EQ(sync.trash_retention_days, 14);
    EXPECT_TRUE(sync.pause_on_empty_scan);
    EXPECT_FALSE(sync.restore_local_deletes);
    EXPECT_FALSE(sync.root.has_value());
    EXPECT_FALSE(sync.safety_pending.has_value());
}

TEST(AgentRelayStateTest, DefaultValueIsEmptyWithTheProductContextResetValues) {
    const AgentRelayState relay;
    EXPECT_TRUE(relay.transfers.empty());
    EXPECT_TRUE(relay.records.empty());
    EXPECT_FALSE(relay.busy);
    EXPECT_FALSE(relay.download_metadata_busy);
    EXPECT_TRUE(relay.product_context.client_side_encryption_enabled);
    EXPECT_TRUE(relay.product_context.account_settings.client_side_encryption_enabled);
    EXPECT_TRUE(relay.product_context.account_settings.resumable_transfers_enabled);
    EXPECT_FALSE(relay.product_context.account_settings.detailed_transfer_tracking_enabled);
    EXPECT_EQ(relay.product_context.limits.max_concurrent_relay_streams, 1);
}

TEST(VaultTransferSnapshotJsonTest, WritesEveryKeyWithCountsAsDecimalText) {
    vault::VaultTransferSnapshot snapshot;
    snapshot.transfer_id = "t-1";
    snapshot.direction = vault::VaultTransferDirection::download;
    snapshot.state = vault::VaultTransferState::finalizing;
    snapshot.bytes_done = 9007199254740993;
    snapshot.bytes_total = -5;
    snapshot.finalize_upload_request_json = R"({"secret":true})";
    snapshot.failure_reason = vault::VaultTransferFailureReason::download_output_changed;
    snapshot.authorization_generation = "42";

    const QJsonObject json = vault::vault_transfer_snapshot_to_json(snapshot);
    EXPECT_EQ(json.size(), 33);
    EXPECT_FALSE(json.contains("finalize_upload_request_json"));
    EXPECT_EQ(json.value("direction").toString(), "download");
    EXPECT_EQ(json.value("state").toString(), "finalizing");
    EXPECT_EQ(json.value("bytes_done").toString(), "9007199254740993");
    EXPECT_EQ(json.value("bytes_total").toString(), "-5");
    EXPECT_EQ(json.value("current_block_index").toInt(), -1);
    EXPECT_EQ(json.value("failure_reason").toString(), "download_output_changed");
    EXPECT_EQ(json.value("authorization_generation").toString(), "42");

    snapshot.state = static_cast<vault::VaultTransferState>(11);
    EXPECT_EQ(vault::vault_transfer_snapshot_to_json(snapshot).value("state").toString(), "unknown");
}

TEST(VaultTransferSnapshotJsonTest, StateClassesFollowTheStateNumbers) {
    for (int value = 0; value <= 10; ++value) {
        SCOPED_TRACE(value);
        const auto state = static_cast<vault::VaultTransferState>(value);
        EXPECT_EQ(vault::is_active_vault_transfer_state(state), value >= 2 && value <= 7);
        EXPECT_EQ(vault::is_terminal_vault_transfer_state(state), value >= 8);
    }
}

TEST(RelayTransferSnapshotJsonTest, WritesQueueAndTransferMembers) {
    relay::RelayTransferSnapshot snapshot;
    snapshot.queue_id = "relay:q1";
    snapshot.direction = relay::RelayTransferDirection::receive;
    snapshot.transfer_id = "r1";
    snapshot.state = relay::RelayTransferState::reconnecting;
    snapshot.uploaded_bytes = 9007199254740993;
    snapshot.share_url = QUrl("https://zorvanta.example/s#k=1");
    snapshot.peer_client_kind = "desktop";

    const QJsonObject json = relay::relay_transfer_snapshot_to_json(snapshot);
    EXPECT_EQ(json.value("queue_id").toString(), "relay:q1");
    EXPECT_EQ(json.value("transport_mode").toString(), "live");
    EXPECT_EQ(json.value("direction").toString(), "receive");
    EXPECT_EQ(json.value("state").toString(), "reconnecting");
    EXPECT_EQ(json.value("uploaded_bytes").toString(), "9007199254740993");
    EXPECT_EQ(json.value("speed_bytes_per_second").toDouble(), -1);
    EXPECT_EQ(json.value("share_url").toString(), "https://zorvanta.example/s#k=1");
    EXPECT_EQ(json.value("last_error_category").toString(), "none");
    EXPECT_TRUE(json.value("activity").isObject());
    EXPECT_FALSE(json.contains("peer_client_kind"));
}

// Every generation counter of the runtime state, by name, and the two shared atomic ones.
std::vector<std::pair<std::string, std::uint64_t*>> plain_counters(AgentVaultRuntimeState& s) {
    return {{"generation", &s.generation},
            {"activity", &s.activity_generation},
            {"settings", &s.settings_generation},
            {"vault intakes", &s.vault_intakes_generation},
            {"intake load", &s.intake_load_generation},
            {"intake upload", &s.intake_upload_generation},
            {"intake verification", &s.intake_verification_generation},
            {"presentation", &s.presentation_generation},
            {"browse", &s.browse_generation},
            {"key", &s.key_generation},
            {"workspaces", &s.workspaces_generation},
            {"selection", &s.selection_generation},
            {"activation", &s.activation_generation},
            {"presentation reset", &s.presentation_reset_generation},
            {"workspace metadata revision", &s.workspace_metadata_revision}};
}

std::vector<std::pair<std::string, std::uint64_t>> counter_values(AgentVaultRuntimeState& s) {
    std::vector<std::pair<std::string, std::uint64_t>> values;
    for (const auto& [name, counter] : plain_counters(s)) values.emplace_back(name, *counter);
    values.emplace_back("presentation (shared)", s.presentation_generation_token->load());
    values.emplace_back("unlock material (shared)", s.unlock_material_generation->load());
    values.emplace_back("selection save (shared)", s.selection_save_generation->load());
    values.emplace_back("checkpoint lifetime", s.checkpoint_lifetime->generation_value());
    return values;
}

// Dirties everything the reset must put back.
void dirty(AgentVaultRuntimeState& s) {
    s.vault.error = "Vault failed.";
    s.vault.selected_workspace_id = "w1";
    s.vault.transfers.append(vault::VaultTransferSnapshot{});
    s.vault.sync.trash_retention_days = 3;
    s.vault.sync.suspended = true;
    s.vault.unlocked = true;
    s.vault.workspaces.append(vault::VaultWorkspace{});
    s.vault.public_vault_intake_browser_open_token = 4;
    s.vault.sync.status_text = "Syncing";
    s.vault.sync.progress.indeterminate = false;
    s.vault.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    s.held_workspace_ids.insert("w1");
    s.pending_admin_requests.insert(3);
    s.presentation_pending_workspace_id = "w1";
    s.intake_verification_poll_in_flight = true;
    s.presentation_refresh_pending = true;
    s.presentation_refresh_running = true;
    s.selection_saving = true;
    s.workspace_refresh_running = true;
    s.workspace_refresh_again = true;
    s.workspace_metadata_refresh_due = true;
    s.workspace_metadata_retry_at = 9;
    s.workspace_refresh_operation = std::make_shared<AgentVaultWorkspaceRefreshOperation>();
    s.admin_request_sequence = 5;
    s.vault.key_sessions.insert("w1", AgentVaultKeySession{});
    s.vault.account_master_key = std::array<std::uint8_t, 32>{1};
    s.last_presentation_refresh_ms = 1234;
    s.queue_timer.start();
    s.intake_poll_timer.start();
    s.presentation_refresh_timer.start();
}

TEST(RuntimeStateResetTest, CancelsInvalidatesAndRestoresTheStartValue) {
    AgentVaultRuntimeState state(AgentVaultRuntimeState::Config{});
    for (const auto& [name, counter] : plain_counters(state)) *counter = 7;
    state.presentation_generation_token->store(7);
    dirty(state);
    const auto before = counter_values(state);
    const std::shared_ptr<std::atomic<bool>> held_cancel = state.vault.cancel_flag;
    const std::shared_ptr<DesktopVaultCheckpointLifetime> saved_request_lifetime = state.checkpoint_lifetime;
    const std::uint64_t saved_request_generation = saved_request_lifetime->generation_value();

    reset_runtime_state(state);

    const auto after = counter_values(state);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i].first);
        EXPECT_EQ(after[i].second, before[i].second + 1);
    }
    EXPECT_EQ(state.presentation_generation_token->load(), state.presentation_generation) << "mirrored";
    EXPECT_TRUE(held_cancel->load()) << "work started before keeps seeing the raised flag";
    EXPECT_NE(saved_request_lifetime->generation_value(), saved_request_generation)
        << "a checkpoint save issued before is no longer authorised";

    for (const bool flag :
         {state.intake_verification_poll_in_flight, state.presentation_refresh_pending, state.selection_saving,
          state.workspace_refresh_running, state.workspace_refresh_again, state.workspace_metadata_refresh_due}) {
        EXPECT_FALSE(flag);
    }
    EXPECT_TRUE(state.presentation_refresh_running) << "only the first presentation flag is cleared";
    EXPECT_EQ(state.workspace_metadata_retry_at, 0);
    EXPECT_EQ(state.workspace_refresh_operation, nullptr);
    EXPECT_TRUE(state.held_workspace_ids.isEmpty());
    EXPECT_TRUE(state.pending_admin_requests.isEmpty());
    EXPECT_TRUE(state.presentation_pending_workspace_id.isEmpty());
    EXPECT_TRUE(state.vault.key_sessions.isEmpty());
    EXPECT_FALSE(state.vault.account_master_key.has_value());
    EXPECT_EQ(state.admin_request_sequence, 5u) << "a token source, not a generation";
    EXPECT_EQ(state.last_presentation_refresh_ms, 1234) << "the refresh spacing survives";
    for (const QTimer* timer : {&state.intake_poll_timer, &state.queue_timer, &state.presentation_refresh_timer}) {
        EXPECT_FALSE(timer->isActive());
    }
    EXPECT_EQ(state.queue_timer.interval(), 250) << "intervals are kept";

    EXPECT_EQ(vault_snapshot_json(state.vault), vault_snapshot_json(AgentVaultState()))
        << "everything the snapshot reports is back at its start value";
    EXPECT_EQ(state.vault.cancel_flag, nullptr);
    EXPECT_TRUE(state.vault.error.isEmpty());
    EXPECT_TRUE(state.vault.selected_workspace_id.isEmpty());
    EXPECT_TRUE(state.vault.transfers.isEmpty());
    EXPECT_EQ(state.vault.sync.trash_retention_days, 14);
    EXPECT_FALSE(state.vault.sync.suspended);
    EXPECT_TRUE(state.vault.sync.progress.indeterminate);
}

TEST(RuntimeStateResetTest, ResetTwiceAdvancesEveryCounterByTwo) {
    AgentVaultRuntimeState state(AgentVaultRuntimeState::Config{});
    const auto start = counter_values(state);
    reset_runtime_state(state);
    EXPECT_TRUE(state.vault.running_workers.isEmpty());
    reset_runtime_state(state);
    const auto after = counter_values(state);
    for (std::size_t i = 0; i < start.size(); ++i) {
        SCOPED_TRACE(start[i].first);
        EXPECT_EQ(after[i].second, start[i].second + 2);
    }
}

TEST(RuntimeStateResetTest, RunningWorkersOnTheirLanesSeeTheirCancelBeforeTheStateIsReplaced) {
    AgentVaultRuntimeState state(AgentVaultRuntimeState::Config{});
    QThread lanes[2];
    vault::VaultTransferWorker workers[2];
    for (int i = 0; i < 2; ++i) {
        lanes[i].start();
        workers[i].moveToThread(&lanes[i]);
        state.vault.running_workers.insert(QStringLiteral("t%1").arg(i),
                                           std::make_shared<std::atomic<vault::VaultTransferWorker*>>(&workers[i]));
    }
    // A worker that has withdrawn itself leaves a null entry behind.
    state.vault.running_workers.insert("gone", std::make_shared<std::atomic<vault::VaultTransferWorker*>>(nullptr));

    std::vector<bool> cancelled_before_replacement;
    AgentVaultSessionMarker marker{3, true};
    bool reconciled = false;
    const std::function<void()> hook = make_runtime_reset_hook(
        state, marker,
        [&] {
            for (const auto& worker : workers) cancelled_before_replacement.push_back(worker.cancel_requested());
            EXPECT_EQ(state.vault.running_workers.size(), 3) << "the state is not replaced yet";
        },
        [&] {
            reconciled = true;
            EXPECT_TRUE(state.vault.running_workers.isEmpty()) << "power reconciles against the reset state";
        });
    hook();

    EXPECT_EQ(cancelled_before_replacement, (std::vector<bool>{true, true}));
    for (const auto& worker : workers) EXPECT_TRUE(worker.stop()->stop.load()) << "the stages' stop byte too";
    EXPECT_TRUE(reconciled);
    EXPECT_EQ(marker.counter, 4u);
    EXPECT_FALSE(marker.busy);
    for (auto& lane : lanes) {
        lane.quit();
        lane.wait();
    }
}

TEST(RuntimeStateResetTest, AResetHookWithoutOptionalCallbacksStillResets) {
    AgentVaultRuntimeState state(AgentVaultRuntimeState::Config{});
    AgentVaultSessionMarker marker;
    state.vault.error = "x";
    make_runtime_reset_hook(state, marker, {}, {})();
    EXPECT_TRUE(state.vault.error.isEmpty());
    EXPECT_EQ(state.generation, 1u);
    EXPECT_EQ(marker.counter, 1u);
}

// Idle for an update only with nothing in flight anywhere; each case changes one thing.
TEST(TransfersIdleForUpdateTest, AnyWorkInFlightHoldsTheUpdateBack) {
    struct Case {
        const char* name;
        std::function<void(AgentRelayState&, AgentVaultState&, AgentVaultSessionMarker&, std::function<bool()>&,
                           native::TransferResourceSnapshot&)>
            change;
        bool idle;
    };
    using relay::RelayTransferState;
    const auto relay_in = [](RelayTransferState state) {
        return [state](AgentRelayState& relay, auto&, auto&, auto&, auto&) {
            relay::RelayTransferSnapshot snapshot;
            snapshot.transfer_id = "r";
            snapshot.state = state;
            relay.transfers.push_back(snapshot);
        };
    };
    const auto vault_in = [](vault::VaultTransferState state) {
        return [state](auto&, AgentVaultState& vault, auto&, auto&, auto&) {
            vault::VaultTransferSnapshot snapshot;
            snapshot.state = state;
            vault.transfers.append(snapshot);
        };
    };
    const auto running_row = [](DesktopTransferQueueState state) {
        DesktopTransferQueueRecord row;
        row.queue_id = "q";
        row.state = state;
        return row;
    };
    const std::vector<Case> cases = {
        {"nothing", [](auto&, auto&, auto&, auto&, auto&) {}, true},
        {"relay queued", relay_in(RelayTransferState::queued), true},
        {"relay paused", relay_in(RelayTransferState::paused), true},
        {"relay completed", relay_in(RelayTransferState::completed), true},
        {"relay failed", relay_in(RelayTransferState::failed), true},
        {"relay cancelled", relay_in(RelayTransferState::cancelled), true},
        {"relay preparing", relay_in(RelayTransferState::preparing), false},
        {"relay waiting for receiver", relay_in(RelayTransferState::waiting_for_receiver), false},
        {"relay connecting", relay_in(RelayTransferState::connecting), false},
        {"relay transferring", relay_in(RelayTransferState::transferring), false},
        {"relay reconnecting", relay_in(RelayTransferState::reconnecting), false},
        {"relay busy", [](AgentRelayState& r, auto&, auto&, auto&, auto&) { r.busy = true; }, false},
        {"relay row running",
         [&](AgentRelayState& r, auto&, auto&, auto&, auto&) {
             r.records.push_back(running_row(DesktopTransferQueueState::running));
         },
         false},
        {"relay row retrying",
         [&](AgentRelayState& r, auto&, auto&, auto&, auto&) {
             r.records.push_back(running_row(DesktopTransferQueueState::retrying));
         },
         true},
        {"vault row running",
         [&](auto&, AgentVaultState& v, auto&, auto&, auto&) {
             v.queue.append(running_row(DesktopTransferQueueState::running));
         },
         false},
        {"vault queued", vault_in(vault::VaultTransferState::queued), true},
        {"vault paused", vault_in(vault::VaultTransferState::paused), true},
        {"vault completed", vault_in(vault::VaultTransferState::completed), true},
        {"vault preparing", vault_in(vault::VaultTransferState::preparing), false},
        {"vault finalizing", vault_in(vault::VaultTransferState::finalizing), false},
        {"vault work holds the cancel flag",
         [](auto&, AgentVaultState& v, auto&, auto&, auto&) {
             v.cancel_flag = std::make_shared<std::atomic<bool>>(false);
         },
         false},
        {"sync pass running", [](auto&, AgentVaultState& v, auto&, auto&, auto&) { v.sync.sync_running = true; },
         false},
        {"delete now running",
         [](auto&, AgentVaultState& v, auto&, auto&, auto&) { v.sync.immediate_trash_busy = true; }, false},
        {"session marker set", [](auto&, auto&, AgentVaultSessionMarker& m, auto&, auto&) { m.busy = true; }, false},
        {"sync control busy", [](auto&, auto&, auto&, std::function<bool()>& b, auto&) { b = [] { return true; }; },
         false},
        {"no sync engine", [](auto&, auto&, auto&, std::function<bool()>& b, auto&) { b = nullptr; }, false},
        {"cpu stage outstanding",
         [](auto&, auto&, auto&, auto&, native::TransferResourceSnapshot& t) { t.outstanding_cpu = 1; }, false},
        {"io stage outstanding",
         [](auto&, auto&, auto&, auto&, native::TransferResourceSnapshot& t) { t.outstanding_io = 1; }, false},
        {"checkpoint stage outstanding",
         [](auto&, auto&, auto&, auto&, native::TransferResourceSnapshot& t) { t.outstanding_checkpoint = 1; }, false},
        {"network stage outstanding",
         [](auto&, auto&, auto&, auto&, native::TransferResourceSnapshot& t) { t.outstanding_network = 1; }, false},
        {"retirement pending",
         [](auto&, auto&, auto&, auto&, native::TransferResourceSnapshot& t) { t.retirement_records = 1; }, false},
        {"memory reserved",
         [](auto&, auto&, auto&, auto&, native::TransferResourceSnapshot& t) { t.reservation_records = 1; }, false},
        {"queued stage work alone",
         [](auto&, auto&, auto&, auto&, native::TransferResourceSnapshot& t) { t.queued_cpu = 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRelayState relay;
        AgentVaultState vault;
        AgentVaultSessionMarker marker;
        std::function<bool()> sync_busy = [] { return false; };
        native::TransferResourceSnapshot resources;
        c.change(relay, vault, marker, sync_busy, resources);
        EXPECT_EQ(transfers_idle_for_update(relay, vault, marker, sync_busy, resources), c.idle);
    }
}

TEST(TransfersIdleForUpdateTest, AFreshGovernorIsIdle) {
    native::TransferResources resources{native::TransferResourceLimits{}};
    EXPECT_TRUE(transfers_idle_for_update(
        AgentRelayState{}, AgentVaultState{}, AgentVaultSessionMarker{}, [] { return false; }, resources.snapshot()));
}

} // namespace
} // namespace zorvan::desktop::agent_detail
