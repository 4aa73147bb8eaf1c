#include "desktop_app/desktop_vault_model.h"

#include "desktop_app/desktop_list_model_roles.h"
#include "desktop_app/desktop_transfer_format.h"

#include <QJsonObject>
#include <QMetaEnum>
#include <QStringList>

using zorvan::desktop::vault::VaultActivityEvent;
using zorvan::desktop::vault::VaultEntry;
using zorvan::desktop::vault::VaultIntake;
using zorvan::desktop::vault::VaultIntakeSettings;
using zorvan::desktop::vault::VaultShareLink;
using zorvan::desktop::vault::VaultWorkspace;

namespace {

const QString kPartSeparator = QStringLiteral(" - ");

template <typename Row>
const Row* row_at(const std::vector<Row>& rows, const QModelIndex& index) {
    if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) {
        return nullptr;
    }
    return &rows[static_cast<std::size_t>(index.row())];
}

template <typename Row>
const Row* find_by(const std::vector<Row>& rows, const QString& id, QString Row::*field) {
    const QString wanted = id.trimmed();
    for (const Row& row : rows) {
        if (row.*field == wanted) {
            return &row;
        }
    }
    return nullptr;
}

// Equal when every record writes the same JSON object, so nothing any role shows can differ.
template <typename Row, typename Writer>
bool same_rows(const std::vector<Row>& current, const std::vector<Row>& incoming, Writer to_json) {
    if (current.size() != incoming.size()) {
        return false;
    }
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (to_json(current[i]) != to_json(incoming[i])) {
            return false;
        }
    }
    return true;
}

QString text_or(const QString& text, const QString& fallback) {
    return text.isEmpty() ? fallback : text;
}

} // namespace

QString vault_workspace_detail_text(const VaultWorkspace& workspace) {
    if (!workspace.scope_label.isEmpty() && !workspace.secondary.isEmpty()) {
        return QStringLiteral("%1 - %2").arg(workspace.scope_label, workspace.secondary);
    }
    if (!workspace.scope_label.isEmpty()) {
        return workspace.scope_label;
    }
    if (!workspace.secondary.isEmpty()) {
        return workspace.secondary;
    }
    return workspace.is_shared_scope ? QObject::tr("Shared folder") : QObject::tr("Vault workspace");
}

QString vault_workspace_storage_text(const VaultWorkspace& workspace) {
    return text_or(workspace.storage_workspace_current_size_label, workspace.storage_current_size_label);
}

QString vault_entry_detail_text(const VaultEntry& entry) {
    QStringList parts;
    if (entry.is_pending_delete) {
        parts << QObject::tr("Pending delete");
    }
    if (entry.is_vault_intake_upload) {
        parts << QObject::tr("Public intake");
    }
    const bool folder = entry.type == QLatin1String("folder");
    QString note = entry.note.trimmed();
    if (folder && note == QLatin1String("inode/directory")) {
        note.clear();
    }
    if (!note.isEmpty()) {
        parts << note;
    } else if (folder) {
        parts << text_or(entry.type_label.trimmed(), QObject::tr("Folder"));
    }
    if (!entry.version_label.isEmpty() && entry.version_label != QLatin1String("-")) {
        parts << entry.version_label;
    }
    if (!entry.updated_label.isEmpty()) {
        parts << entry.updated_label;
    }
    return parts.join(kPartSeparator);
}

QString vault_activity_detail_text(const VaultActivityEvent& event) {
    QStringList parts;
    if (!event.user_email.isEmpty()) {
        parts << event.user_email;
    }
    if (!event.object_kind.isEmpty()) {
        parts << event.object_kind;
    }
    if (event.bytes_delta != 0) {
        parts << vault_bytes_delta_text(event.bytes_delta);
    }
    return parts.join(kPartSeparator);
}

QString vault_bytes_delta_text(std::int64_t bytes_delta) {
    if (bytes_delta == 0) {
        return QStringLiteral("0 B");
    }
    // The magnitude as a double: the most negative count has no positive 64-bit twin.
    const double magnitude = bytes_delta < 0 ? -static_cast<double>(bytes_delta) : static_cast<double>(bytes_delta);
    return QStringLiteral("%1%2").arg(bytes_delta > 0 ? QStringLiteral("+") : QStringLiteral("-"),
                                      format_byte_size(magnitude, 1));
}

QString vault_intake_settings_detail_text(const VaultIntakeSettings& settings) {
    QStringList parts;
    if (settings.require_sender_note) {
        parts << QObject::tr("Sender note required");
    }
    if (settings.require_access_code) {
        parts << (settings.access_code_configured ? QObject::tr("Access code configured")
                                                  : QObject::tr("Access code required"));
    }
    if (settings.require_human_verification) {
        parts << QObject::tr("Human verification");
    }
    if (settings.auto_expire) {
        parts << (settings.expire_after_days < 1
                      ? QObject::tr("Auto expire")
                      : QObject::tr("Expires after %1 days").arg(settings.expire_after_days));
    }
    if (settings.notify_on_upload) {
        parts << QObject::tr("Notifications enabled");
    }
    if (settings.allow_directory_uploads) {
        parts << QObject::tr("Directory uploads");
    }
    if (settings.max_upload_size_bytes.has_value() && *settings.max_upload_size_bytes > 0) {
        parts << QObject::tr("Max %1").arg(format_byte_size(static_cast<double>(*settings.max_upload_size_bytes), 1));
    }
    return parts.join(kPartSeparator);
}

QList<int> vault_workspace_changed_roles(const VaultWorkspace& before, const VaultWorkspace& after) {
    using R = VaultWorkspaceListModel;
    QList<int> roles;
    const auto note = [&roles](bool differs, int role) {
        if (differs) {
            roles << role;
        }
    };
    note(before.vault_id != after.vault_id, R::VaultIdRole);
    note(before.name != after.name, R::NameRole);
    note(vault_workspace_detail_text(before) != vault_workspace_detail_text(after), R::DetailRole);
    note(before.kind_label != after.kind_label, R::KindLabelRole);
    note(before.scope_label != after.scope_label, R::ScopeLabelRole);
    note(before.secondary != after.secondary, R::SecondaryRole);
    note(before.team_id != after.team_id, R::TeamIdRole);
    note(before.is_shared_scope != after.is_shared_scope, R::SharedScopeRole);
    note(before.is_vault_intake != after.is_vault_intake, R::VaultIntakeRole);
    note(before.can_write != after.can_write, R::CanWriteRole);
    note(vault_workspace_storage_text(before) != vault_workspace_storage_text(after), R::StorageTextRole);
    return roles;
}

VaultWorkspaceListModel::VaultWorkspaceListModel(QObject* parent) : QAbstractListModel(parent) {}
VaultWorkspaceListModel::~VaultWorkspaceListModel() = default;

int VaultWorkspaceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant VaultWorkspaceListModel::data(const QModelIndex& index, int role) const {
    const VaultWorkspace* row = row_at(rows_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case WorkspaceIdRole: return row->workspace_id;
    case VaultIdRole: return row->vault_id;
    case NameRole: return row->name;
    case DetailRole: return vault_workspace_detail_text(*row);
    case KindLabelRole: return row->kind_label;
    case ScopeLabelRole: return row->scope_label;
    case SecondaryRole: return row->secondary;
    case TeamIdRole: return row->team_id;
    case SelectedRole: return row->workspace_id == selected_workspace_id_;
    case SharedScopeRole: return row->is_shared_scope;
    case VaultIntakeRole: return row->is_vault_intake;
    case CanWriteRole: return row->can_write;
    case StorageTextRole: return vault_workspace_storage_text(*row);
    default: return {};
    }
}

QHash<int, QByteArray> VaultWorkspaceListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void VaultWorkspaceListModel::set_workspaces(std::vector<VaultWorkspace> workspaces) {
    if (same_rows(rows_, workspaces, zorvan::desktop::vault::vault_workspace_to_json)) {
        return;
    }
    bool same_ids = workspaces.size() == rows_.size();
    for (std::size_t i = 0; same_ids && i < rows_.size(); ++i) {
        same_ids = rows_[i].workspace_id == workspaces[i].workspace_id;
    }
    if (!same_ids) {
        beginResetModel();
        rows_ = std::move(workspaces);
        endResetModel();
        return;
    }
    std::vector<std::pair<int, QList<int>>> changed;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        QList<int> roles = vault_workspace_changed_roles(rows_[i], workspaces[i]);
        if (!roles.isEmpty()) {
            changed.emplace_back(static_cast<int>(i), std::move(roles));
        }
    }
    rows_ = std::move(workspaces);
    for (const auto& [row, roles] : changed) {
        emit dataChanged(index(row), index(row), roles);
    }
}

void VaultWorkspaceListModel::set_selected_workspace_id(const QString& id) {
    const QString trimmed = id.trimmed();
    if (trimmed == selected_workspace_id_) {
        return;
    }
    selected_workspace_id_ = trimmed;
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {SelectedRole});
    }
}

const VaultWorkspace* VaultWorkspaceListModel::find_workspace(const QString& id) const {
    return find_by(rows_, id, &VaultWorkspace::workspace_id);
}

VaultEntryListModel::VaultEntryListModel(QObject* parent) : QAbstractListModel(parent) {}
VaultEntryListModel::~VaultEntryListModel() = default;

int VaultEntryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant VaultEntryListModel::data(const QModelIndex& index, int role) const {
    const VaultEntry* row = row_at(rows_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case ObjectIdRole: return row->object_id;
    case NameRole: return text_or(row->name, tr("Encrypted object"));
    case TypeRole: return row->type;
    case TypeLabelRole: return row->type_label;
    case DetailRole: return vault_entry_detail_text(*row);
    case UpdatedLabelRole: return row->updated_label;
    case VersionLabelRole: return row->version_label;
    case FolderRole: return row->type == QLatin1String("folder");
    case FileRole: return row->type == QLatin1String("file");
    case MetadataAvailableRole: return row->metadata_available;
    case SelectedRole: return row->object_id == selected_object_id_;
    case PendingDeleteRole: return row->is_pending_delete;
    case ParentObjectIdRole: return row->parent_object_id;
    case MetadataGenerationRole: return static_cast<int>(row->encrypted_metadata.metadata_generation);
    case VaultIntakeUploadRole: return row->is_vault_intake_upload;
    case CheckedRole: return checked_object_ids_.contains(row->object_id);
    default: return {};
    }
}

QHash<int, QByteArray> VaultEntryListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void VaultEntryListModel::set_entries(std::vector<VaultEntry> entries) {
    if (same_rows(rows_, entries, zorvan::desktop::vault::vault_entry_to_json)) {
        return;
    }
    beginResetModel();
    rows_ = std::move(entries);
    endResetModel();
}

void VaultEntryListModel::set_selected_object_id(const QString& id) {
    const QString trimmed = id.trimmed();
    if (trimmed == selected_object_id_) {
        return;
    }
    selected_object_id_ = trimmed;
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {SelectedRole});
    }
}

void VaultEntryListModel::set_checked_object_ids(const QSet<QString>& ids) {
    QSet<QString> cleaned;
    for (const QString& id : ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty()) {
            cleaned.insert(trimmed);
        }
    }
    if (cleaned == checked_object_ids_) {
        return;
    }
    checked_object_ids_ = std::move(cleaned);
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {CheckedRole});
    }
}

const VaultEntry* VaultEntryListModel::find_entry(const QString& id) const {
    return find_by(rows_, id, &VaultEntry::object_id);
}

VaultShareLinkListModel::VaultShareLinkListModel(QObject* parent) : QAbstractListModel(parent) {}
VaultShareLinkListModel::~VaultShareLinkListModel() = default;

int VaultShareLinkListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant VaultShareLinkListModel::data(const QModelIndex& index, int role) const {
    const VaultShareLink* row = row_at(rows_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case ShareLinkIdRole: return row->id;
    case TargetObjectIdRole: return row->target_object_id;
    case TargetNameRole: return text_or(row->target_name, tr("Shared object"));
    case TargetTypeRole: return row->target_type;
    case TargetPathRole: return row->target_path;
    case StatusRole: return text_or(row->status, row->is_active ? tr("Active") : tr("Inactive"));
    case CreatedAtRole: return row->created_at;
    case ExpiresAtRole: return text_or(row->expires_at, tr("Never"));
    case ObjectCountRole: return static_cast<int>(row->object_count);
    case DownloadCountRole: return static_cast<int>(row->download_count);
    case MaxDownloadsRole: return static_cast<int>(row->max_downloads);
    case CanRevokeRole: return row->can_revoke;
    case ActiveRole: return row->is_active;
    default: return {};
    }
}

QHash<int, QByteArray> VaultShareLinkListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void VaultShareLinkListModel::set_links(std::vector<VaultShareLink> links) {
    if (same_rows(rows_, links, zorvan::desktop::vault::vault_share_link_to_json)) {
        return;
    }
    beginResetModel();
    rows_ = std::move(links);
    endResetModel();
}

const VaultShareLink* VaultShareLinkListModel::find_link(const QString& id) const {
    return find_by(rows_, id, &VaultShareLink::id);
}

VaultActivityListModel::VaultActivityListModel(QObject* parent) : QAbstractListModel(parent) {}
VaultActivityListModel::~VaultActivityListModel() = default;

int VaultActivityListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant VaultActivityListModel::data(const QModelIndex& index, int role) const {
    const VaultActivityEvent* row = row_at(rows_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case ActivityIdRole: return row->id;
    case TitleRole: return text_or(row->title, tr("Vault activity"));
    case BodyRole: return row->body;
    case WhenRole: return row->when;
    case UserEmailRole: return row->user_email;
    case ObjectKindRole: return row->object_kind;
    case BytesDeltaTextRole: return vault_bytes_delta_text(row->bytes_delta);
    case TransferActivityRole: return row->is_transfer_activity;
    case TargetNameRole: return row->display_target_name;
    case DetailRole: return vault_activity_detail_text(*row);
    default: return {};
    }
}

QHash<int, QByteArray> VaultActivityListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void VaultActivityListModel::set_events(std::vector<VaultActivityEvent> events) {
    if (same_rows(rows_, events, zorvan::desktop::vault::vault_activity_event_to_json)) {
        return;
    }
    beginResetModel();
    rows_ = std::move(events);
    endResetModel();
}

VaultIntakeListModel::VaultIntakeListModel(QObject* parent) : QAbstractListModel(parent) {}
VaultIntakeListModel::~VaultIntakeListModel() = default;

int VaultIntakeListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant VaultIntakeListModel::data(const QModelIndex& index, int role) const {
    const VaultIntake* row = row_at(rows_, index);
    if (row == nullptr) {
        return {};
    }
    switch (role) {
    case VaultIntakeIdRole: return row->id;
    case NameRole: return text_or(row->name, tr("Vault Intake"));
    case StatusRole: return text_or(row->status, tr("Active"));
    case RouteLabelRole: return row->route_label;
    case MetaLabelRole: return row->meta_label;
    case PublicUrlRole: return row->public_url;
    case InstructionsRole: return row->settings.instructions;
    case DetailRole: return vault_intake_settings_detail_text(row->settings);
    case ActiveRole:
        return row->status.isEmpty() || row->status.compare(QLatin1String("Active"), Qt::CaseInsensitive) == 0;
    default: return {};
    }
}

QHash<int, QByteArray> VaultIntakeListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void VaultIntakeListModel::set_intakes(std::vector<VaultIntake> intakes) {
    if (same_rows(rows_, intakes, zorvan::desktop::vault::vault_intake_to_json)) {
        return;
    }
    beginResetModel();
    rows_ = std::move(intakes);
    endResetModel();
}

const VaultIntake* VaultIntakeListModel::find_intake(const QString& id) const {
    return find_by(rows_, id, &VaultIntake::id);
}
