#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QLocale>

#include "desktop_app/desktop_vault_model.h"
#include "desktop_app/desktop_vault_sync_condition_model.h"
#include "list_model_test_support.h"

namespace {

using namespace zorvan::desktop;
using namespace zorvan::desktop::vault;

constexpr auto kFatal = QAbstractItemModelTester::FailureReportingMode::Fatal;

VaultEntry entry(const QString& id, const QString& type = "file") {
    VaultEntry row;
    row.object_id = id;
    row.name = "Name " + id;
    row.type = type;
    return row;
}

TEST(VaultTexts, EntryDetails) {
    struct Case {
        const char* name;
        VaultEntry entry;
        QString expected;
    };
    const auto with = [](VaultEntry row, auto change) {
        change(row);
        return row;
    };
    const std::vector<Case> cases = {
        {"nothing", entry("a"), ""},
        {"folder with the directory note and a blank label",
         with(entry("a", "folder"), [](auto& e) { e.note = " inode/directory "; e.type_label = "  "; e.version_label = "-"; e.updated_label = "Yesterday"; }),
         "Folder - Yesterday"},
        {"folder type label", with(entry("a", "folder"), [](auto& e) { e.type_label = " Shared folder "; }),
         "Shared folder"},
        {"a file's directory note is a note", with(entry("a"), [](auto& e) { e.note = "inode/directory"; }),
         "inode/directory"},
        {"file note trimmed, version, updated",
         with(entry("a"), [](auto& e) { e.note = "  draft "; e.version_label = "v3"; e.updated_label = "Today"; }),
         "draft - v3 - Today"},
        {"no version part for a dash", with(entry("a"), [](auto& e) { e.version_label = "-"; e.updated_label = "Today"; }),
         "Today"},
        {"pending delete and intake first",
         with(entry("a"), [](auto& e) { e.is_pending_delete = true; e.is_vault_intake_upload = true; e.note = "n"; }),
         "Pending delete - Public intake - n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault_entry_detail_text(c.entry), c.expected);
    }
}

TEST(VaultTexts, WorkspaceActivityDeltaAndIntakeDetails) {
    struct Case {
        const char* name;
        QString actual;
        QString expected;
    };
    VaultWorkspace labelled;
    labelled.scope_label = "Team";
    labelled.secondary = "3 members";
    VaultWorkspace scope_only;
    scope_only.scope_label = "Team";
    VaultWorkspace secondary_only;
    secondary_only.secondary = "3 members";
    VaultWorkspace shared;
    shared.is_shared_scope = true;
    VaultWorkspace storage;
    storage.storage_current_size_label = "2 GB";
    VaultWorkspace workspace_storage = storage;
    workspace_storage.storage_workspace_current_size_label = "1 GB";

    VaultActivityEvent event;
    event.user_email = "a@example.com";
    event.object_kind = "file";
    event.bytes_delta = 1536;
    VaultActivityEvent quiet_event;

    VaultIntakeSettings all;
    all.require_sender_note = true;
    all.require_access_code = true;
    all.access_code_configured = true;
    all.require_human_verification = true;
    all.auto_expire = true;
    all.expire_after_days = 30;
    all.notify_on_upload = true;
    all.allow_directory_uploads = true;
    all.max_upload_size_bytes = 1048576;
    VaultIntakeSettings few;
    few.require_access_code = true;
    few.require_human_verification = false;
    few.auto_expire = true;
    few.expire_after_days = 0;
    few.max_upload_size_bytes = 0;
    VaultIntakeSettings none;
    none.require_human_verification = false;

    const std::vector<Case> cases = {
        {"workspace both labels", vault_workspace_detail_text(labelled), "Team - 3 members"},
        {"workspace scope only", vault_workspace_detail_text(scope_only), "Team"},
        {"workspace secondary only", vault_workspace_detail_text(secondary_only), "3 members"},
        {"shared folder", vault_workspace_detail_text(shared), "Shared folder"},
        {"plain workspace", vault_workspace_detail_text(VaultWorkspace{}), "Vault workspace"},
        {"vault storage", vault_workspace_storage_text(storage), "2 GB"},
        {"workspace storage first", vault_workspace_storage_text(workspace_storage), "1 GB"},
        {"no storage", vault_workspace_storage_text(VaultWorkspace{}), ""},
        {"activity parts", vault_activity_detail_text(event), "a@example.com - file - +1.5 KiB"},
        {"activity without parts", vault_activity_detail_text(quiet_event), ""},
        {"delta zero", vault_bytes_delta_text(0), "0 B"},
        {"delta up", vault_bytes_delta_text(1536), "+1.5 KiB"},
        {"delta down", vault_bytes_delta_text(-512), "-512 B"},
        {"delta most negative", vault_bytes_delta_text(std::numeric_limits<std::int64_t>::min()), "-8192.0 PiB"},
        {"every intake part", vault_intake_settings_detail_text(all),
         "Sender note required - Access code configured - Human verification - Expires after 30 days - "
         "Notifications enabled - Directory uploads - Max 1.0 MiB"},
        {"few intake parts", vault_intake_settings_detail_text(few), "Access code required - Auto expire"},
        {"no intake parts", vault_intake_settings_detail_text(none), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(VaultModels, RoleFallbacks) {
    VaultEntryListModel entries;
    QAbstractItemModelTester t1(&entries, kFatal);
    VaultEntry unnamed = entry("a", "folder");
    unnamed.name.clear();
    unnamed.encrypted_metadata.metadata_generation = 7;
    entries.set_entries({unnamed, entry("b"), entry("c", "symlink")});
    using E = VaultEntryListModel;
    EXPECT_EQ(entries.data(entries.index(0), E::NameRole).toString(), "Encrypted object");
    EXPECT_TRUE(entries.data(entries.index(0), E::FolderRole).toBool());
    EXPECT_FALSE(entries.data(entries.index(0), E::FileRole).toBool());
    EXPECT_EQ(entries.data(entries.index(0), E::MetadataGenerationRole).toInt(), 7);
    EXPECT_EQ(entries.data(entries.index(0), E::DetailRole).toString(), "Folder");
    EXPECT_TRUE(entries.data(entries.index(1), E::FileRole).toBool());
    EXPECT_FALSE(entries.data(entries.index(2), E::FileRole).toBool());
    EXPECT_FALSE(entries.data(entries.index(2), E::FolderRole).toBool());

    VaultShareLinkListModel links;
    QAbstractItemModelTester t2(&links, kFatal);
    VaultShareLink active;
    active.id = "s1";
    active.is_active = true;
    VaultShareLink inactive;
    inactive.id = "s2";
    inactive.status = "";
    inactive.expires_at = "2030-01-01";
    inactive.target_name = "plan.txt";
    links.set_links({active, inactive});
    using S = VaultShareLinkListModel;
    EXPECT_EQ(links.data(links.index(0), S::StatusRole).toString(), "Active");
    EXPECT_EQ(links.data(links.index(1), S::StatusRole).toString(), "Inactive");
    EXPECT_EQ(links.data(links.index(0), S::ExpiresAtRole).toString(), "Never");
    EXPECT_EQ(links.data(links.index(1), S::ExpiresAtRole).toString(), "2030-01-01");
    EXPECT_EQ(links.data(links.index(0), S::TargetNameRole).toString(), "Shared object");
    EXPECT_EQ(links.data(links.index(1), S::TargetNameRole).toString(), "plan.txt");
    EXPECT_EQ(links.data(links.index(0), S::CreatedAtRole).toString(), "");

    VaultActivityListModel events;
    QAbstractItemModelTester t3(&events, kFatal);
    VaultActivityEvent event;
    event.id = "e1";
    events.set_events({event});
    EXPECT_EQ(events.data(events.index(0), VaultActivityListModel::TitleRole).toString(), "Vault activity");
    EXPECT_EQ(events.data(events.index(0), VaultActivityListModel::BytesDeltaTextRole).toString(), "0 B");
    EXPECT_EQ(events.data(events.index(0), VaultActivityListModel::DetailRole).toString(), "");

    VaultIntakeListModel intakes;
    QAbstractItemModelTester t4(&intakes, kFatal);
    struct IntakeCase {
        const char* status;
        QString shown;
        bool active;
    };
    for (const IntakeCase& c : std::vector<IntakeCase>{{"", "Active", true}, {"ACTIVE", "ACTIVE", true},
                                                        {"Paused", "Paused", false}}) {
        SCOPED_TRACE(c.status);
        VaultIntake intake;
        intake.id = "i1";
        intake.status = c.status;
        intake.settings.instructions = "Upload here";
        intakes.set_intakes({intake});
        EXPECT_EQ(intakes.data(intakes.index(0), VaultIntakeListModel::StatusRole).toString(), c.shown);
        EXPECT_EQ(intakes.data(intakes.index(0), VaultIntakeListModel::ActiveRole).toBool(), c.active);
        EXPECT_EQ(intakes.data(intakes.index(0), VaultIntakeListModel::NameRole).toString(), "Vault Intake");
        EXPECT_EQ(intakes.data(intakes.index(0), VaultIntakeListModel::InstructionsRole).toString(), "Upload here");
        EXPECT_EQ(intakes.data(intakes.index(0), VaultIntakeListModel::DetailRole).toString(), "Human verification");
    }
}

TEST(VaultModels, EqualListsEmitNothingElseReset) {
    VaultEntryListModel entries;
    VaultShareLinkListModel links;
    VaultActivityListModel events;
    VaultIntakeListModel intakes;
    QAbstractItemModelTester t1(&entries, kFatal);
    QAbstractItemModelTester t2(&links, kFatal);
    QAbstractItemModelTester t3(&events, kFatal);
    QAbstractItemModelTester t4(&intakes, kFatal);
    ModelSignals s1(&entries);
    ModelSignals s2(&links);
    ModelSignals s3(&events);
    ModelSignals s4(&intakes);
    VaultShareLink link;
    link.id = "s";
    VaultActivityEvent event;
    event.id = "e";
    VaultIntake intake;
    intake.id = "i";
    for (int round = 0; round < 2; ++round) {
        entries.set_entries({entry("a"), entry("b")});
        links.set_links({link});
        events.set_events({event});
        intakes.set_intakes({intake});
    }
    for (const ModelSignals* s : {&s1, &s2, &s3, &s4}) {
        EXPECT_EQ(s->resets, 1);
        EXPECT_TRUE(s->changes.empty());
    }
    VaultEntry renamed = entry("b");
    renamed.name = "Other";
    entries.set_entries({entry("a"), renamed});
    EXPECT_EQ(s1.resets, 2);
    link.download_count = 1;
    links.set_links({link});
    EXPECT_EQ(s2.resets, 2);
    intake.settings.max_upload_size_bytes = 5;
    intakes.set_intakes({intake});
    EXPECT_EQ(s4.resets, 2);
}

TEST(VaultModels, SelectionAndCheckedFlagsChangeOneRoleOverAllRows) {
    VaultEntryListModel entries;
    QAbstractItemModelTester tester(&entries, kFatal);
    ModelSignals signals_(&entries);
    entries.set_selected_object_id(" b ");
    entries.set_checked_object_ids({" a", "  ", ""});
    EXPECT_TRUE(signals_.quiet());
    EXPECT_EQ(entries.checked_object_ids(), QSet<QString>{"a"});
    entries.set_entries({entry("a"), entry("b"), entry("c")});
    EXPECT_TRUE(entries.data(entries.index(1), VaultEntryListModel::SelectedRole).toBool());
    EXPECT_TRUE(entries.data(entries.index(0), VaultEntryListModel::CheckedRole).toBool());
    signals_.clear();

    entries.set_selected_object_id("b");
    entries.set_checked_object_ids({"a "});
    EXPECT_TRUE(signals_.quiet());
    entries.set_selected_object_id("c");
    entries.set_checked_object_ids({"  "});
    ASSERT_EQ(signals_.changes.size(), 2U);
    EXPECT_EQ(signals_.changes[0].roles, QList<int>{VaultEntryListModel::SelectedRole});
    EXPECT_EQ(signals_.changes[1].roles, QList<int>{VaultEntryListModel::CheckedRole});
    for (const auto& change : signals_.changes) {
        EXPECT_EQ(change.first, 0);
        EXPECT_EQ(change.last, 2);
    }
    EXPECT_TRUE(entries.checked_object_ids().isEmpty());
    // A new listing keeps the selection.
    entries.set_entries({entry("c")});
    EXPECT_TRUE(entries.data(entries.index(0), VaultEntryListModel::SelectedRole).toBool());
    ASSERT_NE(entries.find_entry(" c "), nullptr);
    EXPECT_EQ(entries.find_entry("C"), nullptr);
}

VaultWorkspace vault_workspace(const QString& id) {
    VaultWorkspace row;
    row.workspace_id = id;
    row.vault_id = "v-" + id;
    row.name = "Vault " + id;
    return row;
}

TEST(VaultWorkspaceModel, AnnouncesExactlyTheChangedRoles) {
    VaultWorkspaceListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    ModelSignals signals_(&model);
    std::vector<VaultWorkspace> rows = {vault_workspace("a"), vault_workspace("b"), vault_workspace("c")};
    model.set_workspaces(rows);
    EXPECT_EQ(signals_.resets, 1);
    signals_.clear();
    model.set_workspaces(rows);
    EXPECT_TRUE(signals_.quiet());

    struct Case {
        const char* name;
        std::function<void(VaultWorkspace&)> change;
        QList<int> roles;
    };
    using M = VaultWorkspaceListModel;
    const std::vector<Case> cases = {
        {"name", [](auto& w) { w.name = "Renamed"; }, {M::NameRole}},
        {"shared scope without labels", [](auto& w) { w.is_shared_scope = true; }, {M::DetailRole, M::SharedScopeRole}},
        {"scope label", [](auto& w) { w.scope_label = "Team"; }, {M::DetailRole, M::ScopeLabelRole}},
        {"hidden storage label", [](auto& w) { w.storage_current_size_label = "2 GB"; w.storage_workspace_current_size_label = "1 GB"; },
         {M::StorageTextRole}},
        {"vault, team, kind, intake, write",
         [](auto& w) { w.vault_id = "x"; w.team_id = "t"; w.kind_label = "k"; w.is_vault_intake = true; w.can_write = false; },
         {M::VaultIdRole, M::KindLabelRole, M::TeamIdRole, M::VaultIntakeRole, M::CanWriteRole}},
        {"a field no role shows", [](auto& w) { w.root_object_id = "root"; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VaultWorkspace> next = rows;
        c.change(next[1]);
        signals_.clear();
        model.set_workspaces(next);
        EXPECT_EQ(signals_.resets, 0);
        if (c.roles.isEmpty()) {
            EXPECT_TRUE(signals_.changes.empty());
        } else {
            ASSERT_EQ(signals_.changes.size(), 1U);
            EXPECT_EQ(signals_.changes[0].first, 1);
            EXPECT_EQ(signals_.changes[0].last, 1);
            EXPECT_EQ(signals_.changes[0].roles, c.roles);
        }
        model.set_workspaces(rows);
    }

    signals_.clear();
    std::vector<VaultWorkspace> swapped = {rows[1], rows[0], rows[2]};
    model.set_workspaces(swapped);
    EXPECT_EQ(signals_.resets, 1);
    signals_.clear();
    model.set_selected_workspace_id(" b ");
    model.set_selected_workspace_id("b");
    ASSERT_EQ(signals_.changes.size(), 1U);
    EXPECT_EQ(signals_.changes[0].roles, QList<int>{M::SelectedRole});
    EXPECT_TRUE(model.data(model.index(0), M::SelectedRole).toBool());
    ASSERT_NE(model.find_workspace(" c"), nullptr);
    EXPECT_EQ(model.find_workspace(" c")->name, "Vault c");
}

DesktopVaultSyncCondition condition(const QString& id, const QString& severity = "failure",
                                    const QString& queue_id = {}) {
    DesktopVaultSyncCondition row;
    row.condition_id = id;
    row.sync_root_id = "root";
    row.severity = severity;
    row.category = "upload";
    row.queue_id = queue_id;
    return row;
}

TEST(VaultSyncConditionTexts, SeverityAndTitle) {
    struct SeverityCase {
        QString severity;
        QString text;
    };
    for (const SeverityCase& c : std::vector<SeverityCase>{{"failure", "Failure"},
                                                            {"FAILURE", "Failure"},
                                                            {"Warning", "Warning"},
                                                            {"skipped", "Skipped"},
                                                            {"", "Review"},
                                                            {"notice", "Review"}}) {
        SCOPED_TRACE(c.severity.toStdString());
        EXPECT_EQ(vault_sync_severity_text(c.severity), c.text);
    }

    struct TitleCase {
        const char* name;
        std::function<void(DesktopVaultSyncCondition&)> fill;
        QString title;
    };
    const std::vector<TitleCase> cases = {
        {"display name", [](auto& c) { c.display_name = " Report "; c.relative_path = "a/b"; }, " Report "},
        {"last of three segments", [](auto& c) { c.relative_path = "a/b/c.txt"; }, "c.txt"},
        {"no slash", [](auto& c) { c.relative_path = "c.txt"; }, "c.txt"},
        {"trailing slash gives nothing", [](auto& c) { c.relative_path = "a/b/"; c.local_path = "/home/u/x.txt"; }, ""},
        {"back slash is no separator", [](auto& c) { c.relative_path = "a\\b.txt"; }, "a\\b.txt"},
        {"local relative path", [](auto& c) { c.local_relative_path = "d/e.txt"; }, "e.txt"},
        {"local path", [](auto& c) { c.local_path = "/home/u/f.txt"; }, "f.txt"},
        {"fingerprint", [](auto& c) { c.object_fingerprint = "ab12"; }, "Vault item ab12"},
        {"nothing", [](auto&) {}, "Vault Sync item"},
    };
    for (const TitleCase& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopVaultSyncCondition row = condition("c");
        c.fill(row);
        EXPECT_EQ(vault_sync_condition_title(row), c.title);
    }
}

TEST(VaultSyncConditionTexts, UpdatedTextIsTheShortLocalDateAndTime) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", "UTC");
    tzset();
    EXPECT_EQ(vault_sync_updated_text(0), "");
    EXPECT_EQ(vault_sync_updated_text(-5), "");
    EXPECT_EQ(vault_sync_updated_text(1700000000), "11/14/23 10:13 PM");
    if (saved.isNull()) {
        qunsetenv("TZ");
    } else {
        qputenv("TZ", saved);
    }
    tzset();
    QLocale::setDefault(QLocale::c());
}

TEST(VaultSyncConditionModel, RolesAndFailureCount) {
    VaultSyncConditionListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    DesktopVaultSyncCondition shouting = condition("c1", "FAILURE", "q1");
    shouting.updated_at = 0;
    model.set_conditions({shouting, condition("c2", "failure", ""), condition("c3", "failure", "q1"),
                          condition("c4", "Failure", "q1"), condition("c5", "warning", "q2"),
                          condition("c6", "", "q3"), condition("c7", "failure", "q4")});
    using M = VaultSyncConditionListModel;
    EXPECT_EQ(model.data(model.index(0), M::SeverityRole).toString(), "FAILURE");
    EXPECT_EQ(model.data(model.index(0), M::SeverityTextRole).toString(), "Failure");
    EXPECT_TRUE(model.data(model.index(0), M::RetryableRole).toBool());
    EXPECT_FALSE(model.data(model.index(1), M::RetryableRole).toBool());
    EXPECT_FALSE(model.data(model.index(4), M::RetryableRole).toBool());
    EXPECT_FALSE(model.data(model.index(5), M::RetryableRole).toBool());
    EXPECT_EQ(model.data(model.index(5), M::SeverityTextRole).toString(), "Review");
    EXPECT_EQ(model.data(model.index(0), M::UpdatedAtRole), QVariant(qlonglong(0)));
    EXPECT_EQ(model.data(model.index(0), M::UpdatedTextRole).toString(), "");
    EXPECT_EQ(model.count_failures(), 2);
}

TEST(VaultSyncConditionModel, SameIdsAnnounceOneRangeElseReset) {
    VaultSyncConditionListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    ModelSignals signals_(&model);
    std::vector<DesktopVaultSyncCondition> rows;
    for (int i = 0; i < 7; ++i) {
        rows.push_back(condition(QStringLiteral("c%1").arg(i)));
    }
    model.set_conditions(rows);
    EXPECT_EQ(signals_.resets, 1);
    signals_.clear();
    model.set_conditions(rows);
    EXPECT_TRUE(signals_.quiet());

    std::vector<DesktopVaultSyncCondition> changed = rows;
    changed[2].message = "Disk full";
    changed[5].resolved_at = 9;
    model.set_conditions(changed);
    EXPECT_EQ(signals_.resets, 0);
    ASSERT_EQ(signals_.changes.size(), 1U);
    EXPECT_EQ(signals_.changes[0].first, 2);
    EXPECT_EQ(signals_.changes[0].last, 5);
    EXPECT_TRUE(signals_.changes[0].roles.isEmpty());
    EXPECT_EQ(model.data(model.index(2), VaultSyncConditionListModel::MessageRole).toString(), "Disk full");

    struct Case {
        const char* name;
        std::vector<DesktopVaultSyncCondition> next;
    };
    std::vector<DesktopVaultSyncCondition> swapped = changed;
    std::swap(swapped[0], swapped[1]);
    std::vector<DesktopVaultSyncCondition> longer = changed;
    longer.push_back(condition("c9"));
    std::vector<DesktopVaultSyncCondition> shorter(changed.begin(), changed.end() - 1);
    for (const Case& c : std::vector<Case>{{"swapped", swapped}, {"one more", longer}, {"one fewer", shorter},
                                            {"empty", {}}}) {
        SCOPED_TRACE(c.name);
        model.set_conditions(changed);
        signals_.clear();
        model.set_conditions(c.next);
        EXPECT_EQ(signals_.resets, 1);
        EXPECT_TRUE(signals_.changes.empty());
        EXPECT_EQ(model.rowCount(), static_cast<int>(c.next.size()));
    }
}

} // namespace
