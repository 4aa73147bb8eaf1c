#include "desktop_client/state/desktop_vault_sync_condition.h"

#include "crypto_hash/crypto_hash.h"

#include <QStringList>

namespace zorvan::desktop {

namespace {

QString text_member(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

std::int64_t time_member(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    if (value.isDouble()) return value.toInteger(static_cast<qint64>(value.toDouble()));
    return 0;
}

} // namespace

QString make_vault_sync_condition_id(const DesktopVaultSyncCondition& condition) {
    const QString root = condition.sync_root_id.trimmed();
    const QString severity = condition.severity.trimmed().toLower();
    const QString category = condition.category.trimmed().toLower();
    if (root.isEmpty() || severity.isEmpty() || category.isEmpty()) return {};
    const QStringList lines = {
        root,
        severity,
        category,
        condition.reason.trimmed().toLower(),
        condition.relative_path.trimmed(),
        condition.local_relative_path.trimmed(),
        condition.queue_id.trimmed(),
        condition.transfer_id.trimmed(),
        condition.object_fingerprint.trimmed(),
    };
    const QByteArray digest = zorvan::crypto::sha256(lines.join(QLatin1Char('\n')).toUtf8());
    if (digest.isEmpty()) return {};
    return QString::fromLatin1(digest.toHex());
}

QJsonObject vault_sync_condition_to_json(const DesktopVaultSyncCondition& c) {
    QJsonObject object;
    object.insert(QStringLiteral("condition_id"), c.condition_id);
    object.insert(QStringLiteral("sync_root_id"), c.sync_root_id);
    object.insert(QStringLiteral("workspace_id"), c.workspace_id);
    object.insert(QStringLiteral("vault_id"), c.vault_id);
    object.insert(QStringLiteral("severity"), c.severity);
    object.insert(QStringLiteral("category"), c.category);
    object.insert(QStringLiteral("reason"), c.reason);
    object.insert(QStringLiteral("relative_path"), c.relative_path);
    object.insert(QStringLiteral("local_relative_path"), c.local_relative_path);
    object.insert(QStringLiteral("local_path"), c.local_path);
    object.insert(QStringLiteral("display_name"), c.display_name);
    object.insert(QStringLiteral("message"), c.message);
    object.insert(QStringLiteral("queue_id"), c.queue_id);
    object.insert(QStringLiteral("transfer_id"), c.transfer_id);
    object.insert(QStringLiteral("object_fingerprint"), c.object_fingerprint);
    // 64-bit times travel as decimal strings so that no JSON reader rounds them.
    object.insert(QStringLiteral("created_at"), QString::number(c.created_at));
    object.insert(QStringLiteral("updated_at"), QString::number(c.updated_at));
    object.insert(QStringLiteral("resolved_at"), QString::number(c.resolved_at));
    return object;
}

std::optional<DesktopVaultSyncCondition> vault_sync_condition_from_json(const QJsonObject& object) {
    DesktopVaultSyncCondition c;
    c.condition_id = text_member(object, "condition_id").trimmed();
    c.sync_root_id = text_member(object, "sync_root_id").trimmed();
    c.workspace_id = text_member(object, "workspace_id").trimmed();
    c.vault_id = text_member(object, "vault_id").trimmed();
    c.severity = text_member(object, "severity").trimmed().toLower();
    c.category = text_member(object, "category").trimmed().toLower();
    c.reason = text_member(object, "reason").trimmed();
    c.relative_path = text_member(object, "relative_path").trimmed();
    c.local_relative_path = text_member(object, "local_relative_path").trimmed();
    c.local_path = text_member(object, "local_path");
    c.display_name = text_member(object, "display_name");
    c.message = text_member(object, "message");
    c.queue_id = text_member(object, "queue_id").trimmed();
    c.transfer_id = text_member(object, "transfer_id").trimmed();
    c.object_fingerprint = text_member(object, "object_fingerprint").trimmed();
    c.created_at = time_member(object, "created_at");
    c.updated_at = time_member(object, "updated_at");
    c.resolved_at = time_member(object, "resolved_at");
    if (c.condition_id.isEmpty()) c.condition_id = make_vault_sync_condition_id(c);
    if (c.condition_id.isEmpty()) return std::nullopt;
    if (c.sync_root_id.isEmpty() || c.severity.isEmpty() || c.category.isEmpty()) return std::nullopt;
    return c;
}

QJsonArray vault_sync_conditions_to_json(const std::vector<DesktopVaultSyncCondition>& conditions) {
    QJsonArray array;
    for (const DesktopVaultSyncCondition& condition : conditions) array.append(vault_sync_condition_to_json(condition));
    return array;
}

std::vector<DesktopVaultSyncCondition> vault_sync_conditions_from_json(const QJsonArray& array) {
    std::vector<DesktopVaultSyncCondition> conditions;
    for (const QJsonValue& value : array) {
        if (auto condition = vault_sync_condition_from_json(value.toObject())) conditions.push_back(*condition);
    }
    return conditions;
}

} // namespace zorvan::desktop
