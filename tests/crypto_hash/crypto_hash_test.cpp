#include "crypto_hash/crypto_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace zorvan::crypto;

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

struct DigestCase {
    std::string name;
    DigestAlgorithm algorithm;
    QByteArray message;
    QByteArray expected;
};

// FIPS 180-4 example messages (NIST CSRC "Examples with intermediate values").
std::vector<DigestCase> fips_cases() {
    const QByteArray two_block_256 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const QByteArray two_block_512 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    const QByteArray million_a(1000000, 'a');
    return {
        {"sha256 empty", Sha256, QByteArray(),
         hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
        {"sha256 abc", Sha256, "abc", hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
        {"sha256 two blocks", Sha256, two_block_256,
         hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1")},
        {"sha256 million a", Sha256, million_a,
         hex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")},
        {"sha512 empty", Sha512, QByteArray(),
         hex("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
             "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e")},
        {"sha512 abc", Sha512, "abc",
         hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
             "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")},
        {"sha512 two blocks", Sha512, two_block_512,
         hex("8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
             "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909")},
        {"sha512 million a", Sha512, million_a,
         hex("e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
             "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b")},
    };
}

struct HmacCase {
    std::string name;
    QByteArray key;
    QByteArray message;
    QByteArray expected;  // may be a truncated prefix (test case 5)
};

// RFC 4231 section 4, HMAC-SHA-256 results.
std::vector<HmacCase> rfc4231_cases() {
    QByteArray key4;
    for (char b = 1; b <= 25; ++b) {
        key4.append(b);
    }
    return {
        {"case 1", QByteArray(20, '\x0b'), "Hi There",
         hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
        {"case 2", "Jefe", "what do ya want for nothing?",
         hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
        {"case 3", QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
         hex("773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe")},
        {"case 4", key4, QByteArray(50, '\xcd'),
         hex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b")},
        {"case 5 truncated", QByteArray(20, '\x0c'), "Test With Truncation", hex("a3b6167473100ee06e0c796c2955552b")},
        {"case 6 long key", QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")},
        {"case 7 long key and data", QByteArray(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         hex("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2")},
    };
}

// Feeds the message in pieces of the given size (0 means one update of the whole).
template <typename Stream>
std::optional<QByteArray> stream_in_pieces(Stream& stream, const QByteArray& message, qsizetype piece) {
    if (piece == 0) {
        if (!stream.update(message)) {
            return std::nullopt;
        }
    } else {
        for (qsizetype at = 0; at < message.size(); at += piece) {
            if (!stream.update(QByteArrayView(message).sliced(at, std::min(piece, message.size() - at)))) {
                return std::nullopt;
            }
        }
    }
    return stream.finish();
}

const std::vector<qsizetype> kPieceSizes = {0, 1, 7, 64, 128, 1000};

} // namespace

TEST(CryptoHash, DigestsMatchFipsKnownAnswersOneShotAndStreaming) {
    for (const auto& c : fips_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digest(c.algorithm, c.message), c.expected);
        EXPECT_EQ(c.algorithm == Sha256 ? sha256(c.message) : sha512(c.message), c.expected);
        for (qsizetype piece : kPieceSizes) {
            if (piece == 1 && c.message.size() > 4096) {
                continue;
            }
            SCOPED_TRACE(piece);
            Digest d(c.algorithm);
            EXPECT_EQ(stream_in_pieces(d, c.message, piece), std::optional<QByteArray>(c.expected));
        }
    }
}

TEST(CryptoHash, HmacMatchesRfc4231OneShotAndStreaming) {
    for (const auto& c : rfc4231_cases()) {
        SCOPED_TRACE(c.name);
        const QByteArray one_shot = hmac_sha256(c.key, c.message);
        ASSERT_EQ(one_shot.size(), 32);
        EXPECT_EQ(one_shot.left(c.expected.size()), c.expected);
        for (qsizetype piece : kPieceSizes) {
            SCOPED_TRACE(piece);
            Hmac h(c.key);
            const auto streamed = stream_in_pieces(h, c.message, piece);
            ASSERT_TRUE(streamed.has_value());
            EXPECT_EQ(*streamed, one_shot);
        }
    }
}

TEST(CryptoHash, HmacDependsOnArgumentOrderAndAcceptsEmptyKey) {
    EXPECT_NE(hmac_sha256("key", "message"), hmac_sha256("message", "key"));
    // RFC 2104 with an empty key and message (value from Python's hmac module).
    EXPECT_EQ(hmac_sha256(QByteArrayView(), QByteArrayView()),
              hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(CryptoHash, FinishIsCachedAndUpdateAfterFinishFails) {
    Digest d(Sha256);
    ASSERT_TRUE(d.update("abc"));
    const auto first = d.finish();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(d.update("more"));
    EXPECT_EQ(d.finish(), first);
    EXPECT_EQ(*first, sha256("abc"));

    Hmac h("Jefe");
    ASSERT_TRUE(h.update("what do ya want for nothing?"));
    const auto mac = h.finish();
    ASSERT_TRUE(mac.has_value());
    EXPECT_FALSE(h.update("more"));
    EXPECT_EQ(h.finish(), mac);
}

TEST(CryptoHash, SnapshotRunsIndependentlyOfItsSource) {
    for (DigestAlgorithm algorithm : {Sha256, Sha512}) {
        SCOPED_TRACE(static_cast<int>(algorithm));
        Digest d(algorithm);
        ASSERT_TRUE(d.update("ab"));
        auto snap = d.snapshot();
        ASSERT_TRUE(snap.has_value());
        ASSERT_TRUE(d.update("c"));
        EXPECT_EQ(snap->finish(), std::optional<QByteArray>(digest(algorithm, "ab")));
        EXPECT_EQ(d.finish(), std::optional<QByteArray>(digest(algorithm, "abc")));

        // A snapshot that keeps running after its source finished.
        Digest source(algorithm);
        ASSERT_TRUE(source.update("ab"));
        auto branch = source.snapshot();
        ASSERT_TRUE(branch.has_value());
        ASSERT_TRUE(source.finish().has_value());
        EXPECT_FALSE(source.snapshot().has_value());
        ASSERT_TRUE(branch->update("cd"));
        EXPECT_EQ(branch->finish(), std::optional<QByteArray>(digest(algorithm, "abcd")));
    }
}

TEST(CryptoHash, UnknownSelectorAndMovedFromObjectsBehaveAsFailed) {
    Digest unknown(static_cast<DigestAlgorithm>(2));
    EXPECT_FALSE(unknown.update("abc"));
    EXPECT_FALSE(unknown.finish().has_value());
    EXPECT_FALSE(unknown.snapshot().has_value());
    EXPECT_TRUE(digest(static_cast<DigestAlgorithm>(2), "abc").isEmpty());
    EXPECT_TRUE(digest(static_cast<DigestAlgorithm>(-1), "abc").isEmpty());

    Digest running(Sha256);
    ASSERT_TRUE(running.update("a"));
    Digest moved(std::move(running));
    EXPECT_FALSE(running.update("b"));  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_FALSE(running.finish().has_value());
    EXPECT_FALSE(running.snapshot().has_value());
    ASSERT_TRUE(moved.update("bc"));
    EXPECT_EQ(moved.finish(), std::optional<QByteArray>(sha256("abc")));

    Hmac mac("Jefe");
    Hmac other("x");
    other = std::move(mac);
    EXPECT_FALSE(mac.update("b"));  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(mac.finish().has_value());
    ASSERT_TRUE(other.update("what do ya want for nothing?"));
    EXPECT_EQ(other.finish(),
              std::optional<QByteArray>(hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")));
}
