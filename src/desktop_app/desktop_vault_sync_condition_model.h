#pragma once

// The Vault Sync conditions of the review dialog: the items a sync root reports as failed, warned
// about or skipped, in the agent's order. Same identifiers in the same order announce one changed
// range; anything else resets. GUI thread only.

#include "desktop_client/state/desktop_vault_sync_condition.h"

#include <QAbstractListModel>
#include <QString>

#include <cstdint>
#include <vector>

QString vault_sync_severity_text(const QString& severity);
QString vault_sync_condition_title(const zorvan::desktop::DesktopVaultSyncCondition& condition);
// Short local date and time; empty for 0 or less.
QString vault_sync_updated_text(std::int64_t updated_at);
bool same_vault_sync_condition(const zorvan::desktop::DesktopVaultSyncCondition& left,
                               const zorvan::desktop::DesktopVaultSyncCondition& right);

class VaultSyncConditionListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        ConditionIdRole = Qt::UserRole + 1,
        SeverityRole,
        SeverityTextRole,
        CategoryRole,
        ReasonRole,
        TitleRole,
        MessageRole,
        RelativePathRole,
        LocalRelativePathRole,
        LocalPathRole,
        DisplayNameRole,
        QueueIdRole,
        TransferIdRole,
        UpdatedAtRole,
        UpdatedTextRole,
        RetryableRole,
    };
    Q_ENUM(Role)

    explicit VaultSyncConditionListModel(QObject* parent = nullptr);
    ~VaultSyncConditionListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_conditions(std::vector<zorvan::desktop::DesktopVaultSyncCondition> conditions);
    // Distinct non-empty queue ids among the failure rows: what "Clear Failed" would clear.
    int count_failures() const;

    const std::vector<zorvan::desktop::DesktopVaultSyncCondition>& rows() const { return rows_; }

private:
    std::vector<zorvan::desktop::DesktopVaultSyncCondition> rows_;
};
