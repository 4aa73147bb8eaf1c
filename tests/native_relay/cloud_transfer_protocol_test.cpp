#include "client_side_crypto/relay_frame.h"
#include "desktop_client/relay/relay_bundle_link.h"
#include "native_relay/cloud_checkpoint.h"
#include "native_relay/cloud_transfer_protocol.h"
#include "native_relay/cloud_test_support.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <gtest/gtest.h>

namespace zorvan::native {
namespace {

using namespace cloud_test;

constexpr std::uint64_t kMiB = 1048576;

std::span<const std::uint8_t> span_of(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

std::span<std::uint8_t> writable(QByteArray& bytes) {
    return {reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size())};
}

CloudSegmentKeyContext context(std::uint64_t segment, std::uint64_t attempt, std::uint64_t generation = 7) {
    return {QString::fromLatin1(kTransferId), QString::fromLatin1(kFileId), generation, segment, attempt};
}

class CloudProtocolTest : public ::testing::Test {
protected:
    const QJsonObject v = vectors();
    const QByteArray key = hex(v.value("transfer_key"));
    const QString locator = v.value("locator").toString();
};

TEST_F(CloudProtocolTest, DerivedKeysAndLocatorHashEqualTheIndependentAnswers) {
    EXPECT_EQ(cloud_derive_key(key, kCloudDescriptorKeyLabel), hex(v.value("descriptor_key")));
    EXPECT_EQ(cloud_derive_key(key, kCloudFinalManifestKeyLabel), hex(v.value("final_manifest_key")));
    EXPECT_EQ(derive_cloud_recipient_capability(key, QString::fromLatin1(kTransferId)),
              hex(v.value("recipient_capability")));
    QString error = QStringLiteral("stale");
    EXPECT_EQ(cloud_locator_hash(locator, &error), v.value("locator_hash").toString());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(cloud_derive_key(key.left(31), kCloudDescriptorKeyLabel).isEmpty());
    EXPECT_TRUE(cloud_hmac_sha256(QByteArray(16, 'k'), "m").isEmpty());
}

TEST_F(CloudProtocolTest, SealedSegmentFramesEqualTheIndependentAesGcmForBothAttempts) {
    const QJsonObject file = v.value("segment_file").toObject();
    const std::uint64_t size = file.value("size").toInteger();
    const QByteArray plain = pattern_bytes(static_cast<qint64>(size), file.value("seed").toInt());
    QByteArray first_attempt_cipher;
    for (const QJsonValue& value : v.value("segments").toArray()) {
        const QJsonObject s = value.toObject();
        const std::uint64_t fps = s.value("frames_per_segment").toInteger();
        const std::uint64_t index = s.value("segment_index").toInteger();
        const std::uint64_t attempt = s.value("attempt").toInteger();
        SCOPED_TRACE(testing::Message() << "fps " << fps << " segment " << index << " attempt " << attempt);
        const CloudSegmentKeyContext ctx = context(index, attempt);
        EXPECT_EQ(derive_cloud_segment_key(key, ctx), hex(s.value("segment_key")));
        const CloudSegmentLayout layout = cloud_segment_layout(size, fps, index);
        ASSERT_TRUE(layout.valid);
        const QByteArray segment_plain = plain.mid(static_cast<qsizetype>(layout.plain_offset),
                                                   static_cast<qsizetype>(layout.plain_length));
        const auto cipher = encrypt_cloud_segment_bytes(key, ctx, size, fps, segment_plain);
        ASSERT_TRUE(cipher.has_value());
        ASSERT_EQ(cipher->size(), s.value("cipher_length").toInteger());
        EXPECT_EQ(QString::fromLatin1(cloud_sha512(*cipher).toHex()), s.value("sha512").toString());
        qsizetype at = 0;
        for (const QJsonValue& frame_value : s.value("frames").toArray()) {
            const QJsonObject frame = frame_value.toObject();
            const QByteArray header = hex(frame.value("header"));
            const qsizetype length = 12 + static_cast<qsizetype>(qFromBigEndian<quint32>(header.constData() + 8)) + 16;
            const QByteArray sealed = cipher->mid(at, length);
            EXPECT_EQ(sealed.left(12), header);
            EXPECT_EQ(sealed.right(16), hex(frame.value("tag")));
            EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(sealed, QCryptographicHash::Sha256).toHex()),
                      frame.value("sha256").toString());
            at += length;
        }
        EXPECT_EQ(at, cipher->size());
        EXPECT_EQ(decrypt_cloud_segment_bytes(key, ctx, size, fps, *cipher), segment_plain);
        if (fps == 4 && attempt == 1) first_attempt_cipher = *cipher;
        if (fps == 4 && attempt == 2) {
            EXPECT_NE(*cipher, first_attempt_cipher);
            EXPECT_FALSE(decrypt_cloud_segment_bytes(key, context(index, 1), size, fps, *cipher).has_value());
        }
    }
}

TEST_F(CloudProtocolTest, CommitmentAndRecipientPrefixChainsEqualTheScript) {
    const QJsonObject file = v.value("chain_file").toObject();
    const std::uint64_t size = file.value("size").toInteger();
    const std::uint64_t ordinal = file.value("file_ordinal").toInteger();
    const QByteArray plain = pattern_bytes(static_cast<qint64>(size), file.value("seed").toInt());
    QString chain = zero_commitment_chain();
    QByteArray raw_chain;  // empty stands for the start value
    QString prefix = initial_recipient_prefix();
    const QJsonArray steps = file.value("steps").toArray();
    ASSERT_EQ(cloud_segment_geometry(size, 1).segment_count, static_cast<std::uint64_t>(steps.size()));
    for (qsizetype i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject step = steps.at(i).toObject();
        const CloudSegmentLayout layout = cloud_segment_layout(size, 1, static_cast<std::uint64_t>(i));
        const QByteArray segment_plain = plain.mid(static_cast<qsizetype>(layout.plain_offset),
                                                   static_cast<qsizetype>(layout.plain_length));
        const auto cipher = encrypt_cloud_segment_bytes(key, context(static_cast<std::uint64_t>(i), 1, 1), size, 1,
                                                        segment_plain);
        ASSERT_TRUE(cipher.has_value());
        const QString sha = QString::fromLatin1(cloud_sha512(*cipher).toHex());
        EXPECT_EQ(sha, step.value("segment_sha512").toString());
        raw_chain = cloud_commitment_step(key, raw_chain, ordinal, static_cast<std::uint64_t>(i), sha);
        EXPECT_EQ(QString::fromLatin1(raw_chain.toHex()), step.value("commitment").toString());
        chain = advance_cloud_commitment_chain_over(key, chain, ordinal, static_cast<std::uint64_t>(i), *cipher);
        EXPECT_EQ(chain, step.value("commitment").toString());
        prefix = advance_cloud_prefix_sha512_over(prefix, segment_plain);
        EXPECT_EQ(prefix, step.value("recipient_prefix").toString());
    }
}

TEST_F(CloudProtocolTest, CommitmentStepRefusesMalformedArguments) {
    const QString sha(128, QLatin1Char('a'));
    EXPECT_EQ(cloud_commitment_step(key, {}, 0, 0, sha).size(), 32);
    EXPECT_EQ(cloud_commitment_step(key, {}, 0, 0, sha), cloud_commitment_step(key, QByteArray(32, '\0'), 0, 0, sha));
    EXPECT_TRUE(cloud_commitment_step(key, QByteArray(31, '\0'), 0, 0, sha).isEmpty());
    EXPECT_TRUE(cloud_commitment_step(key, {}, 0, 0, sha.left(127)).isEmpty());
    EXPECT_TRUE(cloud_commitment_step(key, {}, 0, 0, QString(128, QLatin1Char('A'))).isEmpty());
    EXPECT_TRUE(cloud_commitment_step(key.left(16), {}, 0, 0, sha).isEmpty());
    EXPECT_TRUE(advance_cloud_prefix_sha512(QString(), QByteArray(64, 'x')).isEmpty());
}

struct GeometryCase {
    const char* name;
    std::uint64_t size;
    std::uint64_t fps;
    bool valid;
    std::uint64_t frames;
    std::uint64_t segments;
    std::uint64_t last_plain;   // plaintext of the last segment
    std::uint64_t last_cipher;  // its ciphertext
};

TEST(CloudGeometry, FramesSegmentsAndLayoutsFollowTheSizeTable) {
    const std::uint64_t two52 = 4503599627370496ULL;
    const std::vector<GeometryCase> cases = {
        {"empty file", 0, 4, true, 0, 0, 0, 0},
        {"one full frame", kMiB, 1, true, 1, 1, kMiB, kMiB + 28},
        {"one byte more", kMiB + 1, 4, true, 2, 1, kMiB + 1, kMiB + 1 + 56},
        {"32 MiB + 1 with 32 frames", 32 * kMiB + 1, 32, true, 33, 2, 1, 29},
        {"largest file", two52, 32, true, 4294967296ULL, 134217728ULL, 32 * kMiB, 32 * (kMiB + 28)},
        {"one byte past the largest", two52 + 1, 32, false, 0, 0, 0, 0},
        {"two frames per segment", 10, 2, false, 0, 0, 0, 0},
        {"three frames per segment", 10, 3, false, 0, 0, 0, 0},
        {"64 frames per segment", 10, 64, false, 0, 0, 0, 0},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudSegmentGeometry g = cloud_segment_geometry(c.size, c.fps);
        EXPECT_EQ(g.valid, c.valid);
        if (!c.valid) {
            EXPECT_FALSE(cloud_segment_layout(c.size, c.fps, 0).valid);
            EXPECT_FALSE(cloud_frame_range(c.size, c.fps, 0, 0, 1).valid);
            continue;
        }
        EXPECT_EQ(g.frame_count, c.frames);
        EXPECT_EQ(g.segment_count, c.segments);
        EXPECT_FALSE(cloud_segment_layout(c.size, c.fps, g.segment_count).valid);
        if (c.segments == 0) continue;
        const CloudSegmentLayout last = cloud_segment_layout(c.size, c.fps, g.segment_count - 1);
        ASSERT_TRUE(last.valid);
        EXPECT_EQ(last.plain_length, c.last_plain);
        EXPECT_EQ(last.cipher_length, c.last_cipher);
        EXPECT_EQ(last.plain_offset + last.plain_length, c.size);
        EXPECT_FALSE(cloud_frame_range(c.size, c.fps, 0, 0, 0).valid);
        const CloudSegmentLayout first = cloud_segment_layout(c.size, c.fps, 0);
        EXPECT_FALSE(cloud_frame_range(c.size, c.fps, 0, first.frame_count, 1).valid);
        EXPECT_FALSE(cloud_frame_range(c.size, c.fps, 0, 0, first.frame_count + 1).valid);
        EXPECT_TRUE(cloud_frame_range(c.size, c.fps, 0, first.frame_count - 1, 1).valid);
    }
}

TEST_F(CloudProtocolTest, LastFrameOfTheLargestFileCarriesIndexFfffffffAndTheFinalFlag) {
    const std::uint64_t size = 4503599627370496ULL;
    const CloudSegmentKeyContext ctx = context(4294967295ULL, 1);
    const QByteArray plain(static_cast<qsizetype>(kMiB), 'z');
    const auto sealed = encrypt_cloud_frames(key, ctx, size, 1, 0, 1, span_of(plain));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->left(12).toHex(), QByteArray("5a56020" "1ffffffff00100000"));
    EXPECT_EQ(decrypt_cloud_frames(key, ctx, size, 1, 0, 1, span_of(*sealed)), plain);
}

struct TamperCase {
    const char* name;
    std::function<QByteArray(const QByteArray& sealed, const QByteArray& frame_key)> make;
};

TEST_F(CloudProtocolTest, FramesAtTheWrongPlaceOrUnderTheWrongAttemptDoNotOpen) {
    // Two frames: 1 MiB, then 1 byte that ends the file.
    const std::uint64_t size = kMiB + 1;
    const QByteArray plain = pattern_bytes(static_cast<qint64>(size), 3);
    const CloudSegmentKeyContext ctx = context(0, 1);
    const auto sealed = encrypt_cloud_segment_bytes(key, ctx, size, 4, plain);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(decrypt_cloud_segment_bytes(key, ctx, size, 4, *sealed), plain);
    const QByteArray frame_key = derive_cloud_segment_key(key, ctx);
    // Frames sealed under the right key with their own header, so their tags are intact.
    const auto seal = [&](std::uint32_t index, std::uint8_t final_flag, const QByteArray& payload) {
        RelayFrameHeader header;
        header.sequence = index;
        header.final_flag = final_flag;
        header.payload_length = static_cast<std::uint32_t>(payload.size());
        QByteArray frame(payload.size() + 28, '\0');
        EXPECT_TRUE(seal_relay_frame_into(span_of(frame_key), header, span_of(payload), writable(frame)));
        return frame;
    };
    const QByteArray first = sealed->left(static_cast<qsizetype>(kMiB + 28));
    const QByteArray second = sealed->mid(static_cast<qsizetype>(kMiB + 28));
    const std::vector<TamperCase> cases = {
        {"frames swapped into each other's index",
         [&](const QByteArray&, const QByteArray&) { return first + seal(5, 1, plain.right(1)); }},
        {"last frame with another length",
         [&](const QByteArray&, const QByteArray&) { return first + seal(1, 1, QByteArray()) + QByteArray(1, 'x'); }},
        {"first frame claiming to end the file",
         [&](const QByteArray&, const QByteArray&) { return seal(0, 1, plain.left(static_cast<qsizetype>(kMiB))) + second; }},
        {"last frame without the final flag",
         [&](const QByteArray&, const QByteArray&) { return first + seal(1, 0, plain.right(1)); }},
        {"one ciphertext bit flipped",
         [&](const QByteArray& s, const QByteArray&) {
             QByteArray t = s;
             t[100] = static_cast<char>(t[100] ^ 1);
             return t;
         }},
    };
    for (const TamperCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tampered = c.make(*sealed, frame_key);
        ASSERT_EQ(tampered.size(), sealed->size());
        EXPECT_FALSE(decrypt_cloud_segment_bytes(key, ctx, size, 4, tampered).has_value());
    }
    EXPECT_FALSE(decrypt_cloud_segment_bytes(key, context(0, 2), size, 4, *sealed).has_value());
    EXPECT_FALSE(decrypt_cloud_segment_bytes(key, context(0, 1, 8), size, 4, *sealed).has_value());
    for (const std::uint64_t bad_fps : {2ULL, 3ULL, 64ULL}) {
        EXPECT_FALSE(encrypt_cloud_segment_bytes(key, ctx, size, bad_fps, plain).has_value());
        EXPECT_FALSE(decrypt_cloud_segment_bytes(key, ctx, size, bad_fps, *sealed).has_value());
    }
    // The second frame alone, opened as a one-frame run at offset 1.
    EXPECT_EQ(decrypt_cloud_frames(key, ctx, size, 4, 1, 1, span_of(second)), plain.right(1));
}

TEST_F(CloudProtocolTest, SealingRefusesOverlappingSpansAndWritesNothing) {
    const std::uint64_t size = 100;
    const CloudSegmentKeyContext ctx = context(0, 1);
    QByteArray buffer(256, 'p');
    const QByteArray before = buffer;
    const std::span<std::uint8_t> all = writable(buffer);
    EXPECT_FALSE(encrypt_cloud_segment(key, ctx, size, 1, 0, 1, all.subspan(0, 100), all.subspan(50, 128)));
    EXPECT_FALSE(encrypt_cloud_segment(key, ctx, size, 1, 0, 1, all.subspan(0, 100), all.subspan(0, 128)));
    EXPECT_EQ(buffer, before);
    EXPECT_TRUE(encrypt_cloud_segment(key, ctx, size, 1, 0, 1, all.subspan(0, 100), all.subspan(100, 128)));
    EXPECT_FALSE(encrypt_cloud_segment(key, ctx, size, 1, 0, 1, all.subspan(0, 99), all.subspan(100, 127)));
    CloudSegmentKeyContext bad = ctx;
    bad.transfer_id = bad.transfer_id.toUpper();
    EXPECT_FALSE(encrypt_cloud_frames(key, bad, size, 1, 0, 1, span_of(before.left(100))).has_value());
}

TEST(CloudIdentifiers, UuidAndLocatorChecksAcceptOnlyTheCanonicalForms) {
    struct Case {
        const char* text;
        bool uuid;
    };
    for (const Case& c : std::vector<Case>{{"8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d", true},
                                           {"8F0C6A52-3D4E-4B7A-9C1D-2E3F4A5B6C7D", false},
                                           {"8f0c6a52-3d4e-0b7a-9c1d-2e3f4a5b6c7d", false},
                                           {"8f0c6a52-3d4e-6b7a-9c1d-2e3f4a5b6c7d", false},
                                           {"8f0c6a52-3d4e-4b7a-7c1d-2e3f4a5b6c7d", false},
                                           {"{8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d}", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_cloud_uuid(QString::fromLatin1(c.text)), c.uuid);
    }
    EXPECT_TRUE(is_cloud_locator(QStringLiteral("EBESExQVFhcYGRobHB0eHw")));
    EXPECT_FALSE(is_cloud_locator(QStringLiteral("EBESExQVFhcYGRobHB0eHx")));  // spare bits set
    EXPECT_FALSE(is_cloud_locator(QStringLiteral("EBESExQVFhcYGRobHB0eHw==")));
    EXPECT_FALSE(is_cloud_locator(QStringLiteral("EBESExQVFhcYGRobHB0eH")));
    EXPECT_TRUE(decode_base64url_strict(QString()).isEmpty());
}

// ---- descriptor and final manifest ----

QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

QJsonObject base_descriptor() {
    return json(R"({"version":1,"transport":"cloud_backed","transfer_id":"8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d",
        "generation":7,"frames_per_segment":4,"extra":true,
        "files":[{"file_id":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","name":"a.txt","size":"5","note":1}]})");
}

QJsonObject with_file_field(QJsonObject d, const QString& key, const QJsonValue& value) {
    QJsonArray files = d.value("files").toArray();
    QJsonObject f = files.at(0).toObject();
    f.insert(key, value);
    files[0] = f;
    d.insert("files", files);
    return d;
}

TEST_F(CloudProtocolTest, DescriptorParserTable) {
    struct Case {
        const char* name;
        QJsonObject descriptor;
        bool accepted;
    };
    QJsonObject many = base_descriptor();
    QJsonArray files;
    for (int i = 0; i < 6001; ++i) {
        files.append(QJsonObject{{"file_id", QStringLiteral("1b2c3d4e-5f60-4172-8394-%1").arg(i, 12, 10, QLatin1Char('0'))},
                                 {"name", "f"}, {"size", "1"}});
    }
    many.insert("files", files);
    QJsonObject duplicate = base_descriptor();
    QJsonArray two = duplicate.value("files").toArray();
    two.append(two.at(0));
    duplicate.insert("files", two);
    QJsonObject no_files = base_descriptor();
    no_files.insert("files", QJsonArray());
    const auto with = [](const char* key, const QJsonValue& value) {
        QJsonObject d = base_descriptor();
        d.insert(QString::fromLatin1(key), value);
        return d;
    };
    const std::vector<Case> cases = {
        {"the base descriptor", base_descriptor(), true},
        {"version written as 1.0", json(R"({"version":1.0,"transport":"cloud_backed",
            "transfer_id":"8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d","generation":7,"frames_per_segment":4,
            "files":[{"file_id":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","name":"a.txt","size":"5"}]})"), true},
        {"version as a string", with("version", "1"), false},
        {"version 3", with("version", 3), false},
        {"another transport", with("transport", "relay"), false},
        {"upper-case transfer id", with("transfer_id", "8F0C6A52-3D4E-4B7A-9C1D-2E3F4A5B6C7D"), false},
        {"generation 0", with("generation", 0), false},
        {"generation 1.5", with("generation", 1.5), false},
        {"generation 2^53", with("generation", 9007199254740992.0), false},
        {"generation 2^53 - 1", with("generation", 9007199254740991.0), true},
        {"two frames per segment", with("frames_per_segment", 2), false},
        {"size as a number", with_file_field(base_descriptor(), "size", 5), false},
        {"empty size", with_file_field(base_descriptor(), "size", ""), false},
        {"signed size", with_file_field(base_descriptor(), "size", "+5"), false},
        {"size with a leading zero", with_file_field(base_descriptor(), "size", "05"), false},
        {"size of 20 digits", with_file_field(base_descriptor(), "size", "10000000000000000000"), false},
        {"size 0", with_file_field(base_descriptor(), "size", "0"), true},
        {"size 2^52", with_file_field(base_descriptor(), "size", "4503599627370496"), true},
        {"size 2^52 + 1", with_file_field(base_descriptor(), "size", "4503599627370497"), false},
        {"name the file-name rule refuses", with_file_field(base_descriptor(), "name", "CON.txt"), false},
        {"name ending in a dot", with_file_field(base_descriptor(), "name", "a."), false},
        {"file id not a uuid", with_file_field(base_descriptor(), "file_id", "x"), false},
        {"repeated file id", duplicate, false},
        {"6001 files", many, false},
        {"version 1 without files", no_files, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_cloud_descriptor(c.descriptor).has_value(), c.accepted);
    }
    const auto normalised = parse_cloud_descriptor(base_descriptor());
    ASSERT_TRUE(normalised.has_value());
    EXPECT_EQ(cloud_canonical_json(*normalised),
              QByteArray(R"({"files":[{"file_id":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","name":"a.txt","size":"5"}],)"
                         R"("frames_per_segment":4,"generation":7,"transfer_id":"8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d",)"
                         R"("transport":"cloud_backed","version":1})"));
}

TEST_F(CloudProtocolTest, EnvelopesMatchPyNaClByteForByteAndOpenOnlyWithTheirLabel) {
    const QJsonObject d = v.value("descriptor").toObject();
    const QJsonObject m = v.value("final_manifest").toObject();
    EXPECT_EQ(cloud_descriptor_label(locator), hex(d.value("additional_data")));
    EXPECT_EQ(cloud_final_manifest_label(locator), hex(m.value("additional_data")));
    const QJsonObject descriptor = d.value("object").toObject();
    EXPECT_EQ(cloud_canonical_json(descriptor), d.value("text").toString().toUtf8());
    EXPECT_EQ(encrypt_cloud_descriptor(descriptor, key, locator, hex(d.value("nonce"))), hex(d.value("envelope")));
    const auto opened = decrypt_cloud_descriptor(hex(d.value("envelope")), key, locator, 2);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, descriptor);
    const QJsonObject manifest = m.value("object").toObject();
    EXPECT_EQ(encrypt_cloud_final_manifest(manifest, descriptor, key, locator, hex(m.value("nonce"))),
              hex(m.value("envelope")));
    EXPECT_EQ(decrypt_cloud_final_manifest(hex(m.value("envelope")), descriptor, key, locator), manifest);

    const QString other_locator = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
    EXPECT_FALSE(decrypt_cloud_descriptor(hex(d.value("envelope")), key, other_locator, 2).has_value());
    EXPECT_FALSE(decrypt_cloud_final_manifest(hex(d.value("envelope")), descriptor, key, locator).has_value());
    EXPECT_FALSE(decrypt_cloud_descriptor(hex(d.value("envelope")), QByteArray(32, 'x'), locator, 2).has_value());
    EXPECT_TRUE(encrypt_cloud_descriptor(descriptor, key, locator, QByteArray(23, 'n')).isEmpty());
    EXPECT_TRUE(encrypt_cloud_descriptor(descriptor, key, QStringLiteral("short"), hex(d.value("nonce"))).isEmpty());
}

TEST_F(CloudProtocolTest, EnvelopeLengthsOutsideFortyOneToOneMebibytePlusFortyAreRefused) {
    const QByteArray descriptor_key = cloud_derive_key(key, kCloudDescriptorKeyLabel);
    const QByteArray nonce(24, '\x07');
    const QByteArray aad = cloud_descriptor_label(locator);
    // A descriptor padded with an ignored key to exactly `length` bytes of JSON.
    const auto padded = [&](int length) {
        QJsonObject d = base_descriptor();
        d.insert("padding", QString());
        const int base = static_cast<int>(cloud_canonical_json(d).size());
        d.insert("padding", QString(length - base, QLatin1Char('p')));
        const QByteArray text = cloud_canonical_json(d);
        EXPECT_EQ(text.size(), length);
        return desktop::relay::relay_bundle_seal_with_nonce(text, descriptor_key, aad, nonce);
    };
    const QByteArray largest = padded(1048576);
    ASSERT_EQ(largest.size(), 1048616);
    EXPECT_TRUE(decrypt_cloud_descriptor(largest, key, locator, 2).has_value());
    // Trailing white space keeps the JSON valid and the descriptor small: only the length refuses it.
    const auto spaced = [&](int length) {
        QByteArray text = cloud_canonical_json(base_descriptor());
        text.append(QByteArray(length - text.size(), ' '));
        return desktop::relay::relay_bundle_seal_with_nonce(text, descriptor_key, aad, nonce);
    };
    EXPECT_TRUE(decrypt_cloud_descriptor(spaced(1048576), key, locator, 2).has_value());
    const QByteArray too_large = spaced(1048577);
    ASSERT_EQ(too_large.size(), 1048617);
    EXPECT_FALSE(decrypt_cloud_descriptor(too_large, key, locator, 2).has_value());
    EXPECT_FALSE(decrypt_cloud_descriptor(desktop::relay::relay_bundle_seal_with_nonce("", descriptor_key, aad, nonce), key,
                                          locator, 2).has_value());
    EXPECT_EQ(desktop::relay::relay_bundle_seal_with_nonce("", descriptor_key, aad, nonce).size(), 40);
    EXPECT_FALSE(decrypt_cloud_descriptor(desktop::relay::relay_bundle_seal_with_nonce("1", descriptor_key, aad, nonce), key,
                                          locator, 2).has_value());
}

QJsonObject v2_descriptor() {
    return json(R"({"version":2,"transport":"cloud_backed","transfer_id":"8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d",
        "generation":7,"frames_per_segment":1,
        "directories":[{"directory_id":"2b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","parent_id":"","name":"docs"}],
        "files":[{"file_id":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","name":"a.txt","size":"0",
                  "parent_id":"2b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"},
                 {"file_id":"3b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","name":"b.txt","size":"1048577",
                  "parent_id":""}]})");
}

QJsonObject v2_manifest() {
    return json(R"({"version":2,"transport":"cloud_backed","transfer_id":"8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d",
        "generation":7,
        "directories":[{"directory_id":"2b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","parent_id":"","name":"docs"}],
        "files":[{"file_id":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","segment_count":"0",
                  "commitment":"0000000000000000000000000000000000000000000000000000000000000000"},
                 {"file_id":"3b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","segment_count":"2",
                  "commitment":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}]})");
}

TEST_F(CloudProtocolTest, VersionTwoDescriptorsAreJudgedByTheBundleFolderTree) {
    const auto normalised = parse_cloud_descriptor(v2_descriptor());
    ASSERT_TRUE(normalised.has_value());
    EXPECT_EQ(normalised->value("directories"), v2_descriptor().value("directories"));
    EXPECT_EQ(normalised->value("files").toArray().at(0).toObject().value("parent_id").toString(),
              QStringLiteral("2b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"));
    QJsonObject unknown_parent = v2_descriptor();
    QJsonArray files = unknown_parent.value("files").toArray();
    QJsonObject first = files.at(0).toObject();
    first.insert("parent_id", "4b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0");
    files[0] = first;
    unknown_parent.insert("files", files);
    EXPECT_FALSE(parse_cloud_descriptor(unknown_parent).has_value());
    QJsonObject no_parent = v2_descriptor();
    files = no_parent.value("files").toArray();
    first = files.at(0).toObject();
    first.remove("parent_id");
    files[0] = first;
    no_parent.insert("files", files);
    EXPECT_FALSE(parse_cloud_descriptor(no_parent).has_value());
    QJsonObject empty = v2_descriptor();
    empty.insert("files", QJsonArray());
    empty.insert("directories", QJsonArray());
    EXPECT_FALSE(parse_cloud_descriptor(empty).has_value());
}

TEST_F(CloudProtocolTest, FinalManifestTable) {
    const auto edit_file = [](int index, const char* key, const QJsonValue& value) {
        QJsonObject m = v2_manifest();
        QJsonArray files = m.value("files").toArray();
        QJsonObject f = files.at(index).toObject();
        f.insert(QString::fromLatin1(key), value);
        files[index] = f;
        m.insert("files", files);
        return m;
    };
    QJsonObject extra = v2_manifest();
    extra.insert("note", "x");
    QJsonObject no_directories = v2_manifest();
    no_directories.remove("directories");
    QJsonObject reordered = v2_manifest();
    QJsonArray files = reordered.value("files").toArray();
    reordered.insert("files", QJsonArray{files.at(1), files.at(0)});
    QJsonObject other_generation = v2_manifest();
    other_generation.insert("generation", 8);
    struct Case {
        const char* name;
        QJsonObject manifest;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the matching manifest", v2_manifest(), true},
        {"an extra key", extra, false},
        {"version 2 without directories", no_directories, false},
        {"files in another order", reordered, false},
        {"another generation", other_generation, false},
        {"upper-case commitment", edit_file(1, "commitment", QString(64, QLatin1Char('A'))), false},
        {"segment count with a leading zero", edit_file(1, "segment_count", "02"), false},
        {"wrong segment count", edit_file(1, "segment_count", "1"), false},
        {"non-zero commitment of an empty file", edit_file(0, "commitment", QString(64, QLatin1Char('1'))), false},
        {"segment count as a number", edit_file(1, "segment_count", 2), false},
    };
    ASSERT_TRUE(parse_cloud_descriptor(v2_descriptor()).has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloud_final_manifest_json(c.manifest, v2_descriptor()).has_value(), c.accepted);
    }
    const QByteArray sealed = encrypt_cloud_final_manifest(v2_manifest(), v2_descriptor(), key, locator,
                                                           QByteArray(24, '\x01'));
    EXPECT_EQ(decrypt_cloud_final_manifest(sealed, v2_descriptor(), key, locator), v2_manifest());
    EXPECT_TRUE(json_has_exactly_keys(QJsonObject{{"a", 1}}, {"a"}));
    EXPECT_FALSE(json_has_exactly_keys(QJsonObject{{"a", 1}}, {"b"}));
}

// ---- link and capability ----

TEST_F(CloudProtocolTest, LinkParserTable) {
    const QUrl page(QStringLiteral("https://zorvanta.example/r"));
    const QString j = locator;
    const QString k = QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const auto link = [&](const QString& text) {
        QString t = text;
        t.replace(QLatin1String("$J"), j).replace(QLatin1String("$K"), k);
        return QUrl(t);
    };
    struct Case {
        const char* name;
        QString text;
        int highest;
        bool valid;
        int version;
    };
    const QString k31 = QString::fromLatin1(QByteArray(31, 'k').toBase64(QByteArray::Base64UrlEncoding |
                                                                         QByteArray::OmitTrailingEquals));
    const QString k33 = QString::fromLatin1(QByteArray(33, 'k').toBase64(QByteArray::Base64UrlEncoding |
                                                                         QByteArray::OmitTrailingEquals));
    const std::vector<Case> cases = {
        {"v1 link", "https://zorvanta.example/r#cloud=v1&j=$J&k=$K", 2, true, 1},
        {"v2 link", "https://zorvanta.example/r#cloud=v2&j=$J&k=$K", 2, true, 2},
        {"v2 when only v1 is accepted", "https://zorvanta.example/r#cloud=v2&j=$J&k=$K", 1, false, 1},
        {"items in another order", "https://zorvanta.example/r#k=$K&cloud=v1&j=$J", 2, true, 1},
        {"port 443 written out", "https://zorvanta.example:443/r#cloud=v1&j=$J&k=$K", 2, true, 1},
        {"http", "http://zorvanta.example/r#cloud=v1&j=$J&k=$K", 2, false, 1},
        {"another host", "https://other.example/r#cloud=v1&j=$J&k=$K", 2, false, 1},
        {"another port", "https://zorvanta.example:8443/r#cloud=v1&j=$J&k=$K", 2, false, 1},
        {"another path", "https://zorvanta.example/s#cloud=v1&j=$J&k=$K", 2, false, 1},
        {"a user name", "https://u@zorvanta.example/r#cloud=v1&j=$J&k=$K", 2, false, 1},
        {"a password", "https://u:p@zorvanta.example/r#cloud=v1&j=$J&k=$K", 2, false, 1},
        {"a query", "https://zorvanta.example/r?x=1#cloud=v1&j=$J&k=$K", 2, false, 1},
        {"a fourth item", "https://zorvanta.example/r#cloud=v1&j=$J&k=$K&x=1", 2, false, 1},
        {"a repeated item", "https://zorvanta.example/r#cloud=v1&j=$J&j=$J", 2, false, 1},
        {"a missing item", "https://zorvanta.example/r#cloud=v1&j=$J", 2, false, 1},
        {"upper-case version", "https://zorvanta.example/r#cloud=V1&j=$J&k=$K", 2, false, 1},
        {"version 3", "https://zorvanta.example/r#cloud=v3&j=$J&k=$K", 2, false, 1},
        {"empty version", "https://zorvanta.example/r#cloud=&j=$J&k=$K", 2, false, 1},
        {"locator of 21 characters", "https://zorvanta.example/r#cloud=v1&j=EBESExQVFhcYGRobHB0eH&k=$K", 2, false, 1},
        {"locator of 23 characters", "https://zorvanta.example/r#cloud=v1&j=EBESExQVFhcYGRobHB0eHwA&k=$K", 2, false, 1},
        {"padded locator", "https://zorvanta.example/r#cloud=v1&j=EBESExQVFhcYGRobHB0eHw%3D%3D&k=$K", 2, false, 1},
        {"key of 31 bytes", "https://zorvanta.example/r#cloud=v1&j=$J&k=" + k31, 2, false, 1},
        {"key of 33 bytes", "https://zorvanta.example/r#cloud=v1&j=$J&k=" + k33, 2, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudRecipientLink parsed = parse_cloud_recipient_link(link(c.text), page, c.highest);
        EXPECT_EQ(parsed.valid, c.valid);
        EXPECT_EQ(parsed.version, c.version);
        if (c.valid) {
            EXPECT_EQ(parsed.locator, j);
            EXPECT_EQ(parsed.key, key);
        } else {
            EXPECT_TRUE(parsed.locator.isEmpty());
            EXPECT_TRUE(parsed.key.isEmpty());
        }
    }
    EXPECT_TRUE(parse_cloud_recipient_link(link("https://zorvanta.example/r#cloud=v1&j=$J&k=$K"),
                                           QUrl(QStringLiteral("https://zorvanta.example:443/r")), 2).valid);
}

TEST_F(CloudProtocolTest, CapabilitiesDifferPerTransferAndLinksOpenOnlyTheirOwnVersion) {
    const QString other_id = QStringLiteral("9f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d");
    EXPECT_NE(derive_cloud_recipient_capability(key, QString::fromLatin1(kTransferId)),
              derive_cloud_recipient_capability(key, other_id));
    EXPECT_TRUE(derive_cloud_recipient_capability(key, QString::fromLatin1(kTransferId).toUpper()).isEmpty());
    EXPECT_TRUE(derive_cloud_recipient_capability(key.left(31), QString::fromLatin1(kTransferId)).isEmpty());

    const QByteArray v2 = encrypt_cloud_descriptor(v2_descriptor(), key, locator, QByteArray(24, '\x02'));
    const QByteArray v1 = encrypt_cloud_descriptor(base_descriptor(), key, locator, QByteArray(24, '\x03'));
    ASSERT_FALSE(v2.isEmpty());
    ASSERT_FALSE(v1.isEmpty());
    const CloudRecipientLink link_v1{true, 1, locator, key};
    const CloudRecipientLink link_v2{true, 2, locator, key};
    EXPECT_FALSE(open_cloud_descriptor(v2, link_v1).has_value());
    EXPECT_TRUE(open_cloud_descriptor(v2, link_v2).has_value());
    EXPECT_TRUE(open_cloud_descriptor(v1, link_v1).has_value());
    EXPECT_FALSE(open_cloud_descriptor(v1, link_v2).has_value());
    EXPECT_FALSE(decrypt_cloud_descriptor(v2, key, locator, 1).has_value());
    EXPECT_FALSE(open_cloud_descriptor(v1, CloudRecipientLink{}).has_value());
}

}  // namespace
}  // namespace zorvan::native
