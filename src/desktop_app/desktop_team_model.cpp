#include "desktop_app/desktop_team_model.h"

#include "desktop_app/desktop_list_model_roles.h"

#include <QMetaEnum>

using zorvan::desktop::teams::member_status_label;
using zorvan::desktop::teams::team_role_label;
using zorvan::desktop::teams::TeamMember;
using zorvan::desktop::teams::TeamVaultAccessEntry;
using zorvan::desktop::teams::TeamVaultAccessMember;
using zorvan::desktop::teams::TeamVaultAccessVault;
using zorvan::desktop::teams::TeamWorkspace;

namespace {

template <typename Row>
const Row* row_at(const std::vector<Row>& rows, const QModelIndex& index) {
    if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) {
        return nullptr;
    }
    return &rows[static_cast<std::size_t>(index.row())];
}

template <typename Row, typename Id>
const Row* find_by(const std::vector<Row>& rows, const QString& id, Id Row::*field) {
    const QString wanted = id.trimmed();
    for (const Row& row : rows) {
        if (row.*field == wanted) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

TeamWorkspaceListModel::TeamWorkspaceListModel(QObject* parent) : QAbstractListModel(parent) {}
TeamWorkspaceListModel::~TeamWorkspaceListModel() = default;

int TeamWorkspaceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TeamWorkspaceListModel::data(const QModelIndex& index, int role) const {
    const TeamWorkspace* row = row_at(rows_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case WorkspaceIdRole: return row->workspace_id;
    case NameRole: return row->name;
    case RoleNameRole: return row->role;
    case RoleLabelRole: return team_role_label(row->role, row->is_owner, row->private_workspace);
    case KindRole: return row->private_workspace ? QStringLiteral("private") : QStringLiteral("team");
    case PrivateWorkspaceRole: return row->private_workspace;
    case SelectedRole: return row->workspace_id == selected_workspace_id_;
    case RemoteAccessRole: return row->remote_access;
    case AccessReadyRole: return row->access_ready;
    case AccessLabelRole: return zorvan::desktop::teams::workspace_access_label(*row);
    case HomeVerticalRole: return row->home_vertical;
    case HomeVerticalDisplayNameRole: return row->home_vertical_display_name;
    case CurrentVerticalRole: return row->current_vertical;
    case OpenUrlRole: return row->open_url.isEmpty() ? QString() : row->open_url.toString();
    case OwnerEmailRole: return row->owner_email;
    case CanManageTeamRole: return row->can_manage_team;
    case CanManageTeamMembersRole: return row->can_manage_team_members;
    case CanCreateTeamVaultRole: return row->can_create_team_vault;
    case CanLeaveTeamRole: return row->can_leave_team;
    case CanDeleteTeamRole: return row->can_delete_team;
    default: return {};
    }
}

QHash<int, QByteArray> TeamWorkspaceListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void TeamWorkspaceListModel::set_workspaces(std::vector<TeamWorkspace> workspaces) {
    beginResetModel();
    rows_ = std::move(workspaces);
    endResetModel();
}

void TeamWorkspaceListModel::set_selected_workspace_id(const QString& id) {
    const QString trimmed = id.trimmed();
    if (trimmed == selected_workspace_id_) {
        return;
    }
    selected_workspace_id_ = trimmed;
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {SelectedRole});
    }
}

const TeamWorkspace* TeamWorkspaceListModel::find_workspace(const QString& id) const {
    return find_by(rows_, id, &TeamWorkspace::workspace_id);
}

TeamMemberListModel::TeamMemberListModel(QObject* parent) : QAbstractListModel(parent) {}
TeamMemberListModel::~TeamMemberListModel() = default;

int TeamMemberListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TeamMemberListModel::data(const QModelIndex& index, int role) const {
    const TeamMember* row = row_at(rows_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case MemberIdRole: return row->member_id;
    case EmailRole: return row->email;
    case RoleNameRole: return row->role;
    case RoleLabelRole: return team_role_label(row->role, row->is_team_owner, false);
    case StatusRole: return row->status;
    case StatusLabelRole: return member_status_label(row->status);
    case TeamOwnerRole: return row->is_team_owner;
    case SelfRole: return row->is_self;
    case CanEditRoleRole: return row->can_edit_role;
    case CanRemoveRole: return row->can_remove;
    default: return {};
    }
}

QHash<int, QByteArray> TeamMemberListModel::roleNames() const {
    QHash<int, QByteArray> names = list_model_role_names(QMetaEnum::fromType<Role>());
    // The one name not derived from its enumerator: the screens read it as "selfMember".
    names.insert(SelfRole, QByteArrayLiteral("selfMember"));
    return names;
}

void TeamMemberListModel::set_members(std::vector<TeamMember> members) {
    beginResetModel();
    rows_ = std::move(members);
    endResetModel();
}

const TeamMember* TeamMemberListModel::find_member(const QString& id) const {
    return find_by(rows_, id, &TeamMember::member_id);
}

TeamVaultAccessVaultListModel::TeamVaultAccessVaultListModel(QObject* parent) : QAbstractListModel(parent) {}
TeamVaultAccessVaultListModel::~TeamVaultAccessVaultListModel() = default;

int TeamVaultAccessVaultListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TeamVaultAccessVaultListModel::data(const QModelIndex& index, int role) const {
    const TeamVaultAccessVault* row = row_at(rows_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case VaultIdRole: return row->vault_id;
    case NameRole: return row->name;
    default: return {};
    }
}

QHash<int, QByteArray> TeamVaultAccessVaultListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void TeamVaultAccessVaultListModel::set_vaults(std::vector<TeamVaultAccessVault> vaults) {
    beginResetModel();
    rows_ = std::move(vaults);
    endResetModel();
}

const TeamVaultAccessVault* TeamVaultAccessVaultListModel::find_vault(const QString& id) const {
    return find_by(rows_, id, &TeamVaultAccessVault::vault_id);
}

TeamVaultAccessMemberListModel::TeamVaultAccessMemberListModel(QObject* parent) : QAbstractListModel(parent) {}
TeamVaultAccessMemberListModel::~TeamVaultAccessMemberListModel() = default;

int TeamVaultAccessMemberListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TeamVaultAccessMemberListModel::data(const QModelIndex& index, int role) const {
    const TeamVaultAccessMember* row = row_at(rows_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case MemberIdRole: return row->member_id;
    case EmailRole: return row->email;
    case StatusRole: return row->status;
    case StatusLabelRole: return member_status_label(row->status);
    case TeamRoleRole: return row->team_role;
    case TeamOwnerRole: return row->is_team_owner;
    case HasVaultKeyMaterialRole: return row->has_vault_key_material;
    case EligibleForGrantRole: return !row->is_team_owner && row->has_vault_key_material;
    default: return {};
    }
}

QHash<int, QByteArray> TeamVaultAccessMemberListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void TeamVaultAccessMemberListModel::set_members(std::vector<TeamVaultAccessMember> members) {
    beginResetModel();
    rows_ = std::move(members);
    endResetModel();
}

const TeamVaultAccessMember* TeamVaultAccessMemberListModel::find_member(const QString& id) const {
    return find_by(rows_, id, &TeamVaultAccessMember::member_id);
}

TeamVaultAccessEntryListModel::TeamVaultAccessEntryListModel(QObject* parent) : QAbstractListModel(parent) {}
TeamVaultAccessEntryListModel::~TeamVaultAccessEntryListModel() = default;

int TeamVaultAccessEntryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(visible_.size());
}

QVariant TeamVaultAccessEntryListModel::data(const QModelIndex& index, int role) const {
    const TeamVaultAccessEntry* row = row_at(visible_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case VaultIdRole: return row->vault_id;
    case VaultNameRole: return row->vault_name;
    case MemberIdRole: return row->member_id;
    case MemberEmailRole: return row->member_email;
    case MemberStatusRole: return row->member_status;
    case MemberStatusLabelRole: return member_status_label(row->member_status);
    case TeamRoleRole: return row->team_role;
    case PermissionRole: return row->permission;
    case PermissionLabelRole: return row->permission_label;
    case HasTmkGrantRole: return row->has_tmk_grant;
    case CanModifyRole: return row->can_modify;
    default: return {};
    }
}

QHash<int, QByteArray> TeamVaultAccessEntryListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void TeamVaultAccessEntryListModel::set_entries(std::vector<TeamVaultAccessEntry> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    rebuild_visible();
    endResetModel();
}

void TeamVaultAccessEntryListModel::set_filter(const QString& vault_id) {
    const QString trimmed = vault_id.trimmed();
    if (trimmed == filter_) {
        return;
    }
    beginResetModel();
    filter_ = trimmed;
    rebuild_visible();
    endResetModel();
}

void TeamVaultAccessEntryListModel::rebuild_visible() {
    visible_.clear();
    if (filter_.isEmpty()) {
        return;
    }
    for (const TeamVaultAccessEntry& entry : entries_) {
        if (entry.vault_id == filter_) {
            visible_.push_back(entry);
        }
    }
}
