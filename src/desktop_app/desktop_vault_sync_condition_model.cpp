#include "desktop_app/desktop_vault_sync_condition_model.h"

#include "desktop_app/desktop_list_model_roles.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QMetaEnum>
#include <QSet>

using zorvan::desktop::DesktopVaultSyncCondition;

namespace {

bool is_failure(const QString& severity) {
    return severity.compare(QLatin1String("failure"), Qt::CaseInsensitive) == 0;
}

// Only "/" separates: these are Vault-side paths.
QString path_last_segment(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

QString vault_sync_severity_text(const QString& severity) {
    const QString lowered = severity.toLower();
    if (lowered == QLatin1String("failure")) {
        return QObject::tr("Failure");
    }
    if (lowered == QLatin1String("warning")) {
        return QObject::tr("Warning");
    }
    if (lowered == QLatin1String("skipped")) {
        return QObject::tr("Skipped");
    }
    return QObject::tr("Review");
}

QString vault_sync_condition_title(const DesktopVaultSyncCondition& condition) {
    if (!condition.display_name.isEmpty()) {
        return condition.display_name;
    }
    if (!condition.relative_path.isEmpty()) {
        return path_last_segment(condition.relative_path);
    }
    if (!condition.local_relative_path.isEmpty()) {
        return path_last_segment(condition.local_relative_path);
    }
    if (!condition.local_path.isEmpty()) {
        return QFileInfo(condition.local_path).fileName();
    }
    if (!condition.object_fingerprint.isEmpty()) {
        return QObject::tr("Vault item %1").arg(condition.object_fingerprint);
    }
    return QObject::tr("Vault Sync item");
}

QString vault_sync_updated_text(std::int64_t updated_at) {
    if (updated_at <= 0) {
        return QString();
    }
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(updated_at, Qt::UTC).toLocalTime();
    if (!moment.isValid()) {
        return QString();
    }
    return QLocale().toString(moment, QLocale::ShortFormat);
}

bool same_vault_sync_condition(const DesktopVaultSyncCondition& a, const DesktopVaultSyncCondition& b) {
    return a.condition_id == b.condition_id && a.sync_root_id == b.sync_root_id && a.workspace_id == b.workspace_id &&
           a.vault_id == b.vault_id && a.severity == b.severity && a.category == b.category && a.reason == b.reason &&
           a.relative_path == b.relative_path && a.local_relative_path == b.local_relative_path &&
           a.local_path == b.local_path && a.display_name == b.display_name && a.message == b.message &&
           a.queue_id == b.queue_id && a.transfer_id == b.transfer_id &&
           a.object_fingerprint == b.object_fingerprint && a.created_at == b.created_at &&
           a.updated_at == b.updated_at && a.resolved_at == b.resolved_at;
}

VaultSyncConditionListModel::VaultSyncConditionListModel(QObject* parent) : QAbstractListModel(parent) {}
VaultSyncConditionListModel::~VaultSyncConditionListModel() = default;

int VaultSyncConditionListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant VaultSyncConditionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
        return {};
    }
    const DesktopVaultSyncCondition& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case ConditionIdRole: return row.condition_id;
    case SeverityRole: return row.severity;
    case SeverityTextRole: return vault_sync_severity_text(row.severity);
    case CategoryRole: return row.category;
    case ReasonRole: return row.reason;
    case TitleRole: return vault_sync_condition_title(row);
    case MessageRole: return row.message;
    case RelativePathRole: return row.relative_path;
    case LocalRelativePathRole: return row.local_relative_path;
    case LocalPathRole: return row.local_path;
    case DisplayNameRole: return row.display_name;
    case QueueIdRole: return row.queue_id;
    case TransferIdRole: return row.transfer_id;
    case UpdatedAtRole: return static_cast<qlonglong>(row.updated_at);
    case UpdatedTextRole: return vault_sync_updated_text(row.updated_at);
    case RetryableRole: return is_failure(row.severity) && !row.queue_id.isEmpty();
    default: return {};
    }
}

QHash<int, QByteArray> VaultSyncConditionListModel::roleNames() const {
    return list_model_role_names(QMetaEnum::fromType<Role>());
}

void VaultSyncConditionListModel::set_conditions(std::vector<DesktopVaultSyncCondition> conditions) {
    bool same_ids = conditions.size() == rows_.size();
    for (std::size_t i = 0; same_ids && i < rows_.size(); ++i) {
        same_ids = rows_[i].condition_id == conditions[i].condition_id;
    }
    if (!same_ids) {
        beginResetModel();
        rows_ = std::move(conditions);
        endResetModel();
        return;
    }
    int first = -1;
    int last = -1;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!same_vault_sync_condition(rows_[i], conditions[i])) {
            if (first < 0) {
                first = static_cast<int>(i);
            }
            last = static_cast<int>(i);
        }
    }
    if (first < 0) {
        return;
    }
    rows_ = std::move(conditions);
    emit dataChanged(index(first), index(last));
}

int VaultSyncConditionListModel::count_failures() const {
    QSet<QString> queue_ids;
    for (const DesktopVaultSyncCondition& row : rows_) {
        if (is_failure(row.severity) && !row.queue_id.isEmpty()) {
            queue_ids.insert(row.queue_id);
        }
    }
    return static_cast<int>(queue_ids.size());
}
