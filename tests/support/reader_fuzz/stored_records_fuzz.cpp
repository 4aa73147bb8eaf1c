// Records the agent reads back from its state database and credential store, which an older version or a
// damaged file may have left in any shape: queue records, relay transfer and bundle state, Vault Sync
// conditions, upload-source identities and upload key bundle references.

#include "reader_fuzz.h"

#include "desktop_client/desktop_vault_upload_key_bundle.h"
#include "desktop_client/files/desktop_upload_source.h"
#include "desktop_client/relay/relay_bundle.h"
#include "desktop_client/relay/relay_transfer_snapshot.h"
#include "desktop_client/state/desktop_state_text.h"
#include "desktop_client/state/desktop_transfer_queue_record.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"

#include <QJsonArray>

using namespace zorvan::desktop;

ZV_FUZZ_TARGET(stored_records)
{
    const QByteArray input = zorvan::fuzz::bytes_of(data, size);
    const QString text = QString::fromUtf8(input);
    const QJsonObject object = parse_json_object(text);
    const QJsonDocument document = QJsonDocument::fromJson(input);
    const QJsonArray array = document.isArray() ? document.array() : QJsonArray();

    // Each record that reads writes a form that reads to the same record.
    if (const auto record = transfer_queue_record_from_json(object)) {
        const auto again = transfer_queue_record_from_json(transfer_queue_record_to_json(*record));
        ZV_FUZZ_CHECK(again && same_transfer_queue_record(*record, *again));
    }
    const QJsonArray records = transfer_queue_records_to_json(transfer_queue_records_from_json(array));
    ZV_FUZZ_CHECK(transfer_queue_records_to_json(transfer_queue_records_from_json(records)) == records);

    if (const auto snapshot = relay::relay_transfer_snapshot_from_json(object)) {
        const QJsonObject written = relay::relay_transfer_snapshot_to_json(*snapshot);
        const auto again = relay::relay_transfer_snapshot_from_json(written);
        ZV_FUZZ_CHECK(again && relay::relay_transfer_snapshot_to_json(*again) == written);
    }
    if (const auto state = relay::parse_relay_bundle_local_state(object)) {
        const QJsonObject written = relay::relay_bundle_local_state_to_json(*state);
        const auto again = relay::parse_relay_bundle_local_state(written);
        ZV_FUZZ_CHECK(again && relay::relay_bundle_local_state_to_json(*again) == written);
    }
    if (const auto condition = vault_sync_condition_from_json(object)) {
        const QJsonObject written = vault_sync_condition_to_json(*condition);
        const auto again = vault_sync_condition_from_json(written);
        ZV_FUZZ_CHECK(again && vault_sync_condition_to_json(*again) == written);
    }
    vault_sync_conditions_from_json(array);
    if (const auto identity = parse_upload_source_identity(text)) {
        const QString written = serialize_upload_source_identity(*identity);
        const auto again = parse_upload_source_identity(written);
        ZV_FUZZ_CHECK(again && serialize_upload_source_identity(*again) == written);
    }
    if (const auto ref = parse_upload_key_bundle_ref(text)) {
        ZV_FUZZ_CHECK(parse_upload_key_bundle_ref(vault_upload_key_bundle_ref(ref->first, ref->second)) == ref);
    }
    decode_vault_upload_bundle_key(text);
    return 0;
}
