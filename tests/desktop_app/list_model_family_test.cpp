#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QMetaEnum>
#include <QMetaType>

#include <functional>
#include <memory>

#include "desktop_app/desktop_relay_model.h"
#include "desktop_app/desktop_team_model.h"
#include "desktop_app/desktop_transfer_queue_model.h"
#include "desktop_app/desktop_vault_model.h"
#include "desktop_app/desktop_vault_sync_condition_model.h"
#include "list_model_test_support.h"

namespace {

using namespace zorvan::desktop;

struct FamilyCase {
    const char* name;
    int role_count;
    QByteArray role_type_name;
    QMetaType class_type;
    // A model of the class holding one row.
    std::function<std::unique_ptr<QAbstractListModel>()> make_with_one_row;
};

template <typename Model>
QByteArray role_type_name() {
    return QByteArray(QMetaType::fromType<typename Model::Role>().name());
}

std::vector<FamilyCase> family_cases() {
    return {
        {"RelayTransferListModel", 38, role_type_name<RelayTransferListModel>(), QMetaType::fromType<RelayTransferListModel>(),
         [] {
             auto model = std::make_unique<RelayTransferListModel>();
             relay::RelayTransferSnapshot row;
             row.transfer_id = "t1";
             model->set_transfers({row});
             return model;
         }},
        {"TransferQueueListModel", 36, role_type_name<TransferQueueListModel>(), QMetaType::fromType<TransferQueueListModel>(),
         [] {
             auto model = std::make_unique<TransferQueueListModel>();
             DesktopTransferQueueRow row;
             row.queue_id = "relay:1";
             model->set_rows({row});
             return model;
         }},
        {"VaultSyncConditionListModel", 16, role_type_name<VaultSyncConditionListModel>(), QMetaType::fromType<VaultSyncConditionListModel>(),
         [] {
             auto model = std::make_unique<VaultSyncConditionListModel>();
             DesktopVaultSyncCondition row;
             row.condition_id = "c1";
             model->set_conditions({row});
             return model;
         }},
        {"TeamWorkspaceListModel", 20, role_type_name<TeamWorkspaceListModel>(), QMetaType::fromType<TeamWorkspaceListModel>(),
         [] {
             auto model = std::make_unique<TeamWorkspaceListModel>();
             model->set_workspaces({teams::TeamWorkspace{}});
             return model;
         }},
        {"TeamMemberListModel", 10, role_type_name<TeamMemberListModel>(), QMetaType::fromType<TeamMemberListModel>(),
         [] {
             auto model = std::make_unique<TeamMemberListModel>();
             model->set_members({teams::TeamMember{}});
             return model;
         }},
        {"TeamVaultAccessVaultListModel", 2, role_type_name<TeamVaultAccessVaultListModel>(), QMetaType::fromType<TeamVaultAccessVaultListModel>(),
         [] {
             auto model = std::make_unique<TeamVaultAccessVaultListModel>();
             model->set_vaults({teams::TeamVaultAccessVault{}});
             return model;
         }},
        {"TeamVaultAccessMemberListModel", 8, role_type_name<TeamVaultAccessMemberListModel>(), QMetaType::fromType<TeamVaultAccessMemberListModel>(),
         [] {
             auto model = std::make_unique<TeamVaultAccessMemberListModel>();
             model->set_members({teams::TeamVaultAccessMember{}});
             return model;
         }},
        {"TeamVaultAccessEntryListModel", 11, role_type_name<TeamVaultAccessEntryListModel>(), QMetaType::fromType<TeamVaultAccessEntryListModel>(),
         [] {
             auto model = std::make_unique<TeamVaultAccessEntryListModel>();
             teams::TeamVaultAccessEntry entry;
             entry.vault_id = "v1";
             model->set_entries({entry});
             model->set_filter("v1");
             return model;
         }},
        {"VaultWorkspaceListModel", 13, role_type_name<VaultWorkspaceListModel>(), QMetaType::fromType<VaultWorkspaceListModel>(),
         [] {
             auto model = std::make_unique<VaultWorkspaceListModel>();
             vault::VaultWorkspace row;
             row.workspace_id = "w1";
             model->set_workspaces({row});
             return model;
         }},
        {"VaultEntryListModel", 16, role_type_name<VaultEntryListModel>(), QMetaType::fromType<VaultEntryListModel>(),
         [] {
             auto model = std::make_unique<VaultEntryListModel>();
             vault::VaultEntry row;
             row.object_id = "o1";
             model->set_entries({row});
             return model;
         }},
        {"VaultShareLinkListModel", 13, role_type_name<VaultShareLinkListModel>(), QMetaType::fromType<VaultShareLinkListModel>(),
         [] {
             auto model = std::make_unique<VaultShareLinkListModel>();
             vault::VaultShareLink row;
             row.id = "s1";
             model->set_links({row});
             return model;
         }},
        {"VaultActivityListModel", 10, role_type_name<VaultActivityListModel>(), QMetaType::fromType<VaultActivityListModel>(),
         [] {
             auto model = std::make_unique<VaultActivityListModel>();
             vault::VaultActivityEvent row;
             row.id = "a1";
             model->set_events({row});
             return model;
         }},
        {"VaultIntakeListModel", 9, role_type_name<VaultIntakeListModel>(), QMetaType::fromType<VaultIntakeListModel>(),
         [] {
             auto model = std::make_unique<VaultIntakeListModel>();
             vault::VaultIntake row;
             row.id = "i1";
             model->set_intakes({row});
             return model;
         }},
    };
}

// The name QML sees, worked out here on its own: the enumerator without "Role", first letter lower.
QByteArray expected_role_name(const QByteArray& class_name, const QByteArray& enumerator) {
    if (class_name == "TeamMemberListModel" && enumerator == "SelfRole") {
        return "selfMember";
    }
    QByteArray name = enumerator.left(enumerator.size() - 4);
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return name;
}

TEST(ListModelFamily, EveryClassHasTheCommonShape) {
    const QMetaObject& base = QAbstractListModel::staticMetaObject;
    for (const FamilyCase& c : family_cases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QAbstractListModel> model = c.make_with_one_row();
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        const QMetaObject* meta = model->metaObject();

        EXPECT_STREQ(meta->className(), c.name);
        EXPECT_EQ(meta->superClass(), &base);
        EXPECT_EQ(meta->methodCount(), base.methodCount());
        EXPECT_EQ(meta->propertyCount(), base.propertyCount());
        EXPECT_EQ(meta->classInfoCount(), base.classInfoCount());
        EXPECT_EQ(meta->constructorCount(), 0);
        ASSERT_EQ(meta->enumeratorCount(), base.enumeratorCount() + 1);
        const QMetaEnum roles = meta->enumerator(meta->enumeratorOffset());
        EXPECT_STREQ(roles.name(), "Role");
        EXPECT_FALSE(roles.isFlag());
        EXPECT_FALSE(roles.isScoped());
        EXPECT_EQ(c.role_type_name, QByteArray(c.name) + "::Role");
        EXPECT_NE(model->qt_metacast(c.name), nullptr);
        EXPECT_STREQ(c.class_type.name(), c.name);
        void* made = c.class_type.create();
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(static_cast<QAbstractListModel*>(made)->rowCount(), 0);
        EXPECT_EQ(static_cast<QAbstractListModel*>(made)->parent(), nullptr);
        c.class_type.destroy(made);

        ASSERT_EQ(roles.keyCount(), c.role_count);
        const QHash<int, QByteArray> names = model->roleNames();
        EXPECT_EQ(names.size(), c.role_count);
        for (int i = 0; i < roles.keyCount(); ++i) {
            const QByteArray key = roles.key(i);
            SCOPED_TRACE(key.constData());
            EXPECT_EQ(roles.value(i), Qt::UserRole + 1 + i);
            EXPECT_TRUE(key.endsWith("Role"));
            EXPECT_EQ(names.value(roles.value(i)), expected_role_name(c.name, key));
            EXPECT_TRUE(model->data(model->index(0), roles.value(i)).isValid());
        }
        for (int qt_role : {int(Qt::DisplayRole), int(Qt::EditRole), int(Qt::DecorationRole), int(Qt::ToolTipRole)}) {
            EXPECT_FALSE(names.contains(qt_role));
        }

        const ForeignIndexMaker foreign;
        const int last_role = Qt::UserRole + c.role_count;
        EXPECT_EQ(model->rowCount(), 1);
        EXPECT_EQ(model->rowCount(model->index(0)), 0);
        EXPECT_FALSE(model->data(QModelIndex(), Qt::UserRole + 1).isValid());
        EXPECT_FALSE(model->data(foreign.at(-1), Qt::UserRole + 1).isValid());
        EXPECT_FALSE(model->data(foreign.at(1), Qt::UserRole + 1).isValid());
        EXPECT_FALSE(model->data(foreign.at(0, -1), Qt::UserRole + 1).isValid());
        EXPECT_TRUE(model->data(foreign.at(0), Qt::UserRole + 1).isValid());
        EXPECT_FALSE(model->data(model->index(0), Qt::DisplayRole).isValid());
        EXPECT_FALSE(model->data(model->index(0), Qt::EditRole).isValid());
        EXPECT_FALSE(model->data(model->index(0), Qt::UserRole).isValid());
        EXPECT_FALSE(model->data(model->index(0), last_role + 1).isValid());
        EXPECT_TRUE(model->data(model->index(0), last_role).isValid());
        // Read-only to QML: no editing through the base class either.
        EXPECT_FALSE(model->setData(model->index(0), QStringLiteral("x"), Qt::UserRole + 1));
    }
}

TEST(ListModelFamily, SpotValuesOfTheRoleTables) {
    EXPECT_EQ(RelayTransferListModel::ActivityTextRole, 294);
    EXPECT_EQ(TransferQueueListModel::FinalizationDetailRole, 292);
    EXPECT_EQ(VaultSyncConditionListModel::RetryableRole, 272);
    EXPECT_EQ(TeamWorkspaceListModel::CanDeleteTeamRole, 276);
    EXPECT_EQ(TeamMemberListModel::SelfRole, 264);
    EXPECT_EQ(TeamVaultAccessEntryListModel::CanModifyRole, 267);
    EXPECT_EQ(VaultEntryListModel::CheckedRole, 272);
    EXPECT_EQ(VaultWorkspaceListModel::StorageTextRole, 269);
    EXPECT_EQ(VaultIntakeListModel::ActiveRole, 265);

    const TeamVaultAccessVaultListModel vaults;
    EXPECT_EQ(vaults.roleNames(), (QHash<int, QByteArray>{{257, "vaultId"}, {258, "name"}}));
    const TeamMemberListModel members;
    EXPECT_EQ(members.roleNames().value(264), "selfMember");
    EXPECT_EQ(members.roleNames().value(265), "canEditRole");
}

TEST(ListModelFamily, FreshModelsAreEmptyAndStayEmptyOnAnEmptyList) {
    TransferQueueListModel queue;
    RelayTransferListModel relay;
    VaultEntryListModel entries;
    VaultSyncConditionListModel conditions;
    ModelSignals queue_signals(&queue);
    ModelSignals relay_signals(&relay);
    ModelSignals entry_signals(&entries);
    ModelSignals condition_signals(&conditions);
    queue.set_rows({});
    relay.set_transfers({});
    entries.set_entries({});
    conditions.set_conditions({});
    EXPECT_EQ(queue.rowCount(), 0);
    EXPECT_EQ(relay.rowCount(), 0);
    EXPECT_EQ(entries.rowCount(), 0);
    EXPECT_EQ(conditions.rowCount(), 0);
    EXPECT_TRUE(queue_signals.quiet());
    EXPECT_TRUE(relay_signals.quiet());
    EXPECT_TRUE(entry_signals.quiet());
    EXPECT_TRUE(condition_signals.quiet());
}

} // namespace
