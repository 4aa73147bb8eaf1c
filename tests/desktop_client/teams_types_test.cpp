#include "desktop_client/teams/teams_types.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace teams = zorvan::desktop::teams;

namespace {

QJsonObject object_from(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QJsonArray array_from(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

TEST(TeamsTypesTest, AuthorizationGenerationAcceptsOnlyCanonicalPositive64BitText) {
    struct Case {
        const char* name;
        QString text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"one", "1", true},
        {"largest", "9223372036854775807", true},
        {"eighteen nines", "999999999999999999", true},
        {"zero", "0", false},
        {"leading zero", "007", false},
        {"plus sign", "+5", false},
        {"minus sign", "-1", false},
        {"leading blank", " 5", false},
        {"trailing blank", "5 ", false},
        {"one above the largest", "9223372036854775808", false},
        {"nineteen nines", "9999999999999999999", false},
        {"twenty digits", "10000000000000000000", false},
        {"empty", "", false},
        {"letter", "12a", false},
        {"arabic-indic digit", QString::fromUtf8("1\u0661"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(teams::is_valid_authorization_generation(c.text), c.valid);
    }
}

TEST(TeamsTypesTest, WorkspaceDecoderAppliesIdentifierFallbackPrivateDefaultsAndRegionCase) {
    struct Case {
        const char* name;
        const char* json;
        bool decoded;
        QString workspace_id;
        QString name_text;
        bool private_workspace;
        bool access_ready;
    };
    const std::vector<Case> cases = {
        {"id fallback untrimmed", R"({"id":" t1 ","name":"Team"})", true, " t1 ", "Team", false, true},
        {"workspace_id wins", R"({"workspace_id":"w","id":"x"})", true, "w", "", false, true},
        {"blank identifiers", R"({"workspace_id":"  ","id":" "})", false, "", "", false, true},
        {"no identifiers", R"({"name":"n"})", false, "", "", false, true},
        {"bare private", R"({"workspace_id":"private_workspace"})", true, "private_workspace", "Private Workspace",
         true, true},
        {"private switched off", R"({"workspace_id":"private_workspace","private_workspace":false})", true,
         "private_workspace", "", false, true},
        {"access_ready as text", R"({"workspace_id":"w","access_ready":"false"})", true, "w", "", false, true},
        {"access_ready false", R"({"workspace_id":"w","access_ready":false})", true, "w", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<teams::TeamWorkspace> workspace = teams::team_workspace_from_json(object_from(c.json));
        ASSERT_EQ(workspace.has_value(), c.decoded);
        if (!workspace) continue;
        EXPECT_EQ(workspace->workspace_id, c.workspace_id);
        EXPECT_EQ(workspace->name, c.name_text);
        EXPECT_EQ(workspace->private_workspace, c.private_workspace);
        EXPECT_EQ(workspace->access_ready, c.access_ready);
        EXPECT_FALSE(workspace->is_owner);
        EXPECT_FALSE(workspace->can_manage_team);
    }

    const auto regional = teams::team_workspace_from_json(
        object_from(R"({"workspace_id":"w","home_vertical":" eu ","current_vertical":"us\t","open_url":"   "})"));
    ASSERT_TRUE(regional);
    EXPECT_EQ(regional->home_vertical, "EU");
    EXPECT_EQ(regional->current_vertical, "US");
    EXPECT_TRUE(regional->open_url.isEmpty());
    EXPECT_EQ(teams::team_workspace_to_json(*regional).value("open_url").toString("missing"), "");
}

TEST(TeamsTypesTest, WorkspaceRoundTripKeepsEveryField) {
    teams::TeamWorkspace workspace;
    workspace.workspace_id = "team-1";
    workspace.name = "Research";
    workspace.owner_email = "owner@example.com";
    workspace.role = "Manage Members";
    workspace.home_vertical = "EU";
    workspace.home_vertical_display_name = "Europe";
    workspace.home_app_host = "eu.zorvanta.example";
    workspace.current_vertical = "US";
    workspace.open_url = QUrl("https://eu.zorvanta.example/team/1?x=a%20b");
    workspace.is_owner = true;
    workspace.can_leave_team = true;
    workspace.can_manage_team_members = true;
    workspace.can_create_team_vault = true;
    workspace.remote_access = true;
    workspace.access_ready = false;
    const QJsonObject json = teams::team_workspace_to_json(workspace);
    EXPECT_EQ(json.size(), 21);
    EXPECT_FALSE(json.contains("id"));
    const auto back = teams::team_workspace_from_json(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(teams::team_workspace_to_json(*back), json);
    EXPECT_EQ(back->open_url, workspace.open_url);
}

TEST(TeamsTypesTest, LabelsFollowTheirTables) {
    struct Case {
        const char* name;
        QString actual;
        QString expected;
    };
    teams::TeamWorkspace pending;
    pending.access_ready = false;
    pending.home_vertical = "EU";
    teams::TeamWorkspace pending_nowhere;
    pending_nowhere.access_ready = false;
    teams::TeamWorkspace remote;
    remote.remote_access = true;
    teams::TeamWorkspace remote_named = remote;
    remote_named.home_vertical = "EU";
    remote_named.home_vertical_display_name = "Europe";
    teams::TeamWorkspace local = remote_named;
    local.remote_access = false;
    const std::vector<Case> cases = {
        {"pending with code", teams::workspace_access_label(pending), "Available in EU after regional sync"},
        {"pending without region", teams::workspace_access_label(pending_nowhere), "Available after regional sync"},
        {"remote without region", teams::workspace_access_label(remote), "Remote workspace"},
        {"remote with display name", teams::workspace_access_label(remote_named), "Open in Europe"},
        {"local", teams::workspace_access_label(local), "Local ready"},
        {"role relay only", teams::normalize_team_role("  Relay only "), "Relay"},
        {"role canonical", teams::normalize_team_role("Manage Teams"), "Manage Teams"},
        {"role admin display", teams::normalize_team_role("Admin"), "Manage Members"},
        {"role org admin display", teams::normalize_team_role("Org Admin"), "Manage Teams"},
        {"role lower-case admin", teams::normalize_team_role("admin"), ""},
        {"role empty", teams::normalize_team_role(""), ""},
        {"permission mixed case", teams::normalize_vault_permission(" Read_Write "), "write"},
        {"permission capitals", teams::normalize_vault_permission("ADMIN"), "manage"},
        {"permission unknown", teams::normalize_vault_permission("owner"), "read"},
        {"permission empty", teams::normalize_vault_permission(""), "read"},
        {"permission label manage", teams::vault_permission_label("Manage"), "Manage access"},
        {"permission label write", teams::vault_permission_label("write"), "Read and write"},
        {"permission label other", teams::vault_permission_label("x"), "Read only"},
        {"role label manage teams", teams::team_role_label("Manage Teams", false, false), "Org Admin"},
        {"role label org admin", teams::team_role_label("Org Admin", false, false), "Org Admin"},
        {"role label members", teams::team_role_label(" Manage Members ", false, false), "Admin"},
        {"role label relay", teams::team_role_label("Relay", false, false), "Relay only"},
        {"role label empty", teams::team_role_label(" ", false, false), "Member"},
        {"role label other", teams::team_role_label(" Viewer ", false, false), "Viewer"},
        {"role label owner", teams::team_role_label("Relay", true, false), "Owner"},
        {"role label private owner", teams::team_role_label("Manage Teams", true, true), "Personal"},
        {"status active", teams::member_status_label(" ACTIVE "), "Active"},
        {"status pending", teams::member_status_label("PENDING"), "Invited"},
        {"status invited", teams::member_status_label("invited"), "Invited"},
        {"status other", teams::member_status_label(" Suspended "), "Suspended"},
        {"status empty", teams::member_status_label(""), "Unknown"},
        {"private id", teams::private_workspace_id(), "private_workspace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(TeamsTypesTest, AccessVaultListKeepsOnlyCanonicalGenerations) {
    const QJsonArray array = array_from(R"([
        {"vault_id":"a","name":"A","authorization_generation":"1"},
        {"vault_id":"b","authorization_generation":"9223372036854775807","vault_name":"B"},
        {"vault_id":"c","authorization_generation":7},
        {"vault_id":"d","authorization_generation":"0"},
        {"vault_id":"e","authorization_generation":"007"},
        {"vault_id":"f","authorization_generation":"-5"},
        {"vault_id":"g","authorization_generation":" 5"},
        {"vault_id":"h","authorization_generation":"9223372036854775808"},
        {"vault_id":"i"},
        {"id":" j ","name":"Name","vault_name":"Other","authorization_generation":"42"},
        "text", 5
    ])");
    const std::vector<teams::TeamVaultAccessVault> vaults = teams::team_vault_access_vaults_from_json(array);
    ASSERT_EQ(vaults.size(), 3u);
    EXPECT_EQ(vaults[0].vault_id, "a");
    EXPECT_EQ(vaults[1].vault_id, "b");
    EXPECT_EQ(vaults[1].name, "B");
    EXPECT_EQ(vaults[1].authorization_generation, "9223372036854775807");
    EXPECT_EQ(vaults[2].vault_id, " j ");
    EXPECT_EQ(vaults[2].name, "Name");
    const QJsonObject written = teams::team_vault_access_vault_to_json(vaults[1]);
    EXPECT_EQ(written, object_from(R"({"vault_id":"b","name":"B","authorization_generation":"9223372036854775807"})"));
}

TEST(TeamsTypesTest, AccessEntriesAndMembersDecodeAndReconcile) {
    const std::vector<teams::TeamVaultAccessEntry> decoded = teams::team_vault_access_entries_from_json(array_from(R"([
        {"vault_id":" v ","member_id":"owner","permission":"read","can_modify":true},
        {"vault_id":"v","member_id":"m1","permission_label":" Custom ","can_modify":0},
        {"vault_id":"v","member_id":"gone","permission":"WRITE"},
        {"vault_id":" ","member_id":"m2"},
        {"vault_id":"v","member_id":""},
        {"vault_id":"v","id":"m3"}
    ])"));
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[0].vault_id, "v");
    EXPECT_EQ(decoded[1].permission, "read");
    EXPECT_EQ(decoded[1].permission_label, "Custom");
    EXPECT_TRUE(decoded[1].can_modify);
    EXPECT_EQ(decoded[2].permission, "write");
    EXPECT_EQ(decoded[2].permission_label, "Read and write");

    const std::vector<teams::TeamVaultAccessMember> members = teams::team_vault_access_members_from_json(array_from(R"([
        1, "x", {}, {"member_id":"owner","is_team_owner":true,"access_key_algorithm":2},
        {"id":"m1","email":" a@b.example ","access_key_algorithm":1.5}
    ])"));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].access_key_algorithm, "2");
    EXPECT_EQ(members[1].member_id, "m1");
    EXPECT_EQ(members[1].email, "a@b.example");
    EXPECT_EQ(members[1].access_key_algorithm, "1.5");

    std::vector<teams::TeamVaultAccessEntry> entries = decoded;
    teams::reconcile_team_vault_access_entries(entries, members);
    EXPECT_EQ(entries[0].permission, "manage");
    EXPECT_EQ(entries[0].permission_label, "Manage access");
    EXPECT_FALSE(entries[0].can_modify);
    EXPECT_TRUE(entries[1].can_modify);
    EXPECT_EQ(entries[1].permission_label, "Custom");
    EXPECT_FALSE(entries[2].can_modify);
    EXPECT_EQ(entries[2].permission, "write");
}

TEST(TeamsTypesTest, MemberListSkipsNonObjectsAndRecordsWithoutIdentifier) {
    const std::vector<teams::TeamMember> members =
        teams::team_members_from_json(array_from(R"([3, "s", {}, {"member_id":"m","email":" e@x.example "}])"));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].email, "e@x.example");
    const auto back = teams::team_member_from_json(teams::team_member_to_json(members[0]));
    ASSERT_TRUE(back);
    EXPECT_EQ(teams::team_member_to_json(*back), teams::team_member_to_json(members[0]));
}

TEST(TeamsTypesTest, PersistRecordCarriesTheWorkspaceContext) {
    teams::TeamWorkspace workspace;
    workspace.workspace_id = "t";
    workspace.name = "Team";
    workspace.owner_email = "o@x.example";
    workspace.home_vertical = "EU";
    workspace.home_app_host = "eu.example";
    workspace.home_vertical_display_name = "Europe";
    workspace.current_vertical = "US";
    workspace.open_url = QUrl("https://eu.example/t");
    workspace.remote_access = true;
    workspace.access_ready = false;
    const auto record = teams::make_workspace_persist_record("guid-1", workspace);
    EXPECT_EQ(record.global_account_guid, "guid-1");
    EXPECT_EQ(record.kind, zorvan::desktop::DesktopWorkspaceContextKind::team);
    EXPECT_EQ(record.display_name, "Team");
    EXPECT_EQ(record.home_vertical_display_name, "Europe");
    EXPECT_EQ(record.open_url, workspace.open_url);
    EXPECT_TRUE(record.remote_access);
    EXPECT_FALSE(record.access_ready);
    EXPECT_EQ(record.updated_at, 0);
    workspace.private_workspace = true;
    EXPECT_EQ(teams::make_workspace_persist_record("g", workspace).kind,
              zorvan::desktop::DesktopWorkspaceContextKind::private_);
}

} // namespace

namespace {

// Every record in its snapshot form decodes to the same record: a field the encoder writes under
// a key the decoder does not read (or reads differently) shows up as a difference here.
TEST(TeamsTypesTest, MemberAndVaultAccessRecordsRoundTripThroughTheSnapshotForm) {
    teams::TeamMember member{"m-1", "bob@example.com", "Manage Members", "invited", true, true, true, true};
    const QJsonObject member_json = teams::team_member_to_json(member);
    const auto member_back = teams::team_member_from_json(member_json);
    ASSERT_TRUE(member_back);
    EXPECT_EQ(teams::team_member_to_json(*member_back), member_json);

    teams::TeamVaultAccessVault vault{"v-1", "Shared", "9223372036854775807"};
    const QJsonObject vault_json = teams::team_vault_access_vault_to_json(vault);
    const auto vault_back = teams::team_vault_access_vault_from_json(vault_json);
    ASSERT_TRUE(vault_back);
    EXPECT_EQ(teams::team_vault_access_vault_to_json(*vault_back), vault_json);

    teams::TeamVaultAccessMember access_member{"m-1", "bob@example.com", "active", "Relay", "ML-KEM-768",
                                               "cHVi", true, true};
    const QJsonObject access_member_json = teams::team_vault_access_member_to_json(access_member);
    const auto access_member_back = teams::team_vault_access_member_from_json(access_member_json);
    ASSERT_TRUE(access_member_back);
    EXPECT_EQ(teams::team_vault_access_member_to_json(*access_member_back), access_member_json);

    teams::TeamVaultAccessEntry entry{"v-1", "Shared", "m-1", "bob@example.com", "active", "Relay",
                                      "write", "Read and write", true, false};
    const QJsonObject entry_json = teams::team_vault_access_entry_to_json(entry);
    const auto entry_back = teams::team_vault_access_entry_from_json(entry_json);
    ASSERT_TRUE(entry_back);
    EXPECT_EQ(teams::team_vault_access_entry_to_json(*entry_back), entry_json);

    // The list forms keep order and count.
    const std::vector<teams::TeamVaultAccessEntry> entries = {entry, entry};
    EXPECT_EQ(teams::team_vault_access_entries_from_json(teams::team_vault_access_entries_to_json(entries)).size(), 2u);
    const std::vector<teams::TeamMember> members = {member};
    EXPECT_EQ(teams::team_members_to_json(teams::team_members_from_json(teams::team_members_to_json(members))),
              teams::team_members_to_json(members));
}

} // namespace
