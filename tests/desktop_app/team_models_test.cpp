#include <gtest/gtest.h>

#include <QAbstractItemModelTester>

#include "desktop_app/desktop_team_model.h"
#include "list_model_test_support.h"

namespace {

using namespace zorvan::desktop::teams;

constexpr auto kFatal = QAbstractItemModelTester::FailureReportingMode::Fatal;

TeamWorkspace workspace(const QString& id) {
    TeamWorkspace row;
    row.workspace_id = id;
    row.name = "Name " + id;
    return row;
}

TEST(TeamWorkspaceModel, RolesAndLabels) {
    TeamWorkspaceListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    TeamWorkspace personal = workspace("private");
    personal.private_workspace = true;
    personal.role = "Manage Teams";
    TeamWorkspace team = workspace("t1");
    team.role = "Manage Members";
    team.remote_access = true;
    team.home_vertical = "eu";
    team.home_vertical_display_name = "Europe";
    team.open_url = QUrl("https://eu.example/app?w=a b");
    team.owner_email = "o@example.com";
    team.can_delete_team = true;
    TeamWorkspace owned = workspace("t2");
    owned.is_owner = true;
    owned.access_ready = false;
    model.set_workspaces({personal, team, owned});

    struct Case {
        const char* name;
        int row;
        int role;
        QVariant expected;
    };
    using M = TeamWorkspaceListModel;
    const std::vector<Case> cases = {
        {"private label", 0, M::RoleLabelRole, "Personal"},
        {"private kind", 0, M::KindRole, "private"},
        {"raw role", 0, M::RoleNameRole, "Manage Teams"},
        {"admin label", 1, M::RoleLabelRole, "Admin"},
        {"team kind", 1, M::KindRole, "team"},
        {"owner label", 2, M::RoleLabelRole, "Owner"},
        {"remote access label", 1, M::AccessLabelRole, "Open in Europe"},
        {"local label", 0, M::AccessLabelRole, "Local ready"},
        {"not ready label", 2, M::AccessLabelRole, "Available after regional sync"},
        {"open url readable", 1, M::OpenUrlRole, "https://eu.example/app?w=a b"},
        {"no open url", 0, M::OpenUrlRole, ""},
        {"owner email", 1, M::OwnerEmailRole, "o@example.com"},
        {"can delete", 1, M::CanDeleteTeamRole, true},
        {"remote access", 1, M::RemoteAccessRole, true},
        {"access ready", 2, M::AccessReadyRole, false},
        {"home vertical", 1, M::HomeVerticalRole, "eu"},
        {"home vertical name", 1, M::HomeVerticalDisplayNameRole, "Europe"},
        {"not selected", 1, M::SelectedRole, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model.data(model.index(c.row), c.role), c.expected);
    }
}

TEST(TeamWorkspaceModel, SelectionIsAnnouncedOnlyWhenTheTrimmedIdChanges) {
    TeamWorkspaceListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    ModelSignals signals_(&model);
    model.set_selected_workspace_id(" t1 ");
    EXPECT_TRUE(signals_.quiet()); // no rows yet
    model.set_workspaces({workspace("t1"), workspace("t2")});
    EXPECT_TRUE(model.data(model.index(0), TeamWorkspaceListModel::SelectedRole).toBool());
    signals_.clear();

    model.set_selected_workspace_id("t1  ");
    EXPECT_TRUE(signals_.quiet());
    model.set_selected_workspace_id("nowhere");
    ASSERT_EQ(signals_.changes.size(), 1U);
    EXPECT_EQ(signals_.changes[0].first, 0);
    EXPECT_EQ(signals_.changes[0].last, 1);
    EXPECT_EQ(signals_.changes[0].roles, QList<int>{TeamWorkspaceListModel::SelectedRole});
    EXPECT_FALSE(model.data(model.index(0), TeamWorkspaceListModel::SelectedRole).toBool());
    EXPECT_FALSE(model.data(model.index(1), TeamWorkspaceListModel::SelectedRole).toBool());
    model.set_selected_workspace_id("T2");
    EXPECT_FALSE(model.data(model.index(1), TeamWorkspaceListModel::SelectedRole).toBool());
}

TEST(TeamModels, EveryReplacementResets) {
    TeamWorkspaceListModel workspaces;
    TeamMemberListModel members;
    TeamVaultAccessVaultListModel vaults;
    TeamVaultAccessMemberListModel access_members;
    TeamVaultAccessEntryListModel entries;
    QAbstractItemModelTester t1(&workspaces, kFatal);
    QAbstractItemModelTester t2(&members, kFatal);
    QAbstractItemModelTester t3(&vaults, kFatal);
    QAbstractItemModelTester t4(&access_members, kFatal);
    QAbstractItemModelTester t5(&entries, kFatal);
    ModelSignals s1(&workspaces);
    ModelSignals s2(&members);
    ModelSignals s3(&vaults);
    ModelSignals s4(&access_members);
    ModelSignals s5(&entries);
    for (int round = 0; round < 2; ++round) {
        workspaces.set_workspaces({workspace("a")});
        members.set_members({TeamMember{}});
        vaults.set_vaults({TeamVaultAccessVault{}});
        access_members.set_members({TeamVaultAccessMember{}});
        entries.set_entries({TeamVaultAccessEntry{}});
    }
    for (const ModelSignals* s : {&s1, &s2, &s3, &s4, &s5}) {
        EXPECT_EQ(s->resets, 2);
        EXPECT_TRUE(s->changes.empty());
    }
}

TEST(TeamMemberModels, RolesAndLabels) {
    TeamMemberListModel members;
    QAbstractItemModelTester t1(&members, kFatal);
    TeamMember me{"m1", "me@example.com", "Relay", " Pending ", false, true, true, false};
    TeamMember owner{"m2", "o@example.com", "", "", true, false, false, false};
    members.set_members({me, owner});
    using M = TeamMemberListModel;
    EXPECT_EQ(members.data(members.index(0), M::RoleLabelRole).toString(), "Relay only");
    EXPECT_EQ(members.data(members.index(0), M::StatusLabelRole).toString(), "Invited");
    EXPECT_EQ(members.data(members.index(0), M::StatusRole).toString(), " Pending ");
    EXPECT_TRUE(members.data(members.index(0), M::SelfRole).toBool());
    EXPECT_TRUE(members.data(members.index(0), M::CanEditRoleRole).toBool());
    EXPECT_EQ(members.data(members.index(1), M::RoleLabelRole).toString(), "Owner");
    EXPECT_EQ(members.data(members.index(1), M::StatusLabelRole).toString(), "Unknown");
    EXPECT_TRUE(members.data(members.index(1), M::TeamOwnerRole).toBool());

    TeamVaultAccessMemberListModel access;
    QAbstractItemModelTester t2(&access, kFatal);
    struct Case {
        const char* name;
        bool owner;
        bool key_material;
        bool eligible;
    };
    const std::vector<Case> cases = {
        {"member with key material", false, true, true},
        {"owner with key material", true, true, false},
        {"member without key material", false, false, false},
        {"owner without key material", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TeamVaultAccessMember member;
        member.member_id = "m";
        member.status = "ACTIVE";
        member.team_role = "Manage Members";
        member.is_team_owner = c.owner;
        member.has_vault_key_material = c.key_material;
        access.set_members({member});
        using A = TeamVaultAccessMemberListModel;
        EXPECT_EQ(access.data(access.index(0), A::EligibleForGrantRole).toBool(), c.eligible);
        EXPECT_EQ(access.data(access.index(0), A::StatusLabelRole).toString(), "Active");
        EXPECT_EQ(access.data(access.index(0), A::TeamRoleRole).toString(), "Manage Members");
    }
}

TeamVaultAccessEntry grant(const QString& vault, const QString& member) {
    TeamVaultAccessEntry entry;
    entry.vault_id = vault;
    entry.member_id = member;
    entry.member_status = "invited";
    entry.permission = "write";
    entry.permission_label = "Read and write";
    return entry;
}

TEST(TeamVaultAccessEntryModel, ShowsOnlyTheSelectedVaultsGrants) {
    TeamVaultAccessEntryListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    ModelSignals signals_(&model);
    model.set_entries({grant("v1", "a"), grant("v2", "b"), grant("v1", "c")});
    EXPECT_EQ(model.rowCount(), 0); // nothing selected

    model.set_filter(" v1 ");
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(0), TeamVaultAccessEntryListModel::MemberIdRole).toString(), "a");
    EXPECT_EQ(model.data(model.index(1), TeamVaultAccessEntryListModel::MemberIdRole).toString(), "c");
    EXPECT_EQ(model.data(model.index(0), TeamVaultAccessEntryListModel::MemberStatusLabelRole).toString(), "Invited");
    EXPECT_EQ(model.data(model.index(0), TeamVaultAccessEntryListModel::PermissionLabelRole).toString(),
              "Read and write");
    signals_.clear();
    model.set_filter("v1");
    EXPECT_TRUE(signals_.quiet());

    model.set_entries({grant("v1", "d"), grant("v3", "e")});
    EXPECT_EQ(signals_.resets, 1);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.data(model.index(0), TeamVaultAccessEntryListModel::MemberIdRole).toString(), "d");

    model.set_filter("V1");
    EXPECT_EQ(model.rowCount(), 0);
    model.set_filter("v9");
    EXPECT_EQ(model.rowCount(), 0);
    model.set_filter("");
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.entries().size(), 2U);
}

TEST(TeamModels, FindsTrimAndMatchCaseSensitively) {
    TeamWorkspaceListModel workspaces;
    workspaces.set_workspaces({workspace("a"), workspace("Team"), workspace("Team")});
    EXPECT_EQ(workspaces.find_workspace(" Team "), &workspaces.rows()[1]);
    EXPECT_EQ(workspaces.find_workspace("team"), nullptr);
    EXPECT_EQ(workspaces.find_workspace(""), nullptr);
    workspaces.set_workspaces({workspace("")});
    EXPECT_EQ(workspaces.find_workspace("  "), &workspaces.rows()[0]);

    TeamMemberListModel members;
    TeamMember listed;
    listed.member_id = "m1";
    members.set_members({listed});
    EXPECT_NE(members.find_member("\tm1 "), nullptr);
    EXPECT_EQ(members.find_member("M1"), nullptr);

    TeamVaultAccessVaultListModel vaults;
    vaults.set_vaults({TeamVaultAccessVault{"v1", "Finance", "1"}});
    ASSERT_NE(vaults.find_vault(" v1"), nullptr);
    EXPECT_EQ(vaults.find_vault(" v1")->name, "Finance");
    EXPECT_EQ(vaults.find_vault("V1"), nullptr);

    TeamVaultAccessMemberListModel access;
    TeamVaultAccessMember member;
    member.member_id = "x";
    access.set_members({member});
    EXPECT_NE(access.find_member("x "), nullptr);
    EXPECT_EQ(access.find_member("X"), nullptr);
}

} // namespace
