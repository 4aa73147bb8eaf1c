#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_single_link.h"
#include "relay_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QProcess>

namespace zorvan::desktop::relay {
namespace {

const QString kTransferId = "3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5";

QString locator_of(int first) {
    QByteArray bytes;
    for (int i = 0; i < 16; ++i) bytes.append(static_cast<char>(first + i));
    return encode_base64url(bytes);
}

TEST(RelaySingleLinkFormat, StrictBase64urlAndLocators) {
    struct Case {
        const char* text;
        int decoded_size; // -1: refused
    };
    const std::vector<Case> cases = {
        {"AAAAAAAAAAAAAAAAAAAAAA", 16}, {"AAAAAAAAAAAAAAAAAAAAAA==", -1}, {"AAAAAAAAAAAAAAAAAAAAAB", -1},
        {"AAAAAAAAAAAAAAAAAAAAA", -1},  {"AAAA+AAAAAAAAAAAAAAAAA", -1},  {"AAAA/AAAAAAAAAAAAAAAAA", -1},
        {"", -1},                       {"AA AA", -1},                   {"-_8", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QByteArray decoded = decode_base64url_strict(QString::fromLatin1(c.text));
        EXPECT_EQ(decoded.isEmpty() ? -1 : decoded.size(), c.decoded_size);
    }
    EXPECT_TRUE(is_relay_single_locator(locator_of(0)));
    EXPECT_FALSE(is_relay_single_locator(encode_base64url(QByteArray(15, 'a'))));
    EXPECT_FALSE(is_relay_single_locator(encode_base64url(QByteArray(17, 'a'))));
    EXPECT_TRUE(is_relay_transfer_uuid(kTransferId));
    EXPECT_FALSE(is_relay_transfer_uuid(kTransferId.toUpper()));
    EXPECT_FALSE(is_relay_transfer_uuid("{" + kTransferId + "}"));
    const QString fresh = new_relay_single_locator();
    EXPECT_TRUE(is_relay_single_locator(fresh));
    EXPECT_NE(fresh, new_relay_single_locator());
    EXPECT_EQ(new_relay_single_link_key().size(), 32);
}

TEST(RelaySingleLinkFormat, LocatorHashesMatchHashlib) {
    const QJsonArray vectors = test::relay_vectors().value("locator_hashes").toArray();
    ASSERT_EQ(vectors.size(), 3);
    for (const QJsonValue& value : vectors) {
        const QJsonObject v = value.toObject();
        SCOPED_TRACE(v.value("locator").toString().toStdString());
        EXPECT_EQ(relay_single_locator_hash(v.value("locator").toString()), v.value("sha256").toString());
    }
    EXPECT_TRUE(relay_single_locator_hash("not-a-locator").isEmpty());
    EXPECT_TRUE(relay_single_locator_hash(locator_of(0) + "=").isEmpty());
}

TEST(RelaySingleLinkFormat, ParserSentences) {
    const QString j = locator_of(0);
    const QString k = encode_base64url(QByteArray(32, '\x05'));
    const char* invalid = "Single-file link is invalid.";
    const char* unsupported = "Single-file link uses an unsupported version.";
    const char* material = "Single-file link has invalid access material.";
    struct Case {
        const char* name;
        QString link;
        const char* error; // nullptr: ok
    };
    const std::vector<Case> cases = {
        {"canonical", "https://relay.example/share/dl#single=v1&j=" + j + "&k=" + k, nullptr},
        {"items in another order", "https://relay.example/dl#k=" + k + "&j=" + j + "&single=v1", nullptr},
        {"upper-case scheme", "HTTPS://relay.example/dl#single=v1&j=" + j + "&k=" + k, nullptr},
        {"plain http", " http://127.0.0.1:8080/dl#single=v1&j=" + j + "&k=" + k + " ", nullptr},
        {"query before the fragment", "https://relay.example/dl?x=1#single=v1&j=" + j + "&k=" + k, invalid},
        {"empty query", "https://relay.example/dl?#single=v1&j=" + j + "&k=" + k, invalid},
        {"user info", "https://u:p@relay.example/dl#single=v1&j=" + j + "&k=" + k, invalid},
        {"ftp", "ftp://relay.example/dl#single=v1&j=" + j + "&k=" + k, invalid},
        {"no fragment", "https://relay.example/dl", invalid},
        {"no host", "https:///dl#single=v1&j=" + j + "&k=" + k, invalid},
        {"fourth item", "https://relay.example/dl#single=v1&j=" + j + "&k=" + k + "&x=1", unsupported},
        {"version 2", "https://relay.example/dl#single=v2&j=" + j + "&k=" + k, unsupported},
        {"j twice", "https://relay.example/dl#single=v1&j=" + j + "&j=" + j, unsupported},
        {"locator of 15 bytes",
         "https://relay.example/dl#single=v1&j=" + encode_base64url(QByteArray(15, 'a')) + "&k=" + k, material},
        {"locator of 17 bytes",
         "https://relay.example/dl#single=v1&j=" + encode_base64url(QByteArray(17, 'a')) + "&k=" + k, material},
        {"key of 31 bytes",
         "https://relay.example/dl#single=v1&j=" + j + "&k=" + encode_base64url(QByteArray(31, 'a')), material},
        {"padded locator", "https://relay.example/dl#single=v1&j=" + j + "==&k=" + k, material},
        {"key in the standard alphabet",
         "https://relay.example/dl#single=v1&j=" + j + "&k=" + QString::fromLatin1(QByteArray(32, '\xfb').toBase64()),
         material},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelaySingleLink parsed = parse_relay_single_link(c.link);
        EXPECT_EQ(parsed.ok, c.error == nullptr) << parsed.error.toStdString();
        EXPECT_EQ(parsed.error, c.error == nullptr ? QString() : QString::fromUtf8(c.error));
    }
}

TEST(RelaySingleLinkFormat, BuildingAndParsingBack) {
    const QString j = locator_of(3);
    const QByteArray key(32, '\x09');
    const QUrl link = build_relay_single_link(QUrl("https://relay.example/share/?q=1#old"), j, key);
    EXPECT_EQ(link.toString(), "https://relay.example/share/dl#single=v1&j=" + j + "&k=" + encode_base64url(key));
    const RelaySingleLink parsed = parse_relay_single_link(link.toString());
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.base.toString(), "https://relay.example/share");
    EXPECT_EQ(parsed.locator, j);
    EXPECT_EQ(parsed.link_key, key);
    EXPECT_EQ(build_relay_single_link(QUrl("https://relay.example"), j, key).path(), "/dl");
    EXPECT_EQ(build_relay_single_link(QUrl("https://relay.example/dl"), j, key).path(), "/dl/dl");
    EXPECT_TRUE(build_relay_single_link(QUrl("ftp://relay.example"), j, key).isEmpty());
    EXPECT_TRUE(build_relay_single_link(QUrl("https://u@relay.example"), j, key).isEmpty());
    EXPECT_TRUE(build_relay_single_link(QUrl("https://relay.example"), "short", key).isEmpty());
    EXPECT_TRUE(build_relay_single_link(QUrl("https://relay.example"), j, QByteArray(31, 'a')).isEmpty());
}

TEST(RelaySingleDescriptor, KeyMatchesIndependentHkdf) {
    const QJsonArray vectors = test::relay_vectors().value("descriptor_keys").toArray();
    ASSERT_EQ(vectors.size(), 3);
    for (const QJsonValue& value : vectors) {
        const QJsonObject v = value.toObject();
        SCOPED_TRACE(v.value("link_key").toString().toStdString());
        const QByteArray link_key = decode_base64url_strict(v.value("link_key").toString());
        EXPECT_EQ(relay_single_descriptor_key(link_key).toHex(), v.value("descriptor_key").toString().toLatin1());
    }
    EXPECT_TRUE(relay_single_descriptor_key(QByteArray(31, 'a')).isEmpty());
    EXPECT_TRUE(relay_single_hmac_sha256(QByteArray(16, 'a'), "m").isEmpty());
    EXPECT_EQ(relay_single_hmac_sha256(QByteArray(32, 'a'), "m").size(), 32);
}

TEST(RelaySingleDescriptor, KeyEqualsTheOpensslKdfOfAFreshLinkKey) {
    const QByteArray link_key = new_relay_single_link_key();
    QProcess openssl;
    openssl.start("openssl", {"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                              "hexkey:" + QString::fromLatin1(link_key.toHex()), "-kdfopt",
                              "hexsalt:" + QString(64, '0'), "-kdfopt",
                              "info:" + QString::fromLatin1(kRelaySingleLinkKeyLabel), "HKDF"});
    ASSERT_TRUE(openssl.waitForFinished(10000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    const QByteArray expected = QByteArray::fromHex(openssl.readAllStandardOutput().trimmed().replace(":", ""));
    ASSERT_EQ(expected.size(), 32);
    EXPECT_EQ(relay_single_descriptor_key(link_key), expected);
}

TEST(RelaySingleDescriptor, OpensDescriptorsSealedByAnIndependentImplementation) {
    const QJsonArray vectors = test::relay_vectors().value("descriptors").toArray();
    ASSERT_EQ(vectors.size(), 4);
    for (const QJsonValue& value : vectors) {
        const QJsonObject v = value.toObject();
        const QString name = v.value("name").toString();
        SCOPED_TRACE(name.toStdString());
        const QByteArray link_key = decode_base64url_strict(v.value("link_key").toString());
        const QString locator = v.value("locator").toString();
        const QString sealed = v.value("encrypted").toString();
        const auto opened = decrypt_relay_single_descriptor(sealed, locator, link_key, kTransferId);
        if (name == "eight members" || name == "version as text") {
            EXPECT_FALSE(opened.has_value());
            continue;
        }
        ASSERT_TRUE(opened.has_value());
        const QJsonObject d = v.value("descriptor").toObject();
        EXPECT_EQ(opened->direct_url_token, d.value("direct_url_token").toString());
        EXPECT_EQ(opened->encryption, d.value("encryption").toString());
        EXPECT_EQ(encode_base64url(opened->content_key), d.value("content_key").toString());
        EXPECT_EQ(opened->encryption_attempt_id, d.value("encryption_attempt_id").toString());
        // Bound to one locator and one transfer.
        EXPECT_FALSE(decrypt_relay_single_descriptor(sealed, locator_of(50), link_key, kTransferId));
        EXPECT_FALSE(decrypt_relay_single_descriptor(sealed, locator, link_key,
                                                     "00000000-0000-4000-8000-000000000000"));
        QByteArray other_key = link_key;
        other_key[0] = static_cast<char>(other_key[0] ^ 1);
        EXPECT_FALSE(decrypt_relay_single_descriptor(sealed, locator, other_key, kTransferId));
    }
}

RelaySingleDescriptor valid_descriptor() {
    RelaySingleDescriptor d;
    d.transfer_id = kTransferId;
    d.direct_url_token = "ZHA";
    d.encryption = "v2";
    d.content_key = QByteArray(32, '\x11');
    d.resume_profile = "fixed-v1";
    d.encryption_attempt_id = "att";
    return d;
}

TEST(RelaySingleDescriptor, Validity) {
    struct Case {
        const char* name;
        std::function<void(RelaySingleDescriptor&)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"v2 resumable", [](RelaySingleDescriptor&) {}, true},
        {"v2 without resume", [](RelaySingleDescriptor& d) { d.resume_profile.clear(); d.encryption_attempt_id.clear(); },
         true},
        {"v2 fixed-v1 without attempt", [](RelaySingleDescriptor& d) { d.encryption_attempt_id.clear(); }, false},
        {"v2 attempt without profile", [](RelaySingleDescriptor& d) { d.resume_profile.clear(); }, false},
        {"v2 short key", [](RelaySingleDescriptor& d) { d.content_key.chop(1); }, false},
        {"none with a key",
         [](RelaySingleDescriptor& d) {
             d.encryption = "none";
             d.resume_profile.clear();
             d.encryption_attempt_id.clear();
         },
         false},
        {"none plain",
         [](RelaySingleDescriptor& d) {
             d.encryption = "none";
             d.content_key.clear();
             d.resume_profile.clear();
             d.encryption_attempt_id.clear();
         },
         true},
        {"other encryption", [](RelaySingleDescriptor& d) { d.encryption = "v3"; }, false},
        {"token with a leading space", [](RelaySingleDescriptor& d) { d.direct_url_token = " ZHA"; }, false},
        {"upper-case transfer id", [](RelaySingleDescriptor& d) { d.transfer_id = kTransferId.toUpper(); }, false},
        {"version 2", [](RelaySingleDescriptor& d) { d.version = 2; }, false},
    };
    const QString locator = locator_of(0);
    const QByteArray link_key(32, '\x33');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySingleDescriptor d = valid_descriptor();
        c.change(d);
        EXPECT_EQ(d.is_valid(), c.valid);
        EXPECT_EQ(encrypt_relay_single_descriptor(d, locator, link_key).has_value(), c.valid);
    }
}

TEST(RelaySingleDescriptor, SizesAndRoundTrip) {
    const QString locator = locator_of(0);
    const QByteArray link_key(32, '\x33');
    const auto sealed = encrypt_relay_single_descriptor(valid_descriptor(), locator, link_key);
    ASSERT_TRUE(sealed);
    const auto opened = decrypt_relay_single_descriptor(*sealed, locator, link_key, kTransferId);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->content_key, QByteArray(32, '\x11'));
    EXPECT_FALSE(encrypt_relay_single_descriptor(valid_descriptor(), "bad", link_key));
    EXPECT_FALSE(encrypt_relay_single_descriptor(valid_descriptor(), locator, QByteArray(16, 'a')));

    // The plaintext is the compact seven-member object; pad the token to hit the limit exactly.
    RelaySingleDescriptor big = valid_descriptor();
    const int base_size = static_cast<int>(decode_base64url_strict(*sealed).size()) - 40;
    big.direct_url_token = QString(16384 - base_size + 3, QLatin1Char('t'));
    const auto at_limit = encrypt_relay_single_descriptor(big, locator, link_key);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(decode_base64url_strict(*at_limit).size(), 16424);
    EXPECT_TRUE(decrypt_relay_single_descriptor(*at_limit, locator, link_key, kTransferId));
    big.direct_url_token += "t";
    EXPECT_FALSE(encrypt_relay_single_descriptor(big, locator, link_key));

    for (const int size : {40, 16425}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(decrypt_relay_single_descriptor(encode_base64url(QByteArray(size, 'x')), locator, link_key,
                                                     kTransferId));
    }
    EXPECT_FALSE(decrypt_relay_single_descriptor(*sealed + "=", locator, link_key, kTransferId));
    EXPECT_FALSE(decrypt_relay_single_descriptor(*sealed, locator, link_key, kTransferId.toUpper()));
}

} // namespace
} // namespace zorvan::desktop::relay
