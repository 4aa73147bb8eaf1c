#pragma once

// The Vault screen's lists: workspaces, browser entries (also the move-destination folders), share
// links, activity and Vault Intakes, with the texts composed for display. An unchanged list reaches
// no view; workspaces whose identities stay announce only their changed roles. GUI thread only.

#include "desktop_client/vault/vault_types.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <vector>

QString vault_workspace_detail_text(const zorvan::desktop::vault::VaultWorkspace& workspace);
QString vault_workspace_storage_text(const zorvan::desktop::vault::VaultWorkspace& workspace);
QString vault_entry_detail_text(const zorvan::desktop::vault::VaultEntry& entry);
QString vault_activity_detail_text(const zorvan::desktop::vault::VaultActivityEvent& event);
QString vault_bytes_delta_text(std::int64_t bytes_delta);
QString vault_intake_settings_detail_text(const zorvan::desktop::vault::VaultIntakeSettings& settings);
// The roles whose shown value differs between two versions of one workspace row.
QList<int> vault_workspace_changed_roles(const zorvan::desktop::vault::VaultWorkspace& before,
                                         const zorvan::desktop::vault::VaultWorkspace& after);

class VaultWorkspaceListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        WorkspaceIdRole = Qt::UserRole + 1,
        VaultIdRole,
        NameRole,
        DetailRole,
        KindLabelRole,
        ScopeLabelRole,
        SecondaryRole,
        TeamIdRole,
        SelectedRole,
        SharedScopeRole,
        VaultIntakeRole,
        CanWriteRole,
        StorageTextRole,
    };
    Q_ENUM(Role)

    explicit VaultWorkspaceListModel(QObject* parent = nullptr);
    ~VaultWorkspaceListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_workspaces(std::vector<zorvan::desktop::vault::VaultWorkspace> workspaces);
    void set_selected_workspace_id(const QString& id);
    const zorvan::desktop::vault::VaultWorkspace* find_workspace(const QString& id) const;

    const std::vector<zorvan::desktop::vault::VaultWorkspace>& rows() const { return rows_; }

private:
    std::vector<zorvan::desktop::vault::VaultWorkspace> rows_;
    QString selected_workspace_id_;
};

class VaultEntryListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        ObjectIdRole = Qt::UserRole + 1,
        NameRole,
        TypeRole,
        TypeLabelRole,
        DetailRole,
        UpdatedLabelRole,
        VersionLabelRole,
        FolderRole,
        FileRole,
        MetadataAvailableRole,
        SelectedRole,
        PendingDeleteRole,
        ParentObjectIdRole,
        MetadataGenerationRole,
        VaultIntakeUploadRole,
        CheckedRole,
    };
    Q_ENUM(Role)

    explicit VaultEntryListModel(QObject* parent = nullptr);
    ~VaultEntryListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_entries(std::vector<zorvan::desktop::vault::VaultEntry> entries);
    void set_selected_object_id(const QString& id);
    void set_checked_object_ids(const QSet<QString>& ids);
    const zorvan::desktop::vault::VaultEntry* find_entry(const QString& id) const;

    const std::vector<zorvan::desktop::vault::VaultEntry>& rows() const { return rows_; }
    const QSet<QString>& checked_object_ids() const { return checked_object_ids_; }

private:
    std::vector<zorvan::desktop::vault::VaultEntry> rows_;
    QString selected_object_id_;
    QSet<QString> checked_object_ids_;
};

class VaultShareLinkListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        ShareLinkIdRole = Qt::UserRole + 1,
        TargetObjectIdRole,
        TargetNameRole,
        TargetTypeRole,
        TargetPathRole,
        StatusRole,
        CreatedAtRole,
        ExpiresAtRole,
        ObjectCountRole,
        DownloadCountRole,
        MaxDownloadsRole,
        CanRevokeRole,
        ActiveRole,
    };
    Q_ENUM(Role)

    explicit VaultShareLinkListModel(QObject* parent = nullptr);
    ~VaultShareLinkListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_links(std::vector<zorvan::desktop::vault::VaultShareLink> links);
    const zorvan::desktop::vault::VaultShareLink* find_link(const QString& id) const;

    const std::vector<zorvan::desktop::vault::VaultShareLink>& rows() const { return rows_; }

private:
    std::vector<zorvan::desktop::vault::VaultShareLink> rows_;
};

class VaultActivityListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        ActivityIdRole = Qt::UserRole + 1,
        TitleRole,
        BodyRole,
        WhenRole,
        UserEmailRole,
        ObjectKindRole,
        BytesDeltaTextRole,
        TransferActivityRole,
        TargetNameRole,
        DetailRole,
    };
    Q_ENUM(Role)

    explicit VaultActivityListModel(QObject* parent = nullptr);
    ~VaultActivityListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_events(std::vector<zorvan::desktop::vault::VaultActivityEvent> events);

    const std::vector<zorvan::desktop::vault::VaultActivityEvent>& rows() const { return rows_; }

private:
    std::vector<zorvan::desktop::vault::VaultActivityEvent> rows_;
};

class VaultIntakeListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        VaultIntakeIdRole = Qt::UserRole + 1,
        NameRole,
        StatusRole,
        RouteLabelRole,
        MetaLabelRole,
        PublicUrlRole,
        InstructionsRole,
        DetailRole,
        ActiveRole,
    };
    Q_ENUM(Role)

    explicit VaultIntakeListModel(QObject* parent = nullptr);
    ~VaultIntakeListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_intakes(std::vector<zorvan::desktop::vault::VaultIntake> intakes);
    const zorvan::desktop::vault::VaultIntake* find_intake(const QString& id) const;

    const std::vector<zorvan::desktop::vault::VaultIntake>& rows() const { return rows_; }

private:
    std::vector<zorvan::desktop::vault::VaultIntake> rows_;
};
