#include "desktop_agent/snapshot/snapshot_builder.h"

#include "desktop_agent/runtime/lifecycle.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_client/routing/desktop_session_snapshot.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "snapshot_json_shape.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>

#include <functional>
#include <optional>
#include <tuple>

namespace zorvan::desktop::agent_detail {
namespace {

using namespace agent_test::snapshot_shapes;
using agent_test::expect_shape;
using agent_test::JsonKind;
using agent_test::JsonShape;

// The builder over records owned by the test; every field can be changed before a build.
struct SnapshotFixture {
    QElapsedTimer uptime;
    ipc::LocalRpcServer server;
    AgentSessionState session;
    AgentAuthState auth;
    AgentPowerState power;
    AgentTeamsState teams;
    AgentUpdateState updates;
    AgentMainLoopLag lag;
    AgentVaultTransferLanes lanes{2};
    AgentRelayState relay;
    AgentVaultState vault;

    SnapshotFixture() { uptime.start(); }

    AgentRuntimeSnapshotBuilder::Inputs inputs() {
        AgentRuntimeSnapshotBuilder::Inputs in;
        in.version = "1.4.2";
        in.profile_id = "t1";
        in.endpoint = "cloud.zorvanta.desktop.agent.t1";
        in.uptime = &uptime;
        in.server = &server;
        in.session = &session;
        in.auth = &auth;
        in.power = &power;
        in.teams = &teams;
        in.updates = &updates;
        in.relay_state = [this]() -> const AgentRelayState& { return relay; };
        in.vault = &vault;
        in.lag = &lag;
        in.maintenance_snapshot = [] { return QJsonObject{{"pending_secure_removes", 0}, {"last_error", ""}}; };
        in.transfer_lanes = &lanes;
        return in;
    }

    QJsonObject build(std::int64_t sequence = 1) { return AgentRuntimeSnapshotBuilder(inputs()).build(sequence); }
};

TEST(SnapshotSectionsTest, DocumentHasEverySectionWithItsExactKeysAndTypes) {
    SnapshotFixture fixture;
    fixture.lag.last_ms = 12;
    fixture.lag.max_ms = 4'000'000'000LL;
    const QJsonObject snapshot = fixture.build(7);

    expect_snapshot_document(snapshot);
    EXPECT_FALSE(snapshot.contains("transfer_resources"));

    const QJsonObject diagnostics = snapshot.value("agent_diagnostics").toObject();
    EXPECT_TRUE(snapshot.value("ready").toBool());
    EXPECT_EQ(snapshot.value("state").toString(), "ready");
    EXPECT_EQ(snapshot.value("sequence").toInteger(), 7);
    EXPECT_EQ(snapshot.value("pid").toInteger(), QCoreApplication::applicationPid());
    EXPECT_EQ(snapshot.value("connected_clients").toInt(-1), 0);
    EXPECT_EQ(snapshot.value("endpoint").toString(), "cloud.zorvanta.desktop.agent.t1");
    EXPECT_EQ(diagnostics.value("max_main_loop_lag_ms").toInteger(), 4'000'000'000LL);
    EXPECT_EQ(diagnostics.value("vault_transfer_lanes").toObject().value("capacity").toInt(), 2);
}

TEST(SnapshotSectionsTest, TransferResourcesOnlyWithItsProvider) {
    SnapshotFixture fixture;
    EXPECT_FALSE(fixture.build().contains("transfer_resources"));

    AgentRuntimeSnapshotBuilder::Inputs inputs = fixture.inputs();
    inputs.transfer_resources = [] { return QJsonObject{{"supported", true}, {"memory_budget_bytes", "1024"}}; };
    const QJsonObject snapshot = AgentRuntimeSnapshotBuilder(std::move(inputs)).build(1);
    EXPECT_EQ(snapshot.value("transfer_resources").toObject(),
              (QJsonObject{{"supported", true}, {"memory_budget_bytes", "1024"}}));
}

TEST(SnapshotSectionsTest, BuildsWithTheSameNumberDifferOnlyWhereStateChanged) {
    SnapshotFixture fixture;
    QJsonObject first = fixture.build(3);
    fixture.power.inhibited = true;
    QJsonObject second = fixture.build(3);
    for (QJsonObject* snapshot : {&first, &second}) {
        snapshot->remove("uptime_ms");
    }
    EXPECT_NE(first.value("power"), second.value("power"));
    second.insert("power", first.value("power"));
    EXPECT_EQ(first, second);
}

TEST(SnapshotSectionsTest, SessionWritesTheActiveRecordOnlyWhenHeld) {
    AgentSessionState state;
    state.account_email = "ana@example.test";
    QJsonObject session = session_snapshot_json(state);
    EXPECT_FALSE(session.value("has_active_session").toBool(true));
    EXPECT_TRUE(session.value("active").isNull());
    EXPECT_EQ(session.value("account_email").toString(), "ana@example.test");

    DesktopActiveSessionRecord record;
    record.home_vertical = "EU";
    record.api_base_url = QUrl("https://api.example.test/v1");
    record.secure_store_key = "cookie-key";
    record.session_expires_at = 9007199254740993;
    state.active_session = record;
    state.has_active_session = true;
    session = session_snapshot_json(state);
    EXPECT_TRUE(session.value("has_active_session").toBool());
    const QJsonObject active = session.value("active").toObject();
    EXPECT_EQ(active, DesktopSessionSnapshot::to_json(record));
    EXPECT_FALSE(active.contains("secure_store_key"));
    EXPECT_EQ(active.value("session_expires_at").toInteger(), 9007199254740993);
}

TEST(SnapshotSectionsTest, AuthFlowIdAndChallengeUrl) {
    struct Case {
        const char* name;
        QString flow_id;
        QUrl challenge_url;
        bool flow_id_present;
        QString challenge_text;
    };
    const std::vector<Case> cases = {
        {"empty flow id and URL", "", QUrl(), false, ""},
        {"flow id and valid URL", "flow-1", QUrl("https://app.example.test/verify?c=a b"), true,
         "https://app.example.test/verify?c=a%20b"},
        {"invalid URL", "flow-2", QUrl("http://exa mple.test:99999/"), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentAuthState state;
        state.flow_id = c.flow_id;
        state.challenge_url = c.challenge_url;
        state.mfa_methods = {"totp", "recovery_code"};
        state.browser_open_token = 4;
        const QJsonObject auth = auth_snapshot_json(state);
        EXPECT_EQ(auth.contains("flow_id"), c.flow_id_present);
        if (c.flow_id_present) {
            EXPECT_EQ(auth.value("flow_id").toString(), c.flow_id);
        }
        EXPECT_EQ(auth.value("challenge_url").toString("-"), c.challenge_text);
        EXPECT_EQ(auth.value("mfa_methods").toArray(), (QJsonArray{"totp", "recovery_code"}));
        EXPECT_EQ(auth.value("state").toString(), "idle");
        EXPECT_EQ(auth.value("status_text").toString(), "Signed out");
        EXPECT_EQ(auth.value("browser_open_token").toInt(), 4);
    }
}

teams::TeamWorkspace workspace(const QString& id, bool private_workspace, const QString& name = QString()) {
    teams::TeamWorkspace w;
    w.workspace_id = id;
    w.private_workspace = private_workspace;
    w.name = name;
    return w;
}

TEST(SnapshotSectionsTest, TeamsCountsAndActiveWorkspace) {
    struct Case {
        const char* name;
        std::vector<teams::TeamWorkspace> workspaces;
        QString selected;
        int workspace_count;
        int team_count;
        QString active_name; // empty: null
    };
    const std::vector<Case> cases = {
        {"empty list", {}, "t-1", 0, 0, ""},
        {"only private workspaces", {workspace("private_workspace", true), workspace("p2", true)}, "", 2, 0, ""},
        {"no match", {workspace("private_workspace", true), workspace("t-1", false)}, "t-9", 2, 1, ""},
        {"match is case sensitive", {workspace("t-1", false, "lower")}, "T-1", 1, 1, ""},
        {"last match wins",
         {workspace("t-1", false, "first"), workspace("t-2", false), workspace("t-1", false, "second")},
         "t-1",
         3,
         3,
         "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentTeamsState state;
        state.workspaces = c.workspaces;
        state.selected_workspace_id = c.selected;
        const QJsonObject teams = teams_snapshot_json(state);
        EXPECT_EQ(teams.value("workspace_count").toInt(-1), c.workspace_count);
        EXPECT_EQ(teams.value("team_count").toInt(-1), c.team_count);
        EXPECT_EQ(teams.value("workspaces").toArray().size(), c.workspace_count);
        if (c.active_name.isEmpty()) {
            EXPECT_TRUE(teams.value("active_workspace").isNull());
        } else {
            EXPECT_EQ(teams.value("active_workspace").toObject().value("name").toString(), c.active_name);
        }
    }
}

TEST(SnapshotSectionsTest, TeamsListCountsMatchTheirArraysAndActionErrorIsABool) {
    AgentTeamsState state;
    state.members = {teams::TeamMember{}, teams::TeamMember{}};
    state.vault_access_vaults = {teams::TeamVaultAccessVault{"v-1", "Docs", "17"}};
    state.vault_access_members = {teams::TeamVaultAccessMember{}, teams::TeamVaultAccessMember{},
                                  teams::TeamVaultAccessMember{}};
    teams::TeamVaultAccessEntry entry;
    entry.permission = "READ_WRITE";
    state.vault_access_entries = {entry, entry, entry, entry};
    state.action_error = true;
    state.action_message = "Could not leave the team.";
    const QJsonObject teams = teams_snapshot_json(state);

    const QJsonObject members = teams.value("members").toObject();
    EXPECT_EQ(members.value("count").toInt(), 2);
    EXPECT_EQ(members.value("members").toArray().size(), 2);
    const QJsonObject access = teams.value("vault_access").toObject();
    EXPECT_EQ(access.value("vault_count").toInt(), 1);
    EXPECT_EQ(access.value("vaults").toArray().size(), 1);
    EXPECT_EQ(access.value("member_count").toInt(), 3);
    EXPECT_EQ(access.value("members").toArray().size(), 3);
    EXPECT_EQ(access.value("entry_count").toInt(), 4);
    EXPECT_EQ(access.value("access").toArray().size(), 4);
    EXPECT_EQ(access.value("access").toArray().at(0).toObject().value("permission").toString(), "write");
    EXPECT_EQ(access.value("vaults").toArray().at(0).toObject(),
              (QJsonObject{{"vault_id", "v-1"}, {"name", "Docs"}, {"authorization_generation", "17"}}));
    const QJsonObject action = teams.value("action").toObject();
    ASSERT_TRUE(action.value("error").isBool());
    EXPECT_TRUE(action.value("error").toBool());
    EXPECT_EQ(action.value("message").toString(), "Could not leave the team.");
}

TEST(SnapshotSectionsTest, TeamWorkspaceElementKeys) {
    teams::TeamWorkspace w = workspace("t-1", false, "Design");
    w.open_url = QUrl("https://eu.example.test/teams/t 1");
    const QJsonObject object = teams::team_workspace_to_json(w);
    expect_shape(object, {{"workspace_id", S},
                          {"name", S},
                          {"owner_email", S},
                          {"role", S},
                          {"home_vertical", S},
                          {"home_vertical_display_name", S},
                          {"home_app_host", S},
                          {"current_vertical", S},
                          {"open_url", S},
                          {"private_workspace", B},
                          {"is_owner", B},
                          {"can_leave_team", B},
                          {"can_manage_team", B},
                          {"can_manage_team_members", B},
                          {"can_delete_team", B},
                          {"can_create_team", B},
                          {"can_create_team_vault", B},
                          {"can_request_team_migration", B},
                          {"require_same_region_members", B},
                          {"remote_access", B},
                          {"access_ready", B}});
    EXPECT_EQ(object.value("open_url").toString(), "https://eu.example.test/teams/t%201");
    EXPECT_TRUE(object.value("access_ready").toBool());
}

TEST(SnapshotSectionsTest, UpdatesCopiesEveryFieldUnchanged) {
    AgentUpdateState state;
    state.required_version_code = 9007199254740993;
    state.bytes_received = 5'000'000'000LL;
    state.latest_version = "2.0.0";
    state.can_launch_package_manager = true;
    const QJsonObject updates = updates_snapshot_json(state);
    EXPECT_EQ(updates.size(), 24);
    EXPECT_EQ(updates.value("required_version_code").toInteger(), 9007199254740993);
    EXPECT_EQ(updates.value("bytes_received").toInteger(), 5'000'000'000LL);
    EXPECT_EQ(updates.value("latest_version").toString(), "2.0.0");
    EXPECT_TRUE(updates.value("can_launch_package_manager").toBool());
}

DesktopTransferQueueRecord queue_row(const QString& queue_id) {
    DesktopTransferQueueRecord row;
    row.queue_id = queue_id;
    return row;
}

TEST(SnapshotSectionsTest, TransferQueueListsBothProductsRowsWithTheirCounts) {
    AgentRelayState relay;
    AgentVaultState vault;
    EXPECT_EQ(
        transfer_queue_snapshot_json(relay, vault),
        (QJsonObject{
            {"relay_records", QJsonArray()}, {"vault_records", QJsonArray()}, {"relay_count", 0}, {"vault_count", 0}}));

    relay.records = {queue_row("send:t-1")};
    vault.queue = {queue_row("vault:a"), queue_row("vault:b")};
    const QJsonObject queue = transfer_queue_snapshot_json(relay, vault);
    EXPECT_EQ(queue.value("relay_count").toInt(), 1);
    EXPECT_EQ(queue.value("vault_count").toInt(), 2);
    EXPECT_EQ(queue.value("relay_records").toArray().at(0).toObject(), transfer_queue_record_to_json(relay.records[0]));
    EXPECT_EQ(queue.value("vault_records").toArray().at(1).toObject().value("queue_id").toString(), "vault:b");
}

// A table of transfer states with the counts a section must report for them.
template <typename State>
struct TransferCountCase {
    const char* name;
    std::vector<State> states;
    int active;
    int completed;
    int failed;
};

// Builds the section for each case's transfers and checks its four counts and its array.
template <typename State, typename BuildSection>
void expect_transfer_counts(const std::vector<TransferCountCase<State>>& cases, BuildSection build_section) {
    for (const TransferCountCase<State>& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject section = build_section(c.states);
        const int total = static_cast<int>(c.states.size());
        EXPECT_EQ(section.value("transfer_count").toInt(-1), total);
        EXPECT_EQ(section.value("transfers").toArray().size(), total);
        EXPECT_EQ(section.value("active_count").toInt(-1), c.active);
        EXPECT_EQ(section.value("completed_count").toInt(-1), c.completed);
        EXPECT_EQ(section.value("failed_count").toInt(-1), c.failed);
    }
}

TEST(SnapshotSectionsTest, RelayCountsTransfersByState) {
    using State = relay::RelayTransferState;
    const std::vector<TransferCountCase<State>> cases = {
        {"none", {}, 0, 0, 0},
        {"terminal only", {State::completed, State::failed, State::cancelled}, 0, 1, 1},
        {"every state",
         {State::queued, State::preparing, State::waiting_for_receiver, State::connecting, State::transferring,
          State::paused, State::reconnecting, State::completed, State::failed, State::cancelled, State::completed},
         7,
         2,
         1},
    };
    expect_transfer_counts(cases, [](const std::vector<State>& states) {
        AgentRelayState state;
        for (const State s : states) {
            relay::RelayTransferSnapshot transfer;
            transfer.transfer_id = QString("t-%1").arg(state.transfers.size());
            transfer.state = s;
            state.transfers.push_back(transfer);
        }
        const QJsonObject section = relay_snapshot_json(state);
        if (!state.transfers.empty()) {
            EXPECT_EQ(section.value("transfers").toArray().at(0).toObject(),
                      relay::relay_transfer_snapshot_to_json(state.transfers.front()));
        }
        return section;
    });
}

TEST(SnapshotSectionsTest, RelayTransferUrlsAsEncodedText) {
    relay::RelayTransferSnapshot transfer;
    transfer.share_url = QUrl("https://relay.example.test/s/ab cd#k=ü");
    transfer.transfer_url = QUrl("http://exa mple.test:99999/");
    const QJsonObject object = relay::relay_transfer_snapshot_to_json(transfer);
    EXPECT_EQ(object.value("share_url").toString(), "https://relay.example.test/s/ab%20cd#k=%C3%BC");
    EXPECT_EQ(object.value("transfer_url").toString("-"), "");
}

TEST(SnapshotSectionsTest, RelayProductContextCarriesTheAccountSettings) {
    AgentRelayState state;
    state.error = "Relay is offline.";
    state.product_context.context_key = "eu:t-1";
    state.product_context.ready = true;
    state.product_context.account_settings.loaded = true;
    state.product_context.account_settings.store_file_names_enabled = true;
    state.product_context.client_side_encryption_enabled = false;
    const QJsonObject section = relay_snapshot_json(state);
    EXPECT_EQ(section.value("error").toString(), "Relay is offline.");
    const QJsonObject context = section.value("product_context").toObject();
    EXPECT_EQ(context.value("context_key").toString(), "eu:t-1");
    EXPECT_TRUE(context.value("ready").toBool());
    EXPECT_FALSE(context.value("client_side_encryption_enabled").toBool(true));
    const QJsonObject settings = context.value("account_settings").toObject();
    EXPECT_TRUE(settings.value("loaded").toBool());
    EXPECT_TRUE(settings.value("store_file_names_enabled").toBool());
    EXPECT_TRUE(settings.value("client_side_encryption_enabled").toBool());
}

TEST(SnapshotSectionsTest, VaultCountsTransfersByState) {
    using State = vault::VaultTransferState;
    const std::vector<TransferCountCase<State>> cases = {
        {"one of each kind", {State::encrypting, State::completed, State::failed, State::cancelled}, 1, 1, 1},
        {"queued and paused are active", {State::queued, State::paused}, 2, 0, 0},
        {"every state",
         {State::queued, State::paused, State::preparing, State::encrypting, State::uploading, State::downloading,
          State::decrypting, State::finalizing, State::completed, State::failed, State::cancelled},
         8,
         1,
         1},
    };
    expect_transfer_counts(cases, [](const std::vector<State>& states) {
        AgentVaultState state;
        for (const State s : states) {
            vault::VaultTransferSnapshot transfer;
            transfer.transfer_id = QString("v-%1").arg(state.transfers.size());
            transfer.state = s;
            state.transfers.append(transfer);
        }
        return vault_snapshot_json(state);
    });
}

vault::VaultWorkspace vault_workspace(const QString& id, const QString& name) {
    vault::VaultWorkspace w;
    w.workspace_id = id;
    w.vault_id = "vault-" + id;
    w.name = name;
    return w;
}

TEST(SnapshotSectionsTest, VaultActiveWorkspaceIsTheFirstMatch) {
    AgentVaultState state;
    state.workspaces = {vault_workspace("w-1", "first"), vault_workspace("w-2", "other"),
                        vault_workspace("w-1", "second")};
    state.selected_workspace_id = "w-1";
    QJsonObject section = vault_snapshot_json(state);
    EXPECT_EQ(section.value("workspace_count").toInt(), 3);
    EXPECT_EQ(section.value("workspaces").toArray().size(), 3);
    EXPECT_EQ(section.value("active_workspace").toObject(), vault::vault_workspace_to_json(state.workspaces[0]));

    state.selected_workspace_id = "w-9";
    section = vault_snapshot_json(state);
    EXPECT_TRUE(section.value("active_workspace").isNull());
}

TEST(SnapshotSectionsTest, VaultWorkspaceElementKeys) {
    const JsonShape always = {{"verification_export", O},
                              {"vault_id", S},
                              {"workspace_id", S},
                              {"name", S},
                              {"label", S},
                              {"kind_label", S},
                              {"scope_label", S},
                              {"secondary", S},
                              {"team_id", S},
                              {"workspace_type", S},
                              {"metadata_privacy_mode", S},
                              {"root_object_id", S},
                              {"scope_object_id", S},
                              {"search_scope_object_id", S},
                              {"encrypted_names_enabled", B},
                              {"is_vault_intake", B},
                              {"is_shared_scope", B},
                              {"can_write", B},
                              {"is_pending_delete", B},
                              {"storage_billing_details_visible", B},
                              {"deleting_at", S},
                              {"has_encrypted_metadata", B},
                              {"storage_current_size_label", S},
                              {"storage_workspace_current_size_label", S},
                              {"storage_included_size_label", S},
                              {"storage_offering_label", S},
                              {"authorization_generation", S}};
    const JsonShape envelope = {{"ciphertext_b64", S},           {"nonce_b64", S},
                                {"metadata_wrapped_key_b64", S}, {"metadata_key_version", I},
                                {"metadata_generation", I},      {"metadata_schema_version", I},
                                {"metadata_aead_alg", I},        {"metadata_key_source", I},
                                {"metadata_wrap_algorithm", I},  {"metadata_recipient_key_version", I}};
    vault::VaultWorkspace plain = vault_workspace("w-1", "Docs");
    expect_shape(vault::vault_workspace_to_json(plain), always);

    vault::VaultWorkspace sealed = plain;
    sealed.has_encrypted_metadata = true;
    sealed.encrypted_metadata.ciphertext_b64 = "Y2lwaGVy";
    JsonShape with_envelope = always;
    with_envelope.push_back({"encrypted_metadata", O});
    const QJsonObject object = vault::vault_workspace_to_json(sealed);
    expect_shape(object, with_envelope);
    expect_shape(object.value("encrypted_metadata").toObject(), envelope);

    struct Case {
        const char* name;
        std::int32_t version;
        bool flag;
        bool available;
    };
    for (const Case& c : std::vector<Case>{{"version 1 offered", 1, true, true},
                                           {"version 1 not offered", 1, false, false},
                                           {"version 2 offered", 2, true, false}}) {
        SCOPED_TRACE(c.name);
        vault::VaultWorkspace w = plain;
        w.verification_export = {c.version, c.flag};
        const QJsonObject offer = vault::vault_workspace_to_json(w).value("verification_export").toObject();
        EXPECT_EQ(offer, (QJsonObject{{"version", c.version}, {"available", c.available}}));
    }
}

TEST(SnapshotSectionsTest, VaultLoadedRecordsAndListCounts) {
    AgentVaultState state;
    QJsonObject section = vault_snapshot_json(state);
    for (const char* key : {"overview", "settings", "public_vault_intake_manifest"}) {
        EXPECT_TRUE(section.value(key).isNull()) << key;
    }
    for (const char* key : {"overview_loaded", "settings_loaded", "public_vault_intake_manifest_loaded"}) {
        EXPECT_FALSE(section.value(key).toBool(true)) << key;
    }
    ASSERT_TRUE(section.value("browser").isObject()) << "the browser is written before any listing was loaded";
    EXPECT_EQ(section.value("entry_count").toInt(-1), 0);

    state.overview.emplace().vault_id = "v-1";
    state.settings.emplace().vault_id = "v-1";
    state.public_vault_intake_manifest.emplace().name = "Drop box";
    state.browser.entries = {vault::VaultEntry{}, vault::VaultEntry{}};
    state.browser.entries[0].object_id = "o-1";
    state.browser.entries[1].object_id = "o-2";
    state.share_links = {vault::VaultShareLink{}, vault::VaultShareLink{}};
    state.activity = {vault::VaultActivityEvent{}, vault::VaultActivityEvent{}, vault::VaultActivityEvent{}};
    state.vault_intakes = {vault::VaultIntake{}};
    state.activity_page = 2;
    section = vault_snapshot_json(state);
    EXPECT_TRUE(section.value("overview_loaded").toBool());
    EXPECT_EQ(section.value("overview").toObject(), vault::vault_overview_to_json(*state.overview));
    EXPECT_EQ(section.value("settings").toObject(), vault::vault_settings_to_json(*state.settings));
    EXPECT_EQ(section.value("public_vault_intake_manifest").toObject().value("name").toString(), "Drop box");
    EXPECT_EQ(section.value("entry_count").toInt(), 2);
    EXPECT_EQ(section.value("browser").toObject().value("entries").toArray().size(), 2);
    EXPECT_EQ(section.value("share_link_count").toInt(), 2);
    EXPECT_EQ(section.value("share_links").toArray().size(), 2);
    EXPECT_EQ(section.value("activity_count").toInt(), 3);
    EXPECT_EQ(section.value("activity").toArray().size(), 3);
    EXPECT_EQ(section.value("vault_intake_count").toInt(), 1);
    EXPECT_EQ(section.value("vault_intakes").toArray().size(), 1);
    EXPECT_EQ(section.value("activity_page").toInt(), 2);
}

TEST(SnapshotSectionsTest, VaultOverviewSettingsAndIntakeElementKeys) {
    const JsonShape intake_settings = {{"instructions", S},
                                       {"require_sender_note", B},
                                       {"require_access_code", B},
                                       {"require_human_verification", B},
                                       {"access_code_configured", B},
                                       {"auto_expire", B},
                                       {"expire_after_days", I},
                                       {"notify_on_upload", B},
                                       {"notify_targets", A},
                                       {"allow_directory_uploads", B},
                                       {"max_upload_size_bytes", JsonKind::digits}};
    vault::VaultIntakeSettings limited;
    limited.max_upload_size_bytes = 5'000'000'000LL;
    limited.notify_targets = {"ops@example.test"};
    QJsonObject settings_json = vault::vault_intake_settings_to_json(limited);
    expect_shape(settings_json, intake_settings);
    EXPECT_EQ(settings_json.value("max_upload_size_bytes").toString(), "5000000000");
    EXPECT_TRUE(vault::vault_intake_settings_to_json({}).value("max_upload_size_bytes").isNull())
        << "no limit is written as null";

    vault::VaultOverview overview;
    overview.summary_cards = {vault::VaultSummaryCard{"Files", "12", "Stored files"}};
    expect_shape(vault::vault_overview_to_json(overview), {{"vault_id", S},
                                                           {"display_name", S},
                                                           {"summary_cards", A},
                                                           {"folder_count", I},
                                                           {"file_count", I},
                                                           {"object_count", I},
                                                           {"is_vault_intake", B},
                                                           {"is_pending_delete", B},
                                                           {"storage_billing_details_visible", B},
                                                           {"deleting_at", S},
                                                           {"storage_current_size_label", S},
                                                           {"storage_workspace_current_size_label", S},
                                                           {"storage_included_size_label", S},
                                                           {"storage_overage_size_label", S},
                                                           {"storage_offering_label", S}});
    expect_shape(vault::vault_overview_to_json(overview).value("summary_cards").toArray().at(0).toObject(),
                 {{"label", S}, {"value", S}, {"description", S}});

    vault::VaultSettings settings;
    settings.branding.logo_size_bytes = 2048;
    const QJsonObject settings_object = vault::vault_settings_to_json(settings);
    expect_shape(settings_object, {{"vault_id", S},
                                   {"display_name", S},
                                   {"is_vault_intake", B},
                                   {"is_team_vault", B},
                                   {"updated_at", S},
                                   {"keep_revision_count", I},
                                   {"versioning_enabled", B},
                                   {"soft_delete_grace_days", I},
                                   {"recovery_material_required", B},
                                   {"is_pending_delete", B},
                                   {"storage_billing_details_visible", B},
                                   {"deleting_at", S},
                                   {"fully_deleted_at", S},
                                   {"vault_intake_settings", O},
                                   {"branding", O},
                                   {"storage_current_size_label", S},
                                   {"storage_workspace_current_size_label", S},
                                   {"storage_included_size_label", S},
                                   {"storage_offering_label", S}});
    expect_shape(settings_object.value("branding").toObject(), {{"vault_id", S},
                                                                {"branding_enabled", B},
                                                                {"branding_display_name", S},
                                                                {"has_logo", B},
                                                                {"logo_url", S},
                                                                {"logo_content_type", S},
                                                                {"logo_size_label", S},
                                                                {"logo_size_bytes", JsonKind::digits},
                                                                {"logo_updated_at", S},
                                                                {"logo_updated_at_epoch", JsonKind::digits}});
    EXPECT_EQ(settings_object.value("branding").toObject().value("logo_size_bytes").toString(), "2048");
    EXPECT_EQ(settings_object.value("keep_revision_count").toInt(), 1);
    EXPECT_EQ(settings_object.value("soft_delete_grace_days").toInt(), 30);

    vault::VaultIntake intake;
    intake.id = "in-1";
    intake.settings.max_upload_size_bytes = 1024;
    const QJsonObject intake_object = vault::vault_intakes_to_json({intake}).at(0).toObject();
    expect_shape(intake_object, {{"id", S},
                                 {"name", S},
                                 {"status", S},
                                 {"route_label", S},
                                 {"meta_label", S},
                                 {"public_url", S},
                                 {"deleting_at", S},
                                 {"settings", O}});
    expect_shape(intake_object.value("settings").toObject(), intake_settings);
    expect_shape(vault::vault_intake_manifest_to_json({}), {{"vault_id", S},
                                                            {"name", S},
                                                            {"status", S},
                                                            {"vault_intake_public_key_b64", S},
                                                            {"vault_intake_key_algorithm", I},
                                                            {"settings", O}});
}

TEST(SnapshotSectionsTest, VaultBrowserShareLinkAndActivityElementKeys) {
    const JsonKind D = JsonKind::digits;
    vault::VaultEntry entry;
    entry.object_id = "o-1";
    entry.updated_at_epoch = 1734400000;
    const JsonShape entry_shape = {{"object_id", S},
                                   {"name", S},
                                   {"type", S},
                                   {"type_label", S},
                                   {"size_label", S},
                                   {"version", I},
                                   {"version_label", S},
                                   {"updated_at_epoch", D},
                                   {"updated_label", S},
                                   {"note", S},
                                   {"mime_hint", S},
                                   {"mime_type", S},
                                   {"path", S},
                                   {"plaintext_sha256_hex", S},
                                   {"parent_object_id", S},
                                   {"delete_status", S},
                                   {"deleting_at", S},
                                   {"fully_deleted_at", S},
                                   {"deleting_at_epoch", D},
                                   {"fully_deleted_at_epoch", D},
                                   {"is_current_version", B},
                                   {"is_pending_delete", B},
                                   {"is_vault_intake_upload", B},
                                   {"metadata_decrypted", B},
                                   {"metadata_available", B},
                                   {"has_encrypted_metadata", B},
                                   {"has_authenticated_format_expectation", B}};
    vault::VaultFolderTreeNode node;
    node.object_id = "f-1";
    vault::VaultBrowserListing listing;
    listing.entries = {entry};
    listing.folder_tree = {node};
    const QJsonObject browser = vault::vault_browser_listing_to_json(listing);
    expect_shape(browser, {{"vault_id", S},
                           {"path", S},
                           {"current_object_id", S},
                           {"scope_object_id", S},
                           {"is_shared_scope", B},
                           {"folder_tree", A},
                           {"entries", A}});
    expect_shape(browser.value("entries").toArray().at(0).toObject(), entry_shape);
    EXPECT_EQ(browser.value("entries").toArray().at(0).toObject().value("updated_at_epoch").toString(), "1734400000");
    expect_shape(browser.value("folder_tree").toArray().at(0).toObject(), {{"object_id", S},
                                                                           {"parent_object_id", S},
                                                                           {"label", S},
                                                                           {"path", S},
                                                                           {"active", B},
                                                                           {"metadata_decrypted", B},
                                                                           {"metadata_available", B},
                                                                           {"has_encrypted_metadata", B}});

    // The flag claims an authenticated expectation only in the supported format; the expectation is
    // written whenever the entry holds one.
    vault::VaultEntry supported = entry;
    supported.has_authenticated_format_expectation = true;
    supported.expected_encrypted_file_format = {
        "zorvanta-vault", 1, "fixed-zero32-be64-index-v1", "HMAC-SHA-256", "dGFn", true, false};
    vault::VaultEntry unsupported = supported;
    unsupported.expected_encrypted_file_format.format_version = 2;
    for (const auto& [name, e, flag] :
         {std::tuple{"supported", supported, true}, std::tuple{"other version", unsupported, false}}) {
        SCOPED_TRACE(name);
        const QJsonObject object = vault::vault_entry_to_json(e);
        EXPECT_EQ(object.value("has_authenticated_format_expectation").toBool(!flag), flag);
        const QJsonObject format = object.value("expected_encrypted_file_format").toObject();
        expect_shape(format, {{"format_id", S},
                              {"format_version", I},
                              {"chunk_nonce_scheme", S},
                              {"manifest_auth_algorithm", S},
                              {"manifest_auth_tag_b64", S}});
    }
    EXPECT_FALSE(vault::vault_entry_to_json(entry).contains("expected_encrypted_file_format"));

    vault::VaultShareLink link;
    link.id = "s-1";
    link.expires_at_epoch = 9007199254740993;
    vault::VaultShareLinkParent parent;
    parent.object_id = "p-1";
    parent.has_encrypted_metadata = true;
    link.target_parent_chain = {parent};
    const QJsonObject link_object = vault::vault_share_links_to_json({link}).at(0).toObject();
    expect_shape(link_object, {{"id", S},
                               {"target_object_id", S},
                               {"target_name", S},
                               {"target_type", S},
                               {"target_path", S},
                               {"status", S},
                               {"created_at", S},
                               {"expires_at", S},
                               {"created_at_epoch", D},
                               {"expires_at_epoch", D},
                               {"revoked_at_epoch", D},
                               {"object_count", I},
                               {"download_count", I},
                               {"max_downloads", I},
                               {"is_active", B},
                               {"is_revoked", B},
                               {"is_expired", B},
                               {"can_revoke", B},
                               {"share_protocol_version", I},
                               {"public_locator_hash_b64", S},
                               {"management_locator_wrapped_b64", S},
                               {"management_secret_wrapped_b64", S},
                               {"public_base_url", S},
                               {"public_metadata_wrapped_b64", S},
                               {"target_parent_object_id", S},
                               {"has_target_encrypted_metadata", B},
                               {"target_parent_chain", A}});
    EXPECT_EQ(link_object.value("expires_at_epoch").toString(), "9007199254740993");
    expect_shape(link_object.value("target_parent_chain").toArray().at(0).toObject(),
                 {{"object_id", S}, {"parent_object_id", S}, {"has_encrypted_metadata", B}, {"encrypted_metadata", O}});

    vault::VaultActivityEvent event;
    event.id = "a-1";
    event.bytes_delta = -4096;
    event.has_encrypted_metadata = true;
    const QJsonObject event_object = vault::vault_activity_events_to_json({event}).at(0).toObject();
    expect_shape(event_object, {{"id", S},
                                {"event_type", S},
                                {"title", S},
                                {"body", S},
                                {"when", S},
                                {"user_email", S},
                                {"target_object_id", S},
                                {"target_parent_object_id", S},
                                {"target_kind", S},
                                {"object_kind", S},
                                {"transfer_kind", S},
                                {"event_at_epoch", D},
                                {"bytes_delta", D},
                                {"bytes_before", D},
                                {"bytes_after", D},
                                {"is_transfer_activity", B},
                                {"display_target_name", S},
                                {"has_encrypted_metadata", B},
                                {"metadata_decrypted", B},
                                {"encrypted_metadata", O}});
    EXPECT_EQ(event_object.value("bytes_delta").toString(), "-4096");
}

TEST(SnapshotSectionsTest, VaultPublicIntakeUrlsAsEncodedText) {
    AgentVaultState state;
    state.public_vault_intake_url = QUrl("http://exa mple.test:99999/");
    state.public_vault_intake_api_base_url = QUrl("https://api.example.test/v1/intake drop");
    state.public_vault_intake_verification.challenge_url = QUrl("https://example.test/verify?c=1");
    state.public_vault_intake_browser_open_token = 3;
    state.verification_export = QJsonObject{{"active", true}, {"stage", "packing"}};
    const QJsonObject section = vault_snapshot_json(state);
    EXPECT_EQ(section.value("public_vault_intake_url").toString("-"), "");
    EXPECT_EQ(section.value("public_vault_intake_api_base_url").toString(),
              "https://api.example.test/v1/intake%20drop");
    EXPECT_EQ(section.value("public_vault_intake_challenge_url").toString(), "https://example.test/verify?c=1");
    EXPECT_EQ(section.value("public_vault_intake_browser_open_token").toInt(), 3);
    EXPECT_EQ(section.value("verification_export").toObject(), state.verification_export);
}

// A Vault state whose selected workspace "w-1" exists and is unlocked, with a loaded sync context.
AgentVaultState sync_ready_state() {
    AgentVaultState state;
    state.workspaces = {vault_workspace("w-1", "Docs"), vault_workspace("w-2", "Other")};
    state.selected_workspace_id = "w-1";
    state.unlocked = true;
    state.sync.context_workspace_id = "w-1";
    return state;
}

TEST(SnapshotSectionsTest, VaultSyncDerivedFlags) {
    struct Case {
        const char* name;
        std::function<void(AgentVaultState&)> change;
        bool available;
        bool busy;
        bool background_busy;
        QString background_root;
        QString background_workspace;
        bool progress_active;
    };
    const std::vector<Case> cases = {
        {"ready and idle", [](AgentVaultState&) {}, true, false, false, "", "", false},
        {"locked Vault", [](AgentVaultState& s) { s.unlocked = false; }, false, false, false, "", "", false},
        {"context of blanks", [](AgentVaultState& s) { s.sync.context_workspace_id = "  "; }, false, false, false, "",
         "", false},
        {"context of another workspace", [](AgentVaultState& s) { s.sync.context_workspace_id = "w-2"; }, false, false,
         false, "", "", false},
        {"context held with blanks around", [](AgentVaultState& s) { s.sync.context_workspace_id = " w-1"; }, false,
         false, false, "", "", false},
        {"selected workspace not listed", [](AgentVaultState& s) { s.workspaces.removeFirst(); }, false, false, false,
         "", "", false},
        {"run here",
         [](AgentVaultState& s) {
             s.sync.sync_running = true;
             s.sync.running_sync_root_id = "r-1";
             s.sync.running_workspace_id = "w-1";
             s.sync.progress.workspace_id = "w-1";
             s.sync.progress.active = true;
         },
         true, true, true, "r-1", "w-1", true},
        {"run for another workspace",
         [](AgentVaultState& s) {
             s.sync.sync_running = true;
             s.sync.running_sync_root_id = "r-2";
             s.sync.running_workspace_id = "w-2";
             s.sync.progress.workspace_id = "w-2";
             s.sync.progress.active = true;
             s.sync.background_sync_root_id = "r-delete";
         },
         true, false, true, "r-2", "w-2", false},
        {"delete now here without a run",
         [](AgentVaultState& s) {
             s.sync.immediate_trash_busy = true;
             s.sync.immediate_trash_workspace_ids = {"w-1", "w-3"};
             s.sync.background_sync_root_id = "r-1";
             s.sync.background_workspace_id = "w-1";
         },
         true, true, true, "r-1", "w-1", false},
        {"delete now elsewhere",
         [](AgentVaultState& s) {
             s.sync.immediate_trash_busy = true;
             s.sync.immediate_trash_workspace_ids = {"w-3"};
             s.sync.background_sync_root_id = "r-3";
             s.sync.background_workspace_id = "w-3";
         },
         true, false, true, "r-3", "w-3", false},
        {"background ids copied while idle",
         [](AgentVaultState& s) {
             s.sync.background_sync_root_id = "r-old";
             s.sync.background_workspace_id = "w-old";
         },
         true, false, false, "r-old", "w-old", false},
        {"progress active flag without a run",
         [](AgentVaultState& s) {
             s.sync.progress.active = true;
             s.sync.progress.workspace_id = "w-1";
         },
         true, false, false, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentVaultState state = sync_ready_state();
        c.change(state);
        const QJsonObject sync = vault_sync_snapshot_json(state);
        EXPECT_EQ(sync.value("available").toBool(), c.available);
        EXPECT_EQ(sync.value("busy").toBool(), c.busy);
        EXPECT_EQ(sync.value("background_busy").toBool(), c.background_busy);
        EXPECT_EQ(sync.value("background_sync_root_id").toString("-"), c.background_root);
        EXPECT_EQ(sync.value("background_workspace_id").toString("-"), c.background_workspace);
        EXPECT_EQ(sync.value("progress").toObject().value("active").toBool(), c.progress_active);
        EXPECT_EQ(vault_snapshot_json(state).value("sync").toObject(), sync);
    }
}

TEST(SnapshotSectionsTest, VaultSyncRootFlags) {
    struct Case {
        const char* name;
        std::optional<DesktopVaultSyncRoot> root;
        bool enabled;
        bool paused;
    };
    DesktopVaultSyncRoot running;
    running.sync_root_id = "r-1";
    running.local_path = "/home/ana/Vault Docs";
    running.last_scan_at = 9007199254740993;
    DesktopVaultSyncRoot paused = running;
    paused.paused = true;
    DesktopVaultSyncRoot paused_disabled = paused;
    paused_disabled.enabled = false;
    const std::vector<Case> cases = {
        {"no root", std::nullopt, false, false},
        {"enabled", running, true, false},
        {"enabled and paused", paused, true, true},
        {"paused but not enabled", paused_disabled, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentVaultState state = sync_ready_state();
        state.sync.root = c.root;
        const QJsonObject sync = vault_sync_snapshot_json(state);
        EXPECT_EQ(sync.value("root_loaded").toBool(), c.root.has_value());
        EXPECT_EQ(sync.value("enabled").toBool(), c.enabled);
        EXPECT_EQ(sync.value("paused").toBool(), c.paused);
        if (c.root) {
            const QJsonObject root = sync.value("root").toObject();
            agent_test::expect_shape(root, agent_test::snapshot_shapes::kSyncRoot);
            EXPECT_EQ(root.value("last_scan_at").toInteger(), 9007199254740993);
            EXPECT_EQ(sync.value("local_path").toString(), "/home/ana/Vault Docs");
        } else {
            EXPECT_TRUE(sync.value("root").isNull());
            EXPECT_EQ(sync.value("local_path").toString("-"), "");
        }
    }
}

TEST(SnapshotSectionsTest, VaultSyncSafetyEventOnlyForThePendingReviewOfTheSelectedWorkspace) {
    VaultSyncSafetyPending review;
    review.pending = true;
    review.sync_root_id = "r-1";
    review.workspace_id = "w-1";
    review.fingerprint = "fp";
    review.affected_paths = {"a/b.txt", "c.txt"};
    review.created_at = -1734400000123;
    struct Case {
        const char* name;
        std::function<void(VaultSyncSafetyPending&)> change;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"pending here", [](VaultSyncSafetyPending&) {}, true},
        {"another workspace", [](VaultSyncSafetyPending& r) { r.workspace_id = "w-2"; }, false},
        {"no longer pending", [](VaultSyncSafetyPending& r) { r.pending = false; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentVaultState state = sync_ready_state();
        VaultSyncSafetyPending held = review;
        c.change(held);
        state.sync.safety_pending = held;
        const QJsonObject sync = vault_sync_snapshot_json(state);
        EXPECT_EQ(sync.value("safety_pending").toBool(), c.shown);
        if (!c.shown) {
            EXPECT_TRUE(sync.value("safety_event").isNull());
            continue;
        }
        const QJsonObject event = sync.value("safety_event").toObject();
        agent_test::expect_shape(event, agent_test::snapshot_shapes::kSafetyEvent);
        ASSERT_TRUE(event.value("created_at").isString());
        EXPECT_EQ(event.value("created_at").toString(), "-1734400000123");
        EXPECT_EQ(event.value("affected_paths").toArray(), (QJsonArray{"a/b.txt", "c.txt"}));
    }
    AgentVaultState none = sync_ready_state();
    EXPECT_TRUE(vault_sync_snapshot_json(none).value("safety_event").isNull());
}

TEST(SnapshotSectionsTest, VaultSyncConditionCountsBySeverity) {
    AgentVaultState state = sync_ready_state();
    for (const char* severity : {"Failure", "warning", "SKIPPED", "info", "failures"}) {
        DesktopVaultSyncCondition condition;
        condition.condition_id = QString("c-%1").arg(state.sync.conditions.size());
        condition.severity = severity;
        state.sync.conditions.append(condition);
    }
    state.sync.unreadable_remote_metadata_count = 2;
    state.sync.unreadable_remote_metadata_fingerprints = {"f1", "f2"};
    const QJsonObject sync = vault_sync_snapshot_json(state);
    EXPECT_EQ(sync.value("condition_count").toInt(), 5);
    EXPECT_EQ(sync.value("failure_condition_count").toInt(), 1);
    EXPECT_EQ(sync.value("warning_condition_count").toInt(), 1);
    EXPECT_EQ(sync.value("skipped_condition_count").toInt(), 1);
    EXPECT_EQ(sync.value("conditions").toArray().size(), 5);
    EXPECT_EQ(sync.value("conditions").toArray().at(0).toObject(),
              vault_sync_condition_to_json(state.sync.conditions.front()));
    EXPECT_EQ(sync.value("unreadable_remote_metadata_count").toInt(), 2);
    EXPECT_EQ(sync.value("unreadable_remote_metadata_fingerprints").toArray(), (QJsonArray{"f1", "f2"}));
}

TEST(SnapshotSectionsTest, VaultSyncTrashAndSettingsAsHeld) {
    AgentVaultState state;
    QJsonObject sync = vault_sync_snapshot_json(state);
    EXPECT_TRUE(sync.value("trash_auto_prune_enabled").toBool());
    EXPECT_EQ(sync.value("trash_retention_days").toInt(), 14);
    EXPECT_TRUE(sync.value("pause_on_empty_scan").toBool());
    EXPECT_FALSE(sync.value("restore_local_deletes").toBool(true));
    EXPECT_TRUE(sync.value("progress").toObject().value("indeterminate").toBool());

    state.sync.trash_bytes = 6'000'000'000LL;
    state.sync.trash_oldest_created_at = 1734400000123;
    state.sync.trash_batch_list = QJsonArray{QJsonObject{{"batch_id", "b-1"}}};
    state.sync.suspended = true;
    state.sync.progress.progress = 0.25;
    sync = vault_sync_snapshot_json(state);
    EXPECT_EQ(sync.value("trash_bytes").toInteger(), 6'000'000'000LL);
    EXPECT_EQ(sync.value("trash_oldest_created_at").toInteger(), 1734400000123);
    EXPECT_EQ(sync.value("trash_batch_list").toArray(), state.sync.trash_batch_list);
    EXPECT_TRUE(sync.value("suspended").toBool());
    EXPECT_DOUBLE_EQ(sync.value("progress").toObject().value("progress").toDouble(), 0.25);
}

} // namespace
} // namespace zorvan::desktop::agent_detail
