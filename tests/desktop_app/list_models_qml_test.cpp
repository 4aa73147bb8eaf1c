#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>

#include <functional>
#include <memory>

#include "desktop_app/desktop_relay_model.h"
#include "desktop_app/desktop_team_model.h"
#include "desktop_app/desktop_transfer_queue_model.h"
#include "desktop_app/desktop_vault_model.h"
#include "desktop_app/desktop_vault_sync_condition_model.h"

namespace {

using namespace zorvan::desktop;

// Each class with the role names its screens declare, written out as the screens would, and one
// value read through QML that the test knows beforehand.
struct SceneCase {
    const char* name;
    QString roles;
    std::function<std::unique_ptr<QAbstractListModel>()> make;
    QString known_role;
    QJsonValue known_value;
};

std::vector<SceneCase> scene_cases() {
    return {
        {"RelayTransferListModel",
         "transferId fileName state stateText bytesSent bytesTotal progress shareUrl errorText canCancel active "
         "terminal speedBytesPerSecond speedText etaSeconds etaText bytesText progressText retryCount resumeEligible "
         "transferUrl relayVertical shareExpiresAtText direction directionText localPath clientEncrypted "
         "serverTransferId peerClientKind peerDurableRestartResume bundleChildDetails canResume canCopyShareUrl "
         "queueId transportMode workspaceId cloudDownloadUsed activityText",
         [] {
             auto model = std::make_unique<RelayTransferListModel>();
             relay::RelayTransferSnapshot row;
             row.transfer_id = "t1";
             row.state = relay::RelayTransferState::transferring;
             row.bytes_sent = 512;
             row.bytes_total = 1024;
             row.speed_bytes_per_second = 125000;
             row.eta_seconds = 7.5;
             row.bundle_child_details = QJsonArray{QJsonObject{{"childId", "1"}, {"state", "queued"}}};
             model->set_transfers({row});
             return model;
         },
         "progressText", "50.0%"},
        {"TransferQueueListModel",
         "queueId product productText directionText fileName state stateText bytesDone bytesTotal progress bytesText "
         "progressText speedText etaText errorText detailText batchId active terminal indeterminate canPause "
         "canResume canCancel canClear transportMode transferId workspaceId canCopyShareUrl bundleChildDetails "
         "cloudDownloadUsed activityText activityAnnouncement cloudFinalizing verificationProgress finalizationText "
         "finalizationDetail",
         [] {
             auto model = std::make_unique<TransferQueueListModel>();
             DesktopTransferQueueRow row;
             row.queue_id = "sync:root";
             row.product = "sync";
             row.bytes_done = 3;
             row.bytes_total = 10;
             model->set_rows({row});
             return model;
         },
         "bytesText", "3 of 10 items"},
        {"VaultSyncConditionListModel",
         "conditionId severity severityText category reason title message relativePath localRelativePath localPath "
         "displayName queueId transferId updatedAt updatedText retryable",
         [] {
             auto model = std::make_unique<VaultSyncConditionListModel>();
             DesktopVaultSyncCondition row;
             row.condition_id = "c1";
             row.severity = "failure";
             row.queue_id = "q";
             row.relative_path = "a/b.txt";
             model->set_conditions({row});
             return model;
         },
         "title", "b.txt"},
        {"TeamWorkspaceListModel",
         "workspaceId name roleName roleLabel kind privateWorkspace selected remoteAccess accessReady accessLabel "
         "homeVertical homeVerticalDisplayName currentVertical openUrl ownerEmail canManageTeam canManageTeamMembers "
         "canCreateTeamVault canLeaveTeam canDeleteTeam",
         [] {
             auto model = std::make_unique<TeamWorkspaceListModel>();
             teams::TeamWorkspace row;
             row.workspace_id = "w";
             row.private_workspace = true;
             model->set_workspaces({row});
             model->set_selected_workspace_id("w");
             return model;
         },
         "selected", true},
        {"TeamMemberListModel",
         "memberId email roleName roleLabel status statusLabel teamOwner selfMember canEditRole canRemove",
         [] {
             auto model = std::make_unique<TeamMemberListModel>();
             teams::TeamMember row;
             row.is_self = true;
             model->set_members({row});
             return model;
         },
         "selfMember", true},
        {"TeamVaultAccessVaultListModel", "vaultId name",
         [] {
             auto model = std::make_unique<TeamVaultAccessVaultListModel>();
             model->set_vaults({teams::TeamVaultAccessVault{"v", "Finance", "1"}});
             return model;
         },
         "name", "Finance"},
        {"TeamVaultAccessMemberListModel",
         "memberId email status statusLabel teamRole teamOwner hasVaultKeyMaterial eligibleForGrant",
         [] {
             auto model = std::make_unique<TeamVaultAccessMemberListModel>();
             teams::TeamVaultAccessMember row;
             row.has_vault_key_material = true;
             model->set_members({row});
             return model;
         },
         "eligibleForGrant", true},
        {"TeamVaultAccessEntryListModel",
         "vaultId vaultName memberId memberEmail memberStatus memberStatusLabel teamRole permission permissionLabel "
         "hasTmkGrant canModify",
         [] {
             auto model = std::make_unique<TeamVaultAccessEntryListModel>();
             teams::TeamVaultAccessEntry row;
             row.vault_id = "v";
             row.member_status = "active";
             model->set_entries({row});
             model->set_filter("v");
             return model;
         },
         "memberStatusLabel", "Active"},
        {"VaultWorkspaceListModel",
         "workspaceId vaultId name detail kindLabel scopeLabel secondary teamId selected sharedScope vaultIntake "
         "canWrite storageText",
         [] {
             auto model = std::make_unique<VaultWorkspaceListModel>();
             vault::VaultWorkspace row;
             row.workspace_id = "w";
             model->set_workspaces({row});
             return model;
         },
         "detail", "Vault workspace"},
        {"VaultEntryListModel",
         "objectId name type typeLabel detail updatedLabel versionLabel folder file metadataAvailable selected "
         "pendingDelete parentObjectId metadataGeneration vaultIntakeUpload checked",
         [] {
             auto model = std::make_unique<VaultEntryListModel>();
             vault::VaultEntry row;
             row.object_id = "o";
             row.type = "folder";
             model->set_entries({row});
             model->set_checked_object_ids({"o"});
             return model;
         },
         "name", "Encrypted object"},
        {"VaultShareLinkListModel",
         "shareLinkId targetObjectId targetName targetType targetPath status createdAt expiresAt objectCount "
         "downloadCount maxDownloads canRevoke active",
         [] {
             auto model = std::make_unique<VaultShareLinkListModel>();
             vault::VaultShareLink row;
             row.id = "s";
             row.max_downloads = 5;
             model->set_links({row});
             return model;
         },
         "maxDownloads", 5},
        {"VaultActivityListModel",
         "activityId title body when userEmail objectKind bytesDeltaText transferActivity targetName detail",
         [] {
             auto model = std::make_unique<VaultActivityListModel>();
             vault::VaultActivityEvent row;
             row.id = "a";
             row.bytes_delta = 1536;
             model->set_events({row});
             return model;
         },
         "bytesDeltaText", "+1.5 KiB"},
        {"VaultIntakeListModel",
         "vaultIntakeId name status routeLabel metaLabel publicUrl instructions detail active",
         [] {
             auto model = std::make_unique<VaultIntakeListModel>();
             vault::VaultIntake row;
             row.id = "i";
             model->set_intakes({row});
             return model;
         },
         "status", "Active"},
    };
}

// A non-visual scene: one delegate per row, every role a required property, the values handed back
// as JSON text.
QByteArray scene_source(const QStringList& roles) {
    QString properties;
    QString object;
    for (const QString& role : roles) {
        properties += QStringLiteral("            required property var %1\n").arg(role);
        object += QStringLiteral("\"%1\": %1, ").arg(role);
    }
    return QStringLiteral("import QtQml\nimport QtQml.Models\n"
                          "QtObject {\n"
                          "    id: root\n"
                          "    property string seen\n"
                          "    property int created\n"
                          "    property Instantiator view: Instantiator {\n"
                          "        model: listModel\n"
                          "        delegate: QtObject {\n%1"
                          "            Component.onCompleted: { root.seen = JSON.stringify({%2}); root.created++ }\n"
                          "        }\n"
                          "    }\n"
                          "}\n")
        .arg(properties, object)
        .toUtf8();
}

TEST(ListModelsInQml, EveryRoleReachesARequiredProperty) {
    for (const SceneCase& c : scene_cases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QAbstractListModel> model = c.make();
        ASSERT_EQ(model->rowCount(), 1);
        const QStringList roles = c.roles.split(' ');
        EXPECT_EQ(roles.size(), model->roleNames().size());

        QQmlEngine engine;
        engine.rootContext()->setContextProperty("listModel", model.get());
        QQmlComponent component(&engine);
        component.setData(scene_source(roles), QUrl("qrc:/scene.qml"));
        std::unique_ptr<QObject> scene(component.create());
        ASSERT_NE(scene, nullptr) << component.errorString().toStdString();
        EXPECT_EQ(scene->property("created").toInt(), 1);

        const QJsonObject seen = QJsonDocument::fromJson(scene->property("seen").toString().toUtf8()).object();
        const QHash<int, QByteArray> names = model->roleNames();
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            const QString name = QString::fromUtf8(it.value());
            SCOPED_TRACE(name.toStdString());
            ASSERT_TRUE(seen.contains(name));
            EXPECT_EQ(seen.value(name), QJsonValue::fromVariant(model->data(model->index(0), it.key())));
        }
        EXPECT_EQ(seen.value(c.known_role), c.known_value);
    }
}

} // namespace
