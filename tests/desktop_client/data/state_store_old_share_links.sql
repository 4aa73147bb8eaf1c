-- Version 1 only: relay rows still hold share-link keys in payloads and share URLs.
create table schema_migrations (version integer primary key, applied_at integer not null);
insert into schema_migrations(version, applied_at) values (1, 1600000000);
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
insert into transfer_queue(queue_id, product, direction, state, payload_json, created_at, updated_at)
    values ('r-link', 'relay', 'send', 'completed', '{"share_url": "https://relay.example/s/abc#k=SECRET1", "name": "x"}', 1, 1);
insert into transfer_queue(queue_id, product, direction, state, payload_json, created_at, updated_at)
    values ('r-upper', 'RELAY', 'send', 'queued', '{"links":["https://relay.example/s/def#v=2&k=SECRET2"]}', 2, 2);
insert into transfer_queue(queue_id, product, direction, state, payload_json, created_at, updated_at)
    values ('r-text', 'relay', 'receive', 'queued', 'not json &k=SECRET3', 3, 3);
insert into transfer_queue(queue_id, product, direction, state, payload_json, created_at, updated_at)
    values ('r-clean', 'relay', 'send', 'queued', '{ "name" : "kept",  "n": 1 }', 4, 4);
insert into transfer_queue(queue_id, product, direction, state, payload_json, created_at, updated_at)
    values ('r-null', 'relay', 'send', 'queued', null, 5, 5);
insert into transfer_queue(queue_id, product, direction, state, payload_json, created_at, updated_at)
    values ('v-link', 'vault', 'upload', 'queued', '{"share_url": "https://relay.example/s/abc#k=VAULTKEPT"}', 6, 6);
create table relay_resume_transfers (
    resume_key text primary key,
    transfer_id text not null,
    direction text not null default 'send',
    workspace_id text not null default 'private',
    transfer_url text,
    share_url text,
    resume_eligible integer not null default 0,
    updated_at integer not null);
insert into relay_resume_transfers(resume_key, transfer_id, share_url, updated_at)
    values ('send:a', 'a', 'https://relay.example/b/1#k=SECRET4', 1);
insert into relay_resume_transfers(resume_key, transfer_id, share_url, updated_at)
    values ('send:b', 'b', 'https://relay.example/b/2#v=1&k=SECRET5', 2);
insert into relay_resume_transfers(resume_key, transfer_id, share_url, updated_at)
    values ('send:c', 'c', 'https://relay.example/b/3?x=1&k=SECRET6', 3);
insert into relay_resume_transfers(resume_key, transfer_id, share_url, updated_at)
    values ('send:d', 'd', 'https://relay.example/b/4#v=1', 4);
insert into relay_resume_transfers(resume_key, transfer_id, share_url, updated_at)
    values ('send:e', 'e', null, 5);
