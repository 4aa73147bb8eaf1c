#include "desktop_client/state/desktop_state_statements.h"
#include "desktop_client/state/desktop_state_store_detail.h"

#include <QSqlError>
#include <QThread>

// The durable queue of secure-store references to delete. Triggers and callers add rows; the
// agent's maintenance worker lists due rows, checks ownership, deletes and erases or retries.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;

// Prepared in this order; statements 8 and 9 serve the cloud upload staging.
const char* const kEnqueue =
    "insert into secure_store_cleanup(secret_ref, reason, attempts, next_attempt_at, created_at) "
    "values(:ref, :reason, 0, 0, :created_at) on conflict(secret_ref) do nothing";
const char* const kDue =
    "select secret_ref, reason, attempts, next_attempt_at from secure_store_cleanup "
    "where next_attempt_at <= :now order by next_attempt_at asc, created_at asc, secret_ref asc limit 64";
const char* const kErase = "delete from secure_store_cleanup where secret_ref = :ref";
// 2^min(attempts, 8) tops out at 256 s, below the 300 s bound.
const char* const kRetry =
    "update secure_store_cleanup set next_attempt_at = :now + min(300, 1 << min(attempts, 8)), "
    "attempts = min(attempts + 1, 30) where secret_ref = :ref";
const char* const kQueueSize = "select count(*) from secure_store_cleanup";
const char* const kDefer = "update secure_store_cleanup set next_attempt_at = :now + 1 where secret_ref = :ref";
// The nine ways a reference can still be owned; any one keeps the secret.
const char* const kInUse = R"(with candidate(ref) as (select :ref)
select
 exists(select 1 from transfer_queue, candidate where transfer_queue.secret_ref = candidate.ref and (
     state not in ('completed', 'cancelled')
     or (json_valid(payload_json) and (
         coalesce(json_extract(payload_json, '$.transport_mode'), '') = 'cloud_backed'
         or coalesce(json_extract(payload_json, '$.cloud_recipient_parent'), 0) = 1
         or coalesce(json_extract(payload_json, '$.cloud_parent_draft'), 0) = 1))
     or ((payload_json is null or not json_valid(payload_json)) and substr(candidate.ref, 1, 6) = 'cloud-')
     or (state = 'completed' and substr(candidate.ref, 1, 16) = 'zv_relay_bundle:')))
 or exists(select 1 from vault_upload_key_bundles, candidate where secret_ref = candidate.ref)
 or exists(select 1 from vault_resume_transfers, candidate where upload_file_key_ref = candidate.ref
     or upload_prepare_token_ref = candidate.ref or sender_note_ref = candidate.ref
     or access_code_ref = candidate.ref)
 or exists(select 1 from relay_resume_transfers, candidate where relay_session_token_ref = candidate.ref
     or local_encryption_key_ref = candidate.ref)
 or exists(select 1 from active_session, candidate where secure_store_key = candidate.ref)
 or exists(select 1 from settings, candidate where instr(value, candidate.ref) > 0)
 or exists(select 1 from transfer_queue, candidate where state not in ('completed', 'cancelled')
     and json_valid(payload_json) and json_extract(payload_json, '$.single_link_secret_ref') = candidate.ref)
 or exists(select 1 from vault_upload_key_bundle_entries, candidate
     where 'zv_vault_upload_bundle_key:' || bundle_id = candidate.ref)
 or exists(select 1 from vault_resume_transfers, candidate
     where substr(candidate.ref, 1, 27) = 'zv_vault_upload_bundle_key:'
     and substr(upload_file_key_ref, 1, length('zv_vault_upload_bundle:' || substr(candidate.ref, 28) || ':'))
         = 'zv_vault_upload_bundle:' || substr(candidate.ref, 28) || ':')
)";
const char* const kStagingWrite =
    "insert into cloud_upload_staging(queue_id, segment_index, protected_value) "
    "select queue_id, :segment, :value from transfer_queue where queue_id = :queue and secret_ref = :secret "
    "and product = 'relay' and direction = 'send' and user_paused = 0 "
    "and state not in ('completed', 'cancelled', 'failed') "
    "on conflict(queue_id, segment_index) do update set protected_value = excluded.protected_value";
const char* const kStagingRead =
    "select protected_value from cloud_upload_staging where queue_id = :queue and segment_index = :segment";

} // namespace

bool is_transfer_secret_ref(const QString& text) {
    for (const QString& prefix : transfer_secret_ref_prefixes()) {
        if (text.startsWith(prefix, Qt::CaseSensitive)) return true;
    }
    return false;
}

SqliteDesktopStateStore::CleanupStatements* SqliteDesktopStateStore::secure_store_cleanup_queries(QString* error) {
    clear_error(error);
    if (!on_owning_thread()) {
        set_error(error, QStringLiteral("Secure-store cleanup requires its database's owning thread."));
        return nullptr;
    }
    if (cleanup_statements) return cleanup_statements.get();
    if (!is_open()) {
        set_error(error, QStringLiteral("Secure-store cleanup database is unavailable."));
        return nullptr;
    }
    const QSqlDatabase db = connection();
    auto statements = std::make_unique<CleanupStatements>();
    const std::pair<QSqlQuery*, const char*> plan[] = {
        {&statements->enqueue, kEnqueue},
        {&statements->due, kDue},
        {&statements->erase, kErase},
        {&statements->retry, kRetry},
        {&statements->queue_size, kQueueSize},
        {&statements->defer, kDefer},
        {&statements->in_use, kInUse},
        {&statements->staging_write, kStagingWrite},
        {&statements->staging_read, kStagingRead},
    };
    for (const auto& [query, sql] : plan) {
        *query = QSqlQuery(db);
        if (!query->prepare(QString::fromUtf8(sql))) {
            set_error(error, sqlite_query_error(*query));
            return nullptr;
        }
    }
    cleanup_statements = std::move(statements);
    return cleanup_statements.get();
}

bool SqliteDesktopStateStore::enqueue_secure_store_cleanup(const QStringList& secret_refs, const QString& reason,
                                                           QString* error) {
    CleanupStatements* statements = secure_store_cleanup_queries(error);
    if (!statements) return false;
    const QString stored_reason = reason.trimmed().isEmpty() ? QStringLiteral("unspecified") : reason;
    QSqlQuery& query = statements->enqueue;
    for (const QString& ref : secret_refs) {
        if (!is_transfer_secret_ref(ref)) continue;
        query.bindValue(QStringLiteral(":ref"), ref);
        query.bindValue(QStringLiteral(":reason"), stored_reason);
        query.bindValue(QStringLiteral(":created_at"), static_cast<qlonglong>(current_epoch_seconds()));
        const bool ran = query.exec();
        if (!ran) set_error(error, sqlite_query_error(query));
        release_prepared_query(query);
        if (!ran) return false;
    }
    clear_error(error);
    return true;
}

QList<DesktopSecureStoreCleanupRecord> SqliteDesktopStateStore::due_secure_store_cleanups(std::int64_t now_seconds,
                                                                                          QString* error) {
    QList<DesktopSecureStoreCleanupRecord> due;
    CleanupStatements* statements = secure_store_cleanup_queries(error);
    if (!statements) return due;
    QSqlQuery& query = statements->due;
    query.bindValue(QStringLiteral(":now"), static_cast<qlonglong>(now_seconds));
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        release_prepared_query(query);
        return due;
    }
    while (query.next()) {
        due.append(DesktopSecureStoreCleanupRecord{query.value(0).toString(), query.value(1).toString(),
                                                   query.value(2).toInt(), query.value(3).toLongLong()});
    }
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
    } else {
        clear_error(error);
    }
    release_prepared_query(query);
    return due;
}

namespace {

bool run_keyed(QSqlQuery& query, const QString& secret_ref, const std::optional<std::int64_t>& now, QString* error) {
    query.bindValue(QStringLiteral(":ref"), secret_ref);
    if (now) query.bindValue(QStringLiteral(":now"), static_cast<qlonglong>(*now));
    const bool ran = query.exec();
    if (ran) {
        clear_error(error);
    } else {
        set_error(error, sqlite_query_error(query));
    }
    release_prepared_query(query);
    return ran;
}

} // namespace

bool SqliteDesktopStateStore::erase_secure_store_cleanup(const QString& secret_ref, QString* error) {
    CleanupStatements* statements = secure_store_cleanup_queries(error);
    return statements && run_keyed(statements->erase, secret_ref, std::nullopt, error);
}

bool SqliteDesktopStateStore::defer_secure_store_cleanup(const QString& secret_ref, std::int64_t now_seconds,
                                                         QString* error) {
    CleanupStatements* statements = secure_store_cleanup_queries(error);
    return statements && run_keyed(statements->defer, secret_ref, now_seconds, error);
}

bool SqliteDesktopStateStore::retry_secure_store_cleanup(const QString& secret_ref, std::int64_t now_seconds,
                                                         QString* error) {
    CleanupStatements* statements = secure_store_cleanup_queries(error);
    return statements && run_keyed(statements->retry, secret_ref, now_seconds, error);
}

std::int32_t SqliteDesktopStateStore::secure_store_cleanup_queue_size(QString* error) {
    CleanupStatements* statements = secure_store_cleanup_queries(error);
    if (!statements) return -1;
    QSqlQuery& query = statements->queue_size;
    std::int32_t size = -1;
    if (query.exec() && query.next()) {
        size = query.value(0).toInt();
        clear_error(error);
    } else {
        set_error(error, sqlite_query_error(query));
    }
    release_prepared_query(query);
    return size;
}

bool SqliteDesktopStateStore::secure_store_cleanup_ref_in_use(const QString& secret_ref, bool* in_use, QString* error) {
    // Every failure reports "in use", so no caller deletes a secret whose ownership is unknown.
    if (in_use) *in_use = true;
    if (!in_use) return false;
    CleanupStatements* statements = secure_store_cleanup_queries(error);
    if (!statements) return false;
    QSqlQuery& query = statements->in_use;
    query.bindValue(QStringLiteral(":ref"), secret_ref.isNull() ? QString(QLatin1String("")) : secret_ref);
    bool ok = false;
    if (query.exec() && query.next()) {
        *in_use = query.value(0).toLongLong() != 0;
        ok = true;
        clear_error(error);
    } else {
        set_error(error, sqlite_query_error(query));
    }
    release_prepared_query(query);
    return ok;
}

} // namespace zorvan::desktop
