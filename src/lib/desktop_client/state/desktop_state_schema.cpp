// The file format shared by both programs and by every release, in one place: every table, index and
// trigger, the columns added since a table was first created, and the order the schema step runs them in.
// Tables are created only when missing, columns added only when missing, and the two structural upgrades
// detect whether they are still needed, so running the schema step on an up-to-date file changes nothing.
// The upgrade steps it calls (added columns, rebuilds, renames, versioned migrations) are in
// desktop_state_migrations.cpp.
#include "desktop_client/state/desktop_state_store.h"

#include "desktop_client/state/desktop_state_store_detail.h"

#include <utility>

namespace zorvan::desktop {

namespace state_store_detail {

const char* const kRelayResumeColumns = R"(
    resume_key text primary key,
    transfer_id text not null,
    direction text not null default 'send',
    workspace_id text not null default 'private',
    history_file_name text,
    transfer_url text,
    relay_http_route text,
    share_url text,
    share_expires_at integer,
    relay_session_token_ref text,
    relay_token_expires_at integer,
    relay_vertical text,
    chunk_size integer,
    staked_offset integer,
    encrypted_staked_chunk_index integer,
    resume_eligible integer not null default 0,
    last_error_category text,
    file_path text,
    file_display_name text,
    file_size integer,
    file_last_modified_ms integer,
    source_identity_json text,
    partial_path text,
    archive_manifest_json text,
    local_encryption_key_ref text,
    client_encryption_format text,
    encryption_profile text,
    encryption_attempt_id text,
    encrypted_next_frame_index integer,
    checkpoint_tag text,
    profile_tag text,
    upload_init_accepted integer check (upload_init_accepted is null or upload_init_accepted in (0, 1)),
    updated_at integer not null)";

} // namespace state_store_detail

namespace {

using state_store_detail::kRelayResumeColumns;
using state_store_detail::set_error;

struct ColumnSpec {
    const char* name;
    const char* definition;
};

struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};

const char* const kCreateSchemaMigrations =
    "create table if not exists schema_migrations (version integer primary key, applied_at integer not null)";
const char* const kCreateSettings =
    "create table if not exists settings (key text primary key, value text not null, updated_at integer not null)";
const char* const kCreateVerticalEndpoints = R"(create table if not exists vertical_endpoints (
    vertical_code text primary key,
    display_name text,
    app_base_url text,
    api_base_url text,
    relay_ws_url text,
    relay_http_route text,
    updated_at integer not null))";
const char* const kCreateAccountHomeCache = R"(create table if not exists account_home_cache (
    identifier_hash text primary key,
    global_account_guid text,
    home_vertical text not null,
    home_app_host text,
    home_vertical_display_name text,
    updated_at integer not null))";
const char* const kCreateActiveSession = R"(create table if not exists active_session (
    session_id text primary key,
    home_vertical text,
    current_vertical text,
    app_base_url text,
    api_base_url text,
    secure_store_key text,
    global_account_guid text,
    auth_stale integer not null default 0,
    remembered integer not null default 1,
    session_expires_at integer not null default 0,
    last_validated_at integer not null default 0,
    updated_at integer not null))";
const char* const kCreateWorkspaceContexts = R"(create table if not exists workspace_contexts (
    global_account_guid text not null,
    workspace_id text not null,
    kind text not null,
    display_name text,
    home_vertical text,
    home_app_host text,
    home_vertical_display_name text,
    current_vertical text,
    open_url text,
    remote_access integer not null default 0,
    access_ready integer not null default 1,
    updated_at integer not null,
    primary key (global_account_guid, workspace_id)))";
const char* const kCreateActiveWorkspace = R"(create table if not exists active_workspace (
    global_account_guid text primary key,
    workspace_id text not null,
    updated_at integer not null))";
const char* const kCreateTransferQueue = R"(create table if not exists transfer_queue (
    queue_id text primary key,
    product text not null,
    direction text not null,
    state text not null,
    workspace_id text,
    transfer_id text,
    resume_id text,
    display_name text,
    batch_id text,
    secret_ref text,
    payload_json text,
    user_paused integer not null default 0,
    retry_count integer not null default 0,
    next_attempt_at integer not null default 0,
    safe_error_message text,
    created_at integer not null,
    updated_at integer not null,
    completed_at integer not null default 0,
    activity_cleared integer not null default 0))";
const char* const kCreateVaultResumeTransfers = R"(create table if not exists vault_resume_transfers (
    transfer_id text primary key,
    direction text not null default 'upload',
    workspace_id text,
    vault_id text,
    parent_object_id text,
    search_scope_object_id text,
    scope_object_id text,
    object_id text,
    object_version integer not null default 1,
    metadata_generation integer not null default 1,
    local_path text,
    destination_root text,
    output_commit_policy integer not null default 0,
    display_name text,
    batch_id text,
    relative_path text,
    local_relative_path text,
    file_size integer,
    file_last_modified_ms integer,
    source_identity_json text,
    expected_file_format_json text,
    has_authenticated_format_expectation integer not null default 0,
    require_output_path_absent integer not null default 0,
    chunk_size integer,
    chunk_count integer,
    chunks_done integer,
    bytes_done integer,
    bytes_total integer,
    prepared integer not null default 0,
    resume_eligible integer not null default 1,
    auto_resume integer not null default 0,
    upload_file_key_ref text,
    public_vault_intake_upload integer not null default 0,
    public_vault_intake_url text,
    public_vault_intake_api_base_url text,
    vault_intake_public_key_b64 text,
    upload_prepare_token_ref text,
    sender_note_ref text,
    access_code_ref text,
    require_human_verification integer not null default 0,
    upload_format_version integer not null default 0,
    finalize_upload_request_json text,
    last_error text,
    updated_at integer not null,
    authorization_generation text))";
const char* const kCreateVaultDownloadCheckpoints = R"(create table if not exists vault_download_resume_checkpoints (
    transfer_id text primary key,
    descriptor_json text not null,
    vault_id text not null,
    object_id text not null,
    object_version integer not null,
    plain_byte_size integer not null,
    block_size_bytes integer not null,
    block_count integer not null,
    layout_digest_b64 text not null,
    destination_root text,
    output_path text not null,
    partial_path text not null,
    output_commit_policy integer not null default 0,
    partial_identity_json text not null default '',
    partial_size integer not null default 0,
    completed_block_count integer not null default 0,
    commit_phase integer not null default 0,
    updated_at integer not null))";
const char* const kCreateVaultDownloadSegments = R"(create table if not exists vault_download_resume_segments (
    transfer_id text not null,
    segment_index integer not null,
    completed_bits blob not null,
    authentication_tags blob not null default x'',
    primary key (transfer_id, segment_index)))";
const char* const kCreateUploadKeyBundles = R"(create table if not exists vault_upload_key_bundles (
    bundle_id text primary key,
    secret_ref text not null,
    created_at integer not null,
    updated_at integer not null))";
const char* const kCreateUploadKeyBundleEntries = R"(create table if not exists vault_upload_key_bundle_entries (
    transfer_id text primary key,
    bundle_id text not null,
    wrapped_file_key_b64 text not null,
    updated_at integer not null))";
const char* const kCreateUploadKeyBundleEntriesIndex =
    "create index if not exists idx_vault_upload_key_bundle_entries_bundle "
    "on vault_upload_key_bundle_entries(bundle_id)";
const char* const kCreateSyncRoots = R"(create table if not exists vault_sync_roots (
    sync_root_id text primary key,
    workspace_id text not null,
    vault_id text not null,
    scope_object_id text,
    local_path text not null,
    enabled integer not null default 1,
    paused integer not null default 0,
    read_only integer not null default 0,
    last_scan_at integer not null default 0,
    last_error text,
    updated_at integer not null))";
const char* const kCreateSyncRootsIndex =
    "create index if not exists idx_vault_sync_roots_workspace on vault_sync_roots(workspace_id)";
const char* const kCreateSyncItems = R"(create table if not exists vault_sync_items (
    sync_root_id text not null references vault_sync_roots(sync_root_id) on delete cascade,
    relative_path text not null,
    local_relative_path text,
    object_id text,
    parent_object_id text,
    object_kind text,
    local_fingerprint text,
    local_native_identity text,
    local_size integer not null default 0,
    local_last_modified_ms integer not null default 0,
    local_missing_since_ms integer not null default 0,
    object_version integer not null default 1,
    metadata_generation integer not null default 1,
    deleted integer not null default 0,
    conflict integer not null default 0,
    updated_at integer not null,
    primary key (sync_root_id, relative_path)))";
const char* const kCreateSyncItemsIndex =
    "create index if not exists idx_vault_sync_items_object on vault_sync_items(sync_root_id, object_id)";
const char* const kCreateSyncIntents = R"(create table if not exists vault_sync_mutation_intents (
    intent_id text primary key,
    sync_root_id text not null references vault_sync_roots(sync_root_id) on delete cascade,
    mutation_kind text not null,
    mutation_state text not null,
    object_id text not null,
    source_relative_path text,
    source_local_relative_path text,
    destination_relative_path text,
    destination_local_relative_path text,
    destination_native_identity text,
    source_replacement_native_identity text,
    request_payload_version integer not null default 0,
    request_payload_json text,
    expected_parent_object_id text,
    expected_object_version integer not null default 1,
    expected_metadata_generation integer not null default 1,
    authorization_generation text,
    created_at integer not null,
    updated_at integer not null))";
const char* const kCreateSyncIntentsIndex =
    "create index if not exists idx_vault_sync_mutation_intents_root "
    "on vault_sync_mutation_intents(sync_root_id, updated_at)";
const char* const kCreateSyncConditions = R"(create table if not exists vault_sync_conditions (
    condition_id text primary key,
    sync_root_id text not null references vault_sync_roots(sync_root_id) on delete cascade,
    workspace_id text,
    vault_id text,
    severity text not null,
    category text not null,
    reason text,
    relative_path text,
    local_relative_path text,
    local_path text,
    display_name text,
    message text,
    queue_id text,
    transfer_id text,
    object_fingerprint text,
    created_at integer not null,
    updated_at integer not null,
    resolved_at integer not null default 0))";
const char* const kCreateSyncConditionsRootIndex =
    "create index if not exists idx_vault_sync_conditions_root_active "
    "on vault_sync_conditions(sync_root_id, resolved_at, severity, updated_at)";
const char* const kCreateSyncConditionsTransferIndex =
    "create index if not exists idx_vault_sync_conditions_transfer on vault_sync_conditions(transfer_id, resolved_at)";
const char* const kCreateCloudUploadStaging = R"(create table if not exists cloud_upload_staging (
    queue_id text not null references transfer_queue(queue_id) on delete cascade,
    segment_index integer not null check (segment_index >= -1),
    protected_value text not null check (length(protected_value) <= 32768),
    primary key (queue_id, segment_index)) without rowid)";
const char* const kCreateSecureStoreCleanup = R"(create table if not exists secure_store_cleanup (
    secret_ref text primary key,
    reason text not null,
    attempts integer not null default 0,
    next_attempt_at integer not null default 0,
    created_at integer not null))";

// Added columns, each with exactly the definition its table's creation gives it.
const AddedColumn kActiveSessionColumns[] = {
    {"active_session", "auth_stale", "integer not null default 0"},
    {"active_session", "remembered", "integer not null default 1"},
    {"active_session", "session_expires_at", "integer not null default 0"},
    {"active_session", "last_validated_at", "integer not null default 0"},
};
const AddedColumn kTransferQueueColumns[] = {
    {"transfer_queue", "activity_cleared", "integer not null default 0"},
};
const AddedColumn kRelayResumeAddedColumns[] = {
    {"relay_resume_transfers", "direction", "text not null default 'send'"},
    {"relay_resume_transfers", "workspace_id", "text not null default 'private'"},
    {"relay_resume_transfers", "history_file_name", "text"},
    {"relay_resume_transfers", "relay_http_route", "text"},
    {"relay_resume_transfers", "share_url", "text"},
    {"relay_resume_transfers", "share_expires_at", "integer"},
    {"relay_resume_transfers", "partial_path", "text"},
    {"relay_resume_transfers", "archive_manifest_json", "text"},
    {"relay_resume_transfers", "source_identity_json", "text"},
    {"relay_resume_transfers", "client_encryption_format", "text"},
    {"relay_resume_transfers", "encryption_profile", "text"},
    {"relay_resume_transfers", "encryption_attempt_id", "text"},
    {"relay_resume_transfers", "encrypted_next_frame_index", "integer"},
    {"relay_resume_transfers", "checkpoint_tag", "text"},
    {"relay_resume_transfers", "profile_tag", "text"},
    {"relay_resume_transfers", "upload_init_accepted",
     "integer check (upload_init_accepted is null or upload_init_accepted in (0, 1))"},
};
const AddedColumn kVaultResumeAddedColumns[] = {
    {"vault_resume_transfers", "object_version", "integer not null default 1"},
    {"vault_resume_transfers", "metadata_generation", "integer not null default 1"},
    {"vault_resume_transfers", "destination_root", "text"},
    {"vault_resume_transfers", "output_commit_policy", "integer not null default 0"},
    {"vault_resume_transfers", "local_relative_path", "text"},
    {"vault_resume_transfers", "source_identity_json", "text"},
    {"vault_resume_transfers", "expected_file_format_json", "text"},
    {"vault_resume_transfers", "has_authenticated_format_expectation", "integer not null default 0"},
    {"vault_resume_transfers", "require_output_path_absent", "integer not null default 0"},
    {"vault_resume_transfers", "public_vault_intake_upload", "integer not null default 0"},
    {"vault_resume_transfers", "public_vault_intake_url", "text"},
    {"vault_resume_transfers", "public_vault_intake_api_base_url", "text"},
    {"vault_resume_transfers", "vault_intake_public_key_b64", "text"},
    {"vault_resume_transfers", "upload_prepare_token_ref", "text"},
    {"vault_resume_transfers", "authorization_generation", "text"},
    {"vault_resume_transfers", "sender_note_ref", "text"},
    {"vault_resume_transfers", "access_code_ref", "text"},
    {"vault_resume_transfers", "require_human_verification", "integer not null default 0"},
    {"vault_resume_transfers", "upload_format_version", "integer not null default 0"},
    {"vault_resume_transfers", "finalize_upload_request_json", "text"},
};
const AddedColumn kSegmentColumns[] = {
    {"vault_download_resume_segments", "authentication_tags", "blob not null default x''"},
};
const AddedColumn kSyncRootColumns[] = {
    {"vault_sync_roots", "paused", "integer not null default 0"},
};
const AddedColumn kSyncItemColumns[] = {
    {"vault_sync_items", "local_relative_path", "text"},
    {"vault_sync_items", "local_native_identity", "text"},
    {"vault_sync_items", "local_missing_since_ms", "integer not null default 0"},
};
const AddedColumn kSyncIntentColumns[] = {
    {"vault_sync_mutation_intents", "source_replacement_native_identity", "text"},
    {"vault_sync_mutation_intents", "request_payload_version", "integer not null default 0"},
    {"vault_sync_mutation_intents", "request_payload_json", "text"},
    {"vault_sync_mutation_intents", "authorization_generation", "text"},
};

// The eight owning columns, in the order the triggers are created.
const std::pair<const char*, const char*> kSecretOwningColumns[] = {
    {"vault_upload_key_bundles", "secret_ref"},
    {"transfer_queue", "secret_ref"},
    {"vault_resume_transfers", "upload_file_key_ref"},
    {"vault_resume_transfers", "upload_prepare_token_ref"},
    {"vault_resume_transfers", "sender_note_ref"},
    {"vault_resume_transfers", "access_code_ref"},
    {"relay_resume_transfers", "relay_session_token_ref"},
    {"relay_resume_transfers", "local_encryption_key_ref"},
};

const QString kNowSeconds = QStringLiteral("cast(strftime('%s', 'now') as integer)");

QString sql_literal(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

// "value begins with one of the prefixes", as first-N-characters comparisons in list order.
QString prefix_condition(const QString& value) {
    QStringList tests;
    for (const QString& prefix : transfer_secret_ref_prefixes()) {
        tests << QStringLiteral("substr(%1, 1, %2) = %3").arg(value).arg(prefix.size()).arg(sql_literal(prefix));
    }
    return QLatin1Char('(') + tests.join(QLatin1String(" or ")) + QLatin1Char(')');
}

QString single_link_ref(const QString& row) {
    return QStringLiteral(
               "(case when json_valid(%1.payload_json) then "
               "coalesce(json_extract(%1.payload_json, '$.single_link_secret_ref'), '') else '' end)")
        .arg(row);
}

QString payload_member(const QString& row, const QString& member, const QString& fallback) {
    return QStringLiteral(
               "(case when json_valid(%1.payload_json) then "
               "coalesce(json_extract(%1.payload_json, '$.%2'), %3) else %3 end)")
        .arg(row, member, fallback);
}

QString cleanup_insert_values(const QString& value, const QString& reason) {
    return QStringLiteral(
               "insert into secure_store_cleanup(secret_ref, reason, attempts, next_attempt_at, created_at) "
               "values (%1, %2, 0, 0, %3) on conflict(secret_ref) do nothing;")
        .arg(value, sql_literal(reason), kNowSeconds);
}

QString cleanup_insert_select(const QString& value, const QString& reason, const QString& condition) {
    return QStringLiteral(
               "insert into secure_store_cleanup(secret_ref, reason, attempts, next_attempt_at, created_at) "
               "select %1, %2, 0, 0, %3 where %4 on conflict(secret_ref) do nothing;")
        .arg(value, sql_literal(reason), kNowSeconds, condition);
}

} // namespace

const QStringList& transfer_secret_ref_prefixes() {
    static const QStringList kPrefixes = {
        QStringLiteral("zv_vault_upload_bundle_key:"),
        QStringLiteral("zv_vault_upload_key:"),
        QStringLiteral("zv_vault_upload_token:"),
        QStringLiteral("zv_vault_public_upload_token:"),
        QStringLiteral("zv_vault_public_sender_note:"),
        QStringLiteral("zv_vault_public_access_code:"),
        QStringLiteral("zv_vault_public_vault_intake_token:"),
        QStringLiteral("zv_vault_public_vault_intake_sender:"),
        QStringLiteral("zv_vault_public_vault_intake_access:"),
        QStringLiteral("zv_relay_"),
        QStringLiteral("cloud-context:"),
        QStringLiteral("cloud-receive-token:"),
        QStringLiteral("cloud-cleanup:"),
    };
    return kPrefixes;
}

bool SqliteDesktopStateStore::migrate_schema(QString* error) {
    const auto run = [&](const char* sql) { return exec_statement(QString::fromUtf8(sql), error); };
    const auto ensure_all = [&](const auto& columns) {
        for (const AddedColumn& c : columns) {
            if (!ensure_column(QString::fromLatin1(c.table), QString::fromLatin1(c.column),
                               QString::fromLatin1(c.definition), error)) {
                return false;
            }
        }
        return true;
    };

    const bool ok =
        exec_statement(QStringLiteral("pragma busy_timeout = %1").arg(busy_timeout_ms), error) &&
        run("pragma journal_mode = wal") && run("pragma foreign_keys = on") && run(kCreateSchemaMigrations) &&
        run(kCreateSettings) && run(kCreateVerticalEndpoints) && run(kCreateAccountHomeCache) &&
        run(kCreateActiveSession) && ensure_all(kActiveSessionColumns) && run(kCreateWorkspaceContexts) &&
        run(kCreateActiveWorkspace) && run(kCreateTransferQueue) && ensure_all(kTransferQueueColumns) &&
        exec_statement(QStringLiteral("create table if not exists relay_resume_transfers (%1)")
                           .arg(QString::fromLatin1(kRelayResumeColumns)),
                       error) &&
        ensure_all(kRelayResumeAddedColumns) && migrate_relay_resume_transfers(error) &&
        run(kCreateVaultResumeTransfers) && migrate_vault_intake_columns(error) &&
        ensure_all(kVaultResumeAddedColumns) && run(kCreateVaultDownloadCheckpoints) &&
        run(kCreateVaultDownloadSegments) && ensure_all(kSegmentColumns) && run(kCreateUploadKeyBundles) &&
        run(kCreateUploadKeyBundleEntries) && run(kCreateUploadKeyBundleEntriesIndex) && run(kCreateSyncRoots) &&
        ensure_all(kSyncRootColumns) && run(kCreateSyncRootsIndex) && run(kCreateSyncItems) &&
        ensure_all(kSyncItemColumns) && run(kCreateSyncItemsIndex) && run(kCreateSyncIntents) &&
        ensure_all(kSyncIntentColumns) && run(kCreateSyncIntentsIndex) && run(kCreateSyncConditions) &&
        run(kCreateSyncConditionsRootIndex) && run(kCreateSyncConditionsTransferIndex);
    if (!ok) return false;

    {
        QSqlQuery record_v1(connection());
        record_v1.prepare(
            QStringLiteral("insert into schema_migrations(version, applied_at) values(1, :applied_at) "
                           "on conflict(version) do nothing"));
        record_v1.bindValue(QStringLiteral(":applied_at"), static_cast<qlonglong>(current_epoch_seconds()));
        if (!record_v1.exec()) {
            set_error(error, sqlite_query_error(record_v1));
            return false;
        }
    }
    return run(kCreateCloudUploadStaging) && migrate_versions(error) && migrate_secure_store_cleanup(error);
}

bool SqliteDesktopStateStore::migrate_secure_store_cleanup(QString* error) {
    if (!exec_statement(QString::fromUtf8(kCreateSecureStoreCleanup), error)) return false;

    const QString retired = QStringLiteral("owner-retired");
    for (const auto& [table_text, column_text] : kSecretOwningColumns) {
        const QString table = QString::fromLatin1(table_text);
        const QString column = QString::fromLatin1(column_text);
        const QString old_value = QStringLiteral("old.") + column;
        const QString condition = prefix_condition(old_value);
        const QString insert = cleanup_insert_values(old_value, retired);
        const QString delete_trigger =
            QStringLiteral(
                "create trigger if not exists secure_cleanup_%1_%2_delete after delete on %1 "
                "when %3 begin %4 end")
                .arg(table, column, condition, insert);
        const QString update_trigger =
            QStringLiteral(
                "create trigger if not exists secure_cleanup_%1_%2_update after update on %1 "
                "when %3 and %4 <> coalesce(new.%2, '') begin %5 end")
                .arg(table, column, condition, old_value, insert);
        if (!exec_statement(delete_trigger, error) || !exec_statement(update_trigger, error)) return false;
    }

    const QString old_link = single_link_ref(QStringLiteral("old"));
    const QString new_link = single_link_ref(QStringLiteral("new"));
    const QString old_link_is_relay = QStringLiteral("substr(%1, 1, 9) = 'zv_relay_'").arg(old_link);
    const QString short_link_delete =
        QStringLiteral(
            "create trigger if not exists secure_cleanup_transfer_queue_short_link_delete "
            "after delete on transfer_queue when %1 begin %2 end")
            .arg(old_link_is_relay, cleanup_insert_values(old_link, retired));
    const QString short_link_update =
        QStringLiteral(
            "create trigger if not exists secure_cleanup_transfer_queue_short_link_update "
            "after update on transfer_queue when %1 and %2 <> %3 begin %4 end")
            .arg(old_link_is_relay, old_link, new_link, cleanup_insert_values(old_link, retired));
    if (!exec_statement(short_link_delete, error) || !exec_statement(short_link_update, error)) return false;

    const QString terminal = QStringLiteral("owner-terminal");
    const QString terminal_when =
        QStringLiteral(
            "old.state not in ('completed', 'cancelled') and new.state in ('completed', 'cancelled') "
            "and %1 <> 'cloud_backed' and %2 <> 1 and %3 <> 1")
            .arg(payload_member(QStringLiteral("new"), QStringLiteral("transport_mode"), QStringLiteral("''")),
                 payload_member(QStringLiteral("new"), QStringLiteral("cloud_recipient_parent"), QStringLiteral("0")),
                 payload_member(QStringLiteral("new"), QStringLiteral("cloud_parent_draft"), QStringLiteral("0")));
    // A completed transfer keeps owning its relay bundle reference.
    const QString secret_condition =
        QStringLiteral("%1 and not (new.state = 'completed' and substr(new.secret_ref, 1, 16) = 'zv_relay_bundle:')")
            .arg(prefix_condition(QStringLiteral("new.secret_ref")));
    const QString terminal_trigger =
        QStringLiteral(
            "create trigger if not exists secure_cleanup_transfer_queue_terminal_v2 "
            "after update of state on transfer_queue when %1 begin %2 %3 end")
            .arg(terminal_when, cleanup_insert_select(QStringLiteral("new.secret_ref"), terminal, secret_condition),
                 cleanup_insert_select(new_link, terminal,
                                       QStringLiteral("substr(%1, 1, 9) = 'zv_relay_'").arg(new_link)));
    return exec_statement(terminal_trigger, error) &&
           exec_statement(QStringLiteral("drop trigger if exists secure_cleanup_transfer_queue_terminal"), error);
}

} // namespace zorvan::desktop
