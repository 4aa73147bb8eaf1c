// What a Cloud transfer reads from outside or from an earlier run: the recipient link, the descriptor and
// final manifest (plain and in their envelopes), the checkpoint secret and journal from the credential
// store, and sealed staging records.

#include "reader_fuzz.h"

#include "native_relay/cloud_checkpoint.h"
#include "native_relay/cloud_transfer_protocol.h"
#include "native_relay/cloud_upload_staging.h"

#include <QUrl>

using namespace zorvan::native;

ZV_FUZZ_TARGET(cloud_records)
{
    const QByteArray input = zorvan::fuzz::bytes_of(data, size);
    const QString text = QString::fromUtf8(input);
    static const QByteArray key(32, 'c');
    static const QString locator = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");

    const CloudRecipientLink link =
        parse_cloud_recipient_link(QUrl(text), QUrl(QStringLiteral("https://app.example/receive")), 2);
    if (link.valid) {
        ZV_FUZZ_CHECK(link.key.size() == 32 && !link.locator.isEmpty());
        open_cloud_descriptor(input, link);
    }

    const QJsonObject object = zorvan::fuzz::json_object_of(input);
    if (const auto descriptor = parse_cloud_descriptor(object)) {
        // A descriptor that parses is read the same from its own canonical form.
        ZV_FUZZ_CHECK(parse_cloud_descriptor(*descriptor) == descriptor);
        cloud_final_manifest_json(object, *descriptor);
    }
    if (const auto descriptor = decrypt_cloud_descriptor(input, key, locator, 2)) {
        decrypt_cloud_final_manifest(input, *descriptor, key, locator);
    }

    QString error;
    if (const auto secret = parse_cloud_checkpoint_secret(text, &error)) {
        const auto again = parse_cloud_checkpoint_secret(cloud_checkpoint_secret_to_json(*secret), &error);
        ZV_FUZZ_CHECK(again && same_cloud_checkpoint_credentials(*secret, *again));
    }
    if (const auto journal = parse_cloud_checkpoint_journal(text, &error)) {
        const QString written =
            cloud_checkpoint_journal_to_json(journal->primary, journal->previous, journal->initial_receive_destination);
        ZV_FUZZ_CHECK(parse_cloud_checkpoint_journal(written, &error).has_value());
    }
    open_cloud_staging_record(text, key, QByteArrayLiteral("fuzz"), &error);
    return 0;
}
