#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"

#include <QSqlError>
#include <bit>

// Block-level resume state of Vault downloads: one bit and one 16-byte tag per durably written block,
// in segments of 4,096 blocks, plus the partial file's identity and the commit phase.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;

constexpr std::int64_t kBlocksPerSegment = 4096;
constexpr int kSegmentBitmapBytes = 512;
constexpr int kAuthenticationTagBytes = 16;
constexpr int kSegmentTagsBytes = 65536;

const QString kBeginImmediate = QStringLiteral("begin immediate transaction");

int count_completed_bits(const QByteArray& bits) {
    int count = 0;
    for (const char byte : bits) count += std::popcount(static_cast<unsigned char>(byte));
    return count;
}

bool bit_is_set(const QByteArray& bits, std::int64_t position) {
    return (static_cast<unsigned char>(bits[static_cast<qsizetype>(position / 8)]) >> (position % 8)) & 1U;
}

bool segment_bits_invalid(const QByteArray& bits, std::int64_t segment_index, std::int64_t block_count) {
    if (segment_index < 0 || block_count < 0 || bits.size() != kSegmentBitmapBytes ||
        kBlocksPerSegment * segment_index >= block_count) {
        return true;
    }
    const std::int64_t used = std::min(kBlocksPerSegment, block_count - kBlocksPerSegment * segment_index);
    for (std::int64_t position = used; position < kBlocksPerSegment; ++position) {
        if (bit_is_set(bits, position)) return true;
    }
    return false;
}

bool blank(const QString& text) {
    return text.trimmed().isEmpty();
}

// Ends an immediate transaction by "rollback" unless it was committed.
class ImmediateRollback {
public:
    explicit ImmediateRollback(QSqlDatabase db) : db_(std::move(db)) {}
    ~ImmediateRollback() {
        if (!done_) rollback_transaction(db_);
    }
    ImmediateRollback(const ImmediateRollback&) = delete;
    ImmediateRollback& operator=(const ImmediateRollback&) = delete;
    bool commit(QString* error) {
        QSqlQuery query(db_);
        if (!query.exec(QStringLiteral("commit"))) {
            set_error(error, sqlite_query_error(query));
            return false;
        }
        done_ = true;
        return true;
    }

private:
    QSqlDatabase db_;
    bool done_ = false;
};

// Runs a prepared select and steps onto its row; false with the error set on a failure, or to `missing` on no row.
bool read_one_row(QSqlQuery& row, const QString& missing, QString* error) {
    if (!row.exec()) {
        set_error(error, sqlite_query_error(row));
        return false;
    }
    if (!row.next()) {
        set_error(error, row.lastError().isValid() ? sqlite_query_error(row) : missing);
        return false;
    }
    return true;
}

// Runs a prepared update that must change exactly one row.
bool update_one_row(QSqlQuery& update, const QSqlDatabase& db, QString* error) {
    if (!update.exec()) {
        set_error(error, sqlite_query_error(update));
        return false;
    }
    if (update.numRowsAffected() != 1) {
        set_error(error, sqlite_database_error(db));
        return false;
    }
    return true;
}

// Reads every segment bitmap of a transfer; false with the error set on a query failure or an invalid bitmap.
bool sum_segment_bits(const QSqlDatabase& db, const QString& transfer_id, std::int64_t block_count, int* total,
                      QString* error) {
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral(
        "select segment_index, completed_bits from vault_download_resume_segments where transfer_id = :transfer_id"));
    query.bindValue(QStringLiteral(":transfer_id"), transfer_id);
    if (!query.exec()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    int sum = 0;
    while (query.next()) {
        const QByteArray bits = query.value(1).toByteArray();
        if (segment_bits_invalid(bits, query.value(0).toLongLong(), block_count)) {
            set_error(error, QStringLiteral("Vault download resume bitmap is invalid"));
            return false;
        }
        sum += count_completed_bits(bits);
    }
    if (query.lastError().isValid()) {
        set_error(error, sqlite_query_error(query));
        return false;
    }
    *total = sum;
    return true;
}

// Removes a transfer's segments and then its checkpoint.
bool delete_download_resume_rows(const QSqlDatabase& db, const QString& transfer_id, QString* error) {
    static const char* const kDeletes[] = {
        "delete from vault_download_resume_segments where transfer_id = :transfer_id",
        "delete from vault_download_resume_checkpoints where transfer_id = :transfer_id",
    };
    return state_store_detail::exec_each_bound(db, kDeletes, QStringLiteral(":transfer_id"), transfer_id, error);
}

bool descriptor_incomplete(const DesktopVaultDownloadResumeCheckpoint& r) {
    return blank(r.transfer_id) || blank(r.vault_id) || blank(r.object_id) || blank(r.layout_digest_b64) ||
           blank(r.output_path) || blank(r.partial_path) || r.object_version < 1 || r.plain_byte_size < 0 ||
           r.block_size_bytes < 1 || r.block_count < 1 || (r.output_commit_policy && blank(r.destination_root));
}

} // namespace

std::optional<DesktopVaultDownloadResumeCheckpoint> SqliteDesktopStateStore::vault_download_resume_checkpoint(
    const QString& transfer_id, QString* error) {
    const QString id = transfer_id.trimmed();
    if (id.isEmpty()) {
        set_error(error, QStringLiteral("Vault download transfer ID is required"));
        return std::nullopt;
    }
    QSqlDatabase db = connection();
    if (!db.transaction()) {
        set_error(error, sqlite_database_error(db));
        return std::nullopt;
    }
    TransactionRollbackGuard guard(db);

    QSqlQuery row(db);
    row.prepare(QStringLiteral(
        "select transfer_id, descriptor_json, vault_id, object_id, object_version, plain_byte_size, block_size_bytes, "
        "block_count, layout_digest_b64, destination_root, output_path, partial_path, output_commit_policy, "
        "partial_identity_json, partial_size, completed_block_count, commit_phase, updated_at "
        "from vault_download_resume_checkpoints where transfer_id = :transfer_id"));
    row.bindValue(QStringLiteral(":transfer_id"), id);
    if (!row.exec()) {
        set_error(error, sqlite_query_error(row));
        return std::nullopt;
    }
    if (!row.next()) {
        if (row.lastError().isValid())
            set_error(error, sqlite_query_error(row));
        else
            clear_error(error);
        return std::nullopt;
    }
    const std::int64_t policy = row.value(12).toLongLong();
    const std::int64_t phase = row.value(16).toLongLong();
    if ((policy != 0 && policy != 1) || (phase != 0 && phase != 1)) {
        set_error(error, QStringLiteral("Vault download resume checkpoint has an invalid state"));
        return std::nullopt;
    }
    DesktopVaultDownloadResumeCheckpoint c;
    c.transfer_id = row.value(0).toString();
    c.descriptor_json = row.value(1).toString();
    c.vault_id = row.value(2).toString();
    c.object_id = row.value(3).toString();
    const std::int64_t object_version = row.value(4).toLongLong();
    c.plain_byte_size = row.value(5).toLongLong();
    c.block_size_bytes = row.value(6).toLongLong();
    const std::int64_t block_count = row.value(7).toLongLong();
    c.layout_digest_b64 = row.value(8).toString();
    c.destination_root = row.value(9).toString();
    c.output_path = row.value(10).toString();
    c.partial_path = row.value(11).toString();
    c.output_commit_policy = policy == 1;
    c.partial_identity_json = row.value(13).toString();
    c.partial_size = row.value(14).toLongLong();
    const std::int64_t completed = row.value(15).toLongLong();
    c.commit_phase = phase == 1;
    c.updated_at = row.value(17).toLongLong();
    row.finish();

    const bool invalid =
        object_version < 1 || object_version > INT32_MAX || c.plain_byte_size < 0 || c.block_size_bytes < 1 ||
        block_count < 1 || block_count > INT32_MAX || completed < 0 || completed > block_count || c.partial_size < 0 ||
        blank(c.descriptor_json) || blank(c.vault_id) || blank(c.object_id) || blank(c.layout_digest_b64) ||
        blank(c.output_path) || blank(c.partial_path) || (c.output_commit_policy && blank(c.destination_root)) ||
        (completed > 0 && (blank(c.partial_identity_json) || c.partial_size != c.plain_byte_size));
    if (invalid) {
        set_error(error, QStringLiteral("Vault download resume checkpoint is invalid"));
        return std::nullopt;
    }
    c.object_version = static_cast<std::int32_t>(object_version);
    c.block_count = static_cast<std::int32_t>(block_count);
    c.completed_block_count = static_cast<std::int32_t>(completed);

    QSqlQuery segments(db);
    segments.setForwardOnly(true);
    segments.prepare(
        QStringLiteral("select segment_index, completed_bits, authentication_tags from vault_download_resume_segments "
                       "where transfer_id = :transfer_id order by segment_index asc"));
    segments.bindValue(QStringLiteral(":transfer_id"), id);
    if (!segments.exec()) {
        set_error(error, sqlite_query_error(segments));
        return std::nullopt;
    }
    std::int64_t previous = -1;
    bool first = true;
    std::int64_t set_bits = 0;
    while (segments.next()) {
        const std::int64_t index = segments.value(0).toLongLong();
        const QByteArray bits = segments.value(1).toByteArray();
        const QByteArray tags = segments.value(2).toByteArray();
        if ((!first && index <= previous) || (!tags.isEmpty() && tags.size() != kSegmentTagsBytes) ||
            segment_bits_invalid(bits, index, block_count)) {
            set_error(error, QStringLiteral("Vault download resume bitmap is invalid"));
            return std::nullopt;
        }
        first = false;
        previous = index;
        set_bits += count_completed_bits(bits);
        c.segments.push_back({static_cast<std::int32_t>(index), bits, tags});
    }
    if (segments.lastError().isValid()) {
        set_error(error, sqlite_query_error(segments));
        return std::nullopt;
    }
    segments.finish();
    if (set_bits != completed) {
        set_error(error, QStringLiteral("Vault download resume bitmap does not match its checkpoint"));
        return std::nullopt;
    }
    if (c.commit_phase &&
        (completed != block_count || c.partial_size != c.plain_byte_size || blank(c.partial_identity_json))) {
        set_error(error, QStringLiteral("Vault download ready-to-commit checkpoint is invalid"));
        return std::nullopt;
    }
    if (!db.commit()) {
        set_error(error, sqlite_database_error(db));
        return std::nullopt;
    }
    guard.dismiss();
    clear_error(error);
    return c;
}

std::optional<DesktopVaultDownloadResumeCheckpoint> SqliteDesktopStateStore::begin_vault_download_resume_checkpoint(
    const DesktopVaultDownloadResumeCheckpoint& checkpoint, bool* resumed, QString* error) {
    // A stored checkpoint that no longer reads as valid is cleared once and the begin runs again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (resumed) *resumed = false;
        DesktopVaultDownloadResumeCheckpoint request = checkpoint;
        request.transfer_id = checkpoint.transfer_id.trimmed();
        if (descriptor_incomplete(request)) {
            set_error(error, QStringLiteral("Vault download resume checkpoint is incomplete"));
            return std::nullopt;
        }
        if (!exec_statement(kBeginImmediate, error)) return std::nullopt;
        QSqlDatabase db = connection();
        ImmediateRollback transaction(db);

        QSqlQuery stored(db);
        stored.prepare(QStringLiteral(
            "select descriptor_json, vault_id, object_id, object_version, plain_byte_size, block_size_bytes, "
            "block_count, layout_digest_b64, destination_root, output_path, partial_path, output_commit_policy "
            "from vault_download_resume_checkpoints where transfer_id = :transfer_id"));
        stored.bindValue(QStringLiteral(":transfer_id"), request.transfer_id);
        if (!stored.exec()) {
            set_error(error, sqlite_query_error(stored));
            return std::nullopt;
        }
        const bool has_row = stored.next();
        if (!has_row && stored.lastError().isValid()) {
            set_error(error, sqlite_query_error(stored));
            return std::nullopt;
        }
        const bool same_descriptor =
            has_row && stored.value(0).toString() == request.descriptor_json &&
            stored.value(1).toString() == request.vault_id && stored.value(2).toString() == request.object_id &&
            stored.value(3).toLongLong() == request.object_version &&
            stored.value(4).toLongLong() == request.plain_byte_size &&
            stored.value(5).toLongLong() == request.block_size_bytes &&
            stored.value(6).toLongLong() == request.block_count &&
            stored.value(7).toString() == request.layout_digest_b64 &&
            stored.value(8).toString() == request.destination_root &&
            stored.value(9).toString() == request.output_path && stored.value(10).toString() == request.partial_path &&
            stored.value(11).toLongLong() == (request.output_commit_policy ? 1 : 0);
        stored.finish();

        if (same_descriptor) {
            if (!transaction.commit(error)) return std::nullopt;
            std::optional<DesktopVaultDownloadResumeCheckpoint> existing =
                vault_download_resume_checkpoint(request.transfer_id, error);
            if (existing) {
                if (resumed) *resumed = true;
                return existing;
            }
            QString clear_error_text;
            if (!clear_vault_download_resume_checkpoint(request.transfer_id, &clear_error_text)) {
                set_error(error, clear_error_text);
                return std::nullopt;
            }
            continue;
        }

        if (!delete_download_resume_rows(db, request.transfer_id, error)) return std::nullopt;
        const std::int64_t now = current_epoch_seconds();
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral(
            "insert into vault_download_resume_checkpoints(transfer_id, descriptor_json, vault_id, object_id, "
            "object_version, plain_byte_size, block_size_bytes, block_count, layout_digest_b64, destination_root, "
            "output_path, partial_path, output_commit_policy, partial_identity_json, partial_size, "
            "completed_block_count, commit_phase, updated_at) values(:transfer_id, :descriptor_json, :vault_id, "
            ":object_id, :object_version, :plain_byte_size, :block_size_bytes, :block_count, :layout_digest_b64, "
            ":destination_root, :output_path, :partial_path, :output_commit_policy, '', 0, 0, 0, :updated_at)"));
        insert.bindValue(QStringLiteral(":transfer_id"), request.transfer_id);
        // descriptor_json is "not null": an empty descriptor is stored as the empty text.
        insert.bindValue(QStringLiteral(":descriptor_json"),
                         request.descriptor_json.isNull() ? QString(QLatin1String("")) : request.descriptor_json);
        insert.bindValue(QStringLiteral(":vault_id"), request.vault_id);
        insert.bindValue(QStringLiteral(":object_id"), request.object_id);
        insert.bindValue(QStringLiteral(":object_version"), request.object_version);
        insert.bindValue(QStringLiteral(":plain_byte_size"), static_cast<qlonglong>(request.plain_byte_size));
        insert.bindValue(QStringLiteral(":block_size_bytes"), static_cast<qlonglong>(request.block_size_bytes));
        insert.bindValue(QStringLiteral(":block_count"), request.block_count);
        insert.bindValue(QStringLiteral(":layout_digest_b64"), request.layout_digest_b64);
        insert.bindValue(QStringLiteral(":destination_root"), request.destination_root);
        insert.bindValue(QStringLiteral(":output_path"), request.output_path);
        insert.bindValue(QStringLiteral(":partial_path"), request.partial_path);
        insert.bindValue(QStringLiteral(":output_commit_policy"), request.output_commit_policy ? 1 : 0);
        insert.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(now));
        if (!insert.exec()) {
            set_error(error, sqlite_query_error(insert));
            return std::nullopt;
        }
        if (!transaction.commit(error)) return std::nullopt;
        request.partial_identity_json.clear();
        request.partial_size = 0;
        request.completed_block_count = 0;
        request.commit_phase = false;
        request.updated_at = now;
        clear_error(error);
        return request;
    }
    // Reached only when a checkpoint written a moment ago by this same call no longer reads back.
    set_error(error, QStringLiteral("Vault download resume checkpoint is invalid"));
    return std::nullopt;
}

bool SqliteDesktopStateStore::checkpoint_vault_download_block(const QString& transfer_id, std::int32_t block_index,
                                                              const QString& partial_identity_json,
                                                              std::int64_t partial_size,
                                                              std::int32_t completed_block_count,
                                                              const QByteArray& authentication_tag, QString* error) {
    const QString id = transfer_id.trimmed();
    if (id.isEmpty() || blank(partial_identity_json) || block_index < 0 || partial_size < 0 ||
        completed_block_count <= 0 || authentication_tag.size() != kAuthenticationTagBytes) {
        set_error(error, QStringLiteral("Vault download resume block checkpoint is invalid"));
        return false;
    }
    if (!exec_statement(kBeginImmediate, error)) return false;
    QSqlDatabase db = connection();
    ImmediateRollback transaction(db);

    QSqlQuery row(db);
    row.prepare(
        QStringLiteral("select block_count, plain_byte_size, completed_block_count, commit_phase "
                       "from vault_download_resume_checkpoints where transfer_id = :transfer_id"));
    row.bindValue(QStringLiteral(":transfer_id"), id);
    if (!read_one_row(row, QStringLiteral("Vault download resume checkpoint is missing"), error)) return false;
    const std::int64_t block_count = row.value(0).toLongLong();
    const std::int64_t plain_byte_size = row.value(1).toLongLong();
    const std::int64_t stored_completed = row.value(2).toLongLong();
    const std::int64_t phase = row.value(3).toLongLong();
    row.finish();
    if (block_index >= block_count || partial_size != plain_byte_size ||
        completed_block_count != stored_completed + 1 || phase != 0) {
        set_error(error, QStringLiteral("Vault download resume block checkpoint is inconsistent"));
        return false;
    }
    int set_bits = 0;
    if (!sum_segment_bits(db, id, block_count, &set_bits, error)) return false;
    if (set_bits != stored_completed) {
        set_error(error, QStringLiteral("Vault download resume bitmap does not match its checkpoint"));
        return false;
    }

    const std::int64_t segment_index = block_index / kBlocksPerSegment;
    const std::int64_t position = block_index % kBlocksPerSegment;
    QSqlQuery segment(db);
    segment.prepare(
        QStringLiteral("select completed_bits, authentication_tags from vault_download_resume_segments "
                       "where transfer_id = :transfer_id and segment_index = :segment_index"));
    segment.bindValue(QStringLiteral(":transfer_id"), id);
    segment.bindValue(QStringLiteral(":segment_index"), static_cast<qlonglong>(segment_index));
    if (!segment.exec()) {
        set_error(error, sqlite_query_error(segment));
        return false;
    }
    QByteArray bits(kSegmentBitmapBytes, '\0');
    QByteArray tags(kSegmentTagsBytes, '\0');
    if (segment.next()) {
        bits = segment.value(0).toByteArray();
        tags = segment.value(1).toByteArray();
        if (bits.size() != kSegmentBitmapBytes || tags.size() != kSegmentTagsBytes) {
            set_error(error, QStringLiteral("Vault download resume bitmap is invalid"));
            return false;
        }
    } else if (segment.lastError().isValid()) {
        set_error(error, sqlite_query_error(segment));
        return false;
    }
    segment.finish();
    if (bit_is_set(bits, position)) {
        set_error(error, QStringLiteral("Vault download block was already checkpointed"));
        return false;
    }
    bits[static_cast<qsizetype>(position / 8)] = static_cast<char>(
        static_cast<unsigned char>(bits[static_cast<qsizetype>(position / 8)]) | (1U << (position % 8)));
    tags.replace(static_cast<qsizetype>(position * kAuthenticationTagBytes), kAuthenticationTagBytes,
                 authentication_tag);

    QSqlQuery write(db);
    write.prepare(QStringLiteral(
        "insert into vault_download_resume_segments(transfer_id, segment_index, completed_bits, authentication_tags) "
        "values(:transfer_id, :segment_index, :bits, :tags) on conflict(transfer_id, segment_index) do update set "
        "completed_bits = excluded.completed_bits, authentication_tags = excluded.authentication_tags"));
    write.bindValue(QStringLiteral(":transfer_id"), id);
    write.bindValue(QStringLiteral(":segment_index"), static_cast<qlonglong>(segment_index));
    write.bindValue(QStringLiteral(":bits"), bits);
    write.bindValue(QStringLiteral(":tags"), tags);
    if (!write.exec()) {
        set_error(error, sqlite_query_error(write));
        return false;
    }
    QSqlQuery update(db);
    update.prepare(QStringLiteral(
        "update vault_download_resume_checkpoints set partial_identity_json = :identity, partial_size = :size, "
        "completed_block_count = :completed, commit_phase = 0, updated_at = :now "
        "where transfer_id = :transfer_id and commit_phase = 0 and completed_block_count = :stored_completed"));
    update.bindValue(QStringLiteral(":identity"), partial_identity_json);
    update.bindValue(QStringLiteral(":size"), static_cast<qlonglong>(partial_size));
    update.bindValue(QStringLiteral(":completed"), completed_block_count);
    update.bindValue(QStringLiteral(":now"), static_cast<qlonglong>(current_epoch_seconds()));
    update.bindValue(QStringLiteral(":transfer_id"), id);
    update.bindValue(QStringLiteral(":stored_completed"), static_cast<qlonglong>(stored_completed));
    if (!update_one_row(update, db, error)) return false;
    if (!transaction.commit(error)) return false;
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::commit_vault_download_checkpoint(const QString& transfer_id,
                                                               const QString& partial_identity_json,
                                                               std::int64_t partial_size, QString* error) {
    const QString id = transfer_id.trimmed();
    if (id.isEmpty() || blank(partial_identity_json) || partial_size < 0) {
        set_error(error, QStringLiteral("Vault download commit checkpoint is invalid"));
        return false;
    }
    if (!exec_statement(kBeginImmediate, error)) return false;
    QSqlDatabase db = connection();
    ImmediateRollback transaction(db);

    QSqlQuery row(db);
    row.prepare(QStringLiteral(
        "select block_count, plain_byte_size, completed_block_count, partial_identity_json, partial_size "
        "from vault_download_resume_checkpoints where transfer_id = :transfer_id and commit_phase = 0"));
    row.bindValue(QStringLiteral(":transfer_id"), id);
    if (!read_one_row(row, QStringLiteral("Vault download resume checkpoint was not writable"), error)) return false;
    const std::int64_t block_count = row.value(0).toLongLong();
    const std::int64_t plain_byte_size = row.value(1).toLongLong();
    const std::int64_t completed = row.value(2).toLongLong();
    const QString stored_identity = row.value(3).toString();
    const std::int64_t stored_size = row.value(4).toLongLong();
    row.finish();
    if (completed != block_count || partial_size != plain_byte_size || stored_identity != partial_identity_json ||
        stored_size != partial_size) {
        set_error(error, QStringLiteral("Vault download resume checkpoint is incomplete"));
        return false;
    }
    int set_bits = 0;
    if (!sum_segment_bits(db, id, block_count, &set_bits, error)) return false;
    if (set_bits != block_count) {
        set_error(error, QStringLiteral("Vault download resume bitmap is incomplete"));
        return false;
    }
    QSqlQuery update(db);
    update.prepare(
        QStringLiteral("update vault_download_resume_checkpoints set commit_phase = 1, updated_at = :now "
                       "where transfer_id = :transfer_id and commit_phase = 0"));
    update.bindValue(QStringLiteral(":now"), static_cast<qlonglong>(current_epoch_seconds()));
    update.bindValue(QStringLiteral(":transfer_id"), id);
    if (!update_one_row(update, db, error)) return false;
    if (!transaction.commit(error)) return false;
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::clear_vault_download_resume_checkpoint(const QString& transfer_id, QString* error) {
    const QString id = transfer_id.trimmed();
    QSqlDatabase db = connection();
    return state_store_detail::in_driver_transaction(db, error,
                                                     [&] { return delete_download_resume_rows(db, id, error); });
}

} // namespace zorvan::desktop
