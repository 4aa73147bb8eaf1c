#pragma once

// The small value records the desktop controller declares itself, and the helpers its parts share
// for reading agent JSON, naming byte counts and keeping records in a stable order. GUI thread only,
// like the controller; the helpers are pure.

#include "desktop_client/relay/relay_transfer_snapshot.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// The application's own settings; loaded at start from the state database (load_app_settings).
struct DesktopAppSettings {
    QString theme = QStringLiteral("system");
    bool sidebar_collapsed = false;
    bool verification_exports_enabled = false;
    bool prevent_sleep_during_transfers = true;
    bool vault_sync_pause_on_empty_scan = true;
    bool vault_sync_restore_local_deletes = false;
    bool vault_sync_trash_auto_prune = true;
    int vault_sync_trash_retention_days = 14;
};

// The current workspace's account settings as the relay section's product context reports them.
struct WorkspaceAccountSettings {
    bool loaded = false;
    bool client_side_encryption_enabled = true;
    bool resumable_transfers_enabled = true;
    bool detailed_transfer_tracking_enabled = false;
    bool store_file_names_enabled = false;
};

// Engaged only when all five members are JSON booleans and "loaded" is true.
std::optional<WorkspaceAccountSettings> readWorkspaceAccountSettings(const QJsonObject& object);

inline constexpr int kSecondsPerDay = 86400;
inline constexpr int kDefaultCloudRetentionSeconds = 7 * kSecondsPerDay;

// "" for 0 or less; "1023 B"; "1.50 KiB" (2 decimals below 10, 1 from 10 on), up to TiB.
QString byte_size_text(std::int64_t bytes);
// A JSON number as an integer, or a string holding a decimal integer; else the default.
std::int64_t json_int64(const QJsonValue& value, std::int64_t default_value);
// A finite JSON number within the 32-bit range, rounded half to even; else false and `out` untouched.
bool json_int32(const QJsonObject& object, const QString& key, int* out);
// Whole days of `seconds`, clamped into the bounds (the maximum wins when they cross).
int normalized_cloud_retention_seconds(int seconds, int minimum_seconds, int maximum_seconds);

// Records of `records` in the order of `ids` (each once), then the rest, whose ids are appended.
template <typename Record>
QList<Record> order_records_by_ids(const QHash<QString, Record>& records, QStringList& ids) {
    QList<Record> ordered;
    QSet<QString> emitted;
    for (const QString& id : std::as_const(ids)) {
        const auto found = records.constFind(id);
        if (found != records.constEnd() && !emitted.contains(id)) {
            emitted.insert(id);
            ordered.append(found.value());
        }
    }
    for (auto it = records.constBegin(); it != records.constEnd(); ++it) {
        if (!emitted.contains(it.key())) {
            emitted.insert(it.key());
            ordered.append(it.value());
            ids.append(it.key());
        }
    }
    return ordered;
}

// The relay records of the controller: a map by record key and the keys in first-seen order.
struct RelayRecordStore {
    QHash<QString, zorvan::desktop::relay::RelayTransferSnapshot> records;
    QStringList order;

    // Replaces everything by the array's records; a repeated key keeps its first position.
    void replace_all(const std::vector<zorvan::desktop::relay::RelayTransferSnapshot>& incoming);
    void upsert(const zorvan::desktop::relay::RelayTransferSnapshot& record);
    void remove(const QString& key);
    void clear();
};
