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

    VaultStandInVault* find(const QString& vault_id);
};

// Reads a seed file's object: {"sessions":[...], "vaults":[{...}]} with the members above.
VaultServiceState vault_state_from_json(const QJsonObject& seed);

} // namespace zorvan::test_support
