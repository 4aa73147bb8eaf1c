#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/x25519_sealed_box.h"
#include "client_side_crypto/xchacha_wrap.h"
#include "independent_xchacha.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

namespace zorvan::client_side_crypto {
namespace {

using test::expect_failures;
using test::Thrown;
using test::unhex;
using test::unhex_array;

QJsonObject vectors() { return test::load_vectors("primitive_vectors.json"); }

TEST(XChaChaWrap, OpensWrapsMadeByLibsodiumThroughPyNaCl) {
    const QJsonObject v = vectors();
    const auto key = unhex_array<32>(v["wrap_key"]);
    const QJsonArray cases = v["xchacha_wraps"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(test::text(c["name"]));
        const Bytes secret = unhex(c["secret"]);
        const Bytes wrapped = unhex(c["wrapped"]);
        EXPECT_EQ(wrapped.size(), secret.size() + 40);
        EXPECT_EQ(xchacha_unwrap_secret(key, wrapped), secret);
        // The test's own opener agrees with libsodium before it is trusted below.
        EXPECT_EQ(test::independent_xchacha_open(key, wrapped), secret);
        if (secret.size() == 32) {
            EXPECT_EQ(test::to_bytes(xchacha_unwrap(key, require_72_bytes(wrapped))), secret);
        }
    }
}

TEST(XChaChaWrap, WrapsOpenInAnotherImplementation) {
    const Bytes32 key = {0x21, 0x22, 0x23};
    const Bytes32 secret = {0x31, 0x32, 0x33};
    const Bytes72 wrapped = xchacha_wrap(key, secret);
    EXPECT_EQ(test::independent_xchacha_open(key, test::to_bytes(wrapped)), test::to_bytes(secret));
    for (std::size_t size : {0, 1, 64, 1000}) {
        SCOPED_TRACE(size);
        const Bytes long_secret(size, static_cast<uint8_t>(size));
        EXPECT_EQ(test::independent_xchacha_open(key, xchacha_wrap_secret(key, long_secret)), long_secret);
    }
    Bytes changed = test::to_bytes(wrapped);
    changed[40] ^= 1;
    EXPECT_FALSE(test::independent_xchacha_open(key, changed).has_value());
}

TEST(XChaChaWrap, WrapsCarryAFreshNonceAndOpenAgain) {
    const Bytes32 key = {7};
    const Bytes32 secret = {1, 2, 3, 4};
    const Bytes72 first = xchacha_wrap(key, secret);
    const Bytes72 second = xchacha_wrap(key, secret);
    EXPECT_NE(first, second);
    EXPECT_EQ(xchacha_unwrap(key, first), secret);
    const Bytes long_secret(100, 0x5A);
    const Bytes wrapped = xchacha_wrap_secret(key, long_secret);
    EXPECT_EQ(wrapped.size(), 140u);
    EXPECT_EQ(xchacha_unwrap_secret(key, wrapped), long_secret);
    EXPECT_TRUE(xchacha_unwrap_secret(key, xchacha_wrap_secret(key, {})).empty());

    Bytes72 changed = first;
    changed[30] ^= 1;
    Bytes72 changed_nonce = first;
    changed_nonce[0] ^= 1;
    const Bytes32 other_key = {8};
    expect_failures({
        {"changed ciphertext", [&] { xchacha_unwrap(key, changed); }, Thrown::RuntimeError, "xchacha unwrap decrypt failed"},
        {"changed nonce", [&] { xchacha_unwrap(key, changed_nonce); }, Thrown::RuntimeError, "xchacha unwrap decrypt failed"},
        {"other key", [&] { xchacha_unwrap(other_key, first); }, Thrown::RuntimeError, "xchacha unwrap decrypt failed"},
        {"secret blob of 39 bytes", [&] { xchacha_unwrap_secret(key, Bytes(39)); }, Thrown::RuntimeError,
         "wrapped secret blob is too small"},
        {"secret blob under another key", [&] { xchacha_unwrap_secret(other_key, wrapped); }, Thrown::RuntimeError,
         "xchacha secret unwrap decrypt failed"},
        {"forged 40-byte blob", [&] { xchacha_unwrap_secret(key, Bytes(40)); }, Thrown::RuntimeError,
         "xchacha secret unwrap decrypt failed"},
    });
}

TEST(SealedBox, OpensBoxesSealedByPyNaClAndWrappedSecretKeys) {
    const QJsonObject v = vectors();
    const QJsonObject recipient = v["sealed_box_recipient"].toObject();
    const auto public_key = unhex_array<32>(recipient["public_key"]);
    const auto secret_key = unhex_array<32>(recipient["secret_key"]);
    const QJsonObject wrapped = v["wrapped_x25519"].toObject();
    const auto wrapping_key = unhex_array<32>(wrapped["wrapping_key"]);
    const auto wrapped_secret_key = unhex_array<72>(wrapped["wrapped_secret_key"]);
    const QJsonArray cases = v["sealed_boxes"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(test::text(c["name"]));
        const auto sealed = unhex_array<80>(c["sealed"]);
        const Bytes secret = unhex(c["secret"]);
        EXPECT_EQ(test::to_bytes(open_sealed_box(public_key, secret_key, sealed)), secret);
        EXPECT_EQ(test::to_bytes(open_wrapped_x25519_sealed_box(wrapping_key, wrapped_secret_key, public_key, sealed)),
                  secret);
    }
}

TEST(SealedBox, BoxesAndWrapsThatPyNaClOpenedStillOpen) {
    // Made once by this library and opened by PyNaCl (library_outputs_checked.json records it).
    const QJsonObject ours = test::load_vectors("library_outputs_checked.json");
    const QJsonObject recipient = vectors()["sealed_box_recipient"].toObject();
    ASSERT_FALSE(ours["opened_by"].toString().isEmpty());
    EXPECT_EQ(test::to_bytes(open_sealed_box(unhex_array<32>(recipient["public_key"]),
                                             unhex_array<32>(recipient["secret_key"]), unhex_array<80>(ours["sealed_box"]))),
              unhex(ours["secret"]));
    const auto key = unhex_array<32>(ours["wrap_key"]);
    EXPECT_EQ(test::to_bytes(xchacha_unwrap(key, unhex_array<72>(ours["xchacha_wrap"]))), unhex(ours["secret"]));
    EXPECT_EQ(xchacha_unwrap_secret(key, unhex(ours["xchacha_wrap_secret"])), unhex(ours["long_secret"]));
}

TEST(SealedBox, SealsToNewAndWrappedKeyPairs) {
    const X25519KeyPair pair = x25519_keypair();
    const Bytes32 secret = {42, 43};
    const Bytes80 sealed = seal_box(pair.public_key, secret);
    EXPECT_EQ(open_sealed_box(pair.public_key, pair.secret_key, sealed), secret);

    const Bytes32 wrapping_key = {5, 5, 5};
    const WrappedX25519KeyPair wrapped = make_wrapped_x25519_keypair(wrapping_key);
    const Bytes80 to_wrapped = seal_box(wrapped.public_key, secret);
    EXPECT_EQ(open_wrapped_x25519_sealed_box(wrapping_key, wrapped.wrapped_secret_key, wrapped.public_key, to_wrapped),
              secret);

    const X25519KeyPair other = x25519_keypair();
    Bytes80 changed = sealed;
    changed[50] ^= 1;
    expect_failures({
        {"sealing to the all-zero public key", [&] { seal_box(Bytes32{}, secret); }, Thrown::RuntimeError,
         "crypto_box_seal failed"},
        {"another recipient", [&] { open_sealed_box(other.public_key, other.secret_key, sealed); },
         Thrown::RuntimeError, "crypto_box_seal_open failed"},
        {"changed box", [&] { open_sealed_box(pair.public_key, pair.secret_key, changed); }, Thrown::RuntimeError,
         "crypto_box_seal_open failed"},
        {"wrapped secret key under another key",
         [&] { open_wrapped_x25519_sealed_box(Bytes32{6}, wrapped.wrapped_secret_key, wrapped.public_key, to_wrapped); },
         Thrown::RuntimeError, "xchacha unwrap decrypt failed"},
    });
}

TEST(PasswordAndPhraseKeys, Argon2idMatchesTheReferenceImplementation) {
    const QJsonArray cases = vectors()["argon2id"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(test::text(c["name"]));
        EXPECT_EQ(test::to_bytes(argon2id(test::text(c["password"]), unhex_array<16>(c["salt"]),
                                          static_cast<uint64_t>(c["ops"].toInteger()),
                                          static_cast<std::size_t>(c["mem_bytes"].toInteger()))),
                  unhex(c["key"]));
    }
    expect_failures({
        {"memory below the minimum", [] { argon2id("pw", Bytes16{}, 3, 1024); }, Thrown::RuntimeError,
         "crypto_pwhash Argon2id failed"},
        {"zero passes", [] { argon2id("pw", Bytes16{}, 0, 65536); }, Thrown::RuntimeError,
         "crypto_pwhash Argon2id failed"},
    });
}

TEST(PasswordAndPhraseKeys, RecoveryWrapKeyIsBlake2bOfLabelAndPhrase) {
    const QJsonArray cases = vectors()["recovery_wrap_key"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(test::text(c["name"]));
        EXPECT_EQ(test::to_bytes(vault_recovery_wrap_key(test::text(c["phrase"]))), unhex(c["key"]));
    }
}

TEST(SmallUtilities, FixedSizeConversionsRefuseOtherLengths) {
    const Bytes sixteen(16, 1);
    EXPECT_EQ(test::to_bytes(require_16_bytes(sixteen)), sixteen);
    EXPECT_EQ(test::to_bytes(require_80_bytes(Bytes(80, 2))), Bytes(80, 2));
    expect_failures({
        {"15 for 16", [] { require_16_bytes(Bytes(15)); }, Thrown::RuntimeError, "vector must contain 16 bytes"},
        {"33 for 32", [] { require_32_bytes(Bytes(33)); }, Thrown::RuntimeError, "vector must contain 32 bytes"},
        {"0 for 72", [] { require_72_bytes({}); }, Thrown::RuntimeError, "vector must contain 72 bytes"},
        {"79 for 80", [] { require_80_bytes(Bytes(79)); }, Thrown::RuntimeError, "vector must contain 80 bytes"},
    });
}

TEST(SmallUtilities, RandomValuesAndHex) {
    EXPECT_EQ(random_bytes(0).size(), 0u);
    EXPECT_EQ(random_bytes(33).size(), 33u);
    EXPECT_NE(random_key32(), random_key32());
    EXPECT_NE(random_bytes16(), random_bytes16());
    EXPECT_EQ(to_hex({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
    EXPECT_EQ(to_hex({}), "");
}

}  // namespace
}  // namespace zorvan::client_side_crypto
