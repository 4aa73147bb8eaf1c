#include "desktop_agent/desktop_agent_relay_state.h"
#include "desktop_agent/desktop_agent_runtime_composition.h"
#include "desktop_agent/desktop_agent_runtime_impl.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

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
    EXPECT_EQ(state.checkpoint_lifetime_for_writers(), state.checkpoint_lifetime);
    EXPECT_EQ(state.presentation_generation_shared->load(), 0u);
    EXPECT_EQ(state.last_workspace_list, nullptr);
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

} // namespace
} // namespace zorvan::desktop::agent_detail
