#include "desktop_agent/vault/vault_sync_safety_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <limits>

namespace zorvan::desktop::agent_detail {

namespace {

QString trimmed_string(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

QString plain_string(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Whole numbers only; a fraction or a value beyond 32 bits reads as 0.
std::int32_t count(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble()) return 0;
    const double number = value.toDouble();
    if (number != static_cast<double>(static_cast<std::int64_t>(number)) ||
        number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<std::int32_t>(number);
}

} // namespace

QString vault_sync_safety_pending_key(const QString& sync_root_id) {
    if (sync_root_id.isEmpty()) return {};
    return QStringLiteral("vault_sync.safety.pending.%1.v1").arg(sync_root_id);
}

std::optional<VaultSyncSafetyPending> parse_vault_sync_safety_pending(const QString& stored) {
    const QString text = stored.trimmed();
    if (text.isEmpty()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();

    VaultSyncSafetyPending record;
    const QJsonValue pending = object.value(QLatin1String("pending"));
    record.pending = pending.isBool() ? pending.toBool() : true;
    record.sync_root_id = trimmed_string(object, "sync_root_id");
    record.workspace_id = trimmed_string(object, "workspace_id");
    record.vault_id = trimmed_string(object, "vault_id");
    record.scope_object_id = trimmed_string(object, "scope_object_id");
    record.reason = trimmed_string(object, "reason");
    record.fingerprint = trimmed_string(object, "fingerprint");
    record.title = plain_string(object, "title");
    record.message = plain_string(object, "message");
    record.local_path = plain_string(object, "local_path");
    record.affected_count = count(object, "affected_count");
    record.planned_remote_deletions = count(object, "planned_remote_deletions");
    record.tracked_file_items = count(object, "tracked_file_items");
    record.local_files = count(object, "local_files");
    record.local_dirs = count(object, "local_dirs");
    record.remote_items = count(object, "remote_items");
    const QJsonValue created_at = object.value(QLatin1String("created_at"));
    if (created_at.isString()) {
        bool ok = false;
        const qlonglong value = created_at.toString().toLongLong(&ok, 10);
        record.created_at = ok ? value : 0;
    }
    for (const QJsonValue& element : object.value(QLatin1String("affected_paths")).toArray()) {
        const QString path = element.isString() ? element.toString().trimmed() : QString();
        if (!path.isEmpty()) record.affected_paths.append(path);
    }
    if (!record.pending || record.sync_root_id.isEmpty() || record.fingerprint.isEmpty()) return std::nullopt;
    if (record.title.trimmed().isEmpty()) record.title = QStringLiteral("Review Vault Sync");
    if (record.message.trimmed().isEmpty()) {
        record.message = QStringLiteral("Review the pending Vault Sync action before continuing.");
    }
    return record;
}

} // namespace zorvan::desktop::agent_detail
