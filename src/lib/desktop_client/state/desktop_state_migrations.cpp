// Steps that bring an existing state file up to date: columns added when missing, the relay resume table's
// rebuild on its composite key, the Vault Intake column renames, and the versioned migrations. Version 2
// takes share-link keys out of stored relay records with secure deletion on, then truncates the WAL,
// vacuums and truncates again so that the replaced values survive neither in the log nor in free pages.
// The tables, indexes and triggers themselves, and the order all of it runs in, are in desktop_state_schema.cpp.
#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"

#include <QSet>
#include <QSqlError>
#include <optional>
#include <utility>
#include <vector>

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::kRelayResumeColumns;
using state_store_detail::set_error;

// Columns of relay_resume_transfers copied unchanged by the rebuild.
const char* const kRelayResumeCopiedColumns =
    "history_file_name, transfer_url, relay_http_route, share_url, share_expires_at, relay_session_token_ref, "
    "relay_token_expires_at, relay_vertical, chunk_size, staked_offset, encrypted_staked_chunk_index, "
    "resume_eligible, last_error_category, file_path, file_display_name, file_size, file_last_modified_ms, "
    "source_identity_json, partial_path, archive_manifest_json, local_encryption_key_ref, "
    "client_encryption_format, encryption_profile, encryption_attempt_id, encrypted_next_frame_index, "
    "checkpoint_tag, profile_tag, upload_init_accepted, updated_at";

// The table's column names, lower-cased; no value when the pragma fails (error set).
std::optional<QSet<QString>> column_names(const QSqlDatabase& db, const QString& table, QString* error) {
    QSqlQuery info(db);
    if (!info.exec(QStringLiteral("pragma table_info(%1)").arg(table))) {
        set_error(error, sqlite_query_error(info));
        return std::nullopt;
    }
    QSet<QString> names;
    while (info.next()) names.insert(info.value(1).toString().toLower());
    return names;
}

QVariant nullable_text(const std::optional<QString>& text) {
    return text ? QVariant(*text) : QVariant();
}

bool truncate_wal(const QSqlDatabase& db, QString* error) {
    QSqlQuery query(db);
    const bool ran = query.exec(QStringLiteral("pragma wal_checkpoint(truncate)"));
    if (ran && query.next() && query.value(0).toLongLong() == 0 && query.value(1).toLongLong() == 0 &&
        query.value(2).toLongLong() == 0) {
        return true;
    }
    const QString driver_text = query.lastError().text();
    set_error(error, driver_text.isEmpty() ? QStringLiteral("Could not truncate the desktop state WAL") : driver_text);
    return false;
}

// Runs the scrub inside "begin immediate"; every failure rolls back first.
bool rewrite_share_link_keys(const QSqlDatabase& db, QString* error) {
    const auto fail = [&](const QSqlQuery& query) {
        set_error(error, sqlite_query_error(query));
        rollback_transaction(db);
        return false;
    };

    std::vector<std::pair<QString, std::optional<QString>>> payloads;
    {
        QSqlQuery read(db);
        if (!read.exec(QStringLiteral("select queue_id, payload_json from transfer_queue "
                                      "where lower(product) = 'relay' and payload_json is not null"))) {
            return fail(read);
        }
        while (read.next()) {
            const QString stored = read.value(1).toString();
            std::optional<QString> scrubbed = scrub_relay_payload(stored);
            if (!scrubbed || *scrubbed != stored) payloads.emplace_back(read.value(0).toString(), std::move(scrubbed));
        }
        if (read.lastError().isValid()) return fail(read);
    }
    if (!payloads.empty()) {
        QSqlQuery update(db);
        update.prepare(QStringLiteral("update transfer_queue set payload_json = :payload where queue_id = :queue_id"));
        for (const auto& [queue_id, payload] : payloads) {
            update.bindValue(QStringLiteral(":payload"), nullable_text(payload));
            update.bindValue(QStringLiteral(":queue_id"), queue_id);
            if (!update.exec()) return fail(update);
        }
    }

    std::vector<std::pair<QString, std::optional<QString>>> share_urls;
    {
        QSqlQuery read(db);
        if (!read.exec(QStringLiteral(
                "select resume_key, share_url from relay_resume_transfers where share_url is not null"))) {
            return fail(read);
        }
        while (read.next()) {
            const QString stored = read.value(1).toString();
            if (contains_share_link_key(stored)) {
                share_urls.emplace_back(read.value(0).toString(), share_url_without_key(stored));
            }
        }
        if (read.lastError().isValid()) return fail(read);
    }
    if (!share_urls.empty()) {
        QSqlQuery update(db);
        update.prepare(
            QStringLiteral("update relay_resume_transfers set share_url = :share_url where resume_key = :resume_key"));
        for (const auto& [resume_key, share_url] : share_urls) {
            update.bindValue(QStringLiteral(":share_url"), nullable_text(share_url));
            update.bindValue(QStringLiteral(":resume_key"), resume_key);
            if (!update.exec()) return fail(update);
        }
    }

    QSqlQuery commit(db);
    if (!commit.exec(QStringLiteral("commit"))) {
        set_error(error, sqlite_query_error(commit));
        rollback_transaction(db);
        return false;
    }
    return true;
}

} // namespace

bool SqliteDesktopStateStore::ensure_column(const QString& table, const QString& column, const QString& definition,
                                            QString* error) {
    const auto before = column_names(connection(), table, error);
    if (!before) return false;
    if (before->contains(column.toLower())) {
        clear_error(error);
        return true;
    }
    if (exec_statement(QStringLiteral("alter table %1 add column %2 %3").arg(table, column, definition), error)) {
        return true;
    }
    // The other program may have added the column between the check and the alter (both
    // programs can run the schema step on one file at once): the column is there, so succeed.
    QString recheck_error;
    const auto after = column_names(connection(), table, &recheck_error);
    if (after && after->contains(column.toLower())) {
        clear_error(error);
        return true;
    }
    return false;
}

bool SqliteDesktopStateStore::migrate_relay_resume_transfers(QString* error) {
    {
        QSqlQuery info(connection());
        if (!info.exec(QStringLiteral("pragma table_info(relay_resume_transfers)"))) {
            set_error(error, sqlite_query_error(info));
            return false;
        }
        while (info.next()) {
            if (info.value(1).toString().compare(QLatin1String("resume_key"), Qt::CaseInsensitive) == 0 &&
                info.value(5).toInt() >= 1) {
                clear_error(error);
                return true;
            }
        }
    }

    const QString trimmed_id = QStringLiteral("trim(transfer_id, char(32, 9, 10, 11, 12, 13))");
    const QString direction =
        QStringLiteral("(case when direction is null or direction = '' then 'send' else lower(direction) end)");
    const QString copied = QString::fromLatin1(kRelayResumeCopiedColumns);
    const QStringList statements = {
        QStringLiteral("drop table if exists relay_resume_transfers_migration"),
        QStringLiteral("create table relay_resume_transfers_migration (%1)")
            .arg(QString::fromLatin1(kRelayResumeColumns)),
        QStringLiteral("insert or replace into relay_resume_transfers_migration "
                       "(resume_key, transfer_id, direction, workspace_id, %1) "
                       "select %2 || ':' || %3, %3, %2, "
                       "(case when workspace_id is null or workspace_id = '' then 'private' else workspace_id end), %1 "
                       "from relay_resume_transfers where transfer_id is not null and %3 <> ''")
            .arg(copied, direction, trimmed_id),
        QStringLiteral("drop table relay_resume_transfers"),
        QStringLiteral("alter table relay_resume_transfers_migration rename to relay_resume_transfers"),
    };
    QSqlDatabase db = connection();
    return state_store_detail::in_driver_transaction(db, error, [&] {
        for (const QString& sql : statements) {
            QSqlQuery query(db);
            if (!query.exec(sql)) {
                set_error(error, sqlite_query_error(query));
                return false;
            }
        }
        return true;
    });
}

bool SqliteDesktopStateStore::migrate_vault_intake_columns(QString* error) {
    QSet<QString> columns;
    {
        QSqlQuery info(connection());
        if (!info.exec(QStringLiteral("pragma table_info(vault_resume_transfers)"))) {
            set_error(error, sqlite_query_error(info));
            return false;
        }
        while (info.next()) columns.insert(info.value(1).toString().toLower());
    }
    static const std::pair<const char*, const char*> kRenames[] = {
        {"public_secure_inbox_upload", "public_vault_intake_upload"},
        {"public_secure_inbox_url", "public_vault_intake_url"},
        {"public_secure_inbox_api_base_url", "public_vault_intake_api_base_url"},
        {"secure_inbox_public_key_b64", "vault_intake_public_key_b64"},
    };
    for (const auto& [old_name_text, new_name_text] : kRenames) {
        const QString old_name = QString::fromLatin1(old_name_text);
        const QString new_name = QString::fromLatin1(new_name_text);
        if (columns.contains(old_name) && columns.contains(new_name)) {
            set_error(
                error,
                QStringLiteral("Cannot migrate Vault Intake state: both %1 and %2 exist.").arg(old_name, new_name));
            return false;
        }
        if (!columns.contains(old_name)) continue;
        if (!exec_statement(
                QStringLiteral("alter table vault_resume_transfers rename column %1 to %2").arg(old_name, new_name),
                error)) {
            // Renamed meanwhile by the other program's schema step: the file is where it should be.
            QString recheck_error;
            const auto now = column_names(connection(), QStringLiteral("vault_resume_transfers"), &recheck_error);
            if (!now || now->contains(old_name) || !now->contains(new_name)) return false;
        }
        columns.remove(old_name);
        columns.insert(new_name);
    }
    if (columns.contains(QStringLiteral("public_vault_intake_url")) &&
        !exec_statement(QStringLiteral("update vault_resume_transfers set public_vault_intake_url = "
                                       "replace(public_vault_intake_url, '/vault-secure-inbox/', '/vault-intake/') "
                                       "where instr(public_vault_intake_url, '/vault-secure-inbox/') > 0"),
                        error)) {
        return false;
    }
    if (columns.contains(QStringLiteral("public_vault_intake_api_base_url")) &&
        !exec_statement(
            QStringLiteral("update vault_resume_transfers set public_vault_intake_api_base_url = "
                           "replace(public_vault_intake_api_base_url, '/api/v1/vault-secure-inbox/', "
                           "'/api/v1/vault-intake/') "
                           "where instr(public_vault_intake_api_base_url, '/api/v1/vault-secure-inbox/') > 0"),
            error)) {
        return false;
    }
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::migrate_versions(QString* error) {
    QSqlDatabase db = connection();
    {
        QSqlQuery recorded(db);
        recorded.prepare(QStringLiteral("select version from schema_migrations where version = 2"));
        if (!recorded.exec()) {
            set_error(error, sqlite_query_error(recorded));
            return false;
        }
        if (recorded.next()) {
            clear_error(error);
            return true;
        }
    }

    if (!exec_statement(QStringLiteral("pragma secure_delete = on"), error)) return false;
    {
        QSqlQuery check(db);
        const bool ran = check.exec(QStringLiteral("pragma secure_delete"));
        if (!ran || !check.next() || check.value(0).toInt() != 1) {
            const QString driver_text = check.lastError().text();
            set_error(error,
                      driver_text.isEmpty() ? QStringLiteral("Could not enable SQLite secure delete") : driver_text);
            return false;
        }
    }
    if (!truncate_wal(db, error)) return false;
    if (!exec_statement(QStringLiteral("begin immediate"), error)) return false;
    if (!rewrite_share_link_keys(db, error)) return false;
    if (!truncate_wal(db, error)) return false;
    if (!exec_statement(QStringLiteral("vacuum"), error)) return false;
    if (!truncate_wal(db, error)) return false;

    if (!exec_statement(QStringLiteral("begin immediate"), error)) return false;
    {
        QSqlQuery record_v2(db);
        // Another program opening the file at the same time may have run the same (idempotent)
        // scrub and recorded it first; its row stands.
        record_v2.prepare(
            QStringLiteral("insert into schema_migrations(version, applied_at) values(2, :applied_at) "
                           "on conflict(version) do nothing"));
        record_v2.bindValue(QStringLiteral(":applied_at"), static_cast<qlonglong>(current_epoch_seconds()));
        if (!record_v2.exec()) {
            set_error(error, sqlite_query_error(record_v2));
            record_v2.finish();
            rollback_transaction(db);
            return false;
        }
    }
    {
        QSqlQuery commit(db);
        if (!commit.exec(QStringLiteral("commit"))) {
            set_error(error, sqlite_query_error(commit));
            rollback_transaction(db);
            return false;
        }
    }
    clear_error(error);
    return true;
}

} // namespace zorvan::desktop
