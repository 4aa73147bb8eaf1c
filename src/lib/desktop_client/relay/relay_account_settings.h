#pragma once

// The account's four transfer switches as the service's settings object carries them. Pure; any thread.

#include <QJsonObject>
#include <QString>

namespace zorvan::desktop::relay {

// An unparsed record carries the same switch values as a parse of an empty object.
struct RelayAccountSettings {
    bool loaded = false;
    bool client_side_encryption_enabled = true;
    bool resumable_transfers_enabled = true;
    bool detailed_transfer_tracking_enabled = false;
    bool store_file_names_enabled = false;
};

RelayAccountSettings parse_relay_account_settings(const QJsonObject& settings);
// A boolean; a whole non-zero 32-bit number; "true", "1", "yes" / "false", "0", "no" in any case and
// spacing; else the default.
bool json_lenient_bool(const QJsonObject& object, const QString& key, bool default_value);

} // namespace zorvan::desktop::relay
