#include "desktop_app/desktop_relay_record_key.h"

using zorvan::desktop::relay::RelayTransferDirection;
using zorvan::desktop::relay::RelayTransferSnapshot;

QString relay_record_key(const RelayTransferSnapshot& record) {
    if (!record.queue_id.isEmpty()) {
        return record.queue_id;
    }
    const QString prefix = record.direction == RelayTransferDirection::receive ? QStringLiteral("receive:")
                                                                                : QStringLiteral("send:");
    return prefix + record.transfer_id;
}

QSet<QString> relay_record_keys(const std::vector<RelayTransferSnapshot>& records) {
    QSet<QString> keys;
    for (const RelayTransferSnapshot& record : records) {
        const QString key = relay_record_key(record);
        if (!key.isEmpty()) {
            keys.insert(key);
        }
    }
    return keys;
}
