#pragma once

// The stand-in's Vault service memory: sessions, Vaults (personal, team, Intake) with their
// authorization generation and switches, opaque key material, an object tree with tombstones,
// activity, settings, branding, share links, Intakes and sender notes. Key material and
// envelopes are opaque blobs seeded by the test; the stand-in never decrypts anything.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace zorvan::test_support {

struct VaultStandInObject {
    QString object_id;
    QString parent_object_id; // empty for the Vault's root
    QString kind = QStringLiteral("file");
    qint64 plain_byte_size = 0;
    int version = 1;
    int metadata_generation = 1;
    int metadata_schema_version = 1;
    bool is_current_version = true;
    qint64 updated_at = 0;
    qint64 deleting_at_epoch = 0; // above 0: pending delete
    QJsonObject encrypted_metadata;
    QStringList tokens_b64; // the object's search index
    // A file's stored content: opaque key and format record, and the object-store keys of its blocks.
    QString wrapped_file_key_b64;
    int key_wrap_version = 1;
    qint64 block_size_bytes = 0;
    QJsonObject encrypted_file_format;
    QStringList block_keys;
    QString name_lookup_token_b64;
    QJsonObject search_index;
};

// One block of a file in an open upload session.
struct VaultStandInUploadBlock {
    int block_index = 0;
    QString blob_guid;
    QString store_key; // where the object store keeps its bytes
    qint64 cipher_byte_size = 0;
    bool completed = false;
};

struct VaultStandInUploadFile {
    QString object_id;
    QString parent_object_id;
    QJsonObject encrypted_metadata;
    int metadata_generation = 1; // what finalize must name as expected
    qint64 plain_byte_size = 0;
    qint64 block_size_bytes = 0;
    int block_count = 0;
    QString wrapped_file_key_b64; // or the sealed key of an Intake upload
    int key_wrap_version = 1;
    QString name_lookup_token_b64;
    QList<VaultStandInUploadBlock> blocks;
    bool finalized = false;
    QJsonObject finalized_format;
    QJsonObject finalized_metadata;
};

// An upload session of a Vault (intake_id empty) or of a public Vault Intake.
struct VaultStandInUploadSession {
    QString token;
    QString vault_id;
    QString intake_id;
    QList<VaultStandInUploadFile> files;
    QString sender_note;
};

// How the object store misbehaves for one block (by blob guid); each stays until cleared. A delay
// or a reply cut mid-body is the service's per-path fault on the block's object-store path. The
// listener reads a whole request before answering, so a slow or stalled upload is seen only as
// a slow or missing answer.
struct VaultObjectStoreFault {
    int server_error_status = 0;           // answer this 5xx instead
    QByteArray server_error_content_type;  // "application/json", "text/html" or "application/octet-stream"
    int wrong_bytes = 0;                   // GET: 1 one byte flipped, 2 one byte short, 3 one byte long
    int content_length = 0;                // GET: 1 missing, 2 invalid, 3 duplicate (differing) Content-Length
    int bytes_per_second = 0;              // GET: the body trickles at this rate
    bool stall = false;                    // GET: stops writing mid-body; PUT: stores nothing, never answers
};

struct VaultStandInChallenge {
    QString challenge_id;
    QString status = QStringLiteral("pending"); // "verified", "expired" or "failed" by test control
    QString upload_prepare_token;
    qint64 expires_at = 0;
};

// The public side of a Vault Intake: the link's id, its target Vault and what it asks of a sender.
struct VaultStandInPublicIntake {
    QString intake_id;
    QString vault_id;
    QString name;
    QString status = QStringLiteral("active");
    QString public_key_b64;
    int key_algorithm = 1;
    QJsonObject settings; // the settings as answered (require_* flags)
    QString access_code;
    QString human_verification_value; // accepted as "cf-turnstile-response"
    QList<VaultStandInChallenge> challenges;
};

struct VaultStandInTombstone {
    QString object_id;
    QString parent_object_id;
    QString kind = QStringLiteral("file");
    qint64 deleted_at_epoch = 0;
};

// A folder of a Vault shared with the user, listed as a workspace of its own.
struct VaultStandInSharedScope {
    QString workspace_id;
    QString scope_object_id;
    QString name;
};

struct VaultStandInVault {
    QString vault_id;
    QString name;
    QString team_id;
    bool is_vault_intake = false;
    qint64 authorization_generation = 1;
    bool revoked = false; // switch: every request on the Vault is refused with 403
    bool read_only = false; // listed with "can_write" false
    QString root_object_id;
    QJsonObject unlock_material;                 // answered as is, with "vault_id" added
    QJsonObject recovery_unlock_material;        // when set, answered instead for the "recovery" wrap type
    QHash<QString, QJsonObject> scope_keys;      // by scope object id
    QList<VaultStandInObject> objects;           // the root first
    QList<VaultStandInTombstone> tombstones;
    qint64 snapshot_at = 1;
    QList<QJsonObject> activity;                 // each with "id" and "event_at_epoch"
    QJsonObject settings;                        // extra keys answered with the settings
    QJsonObject branding;
    QByteArray logo;
    QString logo_content_type;
    QList<QJsonObject> share_links;              // each with "share_link_id"
    QJsonObject intake_settings;
    QList<QJsonObject> intakes;
    QHash<QString, QJsonObject> sender_notes;    // by object id; the envelope object
    QList<VaultStandInSharedScope> shared_scopes;
    bool pending_delete = false;
    qint64 deleting_at_epoch = 0;
};

struct VaultServiceState {
    QSet<QString> sessions;     // known "zv_sid" values; requests without one get 401
    QString rotate_session_to;  // switch: when set, every reply sets "zv_sid" to this value
    QList<VaultStandInVault> vaults;
    QList<VaultStandInUploadSession> upload_sessions;
    QList<VaultStandInPublicIntake> public_intakes;
    QHash<QString, QByteArray> object_store;                 // by store key
    QHash<QString, VaultObjectStoreFault> object_store_faults; // by blob guid
    QByteArray object_store_secret = "stand-in-object-store";
    qint64 upload_target_lifetime_seconds = 900;
    qint64 now_override = 0; // above 0: the service's clock, in seconds
    int next_id = 1;

    VaultStandInVault* find(const QString& vault_id);
    VaultStandInUploadSession* find_session(const QString& token);
    VaultStandInPublicIntake* find_intake(const QString& intake_id);
    qint64 now() const;
};

// Reads a seed file's object: {"sessions":[...], "vaults":[{...}]} with the members above.
VaultServiceState vault_state_from_json(const QJsonObject& seed);

} // namespace zorvan::test_support
