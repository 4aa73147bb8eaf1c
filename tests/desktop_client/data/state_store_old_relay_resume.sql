-- relay_resume_transfers keyed by transfer_id, before resume_key: one row per transfer id.
create table relay_resume_transfers (
    transfer_id text primary key,
    direction text,
    workspace_id text,
    transfer_url text,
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
    local_encryption_key_ref text,
    updated_at integer not null);
insert into relay_resume_transfers(transfer_id, direction, workspace_id, relay_session_token_ref, chunk_size, resume_eligible, file_path, updated_at)
    values (' t1 ', 'RECEIVE', '', 'zv_relay_session:t1', 65536, 1, '/data/t1.bin', 1600000001);
insert into relay_resume_transfers(transfer_id, direction, workspace_id, relay_session_token_ref, updated_at)
    values ('t2', null, 'team-a', 'zv_relay_session:t2', 1600000002);
insert into relay_resume_transfers(transfer_id, direction, workspace_id, updated_at)
    values ('   ', 'send', 'ws', 1600000003);
insert into relay_resume_transfers(transfer_id, direction, workspace_id, updated_at)
    values (null, 'send', 'ws', 1600000004);
insert into relay_resume_transfers(transfer_id, direction, workspace_id, relay_session_token_ref, updated_at)
    values ('t3', '', null, 'zv_relay_session:t3-first', 1600000005);
insert into relay_resume_transfers(transfer_id, direction, workspace_id, relay_session_token_ref, updated_at)
    values ('t3 ', 'Send', 'ws', 'zv_relay_session:t3-last', 1600000006);
