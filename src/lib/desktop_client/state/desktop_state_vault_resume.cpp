#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/desktop_vault_upload_key_bundle.h"
#include "desktop_client/state/desktop_state_store_detail.h"
#include "desktop_client/vault/vault_file_format.h"

#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <cmath>

// Vault resume rows (one per queued Vault transfer) and the upload key bundles that folder uploads share.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::in_driver_transaction;
using state_store_detail::set_error;
using vault::VaultFileFormatExpectation;
using vault::VaultTransferDirection;

// Table column order: authorization_generation comes after updated_at.
const char* const kResumeColumns =
    "transfer_id, direction, workspace_id, vault_id, parent_object_id, search_scope_object_id, scope_object_id, "
    "object_id, object_version, metadata_generation, local_path, destination_root, output_commit_policy, "
    "display_name, batch_id, relative_path, local_relative_path, file_size, file_last_modified_ms, "
    "source_identity_json, expected_file_format_json, has_authenticated_format_expectation, "
    "require_output_path_absent, chunk_size, chunk_count, chunks_done, bytes_done, bytes_total, prepared, "
    "resume_eligible, auto_resume, upload_file_key_ref, public_vault_intake_upload, public_vault_intake_url, "
    "public_vault_intake_api_base_url, vault_intake_public_key_b64, upload_prepare_token_ref, sender_note_ref, "
    "access_code_ref, require_human_verification, upload_format_version, finalize_upload_request_json, last_error, "
    "updated_at, authorization_generation";

QString resume_upsert_sql() {
    const QStringList columns = QString::fromLatin1(kResumeColumns).split(QStringLiteral(", "));
    QStringList placeholders;
    QStringList updates;
    for (const QString& column : columns) {
        placeholders << QLatin1Char(':') + column;
        if (column != QLatin1String("transfer_id")) updates << QStringLiteral("%1 = excluded.%1").arg(column);
    }
    return QStringLiteral("insert into vault_resume_transfers(%1) values(%2) on conflict(transfer_id) do update set %3")
        .arg(columns.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", ")),
             updates.join(QStringLiteral(", ")));
}

QString stored_local_relative_path(const QString& local_relative_path, const QString& relative_path) {
    return local_relative_path.trimmed().isEmpty() ? relative_path : local_relative_path;
}

VaultTransferDirection parse_vault_transfer_direction(const QString& text) {
    return text.trimmed().compare(QLatin1String("download"), Qt::CaseInsensitive) == 0
               ? VaultTransferDirection::download
               : VaultTransferDirection::upload;
}

QString file_format_expectation_json(const VaultFileFormatExpectation& expectation) {
    QJsonObject object;
    object.insert(QStringLiteral("chunk_nonce_scheme"), expectation.chunk_nonce_scheme);
    object.insert(QStringLiteral("format_id"), expectation.format_id);
    object.insert(QStringLiteral("format_version"), expectation.format_version);
    object.insert(QStringLiteral("manifest_auth_algorithm"), expectation.manifest_auth_algorithm);
    object.insert(QStringLiteral("manifest_auth_tag_b64"), expectation.manifest_auth_tag_b64);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

VaultFileFormatExpectation parse_file_format_expectation_json(const QString& text) {
    QJsonObject object;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (document.isObject()) object = document.object();
    const auto text_of = [&object](const char* key) {
        const QJsonValue value = object.value(QLatin1String(key));
        return value.isString() ? value.toString() : QString();
    };
    VaultFileFormatExpectation expectation;
    expectation.format_id = text_of("format_id");
    expectation.chunk_nonce_scheme = text_of("chunk_nonce_scheme");
    expectation.manifest_auth_algorithm = text_of("manifest_auth_algorithm");
    expectation.manifest_auth_tag_b64 = text_of("manifest_auth_tag_b64");
    const QJsonValue version = object.value(QLatin1String("format_version"));
    const double number = version.isDouble() ? version.toDouble() : std::nan("");
    if (std::isfinite(number) && std::trunc(number) == number && number >= -2147483648.0 && number <= 2147483647.0) {
        expectation.format_version = static_cast<std::int32_t>(number);
        expectation.format_version_valid = true;
    } else {
        expectation.format_version = 0;
        expectation.format_version_valid = false;
    }
    const QJsonValue legacy = object.value(QLatin1String("legacy_file_base_nonce_b64"));
    expectation.has_legacy_file_base_nonce =
        !legacy.isUndefined() && !(legacy.isString() && legacy.toString().isEmpty());
    return expectation;
}

bool save_resume_row(const QSqlDatabase& db, const DesktopVaultResumeRecord& record, QString* error) {
    const QString transfer_id = record.transfer_id.trimmed();
    if (transfer_id.isEmpty()) {
        set_error(error, QStringLiteral("Transfer ID is required"));
        return false;
    }
    const auto b = [](bool flag) { return flag ? 1 : 0; };
    const auto i64 = [](std::int64_t value) { return static_cast<qlonglong>(value); };
    QSqlQuery query(db);
    query.prepare(resume_upsert_sql());
    query.bindValue(QStringLiteral(":transfer_id"), transfer_id);
    query.bindValue(QStringLiteral(":direction"), vault::vault_transfer_direction_name(record.direction));
    query.bindValue(QStringLiteral(":workspace_id"), record.workspace_id.trimmed());
    query.bindValue(QStringLiteral(":vault_id"), record.vault_id.trimmed());
    query.bindValue(QStringLiteral(":parent_object_id"), record.parent_object_id.trimmed());
    query.bindValue(QStringLiteral(":search_scope_object_id"), record.search_scope_object_id.trimmed());
    query.bindValue(QStringLiteral(":scope_object_id"), record.scope_object_id.trimmed());
    query.bindValue(QStringLiteral(":object_id"), record.object_id.trimmed());
    query.bindValue(QStringLiteral(":object_version"), record.object_version);
    query.bindValue(QStringLiteral(":metadata_generation"), record.metadata_generation);
    query.bindValue(QStringLiteral(":local_path"), record.local_path);
    query.bindValue(QStringLiteral(":destination_root"), record.destination_root);
    query.bindValue(QStringLiteral(":output_commit_policy"), record.output_commit_policy);
    query.bindValue(QStringLiteral(":display_name"), record.display_name);
    query.bindValue(QStringLiteral(":batch_id"), record.batch_id.trimmed());
    query.bindValue(QStringLiteral(":relative_path"), record.relative_path);
    query.bindValue(QStringLiteral(":local_relative_path"),
                    stored_local_relative_path(record.local_relative_path, record.relative_path));
    query.bindValue(QStringLiteral(":file_size"), i64(record.file_size));
    query.bindValue(QStringLiteral(":file_last_modified_ms"), i64(record.file_last_modified_ms));
    query.bindValue(QStringLiteral(":source_identity_json"), record.source_identity_json);
    query.bindValue(QStringLiteral(":expected_file_format_json"),
                    file_format_expectation_json(record.expected_file_format));
    // A row never claims an authenticated expectation in a format other than the supported one.
    query.bindValue(QStringLiteral(":has_authenticated_format_expectation"),
                    b(record.has_authenticated_format_expectation &&
                      vault::is_supported_v1_file_format(record.expected_file_format)));
    query.bindValue(QStringLiteral(":require_output_path_absent"), b(record.require_output_path_absent));
    query.bindValue(QStringLiteral(":chunk_size"), i64(record.chunk_size));
    query.bindValue(QStringLiteral(":chunk_count"), record.chunk_count);
    query.bindValue(QStringLiteral(":chunks_done"), record.chunks_done);
    query.bindValue(QStringLiteral(":bytes_done"), i64(record.bytes_done));
    query.bindValue(QStringLiteral(":bytes_total"), i64(record.bytes_total));
    query.bindValue(QStringLiteral(":prepared"), b(record.prepared));
    query.bindValue(QStringLiteral(":resume_eligible"), b(record.resume_eligible));
    query.bindValue(QStringLiteral(":auto_resume"), b(record.auto_resume));
    query.bindValue(QStringLiteral(":upload_file_key_ref"), record.upload_file_key_ref);
    query.bindValue(QStringLiteral(":public_vault_intake_upload"), b(record.public_vault_intake_upload));
    const QString intake_url = url_column_text(record.public_vault_intake_url);
    const QString intake_api = url_column_text(record.public_vault_intake_api_base_url);
    query.bindValue(QStringLiteral(":public_vault_intake_url"),
                    intake_url.isEmpty() ? QVariant() : QVariant(intake_url));
    query.bindValue(QStringLiteral(":public_vault_intake_api_base_url"),
                    intake_api.isEmpty() ? QVariant() : QVariant(intake_api));
    query.bindValue(QStringLiteral(":vault_intake_public_key_b64"), record.vault_intake_public_key_b64);
    query.bindValue(QStringLiteral(":upload_prepare_token_ref"), record.upload_prepare_token_ref);
    query.bindValue(QStringLiteral(":sender_note_ref"), record.sender_note_ref);
    query.bindValue(QStringLiteral(":access_code_ref"), record.access_code_ref);
    query.bindValue(QStringLiteral(":require_human_verification"), b(record.require_human_verification));
    query.bindValue(QStringLiteral(":upload_format_version"), record.upload_format_version);
    query.bindValue(QStringLiteral(":finalize_upload_request_json"), record.finalize_upload_request_json);
    query.bindValue(QStringLiteral(":last_error"), record.last_error);
    query.bindValue(QStringLiteral(":updated_at"),
                    i64(record.updated_at > 0 ? record.updated_at : current_epoch_seconds()));
    query.bindValue(QStringLiteral(":authorization_generation"), record.authorization_generation);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

DesktopVaultResumeRecord read_resume_row(const QSqlQuery& q) {
    DesktopVaultResumeRecord r;
    int c = 0;
    const auto text = [&q, &c] { return q.value(c++).toString(); };
    const auto i32 = [&q, &c] { return static_cast<std::int32_t>(q.value(c++).toInt()); };
    const auto i64 = [&q, &c] { return static_cast<std::int64_t>(q.value(c++).toLongLong()); };
    const auto flag = [&q, &c] { return q.value(c++).toLongLong() != 0; };
    r.transfer_id = text();
    r.direction = parse_vault_transfer_direction(text());
    r.workspace_id = text();
    r.vault_id = text();
    r.parent_object_id = text();
    r.search_scope_object_id = text();
    r.scope_object_id = text();
    r.object_id = text();
    r.object_version = i32();
    r.metadata_generation = i32();
    r.local_path = text();
    r.destination_root = text();
    r.output_commit_policy = i32() == 1 ? 1 : 0;
    r.display_name = text();
    r.batch_id = text();
    r.relative_path = text();
    r.local_relative_path = stored_local_relative_path(text(), r.relative_path);
    r.file_size = i64();
    r.file_last_modified_ms = i64();
    r.source_identity_json = text();
    r.expected_file_format = parse_file_format_expectation_json(text());
    r.has_authenticated_format_expectation = flag();
    r.require_output_path_absent = flag();
    r.chunk_size = i64();
    r.chunk_count = i32();
    r.chunks_done = i32();
    r.bytes_done = i64();
    r.bytes_total = i64();
    r.prepared = flag();
    r.resume_eligible = flag();
    r.auto_resume = flag();
    r.upload_file_key_ref = text();
    r.public_vault_intake_upload = flag();
    r.public_vault_intake_url = url_from_column(q.value(c++));
    r.public_vault_intake_api_base_url = url_from_column(q.value(c++));
    r.vault_intake_public_key_b64 = text();
    r.upload_prepare_token_ref = text();
    r.sender_note_ref = text();
    r.access_code_ref = text();
    r.require_human_verification = flag();
    r.upload_format_version = i32();
    r.finalize_upload_request_json = text();
    r.last_error = text();
    r.updated_at = i64();
    r.authorization_generation = text();
    return r;
}

std::optional<DesktopVaultResumeRecord> read_resume_transfer(const QSqlDatabase& db, const QString& transfer_id,
                                                             QString* error) {
    QSqlQuery query(db);
    query.prepare(QStringLiteral("select %1 from vault_resume_transfers where transfer_id = :transfer_id")
                      .arg(QString::fromLatin1(kResumeColumns)));
    query.bindValue(QStringLiteral(":transfer_id"), transfer_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return std::nullopt;
    }
    clear_error(error);
    if (!query.next()) return std::nullopt;
    return read_resume_row(query);
}

bool delete_vault_resume_transfer_rows(const QSqlDatabase& db, const QString& transfer_id, QString* error) {
    static const char* const kDeletes[] = {
        "delete from vault_download_resume_segments where transfer_id = :transfer_id",
        "delete from vault_download_resume_checkpoints where transfer_id = :transfer_id",
        "delete from vault_resume_transfers where transfer_id = :transfer_id",
    };
    if (!state_store_detail::exec_each_bound(db, kDeletes, QStringLiteral(":transfer_id"), transfer_id, error)) {
        return false;
    }
    clear_error(error);
    return true;
}

bool remove_vault_upload_key_bundle_entry_in_transaction(const QSqlDatabase& db, const QString& bundle_id,
                                                         const QString& transfer_id, QString* retired_secret_ref,
                                                         QString* error) {
    if (retired_secret_ref) retired_secret_ref->clear();
    if (bundle_id.isEmpty() || transfer_id.isEmpty()) {
        clear_error(error);
        return true;
    }
    QSqlQuery read(db);
    read.prepare(QStringLiteral("select secret_ref from vault_upload_key_bundles where bundle_id = :bundle_id"));
    read.bindValue(QStringLiteral(":bundle_id"), bundle_id);
    if (!read.exec()) {
        set_error(error, sqlite_query_error(read));
        return false;
    }
    const QString bundle_secret_ref = read.next() ? read.value(0).toString().trimmed() : QString();

    QSqlQuery remove(db);
    remove.prepare(QStringLiteral(
        "delete from vault_upload_key_bundle_entries where bundle_id = :bundle_id and transfer_id = :transfer_id"));
    remove.bindValue(QStringLiteral(":bundle_id"), bundle_id);
    remove.bindValue(QStringLiteral(":transfer_id"), transfer_id);
    if (!remove.exec()) {
        set_error(error, sqlite_query_error(remove));
        return false;
    }

    QSqlQuery count(db);
    count.prepare(QStringLiteral("select count(*) from vault_upload_key_bundle_entries where bundle_id = :bundle_id"));
    count.bindValue(QStringLiteral(":bundle_id"), bundle_id);
    if (!count.exec() || !count.next()) {
        set_error(error, sqlite_query_error(count));
        return false;
    }
    if (count.value(0).toLongLong() > 0) {
        clear_error(error);
        return true;
    }

    QSqlQuery drop(db);
    drop.prepare(QStringLiteral("delete from vault_upload_key_bundles where bundle_id = :bundle_id"));
    drop.bindValue(QStringLiteral(":bundle_id"), bundle_id);
    if (!drop.exec()) {
        set_error(error, sqlite_query_error(drop));
        return false;
    }
    if (retired_secret_ref) *retired_secret_ref = bundle_secret_ref;
    clear_error(error);
    return true;
}

void append_unique_secret_ref(QStringList& list, const QString& secret_ref) {
    const QString trimmed = secret_ref.trimmed();
    if (!trimmed.isEmpty() && !list.contains(trimmed, Qt::CaseSensitive)) list.append(trimmed);
}

} // namespace

bool SqliteDesktopStateStore::save_vault_resume_transfer(const DesktopVaultResumeRecord& record, QString* error) {
    return save_resume_row(connection(), record, error);
}

bool SqliteDesktopStateStore::save_vault_resume_transfers(const QList<DesktopVaultResumeRecord>& records,
                                                          QString* error) {
    return save_transfer_queue_records_with_vault_resume_transfers(records, {}, error);
}

bool SqliteDesktopStateStore::save_transfer_queue_records_with_vault_resume_transfers(
    const QList<DesktopVaultResumeRecord>& resume_records, const QList<DesktopTransferQueueRecord>& queue_records,
    QString* error) {
    clear_error(error);
    if (resume_records.isEmpty() && queue_records.isEmpty()) return true;
    QSqlDatabase db = connection();
    return in_driver_transaction(db, error, [&] {
        for (const DesktopVaultResumeRecord& record : resume_records) {
            if (!save_resume_row(db, record, error)) return false;
        }
        for (const DesktopTransferQueueRecord& record : queue_records) {
            if (!save_transfer_queue_record_statement(record, error)) return false;
        }
        return true;
    });
}

bool SqliteDesktopStateStore::save_transfer_queue_records_with_key_bundle_entries(
    const QList<DesktopVaultResumeRecord>& resume_records, const QList<DesktopTransferQueueRecord>& queue_records,
    const QString& bundle_id, const QString& secret_ref, const QList<DesktopVaultUploadKeyBundleEntry>& entries,
    QString* error) {
    if (entries.isEmpty()) {
        return save_transfer_queue_records_with_vault_resume_transfers(resume_records, queue_records, error);
    }
    clear_error(error);
    const QString bundle = bundle_id.trimmed();
    const QString bundle_secret_ref = secret_ref.trimmed();
    if (bundle.isEmpty() || bundle_secret_ref.isEmpty()) {
        set_error(error, QStringLiteral("Vault upload key bundle metadata is required"));
        return false;
    }
    QSqlDatabase db = connection();
    return in_driver_transaction(db, error, [&] {
        const std::int64_t now = current_epoch_seconds();
        QSqlQuery upsert_bundle(db);
        upsert_bundle.prepare(QStringLiteral(
            "insert into vault_upload_key_bundles(bundle_id, secret_ref, created_at, updated_at) "
            "values(:bundle_id, :secret_ref, :now, :now) "
            "on conflict(bundle_id) do update set secret_ref = excluded.secret_ref, updated_at = excluded.updated_at"));
        upsert_bundle.bindValue(QStringLiteral(":bundle_id"), bundle);
        upsert_bundle.bindValue(QStringLiteral(":secret_ref"), bundle_secret_ref);
        upsert_bundle.bindValue(QStringLiteral(":now"), static_cast<qlonglong>(now));
        if (!upsert_bundle.exec()) {
            set_error(error, sqlite_query_error(upsert_bundle));
            return false;
        }
        for (const DesktopVaultUploadKeyBundleEntry& entry : entries) {
            QString entry_bundle = entry.bundle_id.trimmed();
            if (entry_bundle.isEmpty()) entry_bundle = bundle;
            const QString transfer_id = entry.transfer_id.trimmed();
            const QString wrapped = entry.wrapped_file_key_b64.trimmed();
            if (entry_bundle != bundle || transfer_id.isEmpty() || wrapped.isEmpty()) {
                set_error(error, QStringLiteral("Vault upload key bundle entry is invalid"));
                return false;
            }
            QSqlQuery upsert_entry(db);
            upsert_entry.prepare(QStringLiteral(
                "insert into vault_upload_key_bundle_entries(transfer_id, bundle_id, wrapped_file_key_b64, updated_at) "
                "values(:transfer_id, :bundle_id, :wrapped, :updated_at) "
                "on conflict(transfer_id) do update set bundle_id = excluded.bundle_id, "
                "wrapped_file_key_b64 = excluded.wrapped_file_key_b64, updated_at = excluded.updated_at"));
            upsert_entry.bindValue(QStringLiteral(":transfer_id"), transfer_id);
            upsert_entry.bindValue(QStringLiteral(":bundle_id"), bundle);
            upsert_entry.bindValue(QStringLiteral(":wrapped"), wrapped);
            upsert_entry.bindValue(QStringLiteral(":updated_at"),
                                   static_cast<qlonglong>(entry.updated_at > 0 ? entry.updated_at : now));
            if (!upsert_entry.exec()) {
                set_error(error, sqlite_query_error(upsert_entry));
                return false;
            }
        }
        for (const DesktopVaultResumeRecord& record : resume_records) {
            if (!save_resume_row(db, record, error)) return false;
        }
        for (const DesktopTransferQueueRecord& record : queue_records) {
            if (!save_transfer_queue_record_statement(record, error)) return false;
        }
        return true;
    });
}

std::optional<DesktopVaultResumeRecord> SqliteDesktopStateStore::vault_resume_transfer(const QString& transfer_id,
                                                                                       QString* error) {
    return read_resume_transfer(connection(), transfer_id, error);
}

QList<DesktopVaultResumeRecord> SqliteDesktopStateStore::vault_resume_transfers(bool eligible_only, QString* error) {
    QList<DesktopVaultResumeRecord> records;
    QSqlQuery query(connection());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select %1 from vault_resume_transfers "
                                 "where (:eligible_only = 0 or resume_eligible <> 0) order by updated_at desc")
                      .arg(QString::fromLatin1(kResumeColumns)));
    query.bindValue(QStringLiteral(":eligible_only"), eligible_only ? 1 : 0);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return records;
    }
    while (query.next()) records.append(read_resume_row(query));
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return {};
    }
    clear_error(error);
    return records;
}

QList<DesktopVaultResumeRecord> SqliteDesktopStateStore::vault_resume_transfers(QString* error) {
    return vault_resume_transfers(true, error);
}

QList<DesktopVaultResumeRecord> SqliteDesktopStateStore::all_vault_resume_transfers(QString* error) {
    return vault_resume_transfers(false, error);
}

std::optional<DesktopVaultUploadKeyBundleEntry> SqliteDesktopStateStore::vault_upload_key_bundle_entry(
    const QString& bundle_id, const QString& transfer_id, QString* error) {
    QSqlQuery query(connection());
    query.prepare(QStringLiteral(
        "select e.bundle_id, e.transfer_id, b.secret_ref, e.wrapped_file_key_b64, e.updated_at "
        "from vault_upload_key_bundle_entries e join vault_upload_key_bundles b on b.bundle_id = e.bundle_id "
        "where e.bundle_id = :bundle_id and e.transfer_id = :transfer_id"));
    query.bindValue(QStringLiteral(":bundle_id"), bundle_id.trimmed());
    query.bindValue(QStringLiteral(":transfer_id"), transfer_id.trimmed());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return std::nullopt;
    }
    clear_error(error);
    if (!query.next()) return std::nullopt;
    DesktopVaultUploadKeyBundleEntry entry;
    entry.bundle_id = query.value(0).toString();
    entry.transfer_id = query.value(1).toString();
    entry.secret_ref = query.value(2).toString();
    entry.wrapped_file_key_b64 = query.value(3).toString();
    entry.updated_at = query.value(4).toLongLong();
    return entry;
}

bool SqliteDesktopStateStore::remove_vault_resume_transfer(const QString& transfer_id, QString* error) {
    QSqlDatabase db = connection();
    const QString id = transfer_id.trimmed();
    return in_driver_transaction(db, error, [&] { return delete_vault_resume_transfer_rows(db, id, error); });
}

bool SqliteDesktopStateStore::remove_vault_resume_transfers_in_transaction(
    const QSqlDatabase& db, const QList<DesktopVaultResumeRecord>& records, QList<DesktopVaultResumeRecord>& removed,
    QStringList& secret_refs, QString* error) {
    QSet<QString> handled;
    for (const DesktopVaultResumeRecord& input : records) {
        const QString id = input.transfer_id.trimmed();
        if (id.isEmpty() || handled.contains(id)) continue;
        handled.insert(id);

        DesktopVaultResumeRecord record = input;
        record.transfer_id = id;
        QString read_error;
        const std::optional<DesktopVaultResumeRecord> stored = read_resume_transfer(db, id, &read_error);
        if (!read_error.isEmpty()) {
            set_error(error, read_error);
            return false;
        }
        if (stored) record = *stored;
        if (!delete_vault_resume_transfer_rows(db, id, error)) return false;

        if (const auto bundle_ref = parse_upload_key_bundle_ref(record.upload_file_key_ref)) {
            QString retired;
            if (!remove_vault_upload_key_bundle_entry_in_transaction(db, bundle_ref->first, bundle_ref->second,
                                                                     &retired, error)) {
                return false;
            }
            append_unique_secret_ref(secret_refs, retired);
        } else {
            append_unique_secret_ref(secret_refs, record.upload_file_key_ref);
        }
        append_unique_secret_ref(secret_refs, record.upload_prepare_token_ref);
        append_unique_secret_ref(secret_refs, record.sender_note_ref);
        append_unique_secret_ref(secret_refs, record.access_code_ref);
        removed.append(record);
    }
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::remove_vault_resume_transfers(const QList<DesktopVaultResumeRecord>& records,
                                                            QList<DesktopVaultResumeRecord>* removed,
                                                            QStringList* secret_refs, QString* error) {
    if (removed) removed->clear();
    if (secret_refs) secret_refs->clear();
    QSqlDatabase db = connection();
    QList<DesktopVaultResumeRecord> local_removed;
    QStringList local_refs;
    const bool ok = in_driver_transaction(db, error, [&] {
        return remove_vault_resume_transfers_in_transaction(db, records, local_removed, local_refs, error);
    });
    if (!ok) return false;
    if (removed) *removed = std::move(local_removed);
    if (secret_refs) *secret_refs = std::move(local_refs);
    return true;
}

bool SqliteDesktopStateStore::remove_vault_upload_key_bundle_entry(const QString& bundle_id, const QString& transfer_id,
                                                                   QString* retired_secret_ref, QString* error) {
    if (retired_secret_ref) retired_secret_ref->clear();
    QSqlDatabase db = connection();
    QString retired;
    const bool ok = in_driver_transaction(db, error, [&] {
        return remove_vault_upload_key_bundle_entry_in_transaction(db, bundle_id.trimmed(), transfer_id.trimmed(),
                                                                   &retired, error);
    });
    if (ok && retired_secret_ref) *retired_secret_ref = retired;
    return ok;
}

} // namespace zorvan::desktop
