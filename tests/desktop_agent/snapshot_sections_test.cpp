#include "desktop_agent/desktop_agent_runtime_snapshot_builder.h"

#include "desktop_agent/desktop_agent_runtime_lifecycle.h"
#include "desktop_agent/desktop_agent_worker_pools.h"
#include "desktop_client/desktop_session_snapshot.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "snapshot_json_shape.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>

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
    QList<DesktopTransferQueueRecord> relay_rows;
    QList<DesktopTransferQueueRecord> vault_rows;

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
        in.relay_queue_records = [this] { return relay_rows; };
        in.vault_queue_records = [this] { return vault_rows; };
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
         "t-1", 3, 3, "second"},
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
    expect_shape(object, {{"workspace_id", S},  {"name", S},          {"owner_email", S},
                          {"role", S},          {"home_vertical", S}, {"home_vertical_display_name", S},
                          {"home_app_host", S}, {"current_vertical", S}, {"open_url", S},
                          {"private_workspace", B}, {"is_owner", B}, {"can_leave_team", B},
                          {"can_manage_team", B}, {"can_manage_team_members", B}, {"can_delete_team", B},
                          {"can_create_team", B}, {"can_create_team_vault", B}, {"can_request_team_migration", B},
                          {"require_same_region_members", B}, {"remote_access", B}, {"access_ready", B}});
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

TEST(SnapshotSectionsTest, TransferQueueSection) {
    EXPECT_EQ(transfer_queue_snapshot_json({}, {}),
              (QJsonObject{{"relay_records", QJsonArray()},
                           {"vault_records", QJsonArray()},
                           {"relay_count", 0},
                           {"vault_count", 0}}));

    DesktopTransferQueueRecord relay;
    relay.queue_id = "send:t-1";
    DesktopTransferQueueRecord vault_a;
    vault_a.queue_id = "vault:a";
    DesktopTransferQueueRecord vault_b;
    vault_b.queue_id = "vault:b";
    const QJsonObject queue = transfer_queue_snapshot_json({relay}, {vault_a, vault_b});
    EXPECT_EQ(queue.value("relay_count").toInt(), 1);
    EXPECT_EQ(queue.value("vault_count").toInt(), 2);
    EXPECT_EQ(queue.value("relay_records").toArray().at(0).toObject(), transfer_queue_record_to_json(relay));
    EXPECT_EQ(queue.value("vault_records").toArray().at(1).toObject().value("queue_id").toString(), "vault:b");
}

} // namespace
} // namespace zorvan::desktop::agent_detail
