#include "desktop_client/relay/relay_bundle_link.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <vector>

namespace zorvan::desktop::relay {
namespace {

QByteArray counting_bytes(int count, int first = 0) {
    QByteArray bytes;
    for (int i = 0; i < count; ++i) bytes.append(static_cast<char>(first + i));
    return bytes;
}

const QByteArray kKey = counting_bytes(32);                  // 00..1f
const QString kLocator = base64url_encode(counting_bytes(16, 0x40));
const QString kChildId = QStringLiteral("3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5");

// RFC 5869 HKDF-SHA-256 with no salt, as OpenSSL's own `kdf` tool computes it.
QByteArray openssl_hkdf(const QByteArray& key, const QByteArray& info) {
    QProcess process;
    process.start(QStringLiteral("openssl"),
                  {QStringLiteral("kdf"), QStringLiteral("-keylen"), QStringLiteral("32"), QStringLiteral("-kdfopt"),
                   QStringLiteral("digest:SHA256"), QStringLiteral("-kdfopt"),
                   QStringLiteral("hexkey:") + QString::fromLatin1(key.toHex()), QStringLiteral("-kdfopt"),
                   QStringLiteral("hexinfo:") + QString::fromLatin1(info.toHex()), QStringLiteral("HKDF")});
    if (!process.waitForFinished(30000) || process.exitCode() != 0) return {};
    return QByteArray::fromHex(process.readAllStandardOutput().trimmed().replace(':', ""));
}

TEST(RelayBundleKeys, NamedDerivationsEqualOpensslHkdf) {
    struct Case {
        const char* name;
        QByteArray derived;
        QByteArray info;
        const char* expected_prefix; // hex; empty when the issue gives none
    };
    QByteArray child_info("okvgroex-tzgvi-nxjqbf-pisux-wrbaltg-p2");
    child_info += '\0' + kChildId.toUtf8() + '\0' + QByteArray("attempt-1");
    QByteArray receiver_info("tlckizis-zccbs-xmoygq-kmjxw-mlbrozcs-vdsmhhowll-m3");
    receiver_info += '\0' + kChildId.toUtf8();
    const std::vector<Case> cases = {
        {"manifest", derive_relay_bundle_manifest_key(kKey), "zorvanta-relay-bundle-manifest-v1", "b152a4cc"},
        {"finalize", derive_relay_bundle_finalize_capability(kKey), "zorvanta-relay-bundle-finalize-capability-v1",
         "46accd0d"},
        {"cancel", derive_relay_bundle_cancel_capability(kKey), "zorvanta-relay-bundle-cancel-capability-v1",
         "5b94e96f"},
        {"receiver", derive_relay_bundle_receiver_capability(kKey), "zorvanta-relay-bundle-receiver-capability-v1", ""},
        {"child content", derive_relay_bundle_child_content_key(kKey, kChildId, "attempt-1"), child_info, ""},
        {"child receiver", derive_relay_bundle_child_receiver_capability(kKey, kChildId), receiver_info, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.derived.size(), 32);
        EXPECT_EQ(c.derived.toHex(), openssl_hkdf(kKey, c.info).toHex());
        EXPECT_TRUE(c.derived.toHex().startsWith(c.expected_prefix));
    }
}

TEST(RelayBundleKeys, RefusedInputsGiveEmptyValues) {
    EXPECT_TRUE(derive_relay_bundle_subkey(counting_bytes(31), "x").isEmpty());
    EXPECT_TRUE(derive_relay_bundle_subkey(counting_bytes(33), "x").isEmpty());
    EXPECT_TRUE(derive_relay_bundle_child_content_key(kKey, "not-a-uuid", "a").isEmpty());
    EXPECT_TRUE(derive_relay_bundle_child_content_key(kKey, kChildId, " \t").isEmpty());
    EXPECT_TRUE(derive_relay_bundle_child_receiver_capability(kKey, kChildId + "0").isEmpty());
    // The id text goes into the info unchanged, so its letter case matters.
    const QByteArray lower = derive_relay_bundle_child_content_key(kKey, kChildId, "a");
    const QByteArray upper = derive_relay_bundle_child_content_key(kKey, kChildId.toUpper(), "a");
    EXPECT_EQ(upper.size(), 32);
    EXPECT_NE(lower, upper);
    // An attempt id with spaces around it is accepted and used as written.
    EXPECT_NE(derive_relay_bundle_child_content_key(kKey, kChildId, " a"), lower);
}

TEST(RelayBundleKeys, GeneratorsGiveFreshValues) {
    const QByteArray a = generate_relay_bundle_key();
    const QByteArray b = generate_relay_bundle_key();
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, b);
    const QString locator = generate_relay_bundle_locator();
    EXPECT_EQ(locator.size(), 22);
    EXPECT_TRUE(is_valid_relay_bundle_locator(locator));
    EXPECT_NE(locator, generate_relay_bundle_locator());
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(RelayBundleSealing, XChaChaDraftVectorThroughTheSealingWrapper) {
    const QByteArray plaintext("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                               "future, sunscreen would be it.");
    const QByteArray aad = QByteArray::fromHex("50515253c0c1c2c3c4c5c6c7");
    const QByteArray key = QByteArray::fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const QByteArray nonce = QByteArray::fromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const QByteArray ciphertext = QByteArray::fromHex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
        "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
        "8b13b52e");
    const QByteArray tag = QByteArray::fromHex("c0875924c1c7987947deafd8780acf49");
    const QByteArray sealed = relay_bundle_seal_with_nonce(plaintext, key, aad, nonce);
    EXPECT_EQ(sealed.toHex(), (nonce + ciphertext + tag).toHex());
    bool ok = false;
    EXPECT_EQ(relay_bundle_open(sealed, key, aad, &ok), plaintext);
    EXPECT_TRUE(ok);
    QByteArray flipped = sealed;
    flipped[0] = static_cast<char>(flipped[0] ^ 1);
    relay_bundle_open(flipped, key, aad, &ok);
    EXPECT_FALSE(ok);
    relay_bundle_open(sealed, key, aad + "x", &ok);
    EXPECT_FALSE(ok);
}

TEST(RelayBundleLinks, ParseTable) {
    const QString k = base64url_encode(kKey);
    const QString j = kLocator;
    const QString invalid = QStringLiteral("Bundle link is invalid.");
    const QString version = QStringLiteral("Bundle link uses an unsupported version.");
    const QString material = QStringLiteral("Bundle link has invalid access material.");
    struct Case {
        const char* name;
        QString text;
        int highest;
        QString error; // empty: valid
        int version;
        QString base;
    };
    const QString fragment = "bundle=v1&j=" + j + "&k=" + k;
    const std::vector<Case> cases = {
        {"plain v1", "https://relay.example/dl#" + fragment, 2, "", 1, "https://relay.example"},
        {"v2 with path", "  https://relay.example/app/dl#bundle=v2&j=" + j + "&k=" + k + "\n", 2, "", 2,
         "https://relay.example/app"},
        {"upper-case scheme", "HTTPS://relay.example/x#" + fragment, 2, "", 1, "https://relay.example/x"},
        {"upper-case DL kept", "https://relay.example/DL#" + fragment, 2, "", 1, "https://relay.example/DL"},
        {"http with port", "http://127.0.0.1:8080/dl#" + fragment, 2, "", 1, "http://127.0.0.1:8080"},
        {"empty fragment", "https://relay.example/dl#", 2, invalid, 1, ""},
        {"query", "https://relay.example/dl?a=1#" + fragment, 2, invalid, 1, ""},
        {"empty query", "https://relay.example/dl?#" + fragment, 2, invalid, 1, ""},
        {"user name", "https://me@relay.example/dl#" + fragment, 2, invalid, 1, ""},
        {"no host", "https:///dl#" + fragment, 2, invalid, 1, ""},
        {"ftp", "ftp://relay.example/dl#" + fragment, 2, invalid, 1, ""},
        {"v3", "https://relay.example/dl#bundle=v3&j=" + j + "&k=" + k, 2, version, 1, ""},
        {"V1", "https://relay.example/dl#bundle=V1&j=" + j + "&k=" + k, 2, version, 1, ""},
        {"fourth item", "https://relay.example/dl#" + fragment + "&x=1", 2, version, 1, ""},
        {"repeated j", "https://relay.example/dl#bundle=v1&j=" + j + "&j=" + j, 2, version, 1, ""},
        {"missing k", "https://relay.example/dl#bundle=v1&j=" + j, 2, version, 1, ""},
        {"v2 above highest 1", "https://relay.example/dl#bundle=v2&j=" + j + "&k=" + k, 1, version, 1, ""},
        {"padded k", "https://relay.example/dl#bundle=v1&j=" + j + "&k=" + k + "=", 2, material, 1, ""},
        {"42-character k", "https://relay.example/dl#bundle=v1&j=" + j + "&k=" + k.left(42), 2, material, 1, ""},
        {"k with +", "https://relay.example/dl#bundle=v1&j=" + j + "&k=+" + k.mid(1), 2, material, 1, ""},
        {"k with /", "https://relay.example/dl#bundle=v1&j=" + j + "&k=/" + k.mid(1), 2, material, 1, ""},
        {"15-byte j", "https://relay.example/dl#bundle=v1&j=" + base64url_encode(counting_bytes(15)) + "&k=" + k, 2,
         material, 1, ""},
        {"17-byte j", "https://relay.example/dl#bundle=v1&j=" + base64url_encode(counting_bytes(17)) + "&k=" + k, 2,
         material, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayBundleLink link = parse_relay_bundle_link(c.text, c.highest);
        EXPECT_EQ(link.valid, c.error.isEmpty());
        EXPECT_EQ(link.error, c.error);
        EXPECT_EQ(link.version, c.version);
        if (link.valid) {
            EXPECT_EQ(link.base_url.toString(), c.base);
            EXPECT_EQ(link.locator, j);
            EXPECT_EQ(link.key, kKey);
        }
    }
}

TEST(RelayBundleLinks, BuildTableAndRoundTrip) {
    struct Case {
        const char* name;
        QString base;
        QString locator;
        QByteArray key;
        int version;
        QString expected_path; // empty: refused
    };
    const std::vector<Case> cases = {
        {"root slash", "https://relay.example/", kLocator, kKey, 2, "/dl"},
        {"no path", "https://relay.example", kLocator, kKey, 1, "/dl"},
        {"path with slash", "https://relay.example/app/", kLocator, kKey, 2, "/app/dl"},
        {"query dropped", "https://relay.example/app?x=1", kLocator, kKey, 2, "/app/dl"},
        {"version 0", "https://relay.example/", kLocator, kKey, 0, ""},
        {"version 3", "https://relay.example/", kLocator, kKey, 3, ""},
        {"31-byte key", "https://relay.example/", kLocator, counting_bytes(31), 2, ""},
        {"21-character locator", "https://relay.example/", kLocator.left(21), kKey, 2, ""},
        {"user", "https://a@relay.example/", kLocator, kKey, 2, ""},
        {"ftp", "ftp://relay.example/", kLocator, kKey, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl link = build_relay_bundle_link(QUrl(c.base), c.locator, c.key, c.version);
        if (c.expected_path.isEmpty()) {
            EXPECT_TRUE(link.isEmpty());
            continue;
        }
        EXPECT_EQ(link.path(), c.expected_path);
        EXPECT_FALSE(link.hasQuery());
        EXPECT_EQ(link.fragment().size(), 80);
        const RelayBundleLink parsed = parse_relay_bundle_link(link.toString(), 2);
        ASSERT_TRUE(parsed.valid) << parsed.error.toStdString();
        EXPECT_EQ(parsed.version, c.version);
        EXPECT_EQ(parsed.locator, c.locator);
        EXPECT_EQ(parsed.key, c.key);
        EXPECT_FALSE(parsed.base_url.toString().endsWith('/'));
        EXPECT_TRUE(looks_like_relay_bundle_link(link.toString()));
    }
    EXPECT_FALSE(looks_like_relay_bundle_link("https://relay.example/dl#t=abc"));
    EXPECT_TRUE(looks_like_relay_bundle_link("relay.example/dl#j=x"));
    EXPECT_FALSE(looks_like_relay_bundle_link("https://relay.example/dl"));
}

} // namespace
} // namespace zorvan::desktop::relay
