#pragma once

// The SQLite state database shared by the desktop application and the agent. One store object
// owns one named Qt SQL connection, which belongs to one thread at a time (the thread on which
// open succeeded, or the target of move_to_thread). No operation throws: each takes an optional
// error text as its last argument, cleared on success and set to one message on failure.

#include "desktop_client/state/desktop_state_records.h"
#include "desktop_client/state/desktop_state_text.h"
#include "desktop_client/state/desktop_state_vault_records.h"
#include "desktop_client/state/desktop_transfer_queue_record.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace zorvan::desktop {

// How long a statement waits for another connection's write lock before failing.
inline constexpr int kDesktopStateBusyTimeoutMs = 5000;

class SqliteDesktopStateStore {
public:
    struct CleanupStatements;
    struct CheckpointStatements;

    // Tests that do not exercise lock waits pass a shorter busy time-out.
    explicit SqliteDesktopStateStore(QString database_path, int busy_timeout_ms = kDesktopStateBusyTimeoutMs);
    ~SqliteDesktopStateStore();
    SqliteDesktopStateStore(const SqliteDesktopStateStore&) = delete;
    SqliteDesktopStateStore& operator=(const SqliteDesktopStateStore&) = delete;

    // Connection and lifecycle.
    bool open(QString* error = nullptr);
    bool move_to_thread(QThread* target, QString* error = nullptr);
    bool is_open() const;
    QSqlDatabase connection() const;
    bool exec_statement(const QString& sql, QString* error = nullptr);
    const QString& path() const { return database_path; }
    const QString& name() const { return connection_name; }

    // Settings.
    std::optional<QString> setting(const QString& key, QString* error = nullptr);
    bool set_setting(const QString& key, const QString& value, QString* error = nullptr);
    bool remove_setting(const QString& key, QString* error = nullptr);

    // Schema step, run by open.
    bool migrate_schema(QString* error = nullptr);
    bool ensure_column(const QString& table, const QString& column, const QString& definition,
                       QString* error = nullptr);
    bool migrate_relay_resume_transfers(QString* error = nullptr);
    bool migrate_vault_intake_columns(QString* error = nullptr);
    bool migrate_secure_store_cleanup(QString* error = nullptr);
    bool migrate_versions(QString* error = nullptr);

    // Secure-store cleanup queue.
    CleanupStatements* secure_store_cleanup_queries(QString* error = nullptr);
    bool enqueue_secure_store_cleanup(const QStringList& secret_refs, const QString& reason, QString* error = nullptr);
    QList<DesktopSecureStoreCleanupRecord> due_secure_store_cleanups(std::int64_t now_seconds,
                                                                     QString* error = nullptr);
    bool erase_secure_store_cleanup(const QString& secret_ref, QString* error = nullptr);
    bool defer_secure_store_cleanup(const QString& secret_ref, std::int64_t now_seconds, QString* error = nullptr);
    bool retry_secure_store_cleanup(const QString& secret_ref, std::int64_t now_seconds, QString* error = nullptr);
    std::int32_t secure_store_cleanup_queue_size(QString* error = nullptr);
    bool secure_store_cleanup_ref_in_use(const QString& secret_ref, bool* in_use, QString* error = nullptr);

    // Transfer queue records.
    bool save_transfer_queue_record(const DesktopTransferQueueRecord& record, QString* error = nullptr);
    bool save_transfer_queue_records(const QList<DesktopTransferQueueRecord>& records, QString* error = nullptr);
    bool remove_transfer_queue_record(const QString& queue_id, QString* error = nullptr);
    std::optional<DesktopTransferQueueRecord> transfer_queue_record(const QString& queue_id, QString* error = nullptr);
    QList<DesktopTransferQueueRecord> transfer_queue_records(QString* error = nullptr);

    // Account, session, workspace and endpoint records.
    std::optional<DesktopAccountHomeRecord> account_home_cache(const QString& identifier_hash,
                                                               QString* error = nullptr);
    std::optional<DesktopAccountHomeRecord> account_home_cache_for_identifier(const QString& identifier,
                                                                              QString* error = nullptr);
    bool save_account_home_cache(const DesktopAccountHomeRecord& record, QString* error = nullptr);
    bool update_account_home_cache(const DesktopAccountHomeRecord& record, QString* error = nullptr);
    std::optional<DesktopActiveSessionRecord> active_session(QString* error = nullptr);
    bool save_active_session(const DesktopActiveSessionRecord& record, QString* error = nullptr);
    bool clear_active_session(QString* error = nullptr);
    std::optional<DesktopVerticalEndpointRecord> vertical_endpoint(const QString& vertical_code,
                                                                   QString* error = nullptr);
    bool save_vertical_endpoint(const DesktopVerticalEndpointRecord& record, QString* error = nullptr);
    std::optional<DesktopWorkspaceContextRecord> workspace_context(const QString& global_account_guid,
                                                                   const QString& workspace_id,
                                                                   QString* error = nullptr);
    QList<DesktopWorkspaceContextRecord> workspace_contexts(const QString& global_account_guid,
                                                            QString* error = nullptr);
    bool save_workspace_context(const DesktopWorkspaceContextRecord& record, QString* error = nullptr);
    std::optional<DesktopWorkspaceContextRecord> active_workspace(const QString& global_account_guid,
                                                                  QString* error = nullptr);
    bool set_active_workspace(const QString& global_account_guid, const QString& workspace_id,
                              QString* error = nullptr);
    bool clear_active_workspace(const QString& global_account_guid, QString* error = nullptr);

    // Relay resume transfers and cloud upload staging.
    bool save_relay_resume_transfer(const DesktopRelayResumeRecord& record, QString* error = nullptr);
    std::optional<DesktopRelayResumeRecord> relay_resume_transfer(relay::RelayTransferDirection direction,
                                                                  const QString& transfer_id, QString* error = nullptr);
    QList<DesktopRelayResumeRecord> relay_resume_transfers(bool eligible_only, QString* error = nullptr);
    QList<DesktopRelayResumeRecord> relay_resume_transfers(QString* error = nullptr);
    QList<DesktopRelayResumeRecord> all_relay_resume_transfers(QString* error = nullptr);
    bool remove_relay_resume_transfer(relay::RelayTransferDirection direction, const QString& transfer_id,
                                      QString* error = nullptr);
    bool save_cloud_upload_staging(const QString& queue_id, const QString& secret_ref, std::int64_t segment_index,
                                   const QString& protected_value, QString* error = nullptr);
    std::optional<QString> cloud_upload_staging(const QString& queue_id, std::int64_t segment_index,
                                                QString* error = nullptr);

    // Vault resume transfers and upload key bundles.
    bool save_vault_resume_transfer(const DesktopVaultResumeRecord& record, QString* error = nullptr);
    bool save_vault_resume_transfers(const QList<DesktopVaultResumeRecord>& records, QString* error = nullptr);
    bool save_transfer_queue_records_with_vault_resume_transfers(const QList<DesktopVaultResumeRecord>& resume_records,
                                                                 const QList<DesktopTransferQueueRecord>& queue_records,
                                                                 QString* error = nullptr);
    bool save_transfer_queue_records_with_key_bundle_entries(const QList<DesktopVaultResumeRecord>& resume_records,
                                                             const QList<DesktopTransferQueueRecord>& queue_records,
                                                             const QString& bundle_id, const QString& secret_ref,
                                                             const QList<DesktopVaultUploadKeyBundleEntry>& entries,
                                                             QString* error = nullptr);
    std::optional<DesktopVaultResumeRecord> vault_resume_transfer(const QString& transfer_id, QString* error = nullptr);
    QList<DesktopVaultResumeRecord> vault_resume_transfers(bool eligible_only, QString* error = nullptr);
    QList<DesktopVaultResumeRecord> vault_resume_transfers(QString* error = nullptr);
    QList<DesktopVaultResumeRecord> all_vault_resume_transfers(QString* error = nullptr);
    std::optional<DesktopVaultUploadKeyBundleEntry> vault_upload_key_bundle_entry(const QString& bundle_id,
                                                                                  const QString& transfer_id,
                                                                                  QString* error = nullptr);
    bool remove_vault_resume_transfer(const QString& transfer_id, QString* error = nullptr);
    bool remove_vault_resume_transfers(const QList<DesktopVaultResumeRecord>& records,
                                       QList<DesktopVaultResumeRecord>* removed, QStringList* secret_refs,
                                       QString* error = nullptr);
    bool remove_vault_resume_transfers_in_transaction(const QSqlDatabase& connection,
                                                      const QList<DesktopVaultResumeRecord>& records,
                                                      QList<DesktopVaultResumeRecord>& removed,
                                                      QStringList& secret_refs, QString* error = nullptr);
    bool remove_vault_upload_key_bundle_entry(const QString& bundle_id, const QString& transfer_id,
                                              QString* retired_secret_ref, QString* error = nullptr);

    // Vault download resume checkpoints.
    std::optional<DesktopVaultDownloadResumeCheckpoint> begin_vault_download_resume_checkpoint(
        const DesktopVaultDownloadResumeCheckpoint& checkpoint, bool* resumed, QString* error = nullptr);
    bool checkpoint_vault_download_block(const QString& transfer_id, std::int32_t block_index,
                                         const QString& partial_identity_json, std::int64_t partial_size,
                                         std::int32_t completed_block_count, const QByteArray& authentication_tag,
                                         QString* error = nullptr);
    bool commit_vault_download_checkpoint(const QString& transfer_id, const QString& partial_identity_json,
                                          std::int64_t partial_size, QString* error = nullptr);
    bool clear_vault_download_resume_checkpoint(const QString& transfer_id, QString* error = nullptr);
    std::optional<DesktopVaultDownloadResumeCheckpoint> vault_download_resume_checkpoint(const QString& transfer_id,
                                                                                         QString* error = nullptr);

    // Guarded transfer queue changes.
    bool control_transfer_batch(const QList<DesktopTransferQueueRecord>& expected,
                                const QList<DesktopTransferQueueRecord>& replacements, QString* error = nullptr);
    bool control_transfer_batch(const QList<DesktopTransferQueueRecord>& expected,
                                const QList<DesktopTransferQueueRecord>& replacements,
                                const QList<DesktopVaultResumeRecord>& vault_resume_transfers,
                                QList<DesktopVaultResumeRecord>* removed_vault_resume_transfers, QString* error,
                                QStringList* removed_secret_refs);
    using TransferQueueSelect =
        std::function<bool(const DesktopTransferQueueRecord&, const QList<DesktopTransferQueueRecord>&)>;
    using TransferQueueRetain = std::function<std::optional<DesktopTransferQueueRecord>(
        const DesktopTransferQueueRecord&, const QList<DesktopTransferQueueRecord>&)>;
    bool replace_transfer_queue_record_if_identity_unchanged(const QList<DesktopTransferQueueRecord>& candidates,
                                                             const TransferQueueSelect& select,
                                                             QList<DesktopTransferQueueRecord>* deleted, QString* error,
                                                             const TransferQueueRetain& retain = {},
                                                             QList<DesktopTransferQueueRecord>* retained = nullptr);

    // Vault Sync roots and items.
    bool save_vault_sync_root(const DesktopVaultSyncRoot& root, QString* error = nullptr);
    std::optional<DesktopVaultSyncRoot> vault_sync_root(const QString& sync_root_id, QString* error = nullptr);
    std::optional<DesktopVaultSyncRoot> vault_sync_root_for_workspace(const QString& workspace_id,
                                                                      QString* error = nullptr);
    std::vector<DesktopVaultSyncRoot> vault_sync_roots(QString* error = nullptr);
    bool remove_vault_sync_root(const QString& sync_root_id, QString* error = nullptr);
    bool clear_vault_sync_root_state(const QString& sync_root_id, QString* error = nullptr);
    bool save_vault_sync_item(const DesktopVaultSyncItem& item, QString* error = nullptr);
    bool save_vault_sync_items(const std::vector<DesktopVaultSyncItem>& items, QString* error = nullptr);
    std::optional<DesktopVaultSyncItem> vault_sync_item(const QString& sync_root_id, const QString& relative_path,
                                                        QString* error = nullptr);
    std::vector<DesktopVaultSyncItem> vault_sync_items(const QString& sync_root_id, QString* error = nullptr);
    bool remove_vault_sync_item(const QString& sync_root_id, const QString& relative_path, QString* error = nullptr);
    bool remove_vault_sync_items(const QString& sync_root_id, const QStringList& relative_paths,
                                 QString* error = nullptr);

    // Vault Sync mutation intents and relocation.
    bool save_vault_sync_mutation_intent(const DesktopVaultSyncMutationIntent& intent, QString* error = nullptr);
    std::optional<DesktopVaultSyncMutationIntent> vault_sync_mutation_intent(const QString& intent_id,
                                                                             QString* error = nullptr);
    std::vector<DesktopVaultSyncMutationIntent> vault_sync_mutation_intents(const QString& sync_root_id,
                                                                            QString* error = nullptr);
    bool remove_vault_sync_mutation_intent(const QString& intent_id, QString* error = nullptr);
    bool commit_vault_sync_relocation_intent(const DesktopVaultSyncMutationIntent& intent,
                                             const QStringList& removed_relative_paths,
                                             const std::vector<DesktopVaultSyncItem>& items, QString* error = nullptr);

    // Vault Sync conditions.
    bool save_vault_sync_condition(const DesktopVaultSyncCondition& condition, QString* error = nullptr);
    bool save_vault_sync_conditions(const std::vector<DesktopVaultSyncCondition>& conditions, QString* error = nullptr);
    std::vector<DesktopVaultSyncCondition> vault_sync_conditions(const QString& sync_root_id, QString* error = nullptr);
    bool resolve_vault_sync_condition(const QString& condition_id, std::int64_t resolved_at, QString* error = nullptr);
    bool resolve_vault_sync_condition(const QStringList& condition_ids, std::int64_t resolved_at,
                                      QString* error = nullptr);
    bool resolve_vault_sync_conditions(const QString& sync_root_id, std::int64_t resolved_at, QString* error = nullptr);

    // Vault upload checkpoints and progress (owning thread only).
    bool save_vault_upload_checkpoint(const DesktopVaultResumeRecord& expected, const DesktopTransferQueueRecord& queue,
                                      const vault::VaultTransferSnapshot& snapshot,
                                      DesktopVaultUploadCheckpointField field, const QString& value,
                                      const DesktopVaultCheckpointAuthorizer& authorize,
                                      DesktopVaultUploadCheckpointReceipt* receipt, QString* error = nullptr);
    bool save_vault_upload_resume_eligibility(const DesktopVaultResumeRecord& expected,
                                              const DesktopTransferQueueRecord& queue, bool resume_eligible,
                                              bool auto_resume, const QString& last_error,
                                              DesktopVaultUploadCheckpointReceipt* receipt, QString* error = nullptr);
    bool vault_upload_checkpoint_receipt(const DesktopVaultResumeRecord& expected,
                                         const DesktopTransferQueueRecord& queue,
                                         DesktopVaultUploadCheckpointReceipt* receipt, QString* error = nullptr);
    bool save_vault_upload_progress(const DesktopVaultResumeRecord& expected, const DesktopTransferQueueRecord& queue,
                                    const vault::VaultTransferSnapshot& snapshot,
                                    const DesktopVaultCheckpointAuthorizer& authorize,
                                    DesktopVaultUploadCheckpointReceipt* receipt, QString* error = nullptr);
    bool save_vault_upload_progress(const DesktopVaultResumeRecord& expected, const DesktopTransferQueueRecord& queue,
                                    const DesktopVaultResumeRecord& progress,
                                    const DesktopVaultCheckpointAuthorizer& authorize,
                                    DesktopVaultUploadCheckpointReceipt* receipt, QString* error = nullptr);

    // Vault Sync tracking state checks.
    bool verify_vault_sync_tracking_state(const DesktopVaultSyncRoot& root,
                                          const std::vector<DesktopVaultSyncItem>& expected_items,
                                          const std::vector<DesktopVaultSyncItem>& selected_items,
                                          const std::vector<DesktopVaultSyncTrackingTarget>& targets, bool* matches,
                                          QString* error = nullptr);
    bool remove_tracked_vault_sync_items(const DesktopVaultSyncRoot& root,
                                         const std::vector<DesktopVaultSyncItem>& expected_items,
                                         const std::vector<DesktopVaultSyncItem>& selected_items,
                                         const std::vector<DesktopVaultSyncTrackingTarget>& targets, bool* removed,
                                         QString* error = nullptr);

private:
    bool save_transfer_queue_record_statement(const DesktopTransferQueueRecord& record, QString* error);
    bool on_owning_thread() const;
    void drop_statement_sets();

    QString database_path;
    QString connection_name;
    int busy_timeout_ms = kDesktopStateBusyTimeoutMs;
    QThread* owning_thread = nullptr;
    std::unique_ptr<CleanupStatements> cleanup_statements;
    std::unique_ptr<CheckpointStatements> checkpoint_statements;

    // Vault upload checkpoints.
    CheckpointStatements* vault_checkpoint_statements(QString* error);
    bool save_vault_upload_progress_impl(const DesktopVaultResumeRecord& expected,
                                         const DesktopTransferQueueRecord& queue,
                                         const DesktopVaultResumeRecord& progress,
                                         const vault::VaultTransferSnapshot* snapshot,
                                         const DesktopVaultCheckpointAuthorizer& authorize,
                                         DesktopVaultUploadCheckpointReceipt* receipt, QString* error);
};

// Rolls the connection's driver transaction back on destruction unless dismissed.
class TransactionRollbackGuard {
public:
    explicit TransactionRollbackGuard(QSqlDatabase connection);
    ~TransactionRollbackGuard();
    TransactionRollbackGuard(const TransactionRollbackGuard&) = delete;
    TransactionRollbackGuard& operator=(const TransactionRollbackGuard&) = delete;
    void dismiss() { dismissed = true; }

private:
    QSqlDatabase connection;
    bool dismissed = false;
};

QString default_desktop_state_path(const QString& profile);
QString sqlite_database_error(const QSqlDatabase& connection);
QString sqlite_query_error(const QSqlQuery& query);
std::int64_t current_epoch_seconds();
void release_prepared_query(QSqlQuery& query);
void rollback_transaction(const QSqlDatabase& connection);
QString url_column_text(const QUrl& url);
QUrl url_from_column(const QVariant& value);

void apply_relay_archive_manifest(DesktopRelayResumeRecord& record, const QString& text);

} // namespace zorvan::desktop
