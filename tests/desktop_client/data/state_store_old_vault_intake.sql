-- vault_resume_transfers with the columns under their secure-inbox names.
create table vault_resume_transfers (
    transfer_id text primary key,
    direction text not null default 'upload',
    local_path text,
    upload_file_key_ref text,
    public_secure_inbox_upload integer not null default 0,
    public_secure_inbox_url text,
    public_secure_inbox_api_base_url text,
    secure_inbox_public_key_b64 text,
    updated_at integer not null);
insert into vault_resume_transfers(transfer_id, public_secure_inbox_upload, public_secure_inbox_url, public_secure_inbox_api_base_url, secure_inbox_public_key_b64, updated_at)
    values ('in-1', 1, 'https://zorvanta.example/vault-secure-inbox/abc?x=1', 'https://zorvanta.example/api/v1/vault-secure-inbox/', 'cHVibGlj', 1600000001);
insert into vault_resume_transfers(transfer_id, public_secure_inbox_upload, public_secure_inbox_url, public_secure_inbox_api_base_url, updated_at)
    values ('in-2', 0, null, 'https://zorvanta.example/api/v1/other/', 1600000002);
