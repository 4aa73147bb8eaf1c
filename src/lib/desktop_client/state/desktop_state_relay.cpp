#include "desktop_client/state/desktop_state_statements.h"
#include "desktop_client/state/desktop_state_store_detail.h"

#include <QSqlError>

// Relay resume rows (one per direction and transfer id) and the sealed cloud upload staging
// values that hang on a live relay send's queue row.

namespace zorvan::desktop {

namespace {

using relay::RelayTransferDirection;

using state_store_detail::clear_error;
using state_store_detail::set_error;

constexpr std::int64_t kMinStagingSegmentIndex = -1;
constexpr std::int64_t kMaxStagingSegmentIndex = 4294967295LL;
constexpr qsizetype kMaxStagingValueChars = 32768;

const QString kStagingUnavailable = QStringLiteral("Cloud staging storage is unavailable.");
const QString kStagingRefused = QStringLiteral("Cloud staging progress could not be saved for the current upload.");

const char* const kRelayColumns =
    "transfer_id, direction, workspace_id, history_file_name, transfer_url, relay_http_route, share_url, "
    "share_expires_at, relay_session_token_ref, relay_token_expires_at, relay_vertical, chunk_size, staked_offset, "
    "encrypted_staked_chunk_index, resume_eligible, last_error_category, file_path, file_display_name, file_size, "
    "file_last_modified_ms, source_identity_json, partial_path, archive_manifest_json, local_encryption_key_ref, "
    "client_encryption_format, encryption_profile, encryption_attempt_id, encrypted_next_frame_index, "
    "checkpoint_tag, profile_tag, updated_at, upload_init_accepted";

// Every stored column but archive_manifest_json, which only older releases wrote.
const char* const kRelayUpsert = R"(insert into relay_resume_transfers(
    resume_key, transfer_id, direction, workspace_id, history_file_name, transfer_url, relay_http_route, share_url,
    share_expires_at, relay_session_token_ref, relay_token_expires_at, relay_vertical, chunk_size, staked_offset,
    encrypted_staked_chunk_index, resume_eligible, last_error_category, file_path, file_display_name, file_size,
    file_last_modified_ms, source_identity_json, partial_path, local_encryption_key_ref, client_encryption_format,
    encryption_profile, encryption_attempt_id, encrypted_next_frame_index, checkpoint_tag, profile_tag, updated_at,
    upload_init_accepted)
values(:resume_key, :transfer_id, :direction, :workspace_id, :history_file_name, :transfer_url, :relay_http_route,
    :share_url, :share_expires_at, :relay_session_token_ref, :relay_token_expires_at, :relay_vertical, :chunk_size,
    :staked_offset, :encrypted_staked_chunk_index, :resume_eligible, :last_error_category, :file_path,
    :file_display_name, :file_size, :file_last_modified_ms, :source_identity_json, :partial_path,
    :local_encryption_key_ref, :client_encryption_format, :encryption_profile, :encryption_attempt_id,
    :encrypted_next_frame_index, :checkpoint_tag, :profile_tag, :updated_at, :upload_init_accepted)
on conflict(resume_key) do update set
    transfer_id = excluded.transfer_id, direction = excluded.direction, workspace_id = excluded.workspace_id,
    history_file_name = excluded.history_file_name, transfer_url = excluded.transfer_url,
    relay_http_route = excluded.relay_http_route, share_url = excluded.share_url,
    share_expires_at = excluded.share_expires_at, relay_session_token_ref = excluded.relay_session_token_ref,
    relay_token_expires_at = excluded.relay_token_expires_at, relay_vertical = excluded.relay_vertical,
    chunk_size = excluded.chunk_size, staked_offset = excluded.staked_offset,
    encrypted_staked_chunk_index = excluded.encrypted_staked_chunk_index,
    resume_eligible = excluded.resume_eligible, last_error_category = excluded.last_error_category,
    file_path = excluded.file_path, file_display_name = excluded.file_display_name, file_size = excluded.file_size,
    file_last_modified_ms = excluded.file_last_modified_ms, source_identity_json = excluded.source_identity_json,
    partial_path = excluded.partial_path, local_encryption_key_ref = excluded.local_encryption_key_ref,
    client_encryption_format = excluded.client_encryption_format, encryption_profile = excluded.encryption_profile,
    encryption_attempt_id = excluded.encryption_attempt_id,
    encrypted_next_frame_index = excluded.encrypted_next_frame_index, checkpoint_tag = excluded.checkpoint_tag,
    profile_tag = excluded.profile_tag, updated_at = excluded.updated_at,
    upload_init_accepted = excluded.upload_init_accepted)";

using state_store_detail::nullable_text;

DesktopRelayResumeRecord read_relay_row(const QSqlQuery& query) {
    DesktopRelayResumeRecord record;
    relay::RelayResumeMetadata& m = record.metadata;
    m.transfer_id = query.value(0).toString();
    record.direction = relay_direction_from_text(query.value(1).toString());
    m.workspace_id = normalize_relay_workspace_id(query.value(2).toString());
    m.history_file_name = query.value(3).toString();
    m.transfer_url = url_from_column(query.value(4));
    m.relay_http_route = url_from_column(query.value(5));
    m.share_url = url_from_column(query.value(6));
    m.share_expires_at = query.value(7).toLongLong();
    m.relay_session_token_ref = query.value(8).toString();
    m.relay_token_expires_at = query.value(9).toLongLong();
    m.relay_vertical = query.value(10).toString();
    m.chunk_size = query.value(11).toLongLong();
    m.staked_offset = query.value(12).toLongLong();
    m.encrypted_staked_chunk_index = query.value(13).toLongLong();
    m.resume_eligible = query.value(14).toLongLong() != 0;
    m.last_error_category = relay::parse_relay_error_category(query.value(15).toString().trimmed());
    m.file.local_path = query.value(16).toString();
    m.file.display_name = query.value(17).toString();
    m.file.size = query.value(18).toLongLong();
    m.file.last_modified_ms = query.value(19).toLongLong();
    m.file.source_identity_json = query.value(20).toString();
    m.partial_path = query.value(21).toString();
    apply_relay_archive_manifest(record, query.value(22).toString());
    record.local_encryption_key_ref = query.value(23).toString();
    m.client_encryption_format = query.value(24).toString();
    m.encryption_profile = query.value(25).toString();
    m.encryption_attempt_id = query.value(26).toString();
    m.encrypted_next_frame_index = query.value(27).toLongLong();
    m.checkpoint_tag = query.value(28).toString();
    m.profile_tag = query.value(29).toString();
    record.updated_at = query.value(30).toLongLong();
    const QVariant accepted = query.value(31);
    m.upload_init_accepted = accepted.isNull() ? std::nullopt : std::optional<bool>(accepted.toLongLong() != 0);
    return record;
}

bool valid_segment_index(std::int64_t segment_index) {
    return segment_index >= kMinStagingSegmentIndex && segment_index <= kMaxStagingSegmentIndex;
}

} // namespace

QString relay_resume_key(RelayTransferDirection direction, const QString& transfer_id) {
    const QString trimmed = transfer_id.trimmed();
    if (trimmed.isEmpty()) return {};
    return relay::relay_direction_name(direction) + QLatin1Char(':') + trimmed;
}

QString normalize_relay_workspace_id(const QString& workspace_id) {
    const QString trimmed = workspace_id.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("private") : trimmed;
}

RelayTransferDirection relay_direction_from_text(const QString& text) {
    return text.trimmed().toLower() == QLatin1String("receive") ? RelayTransferDirection::receive
                                                                : RelayTransferDirection::send;
}

void apply_relay_archive_manifest(DesktopRelayResumeRecord& record, const QString& text) {
    record.archive_enabled = false;
    record.archive_path.clear();
    if (text.trimmed().isEmpty()) return;
    const QJsonObject manifest = parse_json_object(text);
    const QJsonValue enabled = manifest.value(QLatin1String("enabled"));
    record.archive_enabled = enabled.isBool() ? enabled.toBool() : true;
    if (record.archive_enabled) record.archive_path = manifest.value(QLatin1String("archive_path")).toString();
}

bool SqliteDesktopStateStore::save_relay_resume_transfer(const DesktopRelayResumeRecord& record, QString* error) {
    const relay::RelayResumeMetadata& m = record.metadata;
    const QString resume_key = relay_resume_key(record.direction, m.transfer_id);
    if (resume_key.isEmpty()) {
        set_error(error, QStringLiteral("Transfer ID is required"));
        return false;
    }
    QSqlQuery query(connection());
    query.prepare(QString::fromUtf8(kRelayUpsert));
    const auto bind = [&](const char* name, const QVariant& value) {
        query.bindValue(QLatin1Char(':') + QString::fromLatin1(name), value);
    };
    const auto bind_int = [&](const char* name, std::int64_t value) { bind(name, static_cast<qlonglong>(value)); };
    bind("resume_key", resume_key);
    bind("transfer_id", m.transfer_id);
    bind("direction", relay::relay_direction_name(record.direction));
    bind("workspace_id", normalize_relay_workspace_id(m.workspace_id));
    bind("history_file_name", nullable_text(m.history_file_name));
    bind("transfer_url", nullable_text(url_column_text(m.transfer_url)));
    bind("relay_http_route", nullable_text(url_column_text(m.relay_http_route)));
    bind("share_url", nullable_text(url_without_fragment_key(m.share_url)));
    bind_int("share_expires_at", m.share_expires_at);
    bind("relay_session_token_ref", nullable_text(m.relay_session_token_ref));
    bind_int("relay_token_expires_at", m.relay_token_expires_at);
    bind("relay_vertical", normalize_vertical_code(m.relay_vertical));
    bind_int("chunk_size", m.chunk_size);
    bind_int("staked_offset", m.staked_offset);
    bind_int("encrypted_staked_chunk_index", m.encrypted_staked_chunk_index);
    bind("resume_eligible", m.resume_eligible ? 1 : 0);
    bind("last_error_category", relay::relay_error_category_name(m.last_error_category));
    bind("file_path", nullable_text(m.file.local_path));
    bind("file_display_name", nullable_text(m.file.display_name));
    bind_int("file_size", m.file.size);
    bind_int("file_last_modified_ms", m.file.last_modified_ms);
    bind("source_identity_json", nullable_text(m.file.source_identity_json));
    bind("partial_path", nullable_text(m.partial_path));
    bind("local_encryption_key_ref", nullable_text(record.local_encryption_key_ref));
    bind("client_encryption_format", nullable_text(m.client_encryption_format));
    bind("encryption_profile", nullable_text(m.encryption_profile));
    bind("encryption_attempt_id", nullable_text(m.encryption_attempt_id));
    bind_int("encrypted_next_frame_index", m.encrypted_next_frame_index);
    bind("checkpoint_tag", nullable_text(m.checkpoint_tag));
    bind("profile_tag", nullable_text(m.profile_tag));
    bind_int("updated_at", record.updated_at >= 1 ? record.updated_at : current_epoch_seconds());
    bind("upload_init_accepted", m.upload_init_accepted ? QVariant(*m.upload_init_accepted ? 1 : 0) : QVariant());
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    clear_error(error);
    return true;
}

std::optional<DesktopRelayResumeRecord> SqliteDesktopStateStore::relay_resume_transfer(RelayTransferDirection direction,
                                                                                       const QString& transfer_id,
                                                                                       QString* error) {
    clear_error(error);
    const QString resume_key = relay_resume_key(direction, transfer_id);
    if (resume_key.isEmpty()) return std::nullopt;
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("select %1 from relay_resume_transfers where resume_key = :resume_key")
                      .arg(QString::fromLatin1(kRelayColumns)));
    query.bindValue(QStringLiteral(":resume_key"), resume_key);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return std::nullopt;
    }
    if (!query.next()) return std::nullopt;
    return read_relay_row(query);
}

QList<DesktopRelayResumeRecord> SqliteDesktopStateStore::relay_resume_transfers(bool eligible_only, QString* error) {
    QList<DesktopRelayResumeRecord> records;
    QSqlQuery query(connection());
    query.setForwardOnly(true);
    const QString filter = eligible_only ? QStringLiteral(" where resume_eligible <> 0") : QString();
    if (!query.exec(QStringLiteral("select %1 from relay_resume_transfers%2 order by updated_at desc")
                        .arg(QString::fromLatin1(kRelayColumns), filter))) {
        set_error(error, sqlite_query_error(query));
        return records;
    }
    while (query.next()) records.append(read_relay_row(query));
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return {};
    }
    clear_error(error);
    return records;
}

QList<DesktopRelayResumeRecord> SqliteDesktopStateStore::relay_resume_transfers(QString* error) {
    return relay_resume_transfers(true, error);
}

QList<DesktopRelayResumeRecord> SqliteDesktopStateStore::all_relay_resume_transfers(QString* error) {
    return relay_resume_transfers(false, error);
}

bool SqliteDesktopStateStore::remove_relay_resume_transfer(RelayTransferDirection direction, const QString& transfer_id,
                                                           QString* error) {
    clear_error(error);
    const QString resume_key = relay_resume_key(direction, transfer_id);
    if (resume_key.isEmpty()) return true;
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("delete from relay_resume_transfers where resume_key = :resume_key"));
    query.bindValue(QStringLiteral(":resume_key"), resume_key);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    return true;
}

bool SqliteDesktopStateStore::save_cloud_upload_staging(const QString& queue_id, const QString& secret_ref,
                                                        std::int64_t segment_index, const QString& protected_value,
                                                        QString* error) {
    if (queue_id.isEmpty() || secret_ref.isEmpty() || !valid_segment_index(segment_index) ||
        protected_value.isEmpty() || protected_value.size() > kMaxStagingValueChars) {
        set_error(error, kStagingUnavailable);
        return false;
    }
    CleanupStatements* statements = secure_store_cleanup_queries(error);
    if (!statements) return false;
    QSqlQuery& query = statements->staging_write;
    release_prepared_query(query);
    query.bindValue(QStringLiteral(":queue"), queue_id);
    query.bindValue(QStringLiteral(":secret"), secret_ref);
    query.bindValue(QStringLiteral(":segment"), static_cast<qlonglong>(segment_index));
    query.bindValue(QStringLiteral(":value"), protected_value);
    // The liveness guard and the write are one statement: a row changing state concurrently
    // admits the whole write or none of it.
    const bool written = query.exec() && query.numRowsAffected() == 1;
    release_prepared_query(query);
    if (!written) {
        set_error(error, kStagingRefused);
        return false;
    }
    clear_error(error);
    return true;
}

std::optional<QString> SqliteDesktopStateStore::cloud_upload_staging(const QString& queue_id,
                                                                     std::int64_t segment_index, QString* error) {
    if (queue_id.isEmpty() || !valid_segment_index(segment_index)) {
        set_error(error, kStagingUnavailable);
        return std::nullopt;
    }
    CleanupStatements* statements = secure_store_cleanup_queries(error);
    if (!statements) return std::nullopt;
    QSqlQuery& query = statements->staging_read;
    release_prepared_query(query);
    query.bindValue(QStringLiteral(":queue"), queue_id);
    query.bindValue(QStringLiteral(":segment"), static_cast<qlonglong>(segment_index));
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        release_prepared_query(query);
        return std::nullopt;
    }
    clear_error(error);
    std::optional<QString> value;
    if (query.next()) value = query.value(0).toString();
    release_prepared_query(query);
    return value;
}

} // namespace zorvan::desktop
