#pragma once

// The team lists of the desktop screens: the workspaces (with the selected one marked), the members
// of the active team and the three lists of the team Vault access editor, of which the access
// grants show only those of the selected Vault. Every replacement resets its model. GUI thread only.

#include "desktop_client/teams/teams_types.h"

#include <QAbstractListModel>
#include <QString>

#include <vector>

class TeamWorkspaceListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        WorkspaceIdRole = Qt::UserRole + 1,
        NameRole,
        RoleNameRole,
        RoleLabelRole,
        KindRole,
        PrivateWorkspaceRole,
        SelectedRole,
        RemoteAccessRole,
        AccessReadyRole,
        AccessLabelRole,
        HomeVerticalRole,
        HomeVerticalDisplayNameRole,
        CurrentVerticalRole,
        OpenUrlRole,
        OwnerEmailRole,
        CanManageTeamRole,
        CanManageTeamMembersRole,
        CanCreateTeamVaultRole,
        CanLeaveTeamRole,
        CanDeleteTeamRole,
    };
    Q_ENUM(Role)

    explicit TeamWorkspaceListModel(QObject* parent = nullptr);
    ~TeamWorkspaceListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_workspaces(std::vector<zorvan::desktop::teams::TeamWorkspace> workspaces);
    // Trimmed; survives replacements of the rows.
    void set_selected_workspace_id(const QString& id);
    // Trimmed, exact match; valid until the rows are next replaced.
    const zorvan::desktop::teams::TeamWorkspace* find_workspace(const QString& id) const;

    const std::vector<zorvan::desktop::teams::TeamWorkspace>& rows() const { return rows_; }

private:
    std::vector<zorvan::desktop::teams::TeamWorkspace> rows_;
    QString selected_workspace_id_;
};

class TeamMemberListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        MemberIdRole = Qt::UserRole + 1,
        EmailRole,
        RoleNameRole,
        RoleLabelRole,
        StatusRole,
        StatusLabelRole,
        TeamOwnerRole,
        SelfRole,
        CanEditRoleRole,
        CanRemoveRole,
    };
    Q_ENUM(Role)

    explicit TeamMemberListModel(QObject* parent = nullptr);
    ~TeamMemberListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_members(std::vector<zorvan::desktop::teams::TeamMember> members);
    const zorvan::desktop::teams::TeamMember* find_member(const QString& id) const;

    const std::vector<zorvan::desktop::teams::TeamMember>& rows() const { return rows_; }

private:
    std::vector<zorvan::desktop::teams::TeamMember> rows_;
};

class TeamVaultAccessVaultListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        VaultIdRole = Qt::UserRole + 1,
        NameRole,
    };
    Q_ENUM(Role)

    explicit TeamVaultAccessVaultListModel(QObject* parent = nullptr);
    ~TeamVaultAccessVaultListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_vaults(std::vector<zorvan::desktop::teams::TeamVaultAccessVault> vaults);
    const zorvan::desktop::teams::TeamVaultAccessVault* find_vault(const QString& id) const;

    const std::vector<zorvan::desktop::teams::TeamVaultAccessVault>& rows() const { return rows_; }

private:
    std::vector<zorvan::desktop::teams::TeamVaultAccessVault> rows_;
};

class TeamVaultAccessMemberListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        MemberIdRole = Qt::UserRole + 1,
        EmailRole,
        StatusRole,
        StatusLabelRole,
        TeamRoleRole,
        TeamOwnerRole,
        HasVaultKeyMaterialRole,
        EligibleForGrantRole,
    };
    Q_ENUM(Role)

    explicit TeamVaultAccessMemberListModel(QObject* parent = nullptr);
    ~TeamVaultAccessMemberListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_members(std::vector<zorvan::desktop::teams::TeamVaultAccessMember> members);
    const zorvan::desktop::teams::TeamVaultAccessMember* find_member(const QString& id) const;

    const std::vector<zorvan::desktop::teams::TeamVaultAccessMember>& rows() const { return rows_; }

private:
    std::vector<zorvan::desktop::teams::TeamVaultAccessMember> rows_;
};

// Shows only the grants of the Vault named by the filter; none while no Vault is selected.
class TeamVaultAccessEntryListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        VaultIdRole = Qt::UserRole + 1,
        VaultNameRole,
        MemberIdRole,
        MemberEmailRole,
        MemberStatusRole,
        MemberStatusLabelRole,
        TeamRoleRole,
        PermissionRole,
        PermissionLabelRole,
        HasTmkGrantRole,
        CanModifyRole,
    };
    Q_ENUM(Role)

    explicit TeamVaultAccessEntryListModel(QObject* parent = nullptr);
    ~TeamVaultAccessEntryListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // All grants; the filter stays.
    void set_entries(std::vector<zorvan::desktop::teams::TeamVaultAccessEntry> entries);
    // The selected Vault id, trimmed.
    void set_filter(const QString& vault_id);

    const QString& filter() const { return filter_; }
    const std::vector<zorvan::desktop::teams::TeamVaultAccessEntry>& entries() const { return entries_; }
    const std::vector<zorvan::desktop::teams::TeamVaultAccessEntry>& visible_entries() const { return visible_; }

private:
    void rebuild_visible();

    std::vector<zorvan::desktop::teams::TeamVaultAccessEntry> entries_;
    std::vector<zorvan::desktop::teams::TeamVaultAccessEntry> visible_;
    QString filter_;
};
