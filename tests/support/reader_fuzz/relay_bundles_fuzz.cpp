// What a bundle's recipient reads from outside: the bundle link, the manifest (plain and sealed) and the
// sealed local state an earlier run left.

#include "reader_fuzz.h"

#include "desktop_client/relay/relay_bundle_link.h"
#include "desktop_client/relay/relay_bundle_local_state_seal.h"
#include "desktop_client/relay/relay_bundle_manifest.h"

using namespace zorvan::desktop::relay;

ZV_FUZZ_TARGET(relay_bundles)
{
    const QByteArray input = zorvan::fuzz::bytes_of(data, size);
    const QString text = QString::fromUtf8(input);

    const RelayBundleLink link = parse_relay_bundle_link(text, 2);
    ZV_FUZZ_CHECK(link.valid || !link.error.isEmpty());
    if (link.valid) {
        // A link that parses is rebuilt to one that parses to the same parts.
        const RelayBundleLink again =
            parse_relay_bundle_link(build_relay_bundle_link(link.base_url, link.locator, link.key, link.version)
                                        .toString(QUrl::FullyEncoded),
                                    2);
        ZV_FUZZ_CHECK(again.valid && again.locator == link.locator && again.key == link.key &&
                      again.version == link.version);
    }
    looks_like_relay_bundle_link(text);

    if (const auto manifest = parse_relay_bundle_manifest(zorvan::fuzz::json_object_of(input))) {
        const auto again = parse_relay_bundle_manifest(relay_bundle_manifest_to_json(*manifest));
        ZV_FUZZ_CHECK(again && relay_bundle_manifest_to_json(*again) == relay_bundle_manifest_to_json(*manifest));
    }
    static const QByteArray key(32, 'b');
    open_relay_bundle_manifest(input, key, QStringLiteral("fuzzlocator"), 2);
    open_relay_bundle_local_state(input, key, QStringLiteral("3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5"),
                                  RelayTransferDirection::receive);
    return 0;
}
