-- A file that has both the old and the new name of one column: no automatic way forward.
create table vault_resume_transfers (
    transfer_id text primary key,
    direction text not null default 'upload',
    public_secure_inbox_url text,
    public_vault_intake_url text,
    updated_at integer not null);
