#pragma once

// The key under which the desktop application files a relay transfer record: one row per key in
// the relay list, one activity record per key.

#include "desktop_client/relay/relay_transfer_snapshot.h"

#include <QSet>
#include <QString>
#include <vector>

// The queue id when there is one, else "send:" or "receive:" and the untrimmed transfer id.
QString relay_record_key(const zorvan::desktop::relay::RelayTransferSnapshot& record);
// The non-empty keys of the records.
QSet<QString> relay_record_keys(const std::vector<zorvan::desktop::relay::RelayTransferSnapshot>& records);
