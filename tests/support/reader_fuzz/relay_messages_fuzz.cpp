// What reaches the client from the relay and from other users: server messages, close reasons, download,
// resume and single-file links with their sealed descriptor, and the account's relay settings.

#include "reader_fuzz.h"

#include "desktop_client/relay/relay_account_settings.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_single_link.h"
#include "native_relay/relay_transport_helpers.h"

using namespace zorvan::desktop::relay;

ZV_FUZZ_TARGET(relay_messages)
{
    const QByteArray input = zorvan::fuzz::bytes_of(data, size);
    const QString text = QString::fromUtf8(input);

    const RelayServerMessageResult server = parse_relay_server_message(text);
    ZV_FUZZ_CHECK(server.ok || !server.error.isEmpty());
    const RelayUploadServerMessageResult upload = parse_relay_upload_server_message(text);
    ZV_FUZZ_CHECK(upload.ok || !upload.error.isEmpty());
    parse_relay_connect_to(text);
    parse_relay_error_reply(text);

    const RelayDownloadLink download = parse_relay_download_link(text);
    ZV_FUZZ_CHECK(download.ok || !download.error.isEmpty());
    if (download.ok) {
        ZV_FUZZ_CHECK(download.endpoint.isValid());
        ZV_FUZZ_CHECK(!download.encrypted || !download.content_key.isEmpty());
    }
    relay_link_fragment_value(text, QStringLiteral("k"));

    const RelaySingleLink single = parse_relay_single_link(text);
    ZV_FUZZ_CHECK(single.ok || !single.error.isEmpty());
    if (single.ok) {
        // A link that parses is rebuilt to one that parses to the same parts.
        const RelaySingleLink again =
            parse_relay_single_link(build_relay_single_link(single.base, single.locator, single.link_key).toString());
        ZV_FUZZ_CHECK(again.ok && again.locator == single.locator && again.link_key == single.link_key);
    }
    static const QByteArray link_key(32, 'k');
    decrypt_relay_single_descriptor(text, QStringLiteral("fuzzlocator"), link_key,
                                    QStringLiteral("00000000-0000-4000-8000-000000000000"));

    parse_relay_account_settings(zorvan::fuzz::json_object_of(input));
    return 0;
}
