#include "desktop_client/vault/vault_sync_snapshot.h"

#include "desktop_client/teams/teams_types.h"
#include "desktop_client/vault/vault_json_readers.h"
#include "desktop_client/vault/vault_reply_readers.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <limits>

namespace zorvan::desktop::vault {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr int kSnapshotProtocolVersion = 2;
constexpr int kSyncMutationProtocolVersion = 2;

bool is_folder(const QString& kind) {
    return kind.trimmed().compare(QLatin1String("folder"), Qt::CaseInsensitive) == 0;
}

// An exact integer, at least `min`, that fits 64 bits; its value in `out`.
bool whole_count(const QJsonValue& value, std::int64_t min, std::int64_t* out) {
    return json_integral_in_range(value, min, kInt64Max, out);
}

} // namespace

bool json_clean_string(const QJsonObject& object, const QString& key, bool allow_empty) {
    const QJsonValue value = object.value(key);
    if (!value.isString()) return false;
    const QString text = value.toString();
    return text == text.trimmed() && (allow_empty || !text.isEmpty());
}

bool json_optional_clean_string(const QJsonObject& object, const QString& key) {
    return !object.contains(key) || json_clean_string(object, key, true);
}

bool is_metadata_aead_alg(const QJsonValue& value) {
    std::int64_t number = 0;
    return json_integral_in_range(value, 1, 2, &number);
}

bool is_valid_sync_snapshot_envelope_json(const QJsonObject& envelope, std::int32_t metadata_generation,
                                          std::int32_t metadata_schema_version) {
    std::int32_t number = 0;
    if (!json_clean_string(envelope, "ciphertext_b64", false) || !json_clean_string(envelope, "nonce_b64", false)) {
        return false;
    }
    if (!json_int_at_least(envelope.value("metadata_key_version"), 1, &number)) return false;
    if (!json_int_at_least(envelope.value("metadata_generation"), 1, &number) || number != metadata_generation) {
        return false;
    }
    if (!json_int_at_least(envelope.value("metadata_schema_version"), 1, &number) ||
        number != metadata_schema_version) {
        return false;
    }
    if (!is_metadata_aead_alg(envelope.value("metadata_aead_alg"))) return false;
    if (envelope.contains("metadata_key_source") && !json_int_at_least(envelope.value("metadata_key_source"), 1, &number)) {
        return false;
    }
    if (!json_optional_clean_string(envelope, "metadata_wrapped_key_b64")) return false;
    for (const char* key : {"metadata_wrap_algorithm", "metadata_recipient_key_version"}) {
        if (envelope.contains(QLatin1String(key)) && !json_int_at_least(envelope.value(QLatin1String(key)), 0, &number)) {
            return false;
        }
    }
    return true;
}

bool is_valid_sync_snapshot_object_json(const QJsonObject& object, bool root_mode) {
    if (!json_clean_string(object, "object_id", false) || !json_clean_string(object, "parent_object_id", root_mode) ||
        !json_clean_string(object, "object_kind", false)) {
        return false;
    }
    const QString kind = object.value("object_kind").toString();
    if (kind != QLatin1String("file") && kind != QLatin1String("folder")) return false;
    std::int64_t number = 0;
    std::int64_t generation = 0;
    std::int64_t schema = 0;
    std::int64_t deleting_at = 0;
    if (!json_integral_in_range(object.value("plain_byte_size"), 0, kInt64Max, &number) ||
        !json_integral_in_range(object.value("object_version"), 1, kInt32Max, &number) ||
        !json_integral_in_range(object.value("metadata_generation"), 1, kInt32Max, &generation) ||
        !json_integral_in_range(object.value("metadata_schema_version"), 1, kInt32Max, &schema) ||
        !object.value("is_current_version").isBool() || !object.value("is_pending_delete").isBool() ||
        !json_integral_in_range(object.value("deleting_at_epoch"), 0, kInt64Max, &deleting_at) ||
        !object.value("encrypted_metadata").isObject()) {
        return false;
    }
    const bool pending = object.value("is_pending_delete").toBool();
    if (pending != (deleting_at > 0)) return false;
    const bool folder = kind == QLatin1String("folder");
    if (folder && !object.value("is_current_version").toBool()) return false;
    if (root_mode && (!folder || !object.value("parent_object_id").toString().isEmpty() || pending)) return false;
    return is_valid_sync_snapshot_envelope_json(object.value("encrypted_metadata").toObject(),
                                                static_cast<std::int32_t>(generation),
                                                static_cast<std::int32_t>(schema));
}

VaultSyncSnapshotObject vault_sync_snapshot_object_from_json(const QJsonObject& object) {
    VaultSyncSnapshotObject o;
    o.object_id = json_string_or(object, "object_id", json_text(object, "id"));
    o.parent_object_id = json_text(object, "parent_object_id");
    o.object_kind = json_string_or(object, "object_kind", json_text(object, "type"));
    o.plain_byte_size = json_int64_or(object, "plain_byte_size", 0);
    o.object_version = json_int_or(object, "object_version", json_int_or(object, "version", 1));
    o.metadata_generation = json_int_or(object, "metadata_generation", 1);
    o.metadata_schema_version = json_int_or(object, "metadata_schema_version", 1);
    o.is_current_version = json_bool_or(object, "is_current_version", true);
    o.deleting_at_epoch = json_number64(object.value("deleting_at_epoch"));
    o.is_pending_delete = json_bool_or(object, "is_pending_delete", false) || o.deleting_at_epoch > 0;
    const QJsonObject envelope = object.value("encrypted_metadata").toObject();
    o.has_encrypted_metadata = !envelope.isEmpty();
    if (o.has_encrypted_metadata) o.encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope);
    return o;
}

VaultSyncSnapshotTombstone vault_sync_snapshot_tombstone_from_json(const QJsonObject& object) {
    VaultSyncSnapshotTombstone t;
    t.object_id = json_string_or(object, "object_id", json_text(object, "id"));
    t.parent_object_id = json_text(object, "parent_object_id");
    t.object_kind = json_string_or(object, "object_kind", json_text(object, "type"));
    t.deleted_at_epoch = json_int64_or(object, "deleted_at_epoch", 0);
    const QJsonObject envelope = object.value("encrypted_metadata").toObject();
    t.has_encrypted_metadata = !envelope.isEmpty();
    if (t.has_encrypted_metadata) t.encrypted_metadata = vault_encrypted_metadata_from_api_json(envelope);
    return t;
}

bool read_vault_sync_snapshot(const QJsonObject& reply, const QString& requested_vault_id,
                              const QString& requested_scope_object_id, VaultSyncSnapshotResult& result) {
    VaultSyncSnapshotResult work;
    static_cast<VaultRequestOutcome&>(work) = static_cast<const VaultRequestOutcome&>(result);
    work.vault_id = json_text(reply, "vault_id").trimmed();
    work.root_object_id = json_text(reply, "root_object_id").trimmed();
    work.scope_object_id = json_text(reply, "scope_object_id").trimmed();
    work.snapshot_id = json_text(reply, "snapshot_id").trimmed();
    work.read_only = json_bool_or(reply, "read_only", false);
    work.snapshot_complete = json_bool_or(reply, "snapshot_complete", false);
    work.snapshot_at = json_int64_or(reply, "snapshot_at", 0);
    work.snapshot_protocol_version = json_int_or(reply, "snapshot_protocol_version", 0);
    work.tombstone_protocol_version = json_int_or(reply, "tombstone_protocol_version", 0);
    work.sync_mutation_protocol_version = json_int_or(reply, "sync_mutation_protocol_version", 0);
    work.authorization_generation = json_text(reply, "authorization_generation");
    const QJsonObject root = reply.value("root").toObject();
    const bool root_valid = reply.value("root").isObject() && is_valid_sync_snapshot_object_json(root, true);
    if (root_valid) work.root = vault_sync_snapshot_object_from_json(root);

    // Top level.
    for (const char* key : {"vault_id", "root_object_id", "scope_object_id"}) {
        if (!json_clean_string(reply, QLatin1String(key), false)) return false;
    }
    if (work.vault_id != requested_vault_id.trimmed()) return false;
    const QString scope = requested_scope_object_id.trimmed();
    if (!scope.isEmpty() && (work.root_object_id != scope || work.scope_object_id != scope)) return false;
    std::int64_t number = 0;
    if (!reply.value("read_only").isBool() || !whole_count(reply.value("snapshot_at"), 1, &number) ||
        !json_number_equals(reply, "snapshot_protocol_version", kSnapshotProtocolVersion) ||
        reply.value("snapshot_complete") != QJsonValue(true) || !reply.value("snapshot_id").isString() ||
        work.snapshot_id.isEmpty() || !json_int_at_least(reply.value("tombstone_protocol_version"), 1, nullptr) ||
        !json_number_equals(reply, "sync_mutation_protocol_version", kSyncMutationProtocolVersion) ||
        !reply.value("authorization_generation").isString() ||
        !teams::is_valid_authorization_generation(work.authorization_generation)) {
        return false;
    }
    if (!root_valid || canonical_object_id(root) != work.root.object_id || work.root.object_id != work.root_object_id ||
        !is_folder(work.root.object_kind)) {
        return false;
    }
    if (!reply.value("items").isArray() || !reply.value("tombstones").isArray()) return false;

    // Items: unique, well formed.
    const QJsonArray items = reply.value("items").toArray();
    QSet<QString> seen{work.root.object_id};
    work.items.reserve(items.size());
    for (const QJsonValue& element : items) {
        if (!element.isObject() || !is_valid_sync_snapshot_object_json(element.toObject(), false)) return false;
        const QJsonObject fields = element.toObject();
        VaultSyncSnapshotObject item = vault_sync_snapshot_object_from_json(fields);
        const QString id = canonical_object_id(fields);
        if (id.isEmpty() || id != item.object_id || !is_trimmed_string_field(fields, "parent_object_id", false) ||
            !is_vault_object_kind_name(item.object_kind) || seen.contains(item.object_id)) {
            return false;
        }
        seen.insert(item.object_id);
        work.items.append(std::move(item));
    }
    std::int64_t count = 0;
    if (!whole_count(reply.value("item_count"), 0, &count) || count != items.size()) return false;

    // Tree: every item's parent is a folder and the chain reaches the root without a cycle.
    QHash<QString, const VaultSyncSnapshotObject*> index;
    index.reserve(work.items.size() + 1);
    index.insert(work.root.object_id, &work.root);
    for (const VaultSyncSnapshotObject& item : work.items) index.insert(item.object_id, &item);
    for (const VaultSyncSnapshotObject& item : work.items) {
        const VaultSyncSnapshotObject* parent = index.value(item.parent_object_id, nullptr);
        if (parent == nullptr || !is_folder(parent->object_kind)) return false;
        QString current = item.parent_object_id;
        QSet<QString> visited;
        while (current != work.root.object_id) {
            if (visited.contains(current)) return false;
            visited.insert(current);
            const VaultSyncSnapshotObject* node = index.value(current, nullptr);
            if (node == nullptr || node->parent_object_id.isEmpty()) return false;
            current = node->parent_object_id;
        }
    }

    // Tombstones.
    const QJsonArray tombstones = reply.value("tombstones").toArray();
    QSet<QString> tombstone_ids;
    work.tombstones.reserve(tombstones.size());
    for (const QJsonValue& element : tombstones) {
        if (!element.isObject()) return false;
        const QJsonObject fields = element.toObject();
        VaultSyncSnapshotTombstone tombstone = vault_sync_snapshot_tombstone_from_json(fields);
        const QString id = canonical_object_id(fields);
        std::int64_t deleted_at = 0;
        if (id.isEmpty() || id != tombstone.object_id || !is_trimmed_string_field(fields, "parent_object_id", true) ||
            !is_vault_object_kind_name(tombstone.object_kind) ||
            !json_integral_in_range(fields.value("deleted_at_epoch"), 1, work.snapshot_at, &deleted_at) ||
            tombstone_ids.contains(id) || seen.contains(id)) {
            return false;
        }
        tombstone_ids.insert(id);
        work.tombstones.append(std::move(tombstone));
    }
    if (!whole_count(reply.value("tombstone_count"), 0, &count) || count != tombstones.size()) return false;

    work.ok = true;
    result = std::move(work);
    return true;
}

} // namespace zorvan::desktop::vault
