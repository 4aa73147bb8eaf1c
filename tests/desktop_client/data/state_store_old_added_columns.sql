-- A state database written before the added columns existed. active_session already has
-- "Remembered" under another letter case, which counts as present.
create table schema_migrations (version integer primary key, applied_at integer not null);
insert into schema_migrations(version, applied_at) values (1, 1600000000);
insert into schema_migrations(version, applied_at) values (2, 1600000001);
create table active_session (
    session_id text primary key,
    home_vertical text,
    current_vertical text,
    app_base_url text,
    api_base_url text,
    secure_store_key text,
    global_account_guid text,
    updated_at integer not null,
    Remembered integer not null default 1);
insert into active_session(session_id, home_vertical, current_vertical, app_base_url, api_base_url, secure_store_key, global_account_guid, updated_at, Remembered)
    values ('active', 'EU', 'US', 'https://app.example/', 'https://api.example/', 'zv_session:1', 'guid-1', 1600000100, 0);
create table transfer_queue (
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
    completed_at integer not null default 0);
insert into transfer_queue(queue_id, product, direction, state, display_name, created_at, updated_at)
    values ('q-old', 'vault', 'upload', 'paused', 'old.bin', 1600000200, 1600000201);
create table vault_sync_roots (
    sync_root_id text primary key,
    workspace_id text not null,
    vault_id text not null,
    scope_object_id text,
    local_path text not null,
    enabled integer not null default 1,
    read_only integer not null default 0,
    last_scan_at integer not null default 0,
    last_error text,
    updated_at integer not null);
insert into vault_sync_roots(sync_root_id, workspace_id, vault_id, local_path, updated_at)
    values ('root-1', 'ws', 'vault', '/home/u/Sync', 1600000300);
create table vault_sync_items (
    sync_root_id text not null references vault_sync_roots(sync_root_id) on delete cascade,
    relative_path text not null,
    object_id text,
    parent_object_id text,
    object_kind text,
    local_fingerprint text,
    local_size integer not null default 0,
    local_last_modified_ms integer not null default 0,
    object_version integer not null default 1,
    metadata_generation integer not null default 1,
    deleted integer not null default 0,
    conflict integer not null default 0,
    updated_at integer not null,
    primary key (sync_root_id, relative_path));
insert into vault_sync_items(sync_root_id, relative_path, object_id, updated_at)
    values ('root-1', 'a.txt', 'obj-a', 1600000301);
create table vault_download_resume_segments (
    transfer_id text not null,
    segment_index integer not null,
    completed_bits blob not null,
    primary key (transfer_id, segment_index));
insert into vault_download_resume_segments(transfer_id, segment_index, completed_bits)
    values ('d-1', 0, x'ff');
create table vault_sync_mutation_intents (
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
    expected_parent_object_id text,
    expected_object_version integer not null default 1,
    expected_metadata_generation integer not null default 1,
    created_at integer not null,
    updated_at integer not null);
insert into vault_sync_mutation_intents(intent_id, sync_root_id, mutation_kind, mutation_state, object_id, created_at, updated_at)
    values ('intent-1', 'root-1', 'rename', 'pending', 'obj-a', 1600000400, 1600000401);
create table vault_resume_transfers (
    transfer_id text primary key,
    direction text not null default 'upload',
    workspace_id text,
    vault_id text,
    parent_object_id text,
    search_scope_object_id text,
    scope_object_id text,
    object_id text,
    local_path text,
    display_name text,
    batch_id text,
    relative_path text,
    file_size integer,
    file_last_modified_ms integer,
    chunk_size integer,
    chunk_count integer,
    chunks_done integer,
    bytes_done integer,
    bytes_total integer,
    prepared integer not null default 0,
    resume_eligible integer not null default 1,
    auto_resume integer not null default 0,
    upload_file_key_ref text,
    last_error text,
    updated_at integer not null);
insert into vault_resume_transfers(transfer_id, local_path, updated_at)
    values ('v-1', '/home/u/file.bin', 1600000500);
-- An earlier release's terminal trigger (replaced by the _v2 one) and a cleanup trigger that a
-- later open must leave exactly as it is.
create trigger secure_cleanup_transfer_queue_terminal after update of state on transfer_queue begin select 1; end;
create trigger secure_cleanup_transfer_queue_secret_ref_delete after delete on transfer_queue begin select 2; end;
