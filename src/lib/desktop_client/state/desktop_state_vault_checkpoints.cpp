#include "desktop_client/files/desktop_upload_source.h"
#include "desktop_client/state/desktop_state_statements.h"
#include "desktop_client/state/desktop_state_store_detail.h"

#include <QThread>
#include <limits>

// Durable checkpoints of a running Vault upload (prepare token, finalize request, progress, eligibility).
// Every write first proves that the caller still owns the upload, under the write lock, and commits only
// through the caller's authoriser so that a write made by a retired run is rolled back.

namespace zorvan::desktop {

namespace {

using state_store_detail::clear_error;
using state_store_detail::set_error;
using vault::VaultTransferDirection;
using vault::VaultTransferSnapshot;

constexpr std::int64_t kLegacyChunkSizeBytes = 1048576;   // 1 MiB, the geometry of older clients
constexpr std::int64_t kCurrentChunkSizeBytes = 33554432; // 32 MiB
const QLatin1String kUploadTokenRefPrefix("zv_vault_upload_token:");

const char* const kTransactionStart = "begin immediate transaction";
const char* const kOwnershipJoin =
    "select q.product, q.direction, q.state, q.workspace_id, q.transfer_id, q.resume_id, q.secret_ref, q.created_at, "
    "r.direction, r.workspace_id, r.vault_id, r.parent_object_id, r.search_scope_object_id, r.scope_object_id, "
    "r.local_path, r.upload_file_key_ref, r.authorization_generation, r.public_vault_intake_upload, "
    "r.upload_format_version, r.source_identity_json, r.upload_prepare_token_ref, r.finalize_upload_request_json, "
    "r.object_id, r.metadata_generation, r.object_version, r.file_size, r.file_last_modified_ms, r.chunk_size, "
    "r.chunk_count, r.prepared, r.bytes_done, r.chunks_done, r.bytes_total, r.public_vault_intake_url, "
    "r.public_vault_intake_api_base_url, r.vault_intake_public_key_b64, r.sender_note_ref, r.access_code_ref, "
    "r.resume_eligible, r.auto_resume, r.last_error "
    "from transfer_queue q join vault_resume_transfers r on r.transfer_id = :transfer_id where q.queue_id = :queue_id";
const char* const kFinalizeUpdate =
    "update vault_resume_transfers set finalize_upload_request_json = :value, source_identity_json = :identity, "
    "object_id = :object_id, prepared = 1, file_size = :file_size, file_last_modified_ms = :modified, "
    "chunk_size = :chunk_size, chunk_count = :chunk_count, bytes_total = :bytes_total, updated_at = :updated_at "
    "where transfer_id = :transfer_id";
const char* const kTokenUpdate =
    "update vault_resume_transfers set upload_prepare_token_ref = :value, source_identity_json = :identity, "
    "object_id = :object_id, prepared = 1, file_size = :file_size, file_last_modified_ms = :modified, "
    "chunk_size = :chunk_size, chunk_count = :chunk_count, bytes_total = :bytes_total, updated_at = :updated_at "
    "where transfer_id = :transfer_id";
const char* const kCustodyCheck = "select exists(select 1 from secure_store_cleanup where secret_ref = :secret_ref)";
const char* const kProgressUpdate =
    "update vault_resume_transfers set object_id = :object_id, prepared = :prepared, bytes_done = :bytes_done, "
    "bytes_total = :bytes_total, chunks_done = :chunks_done, chunk_count = :chunk_count, chunk_size = :chunk_size, "
    "source_identity_json = :identity, file_size = :file_size, file_last_modified_ms = :modified, "
    "updated_at = :updated_at where transfer_id = :transfer_id";
const char* const kEligibilityUpdate =
    "update vault_resume_transfers set resume_eligible = :resume_eligible, auto_resume = :auto_resume, "
    "last_error = :last_error, updated_at = :updated_at where transfer_id = :transfer_id";

const QString kOwnershipUnavailable = QStringLiteral("Vault upload checkpoint ownership is unavailable.");
const QString kOwnershipChanged = QStringLiteral("Vault upload checkpoint ownership changed.");
const QString kSourceBindingChanged = QStringLiteral("Vault upload checkpoint source binding changed.");
const QString kIdentityOrGeometryChanged = QStringLiteral("Vault upload checkpoint identity or geometry changed.");
const QString kProgressGuardFailed = QStringLiteral("Vault upload progress ownership or geometry changed.");

// max(1, ceil(size / chunk_size)); undefined unless chunk_size > 0 and size >= 0.
std::optional<std::int64_t> chunk_count_of(std::int64_t size, std::int64_t chunk_size) {
    if (chunk_size <= 0 || size < 0) return std::nullopt;
    return std::max<std::int64_t>(1, size / chunk_size + (size % chunk_size != 0 ? 1 : 0));
}

bool same_count(std::int64_t count, std::optional<std::int64_t> expected) {
    return expected && count == *expected;
}

bool same_upload_source_identity_json(const QString& a, const QString& b) {
    if (a.isEmpty()) return true;
    const auto first = parse_upload_source_identity(a);
    const auto second = parse_upload_source_identity(b);
    return first && second && first->matches(*second);
}

void normalize_legacy_upload_geometry(DesktopVaultResumeRecord& r) {
    if (r.direction != VaultTransferDirection::upload || r.public_vault_intake_upload || r.upload_format_version != 1 ||
        r.prepared || !r.object_id.isEmpty() || !r.upload_prepare_token_ref.isEmpty() ||
        !r.finalize_upload_request_json.isEmpty() || r.bytes_done != 0 || r.chunks_done != 0 ||
        r.chunk_size != kLegacyChunkSizeBytes || r.bytes_total != r.file_size) {
        return;
    }
    const auto identity = parse_upload_source_identity(r.source_identity_json);
    if (!identity || identity->size != r.file_size) return;
    if (!same_count(r.chunk_count, chunk_count_of(r.file_size, kLegacyChunkSizeBytes))) return;
    const auto upgraded = chunk_count_of(r.file_size, kCurrentChunkSizeBytes);
    if (!upgraded || *upgraded > std::numeric_limits<std::int32_t>::max()) return;
    r.chunk_size = kCurrentChunkSizeBytes;
    r.chunk_count = static_cast<std::int32_t>(*upgraded);
}

bool has_no_progress(const DesktopVaultResumeRecord& r) {
    return !r.prepared && r.bytes_done == 0 && r.chunks_done == 0;
}

// Takes the snapshot's source identity, object and geometry into the record (the snapshot's size is the file's).
void take_snapshot_source_and_geometry(DesktopVaultResumeRecord& r, const VaultTransferSnapshot& snapshot) {
    r.source_identity_json = snapshot.source_identity_json;
    r.object_id = snapshot.object_id;
    r.file_size = snapshot.bytes_total;
    r.bytes_total = snapshot.bytes_total;
    r.file_last_modified_ms = snapshot.file_last_modified_ms;
    r.chunk_size = snapshot.chunk_size;
    r.chunk_count = snapshot.chunks_total;
}

bool upload_checkpoint_matches_snapshot(const DesktopVaultResumeRecord& e, const DesktopVaultResumeRecord& s,
                                        const VaultTransferSnapshot& n) {
    const auto identity = parse_upload_source_identity(n.source_identity_json);
    if (!identity || identity->size != n.bytes_total || n.bytes_total < 0 || n.chunk_size <= 0 ||
        !same_count(n.chunks_total, chunk_count_of(n.bytes_total, n.chunk_size))) {
        return false;
    }
    if (n.transfer_id != e.transfer_id || n.workspace_id != e.workspace_id || n.vault_id != e.vault_id ||
        n.local_path != e.local_path || n.direction != VaultTransferDirection::upload || n.object_id.isEmpty()) {
        return false;
    }
    if (!e.authorization_generation.isEmpty() && e.authorization_generation != n.authorization_generation) return false;
    if (!e.object_id.isEmpty() && e.object_id != n.object_id) return false;
    if (!s.object_id.isEmpty() && s.object_id != n.object_id) return false;
    if (!same_upload_source_identity_json(e.source_identity_json, n.source_identity_json) ||
        !same_upload_source_identity_json(s.source_identity_json, n.source_identity_json)) {
        return false;
    }
    const auto geometry_agrees = [&n](const DesktopVaultResumeRecord& r) {
        const bool fresh = has_no_progress(r);
        return (r.file_size == n.bytes_total || (r.file_size == 0 && fresh && r.source_identity_json.isEmpty())) &&
               (r.file_last_modified_ms == n.file_last_modified_ms || (r.file_last_modified_ms == 0 && fresh)) &&
               (r.chunk_size == n.chunk_size || (r.chunk_size == 0 && fresh)) &&
               (r.chunk_count == n.chunks_total || (r.chunk_count == 0 && fresh));
    };
    return geometry_agrees(s) && (s.bytes_total == 0 || s.bytes_total == n.bytes_total) && geometry_agrees(e);
}

DesktopVaultUploadCheckpointReceipt upload_checkpoint_receipt_from_record(const DesktopVaultResumeRecord& r) {
    DesktopVaultUploadCheckpointReceipt receipt;
    receipt.source_identity_json = r.source_identity_json;
    receipt.object_id = r.object_id;
    receipt.upload_prepare_token_ref = r.upload_prepare_token_ref;
    receipt.finalize_upload_request_json = r.finalize_upload_request_json;
    receipt.file_size = r.file_size;
    receipt.file_last_modified_ms = r.file_last_modified_ms;
    receipt.bytes_total = r.bytes_total;
    receipt.chunk_size = r.chunk_size;
    receipt.chunk_count = r.chunk_count;
    receipt.prepared = r.prepared;
    receipt.bytes_done = r.bytes_done;
    receipt.chunks_done = r.chunks_done;
    receipt.resume_eligible = r.resume_eligible;
    receipt.auto_resume = r.auto_resume;
    receipt.last_error = r.last_error;
    return receipt;
}

// Resets a cached statement when the scope ends, whatever way it ends.
class StatementReset {
public:
    explicit StatementReset(QSqlQuery& query) : query_(query) {}
    ~StatementReset() { release_prepared_query(query_); }
    StatementReset(const StatementReset&) = delete;
    StatementReset& operator=(const StatementReset&) = delete;

private:
    QSqlQuery& query_;
};

// Rolls the immediate transaction back at scope end unless it was committed.
class CheckpointTransaction {
public:
    explicit CheckpointTransaction(QSqlDatabase db) : db_(std::move(db)) {}
    ~CheckpointTransaction() {
        if (!committed_) rollback_transaction(db_);
    }
    CheckpointTransaction(const CheckpointTransaction&) = delete;
    CheckpointTransaction& operator=(const CheckpointTransaction&) = delete;

    // Commits on its first call only; every later call does nothing and returns false.
    std::function<bool()> commit_function() {
        return [this] {
            if (used_) return false;
            used_ = true;
            QSqlQuery query(db_);
            committed_ = query.exec(QStringLiteral("commit"));
            return committed_;
        };
    }
    bool commit(QString* error) {
        QSqlQuery query(db_);
        committed_ = query.exec(QStringLiteral("commit"));
        if (!committed_) set_error(error, sqlite_query_error(query));
        return committed_;
    }
    bool committed() const { return committed_; }

private:
    QSqlDatabase db_;
    bool used_ = false;
    bool committed_ = false;
};

// Algorithm of the ownership join: the stored row S as the caller's record with the checkpoint columns
// of the row, or no value with the error set.
std::optional<DesktopVaultResumeRecord> load_owned_vault_upload_checkpoint(QSqlQuery& join,
                                                                           const DesktopVaultResumeRecord& e,
                                                                           const DesktopTransferQueueRecord& q,
                                                                           QString* error) {
    StatementReset reset(join);
    join.bindValue(QStringLiteral(":transfer_id"), e.transfer_id);
    join.bindValue(QStringLiteral(":queue_id"), q.queue_id);
    if (!join.exec()) {
        set_error(error, sqlite_query_error(join));
        return std::nullopt;
    }
    if (!join.next()) {
        set_error(error, kOwnershipUnavailable);
        return std::nullopt;
    }
    int c = 0;
    const auto text = [&join, &c] { return join.value(c++).toString(); };
    const auto integer = [&join, &c] { return static_cast<std::int64_t>(join.value(c++).toLongLong()); };
    const QString q_product = text();
    const QString q_direction = text();
    const QString q_state = text();
    const QString q_workspace = text();
    const QString q_transfer = text();
    const QString q_resume = text();
    const QString q_secret = text();
    const std::int64_t q_created = integer();
    const QString r_direction = text();
    const QString r_workspace = text();
    const QString r_vault = text();
    const QString r_parent = text();
    const QString r_search_scope = text();
    const QString r_scope = text();
    const QString r_local_path = text();
    const QString r_file_key_ref = text();
    const QString r_authorization = text();
    const std::int64_t r_intake_upload = integer();
    const std::int64_t r_format_version = integer();

    DesktopVaultResumeRecord s = e;
    s.source_identity_json = text();
    s.upload_prepare_token_ref = text();
    s.finalize_upload_request_json = text();
    s.object_id = text();
    const std::int64_t r_metadata_generation = integer();
    const std::int64_t r_object_version = integer();
    s.file_size = integer();
    s.file_last_modified_ms = integer();
    s.chunk_size = integer();
    s.chunk_count = static_cast<std::int32_t>(integer());
    s.prepared = integer() != 0;
    s.bytes_done = integer();
    s.chunks_done = static_cast<std::int32_t>(integer());
    s.bytes_total = integer();
    const QString r_intake_url = text();
    const QString r_intake_api = text();
    const QString r_intake_key = text();
    const QString r_sender_note = text();
    const QString r_access_code = text();
    s.resume_eligible = integer() != 0;
    s.auto_resume = integer() != 0;
    s.last_error = text();

    const bool transfer_matches = (q_transfer == e.transfer_id || q_resume == e.transfer_id) &&
                                  (q_transfer.isEmpty() || q_transfer == e.transfer_id) &&
                                  (q_resume.isEmpty() || q_resume == e.transfer_id);
    const bool live_state =
        q_state == QLatin1String("queued") || q_state == QLatin1String("running") || q_state == QLatin1String("paused");
    const bool owned =
        q.product == DesktopTransferQueueProduct::vault && q.direction == DesktopTransferQueueDirection::upload &&
        q_product == QLatin1String("vault") && q_direction == QLatin1String("upload") &&
        q_workspace == e.workspace_id && q_secret == q.secret_ref && transfer_matches &&
        (q.created_at == 0 || q.created_at == q_created) && live_state &&
        e.direction == VaultTransferDirection::upload && r_direction == QLatin1String("upload") &&
        r_workspace == e.workspace_id && r_vault == e.vault_id && r_local_path == e.local_path &&
        r_parent == e.parent_object_id && r_search_scope == e.search_scope_object_id && r_scope == e.scope_object_id &&
        r_file_key_ref == e.upload_file_key_ref && !e.upload_file_key_ref.isEmpty() &&
        r_intake_url == url_column_text(e.public_vault_intake_url) &&
        r_intake_api == url_column_text(e.public_vault_intake_api_base_url) &&
        r_intake_key == e.vault_intake_public_key_b64 && r_sender_note == e.sender_note_ref &&
        r_access_code == e.access_code_ref && r_authorization == e.authorization_generation &&
        r_intake_upload == (e.public_vault_intake_upload ? 1 : 0) && r_format_version == e.upload_format_version &&
        r_metadata_generation == e.metadata_generation && r_object_version == e.object_version;
    if (!owned) {
        set_error(error, kOwnershipChanged);
        return std::nullopt;
    }
    if ((!e.object_id.isEmpty() && !s.object_id.isEmpty() && e.object_id != s.object_id) ||
        (!e.source_identity_json.isEmpty() && !s.source_identity_json.isEmpty() &&
         !same_upload_source_identity_json(e.source_identity_json, s.source_identity_json))) {
        set_error(error, kSourceBindingChanged);
        return std::nullopt;
    }
    return s;
}

bool start_checkpoint_transaction(QSqlQuery& transaction_start, QString* error) {
    StatementReset reset(transaction_start);
    if (!transaction_start.exec()) {
        set_error(error, sqlite_query_error(transaction_start));
        return false;
    }
    return true;
}

// The caller's record and the owned row, both with the legacy geometry upgraded, checked against the
// snapshot when one is given.
struct CheckedUpload {
    DesktopVaultResumeRecord expected;
    DesktopVaultResumeRecord stored;
};

std::optional<CheckedUpload> load_checked_upload(QSqlQuery& join, const DesktopVaultResumeRecord& expected,
                                                 const DesktopTransferQueueRecord& queue,
                                                 const VaultTransferSnapshot* snapshot, QString* error) {
    CheckedUpload checked{expected, {}};
    normalize_legacy_upload_geometry(checked.expected);
    std::optional<DesktopVaultResumeRecord> stored =
        load_owned_vault_upload_checkpoint(join, checked.expected, queue, error);
    if (!stored) return std::nullopt;
    checked.stored = std::move(*stored);
    normalize_legacy_upload_geometry(checked.stored);
    if (snapshot && !upload_checkpoint_matches_snapshot(checked.expected, checked.stored, *snapshot)) {
        set_error(error, kIdentityOrGeometryChanged);
        return std::nullopt;
    }
    return checked;
}

bool execute_single_row_update(QSqlQuery& update, QString* error) {
    if (!update.exec() || update.numRowsAffected() != 1) {
        set_error(error, sqlite_query_error(update));
        return false;
    }
    return true;
}

} // namespace

SqliteDesktopStateStore::CheckpointStatements* SqliteDesktopStateStore::vault_checkpoint_statements(QString* error) {
    if ((owning_thread != nullptr && owning_thread != QThread::currentThread()) || !is_open()) {
        set_error(error, QStringLiteral("Vault checkpoints require their database's owning thread."));
        return nullptr;
    }
    if (checkpoint_statements) return checkpoint_statements.get();
    const QSqlDatabase db = connection();
    auto statements = std::make_unique<CheckpointStatements>();
    const std::pair<QSqlQuery*, const char*> plan[] = {
        {&statements->transaction_start, kTransactionStart},   {&statements->ownership_join, kOwnershipJoin},
        {&statements->finalize_update, kFinalizeUpdate},       {&statements->token_update, kTokenUpdate},
        {&statements->custody_check, kCustodyCheck},           {&statements->progress_update, kProgressUpdate},
        {&statements->eligibility_update, kEligibilityUpdate},
    };
    for (const auto& [query, sql] : plan) {
        *query = QSqlQuery(db);
        if (!query->prepare(QString::fromLatin1(sql))) {
            set_error(error, sqlite_query_error(*query));
            return nullptr;
        }
    }
    checkpoint_statements = std::move(statements);
    return checkpoint_statements.get();
}

bool SqliteDesktopStateStore::save_vault_upload_checkpoint(
    const DesktopVaultResumeRecord& expected, const DesktopTransferQueueRecord& queue,
    const VaultTransferSnapshot& snapshot, DesktopVaultUploadCheckpointField field, const QString& value,
    const DesktopVaultCheckpointAuthorizer& authorize, DesktopVaultUploadCheckpointReceipt* receipt, QString* error) {
    if (receipt) *receipt = {};
    clear_error(error);
    const bool is_finalize = field == DesktopVaultUploadCheckpointField::finalize_upload_request;
    const bool is_token = field == DesktopVaultUploadCheckpointField::upload_prepare_token;
    if (expected.transfer_id.isEmpty() || queue.queue_id.isEmpty() || value.trimmed().isEmpty() || !authorize ||
        !(is_finalize || is_token) || (is_token && !value.startsWith(kUploadTokenRefPrefix))) {
        set_error(error, QStringLiteral("Vault upload checkpoint input is incomplete."));
        return false;
    }
    CheckpointStatements* statements = vault_checkpoint_statements(error);
    if (!statements) return false;
    if (!start_checkpoint_transaction(statements->transaction_start, error)) return false;
    CheckpointTransaction transaction(connection());

    std::optional<CheckedUpload> checked =
        load_checked_upload(statements->ownership_join, expected, queue, &snapshot, error);
    if (!checked) return false;
    const DesktopVaultResumeRecord& e = checked->expected;
    DesktopVaultResumeRecord& s = checked->stored;

    if (is_finalize) {
        if (!s.finalize_upload_request_json.isEmpty() && s.finalize_upload_request_json != value) {
            set_error(error, QStringLiteral("Vault finalization checkpoint already owns a different request."));
            return false;
        }
    } else if (value != s.upload_prepare_token_ref) {
        // A new token must already be in the cleanup queue, so a token that never becomes owned is deleted later.
        QSqlQuery& custody = statements->custody_check;
        StatementReset reset(custody);
        custody.bindValue(QStringLiteral(":secret_ref"), value);
        if (!custody.exec() || !custody.next() || custody.value(0).toLongLong() == 0) {
            set_error(error, QStringLiteral("Vault token publication requires durable cleanup custody."));
            return false;
        }
    }

    const std::int64_t now = current_epoch_seconds();
    {
        QSqlQuery& update = is_finalize ? statements->finalize_update : statements->token_update;
        StatementReset reset(update);
        update.bindValue(QStringLiteral(":value"), value);
        update.bindValue(QStringLiteral(":identity"), snapshot.source_identity_json);
        update.bindValue(QStringLiteral(":object_id"), snapshot.object_id);
        update.bindValue(QStringLiteral(":file_size"), static_cast<qlonglong>(snapshot.bytes_total));
        update.bindValue(QStringLiteral(":modified"), static_cast<qlonglong>(snapshot.file_last_modified_ms));
        update.bindValue(QStringLiteral(":chunk_size"), static_cast<qlonglong>(snapshot.chunk_size));
        update.bindValue(QStringLiteral(":chunk_count"), snapshot.chunks_total);
        update.bindValue(QStringLiteral(":bytes_total"), static_cast<qlonglong>(snapshot.bytes_total));
        update.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(now));
        update.bindValue(QStringLiteral(":transfer_id"), e.transfer_id);
        if (!execute_single_row_update(update, error)) return false;
    }
    if (is_token) {
        if (!erase_secure_store_cleanup(value, error)) return false;
        if (!s.upload_prepare_token_ref.isEmpty() && s.upload_prepare_token_ref != value &&
            !enqueue_secure_store_cleanup({s.upload_prepare_token_ref}, QStringLiteral("vault-token-rotation"),
                                          error)) {
            return false;
        }
    }

    const bool authorized = authorize(transaction.commit_function());
    if (!authorized || !transaction.committed()) {
        if (error && error->isEmpty())
            *error = QStringLiteral("Vault upload checkpoint authorization or commit failed.");
        return false;
    }
    if (is_finalize)
        s.finalize_upload_request_json = value;
    else
        s.upload_prepare_token_ref = value;
    take_snapshot_source_and_geometry(s, snapshot);
    s.prepared = true;
    if (receipt) *receipt = upload_checkpoint_receipt_from_record(s);
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::save_vault_upload_resume_eligibility(
    const DesktopVaultResumeRecord& expected, const DesktopTransferQueueRecord& queue, bool resume_eligible,
    bool auto_resume, const QString& last_error, DesktopVaultUploadCheckpointReceipt* receipt, QString* error) {
    if (receipt) *receipt = {};
    clear_error(error);
    CheckpointStatements* statements = vault_checkpoint_statements(error);
    if (!statements) return false;
    if (!start_checkpoint_transaction(statements->transaction_start, error)) return false;
    CheckpointTransaction transaction(connection());
    std::optional<DesktopVaultResumeRecord> stored =
        load_owned_vault_upload_checkpoint(statements->ownership_join, expected, queue, error);
    if (!stored) return false;
    {
        QSqlQuery& update = statements->eligibility_update;
        StatementReset reset(update);
        update.bindValue(QStringLiteral(":resume_eligible"), resume_eligible ? 1 : 0);
        update.bindValue(QStringLiteral(":auto_resume"), auto_resume ? 1 : 0);
        update.bindValue(QStringLiteral(":last_error"), last_error);
        update.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(current_epoch_seconds()));
        update.bindValue(QStringLiteral(":transfer_id"), expected.transfer_id);
        if (!execute_single_row_update(update, error)) return false;
    }
    if (!transaction.commit(error)) return false;
    stored->resume_eligible = resume_eligible;
    stored->auto_resume = auto_resume;
    stored->last_error = last_error;
    if (receipt) *receipt = upload_checkpoint_receipt_from_record(*stored);
    clear_error(error);
    return true;
}

bool SqliteDesktopStateStore::vault_upload_checkpoint_receipt(const DesktopVaultResumeRecord& expected,
                                                              const DesktopTransferQueueRecord& queue,
                                                              DesktopVaultUploadCheckpointReceipt* receipt,
                                                              QString* error) {
    if (receipt) *receipt = {};
    clear_error(error);
    CheckpointStatements* statements = vault_checkpoint_statements(error);
    if (!statements) return false;
    const std::optional<DesktopVaultResumeRecord> stored =
        load_owned_vault_upload_checkpoint(statements->ownership_join, expected, queue, error);
    if (!stored) return false;
    if (receipt) *receipt = upload_checkpoint_receipt_from_record(*stored);
    return true;
}

bool SqliteDesktopStateStore::save_vault_upload_progress(const DesktopVaultResumeRecord& expected,
                                                         const DesktopTransferQueueRecord& queue,
                                                         const VaultTransferSnapshot& snapshot,
                                                         const DesktopVaultCheckpointAuthorizer& authorize,
                                                         DesktopVaultUploadCheckpointReceipt* receipt, QString* error) {
    DesktopVaultResumeRecord progress = expected;
    take_snapshot_source_and_geometry(progress, snapshot);
    progress.prepared = !snapshot.object_id.isEmpty();
    progress.bytes_done = snapshot.bytes_done;
    progress.chunks_done = snapshot.chunks_done;
    return save_vault_upload_progress_impl(expected, queue, progress, &snapshot, authorize, receipt, error);
}

bool SqliteDesktopStateStore::save_vault_upload_progress(const DesktopVaultResumeRecord& expected,
                                                         const DesktopTransferQueueRecord& queue,
                                                         const DesktopVaultResumeRecord& progress,
                                                         const DesktopVaultCheckpointAuthorizer& authorize,
                                                         DesktopVaultUploadCheckpointReceipt* receipt, QString* error) {
    return save_vault_upload_progress_impl(expected, queue, progress, nullptr, authorize, receipt, error);
}

bool SqliteDesktopStateStore::save_vault_upload_progress_impl(
    const DesktopVaultResumeRecord& expected, const DesktopTransferQueueRecord& queue,
    const DesktopVaultResumeRecord& progress, const VaultTransferSnapshot* snapshot,
    const DesktopVaultCheckpointAuthorizer& authorize, DesktopVaultUploadCheckpointReceipt* receipt, QString* error) {
    if (receipt) *receipt = {};
    clear_error(error);
    if (!authorize) {
        set_error(error, QStringLiteral("Vault progress commit authorization is unavailable."));
        return false;
    }
    CheckpointStatements* statements = vault_checkpoint_statements(error);
    if (!statements) return false;
    if (!start_checkpoint_transaction(statements->transaction_start, error)) return false;
    CheckpointTransaction transaction(connection());

    std::optional<CheckedUpload> checked =
        load_checked_upload(statements->ownership_join, expected, queue, snapshot, error);
    if (!checked) return false;
    const DesktopVaultResumeRecord& e = checked->expected;
    DesktopVaultResumeRecord& s = checked->stored;
    DesktopVaultResumeRecord p = progress;
    normalize_legacy_upload_geometry(p);

    // Values the row already holds win over the caller's.
    const QString identity_text = !s.source_identity_json.isEmpty()   ? s.source_identity_json
                                  : !p.source_identity_json.isEmpty() ? p.source_identity_json
                                                                      : e.source_identity_json;
    const std::optional<DesktopUploadSourceIdentity> identity =
        identity_text.isEmpty() ? std::nullopt : parse_upload_source_identity(identity_text);
    const QString object_id = !s.object_id.isEmpty() ? s.object_id : !e.object_id.isEmpty() ? e.object_id : p.object_id;
    const std::int64_t total = identity ? identity->size : s.file_size;
    const std::int64_t chunk_size = s.chunk_size > 0 ? s.chunk_size : p.chunk_size > 0 ? p.chunk_size : e.chunk_size;
    const std::optional<std::int64_t> computed_count = chunk_count_of(total, chunk_size);
    std::int64_t chunk_count = 0;
    if (s.chunk_count > 0)
        chunk_count = s.chunk_count;
    else if (p.chunk_count > 0)
        chunk_count = p.chunk_count;
    else if (e.chunk_count > 0)
        chunk_count = e.chunk_count;
    else if (identity && !s.prepared && computed_count && *computed_count <= std::numeric_limits<std::int32_t>::max()) {
        chunk_count = *computed_count;
    }
    const std::int64_t modified = s.file_last_modified_ms != 0   ? s.file_last_modified_ms
                                  : p.file_last_modified_ms != 0 ? p.file_last_modified_ms
                                                                 : e.file_last_modified_ms;
    // A row becomes prepared by progress only after its prepare token was checkpointed.
    const bool prepared =
        s.prepared || (p.prepared && identity && !object_id.isEmpty() && chunk_size > 0 &&
                       same_count(chunk_count, computed_count) && !s.upload_prepare_token_ref.isEmpty());

    const auto zero_or = [](std::int64_t value, std::int64_t wanted) { return value == 0 || value == wanted; };
    const bool guard =
        p.transfer_id == e.transfer_id && p.workspace_id == e.workspace_id && p.vault_id == e.vault_id &&
        p.local_path == e.local_path && p.upload_file_key_ref == e.upload_file_key_ref &&
        p.authorization_generation == e.authorization_generation && p.direction == VaultTransferDirection::upload &&
        (p.object_id.isEmpty() || object_id.isEmpty() || p.object_id == object_id) &&
        (identity_text.isEmpty() || identity) &&
        (p.source_identity_json.isEmpty() ||
         (same_upload_source_identity_json(e.source_identity_json, p.source_identity_json) &&
          same_upload_source_identity_json(s.source_identity_json, p.source_identity_json))) &&
        (e.source_identity_json.isEmpty() || same_upload_source_identity_json(e.source_identity_json, identity_text)) &&
        p.bytes_total >= 0 && p.file_size >= 0 && p.chunk_size >= 0 && p.chunk_count >= 0 && p.bytes_done >= 0 &&
        p.bytes_done <= total && p.chunks_done >= 0 && p.chunks_done <= chunk_count &&
        (!(identity && chunk_size > 0) || same_count(chunk_count, computed_count)) &&
        (p.chunk_size == 0 || s.chunk_size == 0 || p.chunk_size == s.chunk_size) &&
        (p.chunk_count == 0 || s.chunk_count == 0 || p.chunk_count == s.chunk_count) &&
        zero_or(e.chunk_size, chunk_size) && zero_or(e.chunk_count, chunk_count) &&
        zero_or(e.file_last_modified_ms, modified) && zero_or(p.bytes_total, total) && zero_or(s.file_size, total) &&
        zero_or(e.file_size, total) && zero_or(p.file_size, total) &&
        (s.file_last_modified_ms == 0 || p.file_last_modified_ms == 0 ||
         s.file_last_modified_ms == p.file_last_modified_ms);
    if (!guard) {
        set_error(error, kProgressGuardFailed);
        return false;
    }

    {
        QSqlQuery& update = statements->progress_update;
        StatementReset reset(update);
        update.bindValue(QStringLiteral(":object_id"), object_id);
        update.bindValue(QStringLiteral(":prepared"), prepared ? 1 : 0);
        update.bindValue(QStringLiteral(":bytes_done"), static_cast<qlonglong>(p.bytes_done));
        update.bindValue(QStringLiteral(":bytes_total"), static_cast<qlonglong>(total));
        update.bindValue(QStringLiteral(":chunks_done"), p.chunks_done);
        update.bindValue(QStringLiteral(":chunk_count"), static_cast<qlonglong>(chunk_count));
        update.bindValue(QStringLiteral(":chunk_size"), static_cast<qlonglong>(chunk_size));
        update.bindValue(QStringLiteral(":identity"), identity_text);
        update.bindValue(QStringLiteral(":file_size"), static_cast<qlonglong>(total));
        update.bindValue(QStringLiteral(":modified"), static_cast<qlonglong>(modified));
        update.bindValue(QStringLiteral(":updated_at"), static_cast<qlonglong>(current_epoch_seconds()));
        update.bindValue(QStringLiteral(":transfer_id"), e.transfer_id);
        if (!execute_single_row_update(update, error)) return false;
    }

    const bool authorized = authorize(transaction.commit_function());
    if (!authorized || !transaction.committed()) {
        set_error(error, QStringLiteral("Vault progress authorization or commit failed."));
        return false;
    }
    s.source_identity_json = identity_text;
    s.object_id = object_id;
    s.bytes_total = total;
    s.file_size = total;
    s.file_last_modified_ms = modified;
    s.chunk_size = chunk_size;
    s.chunk_count = static_cast<std::int32_t>(chunk_count);
    s.prepared = prepared;
    s.bytes_done = p.bytes_done;
    s.chunks_done = p.chunks_done;
    if (receipt) *receipt = upload_checkpoint_receipt_from_record(s);
    clear_error(error);
    return true;
}

} // namespace zorvan::desktop
