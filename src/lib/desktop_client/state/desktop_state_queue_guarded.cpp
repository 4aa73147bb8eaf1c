#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"

#include <QSet>

// Queue changes that apply only to rows still exactly as the caller read them, inside one immediate
// transaction so that no other writer can slip in between the check and the change.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;

const QString kBeginImmediate = QStringLiteral("begin immediate transaction");

bool unchanged_row(const DesktopTransferQueueRecord& stored, const DesktopTransferQueueRecord& expected) {
    return same_transfer_queue_record(stored, expected) && stored.updated_at == expected.updated_at &&
           stored.completed_at == expected.completed_at;
}

} // namespace

bool SqliteDesktopStateStore::control_transfer_batch(const QList<DesktopTransferQueueRecord>& expected,
                                                     const QList<DesktopTransferQueueRecord>& replacements,
                                                     QString* error) {
    return control_transfer_batch(expected, replacements, {}, nullptr, error, nullptr);
}

bool SqliteDesktopStateStore::control_transfer_batch(const QList<DesktopTransferQueueRecord>& expected,
                                                     const QList<DesktopTransferQueueRecord>& replacements,
                                                     const QList<DesktopVaultResumeRecord>& vault_resume_transfers,
                                                     QList<DesktopVaultResumeRecord>* removed_vault_resume_transfers,
                                                     QString* error, QStringList* removed_secret_refs) {
    if (removed_vault_resume_transfers) removed_vault_resume_transfers->clear();
    if (removed_secret_refs) removed_secret_refs->clear();
    if (expected.isEmpty() || expected.size() != replacements.size()) {
        set_error(error, QStringLiteral("Transfer queue control comparison is incomplete"));
        return false;
    }
    if (!exec_statement(kBeginImmediate, error)) return false;
    QSqlDatabase db = connection();
    const auto fail = [&db] {
        rollback_transaction(db);
        return false;
    };

    for (const DesktopTransferQueueRecord& record : expected) {
        QString read_error;
        const std::optional<DesktopTransferQueueRecord> stored = transfer_queue_record(record.queue_id, &read_error);
        if (!read_error.isEmpty()) {
            set_error(error, read_error);
            return fail();
        }
        if (!stored || !unchanged_row(*stored, record)) {
            set_error(error, QStringLiteral("Transfer queue changed while applying batch control"));
            return fail();
        }
    }
    for (const DesktopTransferQueueRecord& record : replacements) {
        if (!save_transfer_queue_record_statement(record, error)) return fail();
    }
    QList<DesktopVaultResumeRecord> removed;
    QStringList secret_refs;
    if (!remove_vault_resume_transfers_in_transaction(db, vault_resume_transfers, removed, secret_refs, error)) {
        return fail();
    }
    QString commit_error;
    if (!exec_statement(QStringLiteral("commit"), &commit_error)) {
        set_error(error, commit_error);
        return fail();
    }
    if (removed_vault_resume_transfers) *removed_vault_resume_transfers = std::move(removed);
    if (removed_secret_refs) *removed_secret_refs = std::move(secret_refs);
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::replace_transfer_queue_record_if_identity_unchanged(
    const QList<DesktopTransferQueueRecord>& candidates, const TransferQueueSelect& select,
    QList<DesktopTransferQueueRecord>* deleted, QString* error, const TransferQueueRetain& retain,
    QList<DesktopTransferQueueRecord>* retained) {
    if (deleted) deleted->clear();
    if (retained) retained->clear();
    if (!exec_statement(kBeginImmediate, error)) return false;
    QSqlDatabase db = connection();
    const auto fail = [&db] {
        rollback_transaction(db);
        return false;
    };

    QString read_error;
    const QList<DesktopTransferQueueRecord> stored_rows = transfer_queue_records(&read_error);
    if (!read_error.isEmpty()) {
        set_error(error, read_error);
        return fail();
    }
    QList<DesktopTransferQueueRecord> deleted_rows;
    QList<DesktopTransferQueueRecord> retained_rows;
    QSet<QString> handled;
    for (const DesktopTransferQueueRecord& candidate : candidates) {
        const auto found = std::find_if(stored_rows.cbegin(), stored_rows.cend(),
                                        [&candidate](const auto& row) { return row.queue_id == candidate.queue_id; });
        if (found == stored_rows.cend()) continue;
        const DesktopTransferQueueRecord& stored = *found;
        if (handled.contains(stored.queue_id)) continue;
        if (!same_transfer_queue_record(stored, candidate)) continue;
        if (!select || !select(stored, stored_rows)) continue;
        handled.insert(stored.queue_id);

        const std::optional<DesktopTransferQueueRecord> replacement =
            retain ? retain(stored, stored_rows) : std::nullopt;
        if (replacement) {
            QString save_error;
            if (replacement->queue_id != stored.queue_id ||
                !save_transfer_queue_record_statement(*replacement, &save_error)) {
                set_error(error,
                          save_error.isEmpty() ? QStringLiteral("Retained transfer identity changed.") : save_error);
                return fail();
            }
            retained_rows.append(*replacement);
        } else {
            if (!remove_transfer_queue_record(stored.queue_id, error)) return fail();
            deleted_rows.append(stored);
        }
    }
    QString commit_error;
    if (!exec_statement(QStringLiteral("commit"), &commit_error)) {
        set_error(error, commit_error);
        return fail();
    }
    if (deleted) *deleted = std::move(deleted_rows);
    if (retained) *retained = std::move(retained_rows);
    clear_error(error);
    return true;
}

} // namespace zorvan::desktop
