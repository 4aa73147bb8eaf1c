#include "desktop_client/vault/vault_upload_key_bundle.h"

#include <QStringList>

namespace zorvan::desktop::vault {

QString upload_key_bundle_entry_ref(const QString& bundle_id, const QString& transfer_id) {
    return QStringLiteral("zv_vault_upload_bundle:%1:%2").arg(bundle_id.trimmed(), transfer_id.trimmed());
}

QString upload_key_bundle_key_ref(const QString& bundle_id) {
    return QStringLiteral("zv_vault_upload_bundle_key:%1").arg(bundle_id.trimmed());
}

std::optional<std::pair<QString, QString>> parse_upload_key_bundle_ref(const QString& secret_ref) {
    const QString trimmed = secret_ref.trimmed();
    const QLatin1String prefix(kUploadKeyBundleEntryRefPrefix);
    if (!trimmed.startsWith(prefix)) return std::nullopt;
    const QStringList parts = trimmed.mid(prefix.size()).split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() != 2) return std::nullopt;
    const QString bundle_id = parts[0].trimmed();
    const QString transfer_id = parts[1].trimmed();
    if (bundle_id.isEmpty() || transfer_id.isEmpty()) return std::nullopt;
    return std::make_pair(bundle_id, transfer_id);
}

} // namespace zorvan::desktop::vault
